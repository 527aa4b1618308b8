// Creating, opening and saving wallet files, checked against openssl and
// Python's hashlib.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "child_process.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

// Gives these tests a suite name of their own; the setup and the helpers come from WalletFiles.
class WalletFile : public WalletFiles {};

// Works in two steps: Python confirms the fixture's key constant, then the engine opens a wallet
// encrypted under that constant. Together they show that the engine derives the same key from the
// password.
TEST_F(WalletFile, DerivedKeyMatchesHashlib) {
    // Precomputed with hashlib: pbkdf2_hmac('sha256', sha256(pw).digest(), salt, 10000).
    EXPECT_EQ(kFixtureKeyHex, python_key_hex(kPassword, from_hex(kFixtureSaltHex)));
    craft("fixture", header_plain(0, 0), true);
    wallet_handle *handle = open("fixture");
    ASSERT_NE(nullptr, handle);
    wallet_close(&handle);
}

TEST_F(WalletFile, OpensWalletBuiltByOpenssl) {
    // The explicit lengths keep the NULs that a plain literal would lose. The records take 8 + 10
    // + 5 = 23 and 8 + 2 + 3 = 13 bytes, 36 in all, which zeros fill up to a body of 64.
    std::string records = record(std::string("notes.txt\0", 10), "hello") +
                          record(std::string("b\0", 2), std::string("\0\1\2", 3));
    std::string body = records + std::string(64 - records.size(), '\0');
    craft("fixture", header_plain(records.size(), 2) + body, true);
    wallet_handle *handle = open("fixture");
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(2u, wallet_entry_count(handle));
    wallet_entry e;
    ASSERT_EQ(1, wallet_find_entry(handle, "notes.txt", 10, &e));
    EXPECT_EQ("hello", std::string(e.value, e.value_size));
    // Index 1 is the second record, so entries keep the order they have in the file.
    ASSERT_EQ(1, wallet_entry_at(handle, 1, &e));
    EXPECT_EQ(std::string("\0\1\2", 3), std::string(e.value, e.value_size));
    EXPECT_EQ(WALLET_OK, wallet_close(&handle));
    // A close also clears the caller's pointer, which lets tests reuse the variable for the next
    // open.
    EXPECT_EQ(nullptr, handle);
}

TEST_F(WalletFile, SavedWalletDecryptsWithOpenssl) {
    create("w");
    std::string salt = read_file(path("w")).substr(0, 16);
    wallet_handle *handle = open("w");
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "key-of-10\0", 10, "value", 5));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    std::string file = read_file(path("w"));
    // 16 bytes of salt, 16 of IV, 32 of header and 32 of body: the record's 8 + 10 + 5 = 23 bytes
    // rounded up to a multiple of 32.
    ASSERT_EQ(96u + kTrailerSize, file.size());
    EXPECT_EQ(salt, file.substr(0, 16)) << "the salt is kept for life";
    EXPECT_TRUE(trailer_checks_out(file, kPassword));
    std::string plain = decrypt_independently("w");
    std::string expected_body = record(std::string("key-of-10\0", 10), "value");
    expected_body += std::string(32 - expected_body.size(), '\0');
    // Compared as hex so that a mismatch in binary data can be read in the failure message. The
    // header announces 23 bytes, the size before padding.
    EXPECT_EQ(to_hex(header_plain(23, 1) + expected_body), to_hex(plain));
}

