// The options of the _ex calls: the size rules of wallet_options, the flags
// each call takes, a progress that cancels every operation (and what is then
// left on disk), WALLET_REPLACE for wallet_add_entry_ex, and wallets named
// by their path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "posix_file.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

constexpr size_t kPasswordLength = sizeof kPassword - 1;

// Cancels at its call number `at` (0: the first, with done 0); counts them.
struct Canceller {
    int at = 0;
    int calls = 0;
    static int told(uint64_t, uint64_t, void *data) {
        auto *self = static_cast<Canceller *>(data);
        return self->calls++ == self->at ? 1 : 0;
    }
};

// Counts the calls of a progress that never cancels.
int count_calls(uint64_t, uint64_t, void *calls) {
    ++*static_cast<int *>(calls);
    return 0;
}

int no_entry_wanted(void *visited, const void *, uint32_t, uint32_t) {
    ++*static_cast<int *>(visited);
    return 0;
}

class Options : public WalletFiles {
protected:
    // A wallet "w" whose body is several runs of I/O long.
    void make_large() {
        save("w", {{std::string("big\0", 4), std::string((17 << 20) + 5, 'b')},
                   {std::string("small\0", 6), "s"}});
    }
    // Every call number of an operation whose progress, never cancelling,
    // is called `calls` times: the first, one in the middle and the last.
    static std::vector<int> cancel_points(int calls) {
        std::vector<int> points = {0};
        if (calls > 2) points.push_back(calls / 2);
        if (calls > 1) points.push_back(calls - 1);
        return points;
    }
    TempDir dir;
};

// One record the engine knows, and two that are none: shorter than flags,
// and longer than this header's. A shorter one that covers flags is read as
// far as it goes: its path is not read, so the names are needed.
TEST_F(Options, SizeRules) {
    create("w");
    wallet_options options = WALLET_OPTIONS_INIT;
    options.path = "/nonexistent/never-read.kvw";
    struct Case {
        const char *name;
        size_t size;
        int status;
    } cases[] = {
        {"zero", 0, WALLET_INVALID_ARGUMENT},
        {"the size alone", sizeof(size_t), WALLET_INVALID_ARGUMENT},
        {"one byte short of flags", offsetof(wallet_options, flags) + sizeof(unsigned) - 1,
         WALLET_INVALID_ARGUMENT},
        {"up to flags", offsetof(wallet_options, flags) + sizeof(unsigned), WALLET_OK},
        {"up to the progress data", offsetof(wallet_options, path), WALLET_OK},
        {"one byte longer", sizeof(wallet_options) + 1, WALLET_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        options.size = c.size;
        wallet_handle *handle = nullptr;
        EXPECT_EQ(c.status,
                  wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp, &options));
        if (handle != nullptr) wallet_close(&handle);
        int visited = 0;
        EXPECT_EQ(c.status, wallet_walk_entries_ex(kPassword, kPasswordLength, "w", kApp,
                                                   no_entry_wanted, &visited, &options));
    }
    // The whole record: the path is read, and names nothing that is there.
    options.size = sizeof options;
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
              wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp, &options));
    // NULL is every default.
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_change_password_ex(handle, "x", 1, With().flags(WALLET_REPLACE)));
    wallet_close(&handle);
}

// Each call takes its own flags, and a flag of another's is refused.
TEST_F(Options, FlagsEachCallTakes) {
    save("w", {{std::string("k\0", 2), "v"}});
    const std::string plain = dir / "plain", sealed = dir / "sealed", opened = dir / "opened";
    write_file(plain, "text");
    ASSERT_EQ(WALLET_OK, wallet_encrypt_file_ex(kPassword, kPasswordLength, plain.c_str(),
                                                sealed.c_str(), nullptr));
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp,
                                        With().flags(WALLET_TRUST_LEGACY)));
    struct Case {
        const char *name;
        std::function<int(unsigned)> call;
        unsigned taken;
    } cases[] = {
        {"create",
         [&](unsigned f) {
             return wallet_create_ex(kPassword, kPasswordLength, "new", kApp, With().flags(f));
         },
         0},
        {"open",
         [&](unsigned f) {
             wallet_handle *other = nullptr;
             int status = wallet_open_ex(&other, kPassword, kPasswordLength, "w", kApp,
                                         With().flags(f));
             if (other != nullptr) wallet_close(&other);
             return status;
         },
         WALLET_TRUST_LEGACY | WALLET_CREATE},
        {"change password",
         [&](unsigned f) {
             return wallet_change_password_ex(handle, kPassword, kPasswordLength, With().flags(f));
         },
         0},
        {"add",
         [&](unsigned f) { return wallet_add_entry_ex(handle, "k", 2, "v", 1, With().flags(f)); },
         WALLET_REPLACE | WALLET_PATH_KEY},
        {"extract",
         [&](unsigned f) {
             int found = 0;
             return wallet_extract_entry_ex(kPassword, kPasswordLength, "w", kApp, "k", 2, -1,
                                            &found, With().flags(f));
         },
         WALLET_TRUST_LEGACY | WALLET_BASE_NAME_FALLBACK},
        {"walk",
         [&](unsigned f) {
             return wallet_walk_entries_ex(kPassword, kPasswordLength, "w", kApp, nullptr, nullptr,
                                           With().flags(f));
         },
         WALLET_TRUST_LEGACY},
        {"encrypt",
         [&](unsigned f) {
             ::unlink((dir / "again").c_str());
             return wallet_encrypt_file_ex(kPassword, kPasswordLength, plain.c_str(),
                                           (dir / "again").c_str(), With().flags(f));
         },
         0},
        {"decrypt",
         [&](unsigned f) {
             ::unlink(opened.c_str());
             return wallet_decrypt_file_ex(kPassword, kPasswordLength, sealed.c_str(),
                                           opened.c_str(), With().flags(f));
         },
         WALLET_TRUST_LEGACY},
        {"batch",
         [&](unsigned f) {
             wallet_batch *batch = nullptr;
             int status = wallet_batch_open(&batch, kPassword, kPasswordLength, "w", kApp,
                                            With().flags(f));
             wallet_batch_free(batch);
             return status;
         },
         WALLET_TRUST_LEGACY | WALLET_CREATE},
        {"batch add",
         [&](unsigned f) {
             wallet_batch *batch = nullptr;
             int status = wallet_batch_open(&batch, kPassword, kPasswordLength, "w", kApp,
                                            With().flags(WALLET_TRUST_LEGACY));
             if (status == WALLET_OK) status = wallet_batch_add(batch, "k/k", 4, "v", 1, f);
             wallet_batch_free(batch);
             return status;
         },
         WALLET_REPLACE | WALLET_PATH_KEY | WALLET_BASE_NAME_FALLBACK | WALLET_NEW_KEY},
    };
    const unsigned every[] = {WALLET_REPLACE,
                              WALLET_PATH_KEY,
                              WALLET_BASE_NAME_FALLBACK,
                              WALLET_TRUST_LEGACY,
                              WALLET_CREATE,
                              WALLET_NEW_KEY,
                              64u,
                              1u << 31};
    // One list of flags, each a bit of its own.
    unsigned seen = 0;
    for (unsigned flag : every) {
        EXPECT_EQ(1, __builtin_popcount(flag)) << flag;
        EXPECT_EQ(0u, seen & flag) << flag;
        seen |= flag;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned flag : every) {
            SCOPED_TRACE(flag);
            EXPECT_EQ((c.taken & flag) != 0, c.call(flag) != WALLET_INVALID_ARGUMENT);
            ASSERT_EQ(WALLET_OK, wallet_remove("new", kApp));
        }
    }
    wallet_close(&handle);
}