// The body is padded to a multiple of 32 and is absent when there are no entries. 8 + 10 + 46 = 64
// bytes fill two units exactly, for a file of 64 + 64 = 128 before the trailer; one byte more
// needs a third unit, for 160.
TEST_F(WalletFile, FileSizes) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> add;
        bool remove_all;
        size_t expected;
    } cases[] = {
        {"new wallet", {}, false, 64 + kTrailerSize},
        {"one record of 23 bytes", {{std::string(10, 'k'), "12345"}}, false, 96 + kTrailerSize},
        {"data size exactly 64",
         {{std::string(10, 'k'), std::string(46, 'v')}},
         false,
         128 + kTrailerSize},
        {"data size 65", {{std::string(10, 'k'), std::string(47, 'v')}}, false, 160 + kTrailerSize},
        {"last entry removed", {{"k", "v"}}, true, 64 + kTrailerSize},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Makes sure that create does not meet a wallet of the same name, which it would refuse.
        wallet_remove(c.name, kApp);
        create(c.name);
        EXPECT_EQ(64u + kTrailerSize, read_file(path(c.name)).size());
        EXPECT_EQ(0600u, file_mode(path(c.name)));
        wallet_handle *handle = open(c.name);
        for (const auto &[k, v] : c.add)
            ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, k.data(), k.size(), v.data(), v.size()));
        if (c.remove_all) {
            // Saving and reopening first means that the removal works on an entry loaded from
            // disk, not on one that was only ever in memory. The file has to shrink back to its
            // header.
            ASSERT_EQ(WALLET_OK, wallet_close(&handle));
            handle = open(c.name);
            for (const auto &[k, v] : c.add) wallet_remove_entry(handle, k.data(), k.size());
        }
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
        std::string file = read_file(path(c.name));
        EXPECT_EQ(c.expected, file.size());
        EXPECT_TRUE(trailer_checks_out(file, kPassword));
        EXPECT_EQ(0600u, file_mode(path(c.name)));
        EXPECT_FALSE(file_exists(path(c.name) + ".tmp"));
    }
    // Which wallets a user has is nobody else's business.
    EXPECT_EQ(0700u, file_mode(directory()));
    EXPECT_EQ(0700u, file_mode(wallets_root()));
}

// Directories that were there before keep the modes their owner gave them.
TEST_F(WalletFile, ExistingDirectoriesKeepTheirModes) {
    remove_tree(test_home() + "/.config");
    // mkdir's mode is cut by the umask, so the chmod after it sets exactly 0751. That mode differs
    // from the 0700 of directories the engine makes, so a change to it would show.
    ASSERT_EQ(0, ::mkdir((test_home() + "/.config").c_str(), 0751));
    ::chmod((test_home() + "/.config").c_str(), 0751);
    create("w");
    EXPECT_EQ(0751u, file_mode(test_home() + "/.config"));
    EXPECT_EQ(0700u, file_mode(test_home() + "/.config/kuvo"));
    EXPECT_EQ(0700u, file_mode(directory()));
}

TEST_F(WalletFile, CreateRefusesExistingWallet) {
    create("w");
    std::string before = read_file(path("w"));
    // The password differs from the one the wallet was made with, so the refusal depends on the
    // name alone. The bytes are compared as well, because an error code does not prove that the
    // file was left untouched.
    EXPECT_EQ(WALLET_ALREADY_EXISTS, wallet_create("other", 5, "w", kApp));
    EXPECT_EQ(before, read_file(path("w")));
}

TEST_F(WalletFile, SaltsAndIvsDifferBetweenWallets) {
    create("a");
    create("b");
    // The first 32 bytes are the salt followed by the IV, both stored unencrypted.
    EXPECT_NE(read_file(path("a")).substr(0, 32), read_file(path("b")).substr(0, 32));
}

// A save draws a new IV, so identical bytes prove that the second close wrote nothing new.
TEST_F(WalletFile, UnmodifiedCloseLeavesFileByteIdentical) {
    create("w");
    wallet_handle *handle = open("w");
    wallet_add_entry(handle, "k", 1, "v", 1);
    wallet_close(&handle);
    std::string before = read_file(path("w"));
    handle = open("w");
    EXPECT_EQ(WALLET_OK, wallet_close(&handle));
    EXPECT_EQ(before, read_file(path("w")));
}

// The entry is added and removed again, so the wallet ends as empty as it began. The changed IV in
// bytes 16 to 31 shows that the close saved all the same, while the salt in bytes 0 to 15 stays.
TEST_F(WalletFile, EveryOpenSaveDrawsNewIv) {
    create("w");
    std::string first = read_file(path("w"));
    wallet_handle *handle = open("w");
    wallet_add_entry(handle, "k", 1, "v", 1);
    wallet_remove_entry(handle, "k", 1);
    wallet_close(&handle);
    std::string second = read_file(path("w"));
    EXPECT_EQ(first.substr(0, 16), second.substr(0, 16));
    EXPECT_NE(first.substr(16, 16), second.substr(16, 16));
}

TEST_F(WalletFile, ChangePassword) {
    create("w");
    std::string salt = read_file(path("w")).substr(0, 16);
    wallet_handle *handle = open("w");
    wallet_add_entry(handle, "k", 1, "v", 1);
    ASSERT_EQ(WALLET_OK, wallet_change_password(handle, "new", 3));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    // The old password has to fail once the change is saved. The failed open leaves the handle
    // null, ready for the open with the new password.
    EXPECT_EQ(WALLET_WRONG_PASSWORD,
              wallet_open(&handle, kPassword, sizeof kPassword - 1, "w", kApp));
    ASSERT_EQ(WALLET_OK, wallet_open(&handle, "new", 3, "w", kApp));
    EXPECT_EQ(1, wallet_has_entry(handle, "k", 1));
    wallet_close(&handle);
    EXPECT_EQ(salt, read_file(path("w")).substr(0, 16));
    // Decrypts with a key derived from the new password and the old salt. The first 32 bytes are
    // the header, announcing one record of 4 + 4 + 1 + 1 = 10 bytes.
    EXPECT_EQ(to_hex(header_plain(10, 1)), to_hex(decrypt_independently("w", "new").substr(0, 32)));
}

// An open takes a null pointer with length 0 as the empty password, the same as "". A null pointer
// with length 3 is an argument error, and wallet_create refuses null even with length 0, as
// ArgumentChecks shows.
TEST_F(WalletFile, EmptyPasswordIsAPassword) {
    ASSERT_EQ(WALLET_OK, wallet_create("", 0, "w", kApp));
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_OK, wallet_open(&handle, nullptr, 0, "w", kApp));
    wallet_close(&handle);
    EXPECT_EQ(WALLET_WRONG_PASSWORD, wallet_open(&handle, "x", 1, "w", kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_open(&handle, nullptr, 3, "w", kApp));
}

// Convention 5 call by call: the calls that read a wallet take a NULL
// password of length 0 as the empty one; those that make a key from it
// refuse NULL at any length; every call refuses NULL with a length.
TEST_F(WalletFile, ANullPasswordIsEmptyOnlyForReading) {
    ASSERT_EQ(WALLET_OK, wallet_create("", 0, "w", kApp));
    const std::string plain = directory() + "/plain";
    write_file(plain, "text", 0600);
    const std::string sealed = directory() + "/sealed";
    auto none = [](int, void *) { return 0; };
    auto visit = [](void *, const void *, uint32_t, uint32_t) { return 0; };
    wallet_handle *opened = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open(&opened, "", 0, "w", kApp));
    wallet_options creating = WALLET_OPTIONS_INIT;
    creating.flags = WALLET_CREATE;
    struct Call {
        const char *name;
        std::function<int(size_t length)> with_null;
        int empty, refused;  // for NULL of length 0, and NULL of length 3
    } calls[] = {
        {"open",
         [](size_t n) {
             wallet_handle *handle = nullptr;
             int status = wallet_open(&handle, nullptr, n, "w", kApp);
             if (handle != nullptr) wallet_close(&handle);
             return status;
         },
         WALLET_OK, WALLET_INVALID_ARGUMENT},
        {"extract",
         [](size_t n) {
             int found = 0;
             return wallet_extract_entry(nullptr, n, "w", kApp, "k", 1, -1, &found);
         },
         WALLET_OK, WALLET_INVALID_ARGUMENT},
        {"walk",
         [&](size_t n) { return wallet_walk_entries(nullptr, n, "w", kApp, visit, nullptr); },
         WALLET_OK, WALLET_INVALID_ARGUMENT},
        {"header version", [](size_t n) { return wallet_header_version("w", kApp, nullptr, n); },
         WALLET_FORMAT_VERSION, -1},
        {"create", [](size_t n) { return wallet_create(nullptr, n, "new", kApp); },
         WALLET_INVALID_ARGUMENT, WALLET_INVALID_ARGUMENT},
        {"open creating",
         [&](size_t n) {
             wallet_handle *handle = nullptr;
             return wallet_open_ex(&handle, nullptr, n, "new", kApp, &creating);
         },
         WALLET_INVALID_ARGUMENT, WALLET_INVALID_ARGUMENT},
        {"change password", [&](size_t n) { return wallet_change_password(opened, nullptr, n); },
         WALLET_INVALID_ARGUMENT, WALLET_INVALID_ARGUMENT},
        {"encrypt a file",
         [&](size_t n) {
             return wallet_encrypt_file(nullptr, n, plain.c_str(), sealed.c_str(), none, nullptr);
         },
         WALLET_INVALID_ARGUMENT, WALLET_INVALID_ARGUMENT},
        {"decrypt a file",
         [&](size_t n) {
             return wallet_decrypt_file(nullptr, n, plain.c_str(), sealed.c_str(), none, nullptr);
         },
         WALLET_INVALID_ARGUMENT, WALLET_INVALID_ARGUMENT},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(call.empty, call.with_null(0));
        EXPECT_EQ(call.refused, call.with_null(3));
    }
    EXPECT_EQ(WALLET_OK, wallet_close(&opened));
    EXPECT_FALSE(std::filesystem::exists(path("new")));
    EXPECT_FALSE(std::filesystem::exists(sealed));
}