// A progress that cancels, at its first call, in the middle or at its last,
// stops each operation with WALLET_CANCELLED, and nothing is published: no
// handle, no new file, the old wallet as it was.
TEST_F(Options, CancelledOperationsPublishNothing) {
    make_large();
    std::string before = read_file(path("w"));
    const std::string plain = dir / "plain", sealed = dir / "sealed", out = dir / "out";
    write_file(plain, std::string((9 << 20) + 17, 'p'));
    ASSERT_EQ(WALLET_OK, wallet_encrypt_file_ex(kPassword, kPasswordLength, plain.c_str(),
                                                sealed.c_str(), nullptr));
    struct Case {
        const char *name;
        // Runs the operation with this progress; returns its status.
        std::function<int(wallet_progress_fn, void *)> run;
        // What must be there after a cancel.
        std::function<void()> left_as_it_was;
    } cases[] = {
        {"create",
         [&](wallet_progress_fn p, void *d) {
             return wallet_create_ex(kPassword, kPasswordLength, "new", kApp,
                                     With().progress(p, d));
         },
         [&] { EXPECT_FALSE(file_exists(path("new"))); }},
        {"open",
         [&](wallet_progress_fn p, void *d) {
             wallet_handle *handle = nullptr;
             int status = wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp,
                                         With().progress(p, d));
             if (status != WALLET_OK) {
                 EXPECT_EQ(nullptr, handle);
             }
             if (handle != nullptr) wallet_close(&handle);
             return status;
         },
         [] {}},
        {"save",
         [&](wallet_progress_fn p, void *d) {
             // The handle tells its opening first: the save's calls are
             // counted from its end.
             auto *canceller = p == Canceller::told ? static_cast<Canceller *>(d) : nullptr;
             const int at = canceller != nullptr ? canceller->at : 0;
             if (canceller != nullptr) canceller->at = -1;
             wallet_handle *handle = nullptr;
             EXPECT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp,
                                                 With().progress(p, d)));
             if (canceller != nullptr) canceller->at = canceller->calls + at;
             if (p == count_calls) *static_cast<int *>(d) = 0;
             EXPECT_EQ(WALLET_OK, wallet_add_entry(handle, "more\0", 5, "x", 1));
             return wallet_close(&handle);
         },
         [&] {
             EXPECT_TRUE(read_file(path("w")) == before) << "the old wallet stays";
             EXPECT_FALSE(file_exists(path("w") + ".tmp"));
         }},
        {"walk",
         [&](wallet_progress_fn p, void *d) {
             int visited = 0;
             int status = wallet_walk_entries_ex(kPassword, kPasswordLength, "w", kApp,
                                                 no_entry_wanted, &visited, With().progress(p, d));
             if (status != WALLET_OK) {
                 EXPECT_EQ(0, visited);
             }
             return status;
         },
         [] {}},
        {"extract",
         [&](wallet_progress_fn p, void *d) {
             FileDescriptor fd(::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600));
             int found = -1;
             int status = wallet_extract_entry_ex(kPassword, kPasswordLength, "w", kApp, "big\0", 4,
                                                  fd.get(), &found, With().progress(p, d));
             if (status != WALLET_OK) {
                 EXPECT_EQ(-1, found);
             }
             return status;
         },
         [] {}},
        {"encrypt",
         [&](wallet_progress_fn p, void *d) {
             ::unlink(out.c_str());
             return wallet_encrypt_file_ex(kPassword, kPasswordLength, plain.c_str(), out.c_str(),
                                           With().progress(p, d));
         },
         [&] { EXPECT_FALSE(file_exists(out)); }},
        {"decrypt",
         [&](wallet_progress_fn p, void *d) {
             ::unlink(out.c_str());
             return wallet_decrypt_file_ex(kPassword, kPasswordLength, sealed.c_str(), out.c_str(),
                                           With().progress(p, d));
         },
         [&] { EXPECT_FALSE(file_exists(out)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        ASSERT_EQ(WALLET_OK, c.run(count_calls, &calls));
        ASSERT_EQ(WALLET_OK, wallet_remove("new", kApp));
        if (c.name == std::string("save")) {  // the save changed it
            ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
            make_large();
            before = read_file(path("w"));
        }
        for (int at : cancel_points(calls)) {
            SCOPED_TRACE(at);
            Canceller canceller{at};
            EXPECT_EQ(WALLET_CANCELLED, c.run(Canceller::told, &canceller));
            c.left_as_it_was();
            EXPECT_EQ(canceller.at + 1, canceller.calls) << "nothing is told after a cancel";
        }
        EXPECT_TRUE(read_file(path("w")) == before);
    }
}

// Entries read from a descriptor into a handle opened with a progress are
// told there, and a cancel adds nothing.
TEST_F(Options, CancelledValueFromDescriptorAddsNothing) {
    create("w");
    const std::string file = dir / "value";
    write_file(file, std::string(3 << 20, 'v'));
    for (bool to_end : {false, true}) {
        SCOPED_TRACE(to_end);
        Canceller canceller{1};
        wallet_handle *handle = nullptr;
        ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp,
                                            With().progress(Canceller::told, &canceller)));
        canceller.at += canceller.calls;
        FileDescriptor source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(WALLET_CANCELLED,
                  to_end ? wallet_add_entry_from_stream(handle, "v", 1, source.get(), 0, nullptr)
                         : wallet_add_entry_from_fd(handle, "v", 1, source.get(), 3 << 20));
        EXPECT_EQ(0u, wallet_entry_count(handle));
        wallet_close(&handle);
    }
}