// A plaintext that is encrypted correctly but says something wrong, and the error that opening it
// must give.
struct BadOpen {
    const char *name;
    std::string plain;  // header and body before encryption
    int expected;
};

TEST_F(WalletFile, DamagedFilesDoNotOpen) {
    // One record of 10 bytes, padded with 22 zeros to a body of 32. An announced size of 33 is
    // therefore the smallest that this body cannot hold. UINT64_MAX guards against wrapping:
    // rounding it up by adding 31 would give 30, which looks as if it fits.
    std::string records = record("k", "v");
    std::string body32 = records + std::string(32 - records.size(), '\0');
    const BadOpen cases[] = {
        {"wrong magic (wrong password)", header_plain(0, 0, 200, "kuvo_wallex"),
         WALLET_WRONG_PASSWORD},
        {"version 300", header_plain(0, 0, 300), WALLET_UNSUPPORTED_VERSION},
        {"version 199", header_plain(0, 0, 199), WALLET_UNSUPPORTED_VERSION},
        {"header announces data, no body", header_plain(10, 1), WALLET_DECRYPT_FAILED},
        {"body shorter than announced", header_plain(33, 1) + body32, WALLET_DECRYPT_FAILED},
        {"huge data size", header_plain(UINT64_MAX, 1) + body32, WALLET_DECRYPT_FAILED},
    };
    for (const BadOpen &c : cases) {
        SCOPED_TRACE(c.name);
        // Encrypted under the right key, so it is the content that gets refused. A wrong password
        // shows up as a wrong magic too, since the header then decrypts to noise; that is why this
        // case shares its error code.
        craft("bad", c.plain);
        std::string before = read_file(path("bad"));
        wallet_handle *handle = nullptr;
        EXPECT_EQ(c.expected, wallet_open(&handle, kPassword, sizeof kPassword - 1, "bad", kApp));
        EXPECT_EQ(nullptr, handle);
        EXPECT_EQ(before, read_file(path("bad"))) << "a failed open never rewrites the file";
    }
}

// Versions 200 to 299 open; 199 and 300, in the test above, do not. Reading the header version is
// more lenient: it reports 300 for a wallet that cannot be opened, and -1 when the password is
// wrong or the file is missing.
TEST_F(WalletFile, VersionRangeAndHeaderVersion) {
    for (int version : {200, 250, 299}) {
        craft("v", header_plain(0, 0, version), true);
        wallet_handle *handle = open("v");
        EXPECT_NE(nullptr, handle) << version;
        wallet_close(&handle);
        EXPECT_EQ(version, wallet_header_version("v", kApp, kPassword, sizeof kPassword - 1));
    }
    craft("v", header_plain(0, 0, 300));
    EXPECT_EQ(300, wallet_header_version("v", kApp, kPassword, sizeof kPassword - 1));
    EXPECT_EQ(-1, wallet_header_version("v", kApp, "wrong", 5));
    EXPECT_EQ(-1, wallet_header_version("missing", kApp, "", 0));
    EXPECT_EQ(200, wallet_format_version());
}

TEST_F(WalletFile, BodyNotMultipleOfBlockIsDecryptFailure) {
    // The file is 32 + 32 + 32 = 96 bytes. Cutting 5 leaves the header whole and a body of 27
    // bytes, which is no multiple of the 16-byte AES block. The password is thus accepted and the
    // error has to come from the body.
    craft("w", header_plain(10, 1) + record("k", "v") + std::string(22, '\0'));
    std::string file = read_file(path("w"));
    write_file(path("w"), file.substr(0, file.size() - 5), 0600);
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_DECRYPT_FAILED,
              wallet_open(&handle, kPassword, sizeof kPassword - 1, "w", kApp));
}

// Too short to hold a preamble: damaged, whatever the password.
TEST_F(WalletFile, ShortFilesAreNoWallet) {
    for (size_t length : {0u, 10u, 40u, 63u}) {
        SCOPED_TRACE(length);
        run_shell("mkdir -p '" + directory() + "'");
        write_file(path("short"), std::string(length, 'x'), 0600);
        wallet_handle *handle = nullptr;
        EXPECT_EQ(WALLET_DECRYPT_FAILED, wallet_open(&handle, "p", 1, "short", kApp));
        EXPECT_EQ(nullptr, handle);
    }
}

TEST_F(WalletFile, ArgumentChecks) {
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_create(nullptr, 0, "w", kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_create("p", 1, nullptr, kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_create("p", 1, "w", nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_open(nullptr, "p", 1, "w", kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_open(&handle, "p", 1, nullptr, kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_close(nullptr));
    // The handle is still null at this point: closing a null handle is an error, just like passing
    // no pointer at all.
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_close(&handle));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_change_password(nullptr, "p", 1));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, wallet_open(&handle, "p", 1, "missing", kApp));
    // A name becomes part of a file path, so a slash or a dot name could point outside the
    // application's directory. "a/b" is refused even though it would stay below it.
    for (const char *name : {"a/b", "..", ".", "/etc/x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_create("p", 1, name, kApp));
        EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_open(&handle, "p", 1, name, kApp));
        EXPECT_NE(0, wallet_exists(name, kApp));
    }
}

// A wallet of several runs is read several runs at once and written in the
// kernel's workers: what lands on disk is still exactly the format, as an
// independent decryption shows, and it opens to the same entries.
TEST_F(WalletFile, LargeWalletKeepsTheFormat) {
    create("w");
    // The shift binds before the |, so odd is 3 MiB + 5 = 3,145,733 bytes. With 11 bytes of sizes
    // and key for each entry, the records end 27 bytes past a multiple of 32, which leaves 5 bytes
    // of padding to check.
    const std::string big(20 << 20, 'x'), odd(3 << 20 | 5, 'y');
    wallet_handle *handle = open("w");
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "big", 3, big.data(), big.size()));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "odd", 3, odd.data(), odd.size()));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    std::string records = record("big", big) + record("odd", odd);
    EXPECT_TRUE(trailer_checks_out(read_file(path("w")), kPassword));
    std::string plain = decrypt_independently("w");
    // Has to stop the test on a mismatch: the padding length below is a subtraction of unsigned
    // sizes, which would wrap if the plaintext were too short.
    ASSERT_EQ(32 + ((records.size() + 31) / 32) * 32, plain.size());
    // EXPECT_TRUE on a comparison, because EXPECT_EQ would print megabytes on failure.
    EXPECT_TRUE(plain == header_plain(records.size(), 2) + records +
                             std::string(plain.size() - 32 - records.size(), '\0'));
    handle = open("w");
    ASSERT_NE(nullptr, handle);
    wallet_entry entry;
    // Looked up before "big" although it was added after it; its data starts more than 20 MiB into
    // the body.
    ASSERT_EQ(1, wallet_find_entry(handle, "odd", 3, &entry));
    EXPECT_TRUE(odd == std::string(entry.value, entry.value_size));
    ASSERT_EQ(1, wallet_find_entry(handle, "big", 3, &entry));
    EXPECT_TRUE(big == std::string(entry.value, entry.value_size));
    wallet_close(&handle);
}