// WALLET_REPLACE removes every entry of the key (a wallet may hold one
// twice), in memory, and the new one is found; without it, one is added.
TEST_F(Options, AddWithReplace) {
    create("w");
    wallet_handle *handle = open("w");
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 2, "one", 3));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "other", 6, "o", 1));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 2, "two", 3));
    ASSERT_EQ(WALLET_OK,
              wallet_add_entry_ex(handle, "k", 2, "new", 3, With().flags(WALLET_REPLACE)));
    EXPECT_EQ(2u, wallet_entry_count(handle));
    wallet_entry entry;
    ASSERT_EQ(1, wallet_find_entry(handle, "k", 2, &entry));
    EXPECT_EQ(std::string("new"), std::string(entry.value, entry.value_size));
    // The key may be a view into the handle, of an entry the call removes.
    ASSERT_EQ(1, wallet_find_entry(handle, "k", 2, &entry));
    ASSERT_EQ(WALLET_OK, wallet_add_entry_ex(handle, entry.key, entry.key_size, "newer", 5,
                                             With().flags(WALLET_REPLACE)));
    ASSERT_EQ(1, wallet_find_entry(handle, "k", 2, &entry));
    EXPECT_EQ(std::string("newer"), std::string(entry.value, entry.value_size));
    EXPECT_EQ(2u, wallet_entry_count(handle));
    ASSERT_EQ(WALLET_OK, wallet_add_entry_ex(handle, "k", 2, "third", 5, nullptr));
    EXPECT_EQ(3u, wallet_entry_count(handle));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_add_entry_ex(handle, "../k", 5, "x", 1, With().flags(WALLET_PATH_KEY)));
    EXPECT_EQ(3u, wallet_entry_count(handle));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
}

// A wallet named by its path: made there (mode 0600), nothing in the
// home, its folder never made, the names unused; a link stays one; the
// save's temporary is beside the file; a relative path holds though the
// program moves.
TEST_F(Options, WalletNamedByPath) {
    const std::string file = dir / "w.kvw";
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
              wallet_create_ex(kPassword, kPasswordLength, nullptr, nullptr,
                               With().path((dir / "missing/w.kvw").c_str())));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(file_exists(dir / "missing"));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_create_ex(kPassword, kPasswordLength, nullptr, nullptr, With().path("")));
    ASSERT_EQ(WALLET_OK, wallet_create_ex(kPassword, kPasswordLength, nullptr, nullptr,
                                          With().path(file.c_str())));
    EXPECT_EQ(0600u, file_mode(file));
    EXPECT_EQ(WALLET_ALREADY_EXISTS,
              wallet_create_ex(kPassword, kPasswordLength, "x", kApp, With().path(file.c_str())));
    EXPECT_FALSE(file_exists(wallets_root())) << "nothing is made in the home";

    ASSERT_EQ(0, ::symlink("w.kvw", (dir / "link.kvw").c_str()));
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    wallet_handle *handle = nullptr;
    const int opened = wallet_open_ex(&handle, kPassword, kPasswordLength, nullptr, nullptr,
                                      With().path("link.kvw"));
    EXPECT_EQ(0, ::chdir("/"));
    int saved = WALLET_INVALID_ARGUMENT;
    if (opened == WALLET_OK && wallet_add_entry(handle, "k", 2, "v", 1) == WALLET_OK)
        saved = wallet_close(&handle);
    ASSERT_EQ(0, ::chdir(cwd));
    ASSERT_EQ(WALLET_OK, opened);
    ASSERT_EQ(WALLET_OK, saved);
    EXPECT_EQ("w.kvw", run_shell("readlink '" + (dir / "link.kvw") + "'").substr(0, 5));
    EXPECT_EQ("link.kvw\nw.kvw\n", run_shell("ls '" + dir.path() + "'"));

    int found = 0;
    FileDescriptor out(::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600));
    EXPECT_EQ(WALLET_OK, wallet_extract_entry_ex(kPassword, kPasswordLength, nullptr, nullptr, "k",
                                                 2, out.get(), &found, With().path(file.c_str())));
    EXPECT_EQ(1, found);
    int visited = 0;
    EXPECT_EQ(WALLET_OK,
              wallet_walk_entries_ex(kPassword, kPasswordLength, nullptr, nullptr, no_entry_wanted,
                                     &visited, With().path((dir / "link.kvw").c_str())));
    EXPECT_EQ(1, visited);
    // Without a path, the names are needed.
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_open_ex(&handle, kPassword, kPasswordLength, nullptr, nullptr, nullptr));
    EXPECT_FALSE(file_exists(wallets_root()));
}

}  // namespace
}  // namespace kuvo::test