// The count includes the descriptor that the iteration itself holds on /proc/self/fd. It is there
// in both counts being compared, so it cancels out.
size_t open_descriptors() {
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A save gives back every descriptor it had, the old wallet file's among
// them, for a small wallet and for one whose old file is closed on a thread
// of its own while the memory goes.
TEST_F(WalletFile, SaveGivesBackEveryDescriptor) {
    for (size_t value_size : {size_t{1000}, size_t{70} << 20}) {
        SCOPED_TRACE(value_size);
        create("w");
        wallet_handle *handle = open("w");
        const std::string value(value_size, 'v');
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "v", 1, value.data(), value.size()));
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
        // Taken after a first full save with no wallet open, so descriptors that the process opens
        // once and keeps are already counted.
        const size_t before = open_descriptors();
        // This save replaces an existing wallet of the size under test, so it has an old file of
        // that size to let go of.
        handle = open("w");
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 1, "1", 1));
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
        EXPECT_EQ(before, open_descriptors());
        handle = open("w");
        EXPECT_EQ(2u, wallet_entry_count(handle));
        wallet_close(&handle);
        // The next round creates "w" again, which would fail if it still existed.
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    }
}

// A save that cannot be written whole (here: the file-size limit turns a
// body write into EFBIG, as a full disk gives ENOSPC) fails and leaves the
// previous wallet as it was: a body of one run written in place, and one of
// several written in the background, where the limit falls on a later run.
// errno says why.
TEST_F(WalletFile, FailedSaveKeepsOldWallet) {
    // Each limit lies below the new body but well above the small wallet saved first: 100,000
    // bytes against 4,096, and 30 MiB against 20 MiB.
    struct Case {
        size_t value_size;
        long file_size_limit;
    } cases[] = {{100000, 4096}, {30 << 20, 20 << 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value_size);
        create("w");
        wallet_handle *handle = open("w");
        wallet_add_entry(handle, "old", 3, "contents", 8);
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
        std::string before = read_file(path("w"));
        // The limit applies to a whole process, so the save runs in a child and the parent can go
        // on writing files. 100 and 99 are the test's own codes, for an open that failed and for a
        // wrong errno.
        int status = run_in_child(
            [&] {
                wallet_handle *h = nullptr;
                if (wallet_open(&h, kPassword, sizeof kPassword - 1, "w", kApp) != 0) return 100;
                std::string big(c.value_size, 'b');
                wallet_add_entry(h, "big", 3, big.data(), big.size());
                // errno is read right after the close, since a later library call could overwrite
                // it.
                int closed = wallet_close(&h);
                // errno still tells why, after the temporary was cleaned away.
                return closed == WALLET_FILE_OPEN_FAILED && errno != EFBIG ? 99 : closed;
            },
            c.file_size_limit);
        EXPECT_EQ(WALLET_FILE_OPEN_FAILED, status);
        EXPECT_EQ(before, read_file(path("w")));
        EXPECT_FALSE(file_exists(path("w") + ".tmp"));
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    }
}

TEST_F(WalletFile, UnwritableDirectoryIsReportedAtCreate) {
    run_shell("mkdir -p '" + wallets_root() + "'");
    // A regular file sits where the application's directory belongs, so the directory cannot be
    // made. Unlike permission bits, this also stops a test run as root.
    write_file(wallets_root() + "/" + kApp, "a file, not a directory");
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, wallet_create("p", 1, "w", kApp));
}

// A wallet opened with WALLET_CREATE is on disk only once it is closed, and
// then with what was added to it (and under the password it ended with),
// in the format an independent reader reads; closed unchanged, it is the
// empty wallet wallet_create makes.
TEST_F(WalletFile, NewWalletAppearsOnceWithItsEntries) {
    const wallet_key_derivation cheap = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 1};
    struct Case {
        const char *name;
        const wallet_key_derivation *derivation;
        bool add, change_password;
    } cases[] = {
        {"entries", nullptr, true, false},
        {"unchanged", nullptr, false, false},
        {"a hardened key", &cheap, true, false},
        {"a password changed before the first save", nullptr, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wallet_handle *handle = nullptr;
        ASSERT_EQ(WALLET_OK,
                  wallet_open_ex(&handle, kPassword, std::strlen(kPassword), "w", kApp,
                                 With().flags(WALLET_CREATE).key_derivation(c.derivation)));
        EXPECT_FALSE(file_exists(path("w"))) << "on disk before the close";
        if (c.add) {
            ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "key-of-10\0", 10, "value", 5));
        }
        const std::string password = c.change_password ? "other" : kPassword;
        if (c.change_password) {
            ASSERT_EQ(WALLET_OK, wallet_change_password(handle, "other", 5));
        }
        EXPECT_FALSE(file_exists(path("w")));
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
        const std::string file = read_file(path("w"));
        EXPECT_TRUE(trailer_checks_out(file, password));
        EXPECT_EQ(0600u, file_mode(path("w")));
        std::string body = c.add ? record(std::string("key-of-10\0", 10), "value") : "";
        body += std::string(c.add ? 32 - body.size() : 0, '\0');
        EXPECT_EQ(to_hex(header_plain(c.add ? 23 : 0, c.add ? 1 : 0) + body),
                  to_hex(decrypt_bytes_independently(file, password)));
        EXPECT_EQ("w.kvw\n", run_shell("ls -A '" + directory() + "'")) << "left beside it";
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    }
}

// A name taken before a WALLET_CREATE opening is refused at once; one
// taken before the close (another program's creation, or a dangling link
// planted there) is left as it is, and the close says so.
TEST_F(WalletFile, NewWalletNeverReplacesWhatAppeared) {
    create("w");
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_ALREADY_EXISTS,
              wallet_open_ex(&handle, "p", 1, "w", kApp, With().flags(WALLET_CREATE)));
    EXPECT_EQ(nullptr, handle);
    const std::string theirs = read_file(path("w"));
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a dangling link" : "a wallet");
        ASSERT_EQ(WALLET_OK,
                  wallet_open_ex(&handle, "p", 1, "late", kApp, With().flags(WALLET_CREATE)));
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "mine", 4, "x", 1));
        if (link) {
            ASSERT_EQ(0, ::symlink("nowhere.kvw", path("late").c_str()));
        } else {
            write_file(path("late"), theirs, 0600);
        }
        EXPECT_EQ(WALLET_ALREADY_EXISTS, wallet_close(&handle));
        EXPECT_EQ(nullptr, handle);
        if (!link) {
            EXPECT_EQ(theirs, read_file(path("late")));
        }
        EXPECT_FALSE(file_exists(directory() + "/nowhere.kvw"));
        EXPECT_EQ("late.kvw\nw.kvw\n", run_shell("ls -A '" + directory() + "'"));
        ASSERT_EQ(0, ::unlink(path("late").c_str()));
    }
}

// Named by path, a new wallet goes into the folder given, which must exist.
TEST_F(WalletFile, NewWalletNamedByPath) {
    TempDir elsewhere;
    const std::string file = elsewhere / "stick.kvw";
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, "p", 1, nullptr, nullptr,
                                        With().flags(WALLET_CREATE).path(file.c_str())));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 1, "v", 1));
    EXPECT_FALSE(file_exists(file));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    EXPECT_TRUE(trailer_checks_out(read_file(file), "p"));
    const std::string nowhere = elsewhere / "missing/w.kvw";
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, "p", 1, nullptr, nullptr,
                                        With().flags(WALLET_CREATE).path(nowhere.c_str())));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, wallet_close(&handle));
    EXPECT_FALSE(file_exists(elsewhere / "missing"));
}

TEST_F(WalletFile, NewWalletArgumentChecks) {
    wallet_handle *handle = nullptr;
    const wallet_key_derivation no_lanes = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 0};
    auto create = [&](wallet_handle **out, const char *password, const char *name, const char *app,
                      const wallet_key_derivation *derivation) {
        return wallet_open_ex(out, password, password != nullptr ? 1 : 0, name, app,
                              With().flags(WALLET_CREATE).key_derivation(derivation));
    };
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, create(nullptr, "p", "n", kApp, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, create(&handle, nullptr, "n", kApp, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, create(&handle, "p", nullptr, kApp, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, create(&handle, "p", "n", nullptr, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, create(&handle, "p", "a/b", kApp, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, create(&handle, "p", "n", kApp, &no_lanes));
    EXPECT_EQ(nullptr, handle);
    EXPECT_FALSE(file_exists(path("n")));
}

}  // namespace
}  // namespace kuvo::test
