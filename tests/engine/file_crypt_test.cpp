// Standalone file encryption: the container checked with openssl and
// hashlib, and the progress reports against a block-by-block model.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "posix_file.hpp"
#include "temp_dir.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

constexpr size_t kPasswordLength = sizeof kPassword - 1;

// Records every progress value; asks to cancel at the n-th call (1-based).
struct Progress {
    std::vector<int> calls;
    size_t cancel_at = 0;
    std::function<void()> at_first_call;

    static int record(int percent, void *self) {
        auto &p = *static_cast<Progress *>(self);
        p.calls.push_back(percent);
        if (p.calls.size() == 1 && p.at_first_call) p.at_first_call();
        return p.calls.size() == p.cancel_at ? 1 : 0;
    }
};

// What the one-block-at-a-time algorithm reports and how many blocks it has
// written when it stops, for a source of `length` bytes.
struct BlockModel {
    std::vector<int> calls;
    uint64_t blocks = 0;
};

BlockModel block_by_block(uint64_t length, size_t cancel_at) {
    BlockModel model;
    uint64_t numerator = 102400, last = 0, remaining = length;
    while (remaining > 0) {
        uint64_t got = std::min<uint64_t>(remaining, 1024);
        remaining -= got;
        ++model.blocks;
        if (got < 1024) break;
        uint64_t percent = numerator / length;
        numerator += 102400;
        if (percent <= last) continue;
        last = percent;
        model.calls.push_back(static_cast<int>(percent));
        if (model.calls.size() == cancel_at) break;
    }
    model.calls.push_back(100);
    return model;
}

// Keeps this process to the first processor it may run on (as taskset -c
// does): the engine then starts no digest workers.
bool run_on_one_processor() {
    cpu_set_t allowed, one;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

std::string pseudo_random_bytes(size_t size, unsigned stream) {
    std::mt19937_64 generator(stream);
    std::string bytes(size + 8, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = generator();
        std::memcpy(&bytes[i], &word, 8);
    }
    bytes.resize(size);
    return bytes;
}

class FileCrypt : public ::testing::Test {
protected:
    int encrypt(const std::string &plain, Progress &progress, const std::string &name = "c") {
        write_file(dir / "plain", plain);
        return encrypt_file(kPassword, kPasswordLength, (dir / "plain").c_str(),
                            (dir / name).c_str(), Progress::record, &progress);
    }
    int decrypt(Progress &progress, const std::string &source = "c",
                const char *password = kPassword, unsigned flags = 0) {
        const size_t length = std::char_traits<char>::length(password);
        // The percent callback is the 1.0 call's; flags take the options.
        if (flags == 0)
            return wallet_decrypt_file(password, length, (dir / source).c_str(),
                                       (dir / "out").c_str(), Progress::record, &progress);
        return wallet_decrypt_file_ex(password, length, (dir / source).c_str(),
                                      (dir / "out").c_str(), With().flags(flags));
    }
    TempDir dir;
};

// Decrypts a container with openssl under the key hashlib derives from its
// salt, as a reader that knows nothing of trailers does: everything after
// the IV, the trailer included as bytes after the blocks.
std::string decrypt_with_openssl(const std::string &container) {
    std::string key = python_key_hex(kPassword, container.substr(0, 16));
    return openssl_cbc(false, container.substr(32), key, to_hex(container.substr(16, 16)));
}

TEST_F(FileCrypt, ContainersDecryptWithOpenssl) {
    struct Case {
        size_t length;
        size_t container_size;
    } cases[] = {{0, 64},
                 {1, 64 + 1024},
                 {1024 + 476, 64 + 2 * 1024},
                 {1024, 64 + 1024},
                 {(1 << 20) - 64, 64 + (1 << 20)},
                 {(1 << 20) + 1, 64 + 1025 * 1024},
                 {3 * 1024 * 1024 + 333, 64 + 3073 * 1024},
                 {20 << 20, 64 + (20 << 20)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string plain = pseudo_random_bytes(c.length, static_cast<unsigned>(c.length));
        Progress progress;
        unlink((dir / "c").c_str());
        ASSERT_EQ(WALLET_OK, encrypt(plain, progress));
        std::string container = read_file(dir / "c");
        EXPECT_EQ(c.container_size + kTrailerSize, container.size());
        EXPECT_EQ(0600u, file_mode(dir / "c"));
        EXPECT_TRUE(trailer_checks_out(container, kPassword));
        std::string opened = decrypt_with_openssl(container);
        EXPECT_EQ(to_hex(header_plain(c.length, 0)), to_hex(opened.substr(0, 32)));
        EXPECT_TRUE(opened.substr(32, c.length) == plain);
    }
}

// Between descriptors (files without names, as memfd_create makes them):
// the container is the one openssl reads, and it decrypts back; a damaged
// one says so, and a source that is no regular file is refused.
TEST_F(FileCrypt, BetweenDescriptors) {
    auto memory = [](const std::string &bytes) {
        FileDescriptor fd(::memfd_create("test", MFD_CLOEXEC));
        EXPECT_TRUE(write_full(fd.get(), bytes.data(), bytes.size()));
        return fd;
    };
    auto contents = [](const FileDescriptor &fd) {
        struct stat info {};
        EXPECT_EQ(0, ::fstat(fd.get(), &info));
        std::string bytes(static_cast<size_t>(info.st_size), '\0');
        EXPECT_TRUE(pread_exactly(fd.get(), bytes.data(), bytes.size(), 0));
        return bytes;
    };
    // The bytes done as last told, and how often.
    struct Told {
        uint64_t done = 0, total = 0;
        int calls = 0;
        static int record(uint64_t done, uint64_t total, void *self) {
            auto &told = *static_cast<Told *>(self);
            told.done = done, told.total = total, ++told.calls;
            return 0;
        }
    };
    auto with = [](Told &told, unsigned flags = 0) {
        wallet_options options = WALLET_OPTIONS_INIT;
        options.flags = flags;
        options.progress = Told::record;
        options.progress_data = &told;
        return options;
    };
    const std::string plain = pseudo_random_bytes(3 * 1024 * 1024 + 333, 41);
    FileDescriptor source = memory(plain), sealed = memory("");
    Told sealing, opening, damage, refused;
    wallet_options options = with(sealing);
    ASSERT_EQ(WALLET_OK, wallet_encrypt_descriptor_ex(kPassword, kPasswordLength, source.get(),
                                                      sealed.get(), &options));
    EXPECT_EQ(plain.size(), sealing.done);
    EXPECT_EQ(plain.size(), sealing.total);
    const std::string container = contents(sealed);
    EXPECT_TRUE(trailer_checks_out(container, kPassword));
    EXPECT_TRUE(decrypt_with_openssl(container).substr(32, plain.size()) == plain);

    FileDescriptor opened = memory("");
    options = with(opening);
    ASSERT_EQ(WALLET_OK, wallet_decrypt_descriptor_ex(kPassword, kPasswordLength, sealed.get(),
                                                      opened.get(), &options));
    EXPECT_TRUE(contents(opened) == plain);

    std::string changed = container;
    changed[100000] = static_cast<char>(changed[100000] ^ 1);
    FileDescriptor damaged = memory(changed), discarded = memory("");
    options = with(damage);
    EXPECT_EQ(WALLET_DECRYPT_FAILED,
              wallet_decrypt_descriptor_ex(kPassword, kPasswordLength, damaged.get(),
                                           discarded.get(), &options));
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    FileDescriptor reading(ends[0]), writing(ends[1]);
    options = with(refused);
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
              wallet_encrypt_descriptor_ex(kPassword, kPasswordLength, reading.get(),
                                           discarded.get(), &options));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_decrypt_descriptor_ex(kPassword, kPasswordLength, -1,
                                                                    discarded.get(), &options));
    options = with(refused, WALLET_REPLACE);
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_decrypt_descriptor_ex(kPassword, kPasswordLength, sealed.get(),
                                           discarded.get(), &options));
    EXPECT_EQ(0, refused.calls) << "refused after work began";
}

// Built without a trailer, as by a writer that knows none: refused unless
// trusted, and then decrypted unchecked.
TEST_F(FileCrypt, DecryptsAContainerBuiltWithOpenssl) {
    std::string plain = pseudo_random_bytes(2500, 7);
    std::string padded = plain + std::string(3 * 1024 - plain.size(), 'x');
    write_file(dir / "c", from_hex(kFixtureSaltHex) + from_hex(kFixtureIvHex) +
                              openssl_cbc(true, header_plain(plain.size(), 0) + padded,
                                          kFixtureKeyHex, kFixtureIvHex));
    Progress progress;
    EXPECT_EQ(WALLET_NO_TRAILER, decrypt(progress));
    EXPECT_FALSE(file_exists(dir / "out"));
    EXPECT_TRUE(progress.calls.empty());
    ASSERT_EQ(WALLET_OK, decrypt(progress, "c", kPassword, WALLET_TRUST_LEGACY));
    EXPECT_TRUE(read_file(dir / "out") == plain);
    EXPECT_EQ(0600u, file_mode(dir / "out"));
}

// A wallet decrypts with its password too, and one whose padded records
// fill whole blocks has a file's length: its entry count gives it away, as
// does a data size its blocks cannot hold. Each built by openssl and
// Python, with a trailer, and refused as damage; nothing appears.
TEST_F(FileCrypt, AWalletIsNoEncryptedFile) {
    const std::string a_record = record(std::string("a.txt\0", 6), std::string(1010, 'a'));
    ASSERT_EQ(1024u, a_record.size());
    const std::string bytes = pseudo_random_bytes(1024, 8);
    const struct {
        const char *name;
        uint64_t data_size, count;
        std::string blocks;
        int expected;
    } cases[] = {
        {"a wallet of one record in one block", 1024, 1, a_record, WALLET_DECRYPT_FAILED},
        {"a wallet of two records in two blocks", 2048, 2, a_record + a_record,
         WALLET_DECRYPT_FAILED},
        {"more data than its blocks hold", 1025, 0, bytes, WALLET_DECRYPT_FAILED},
        {"less data than its blocks hold", 1024, 0, bytes + bytes, WALLET_DECRYPT_FAILED},
        {"a file of one block", 1024, 0, bytes, WALLET_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = from_hex(kFixtureSaltHex) + from_hex(kFixtureIvHex) +
                           openssl_cbc(true, header_plain(c.data_size, c.count) + c.blocks,
                                       kFixtureKeyHex, kFixtureIvHex);
        write_file(dir / "c", file + python_trailer(file, kFixtureKeyHex));
        ::unlink((dir / "out").c_str());
        Progress progress;
        EXPECT_EQ(c.expected, decrypt(progress));
        EXPECT_EQ(c.expected == WALLET_OK, file_exists(dir / "out"));
        if (c.expected == WALLET_OK) {
            EXPECT_TRUE(read_file(dir / "out") == c.blocks);
        }
    }
}

// Both operations report exactly what the block-by-block algorithm reports
// and stop after the same block when the callback cancels.
TEST_F(FileCrypt, ProgressAndCancellationFollowTheBlocks) {
    struct Case {
        uint64_t length;
        size_t cancel_at;
    } cases[] = {{0, 0},
                 {500, 0},
                 {500, 1},
                 {1500, 0},
                 {1500, 1},
                 {1024, 0},
                 {1024, 1},
                 {3072, 0},
                 {102400, 1},
                 {102401, 0},
                 {204800, 0},
                 {300000, 1},
                 {300000, 0},
                 {1000000, 3},
                 {5 * 1048576 + 7, 0},
                 {5 * 1048576 + 7, 50},
                 {130 * 1048576 + 9, 0},
                 {130 * 1048576 + 9, 99}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " cancel at " << c.cancel_at);
        BlockModel model = block_by_block(c.length, c.cancel_at);
        std::string plain = pseudo_random_bytes(c.length, 3);
        unlink((dir / "c").c_str());
        unlink((dir / "out").c_str());
        Progress encrypting{{}, c.cancel_at, {}};
        ASSERT_EQ(WALLET_OK, encrypt(plain, encrypting));
        EXPECT_EQ(model.calls, encrypting.calls);
        // A cancelled container is short, and gets no trailer.
        bool cancelled = model.blocks < (c.length + 1023) / 1024;
        EXPECT_EQ(64 + model.blocks * 1024 + (cancelled ? 0 : kTrailerSize),
                  read_file(dir / "c").size());
        if (c.cancel_at != 0) continue;
        Progress decrypting{{}, 0, {}};
        ASSERT_EQ(WALLET_OK, decrypt(decrypting));
        EXPECT_EQ(model.calls, decrypting.calls);
        EXPECT_TRUE(read_file(dir / "out") == plain);
    }
}

TEST_F(FileCrypt, CancelledDecryptionKeepsTheFullBlocksWritten) {
    struct Case {
        uint64_t length;
        size_t cancel_at;
    } cases[] = {{1500, 1}, {102400, 1}, {1000000, 4}, {5 * 1048576 + 7, 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " cancel at " << c.cancel_at);
        BlockModel model = block_by_block(c.length, c.cancel_at);
        std::string plain = pseudo_random_bytes(c.length, 5);
        unlink((dir / "c").c_str());
        unlink((dir / "out").c_str());
        Progress encrypting;
        ASSERT_EQ(WALLET_OK, encrypt(plain, encrypting));
        Progress decrypting{{}, c.cancel_at, {}};
        ASSERT_EQ(WALLET_OK, decrypt(decrypting));
        EXPECT_EQ(model.calls, decrypting.calls);
        EXPECT_TRUE(read_file(dir / "out") == plain.substr(0, model.blocks * 1024));
    }
}

TEST_F(FileCrypt, RefusalsCreateNothing) {
    Progress progress;
    ASSERT_EQ(WALLET_OK, encrypt("secret", progress));
    progress.calls.clear();
    EXPECT_EQ(WALLET_WRONG_PASSWORD, decrypt(progress, "c", "wrong"));
    EXPECT_FALSE(file_exists(dir / "out"));

    write_file(dir / "out", "keep");
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, decrypt(progress));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, encrypt("x", progress, "out"));
    ASSERT_EQ(0, symlink("nowhere", (dir / "link").c_str()));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, encrypt("x", progress, "link"));
    EXPECT_EQ("keep", read_file(dir / "out"));
    EXPECT_TRUE(progress.calls.empty());

    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, decrypt(progress, "missing"));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
              encrypt_file("p", 1, (dir / "missing").c_str(), (dir / "new").c_str(),
                           Progress::record, &progress));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              encrypt_file(nullptr, 0, "a", "b", Progress::record, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              encrypt_file("p", 1, nullptr, "b", Progress::record, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              decrypt_file("p", 1, "a", nullptr, Progress::record, nullptr));
    // The callback is called at least once, so it must be given.
    const std::string plain = dir / "plain", container = dir / "c", made = dir / "new";
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, encrypt_file(kPassword, kPasswordLength, plain.c_str(),
                                                    made.c_str(), nullptr, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, decrypt_file(kPassword, kPasswordLength, container.c_str(),
                                                    made.c_str(), nullptr, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_encrypt_file_ex(kPassword, kPasswordLength, plain.c_str(), made.c_str(),
                                     With().flags(WALLET_TRUST_LEGACY)))
        << "encryption takes no flags";
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_decrypt_file_ex(kPassword, kPasswordLength, container.c_str(), made.c_str(),
                                     With().flags(WALLET_REPLACE)))
        << "decryption takes no flag but WALLET_TRUST_LEGACY";
    EXPECT_FALSE(file_exists(made));
}

// Only a regular file's length is known before its first block: a pipe, a
// FIFO or a device is refused before anything is created, instead of
// becoming a container that announces 0 bytes.
TEST_F(FileCrypt, SourceMustBeARegularFile) {
    Progress progress;
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe(pipe_ends));
    // Bytes waiting in the pipe: a length that fstat cannot see.
    std::string data(4096, 'p');
    ASSERT_EQ(ssize_t(data.size()), ::write(pipe_ends[1], data.data(), data.size()));
    ::close(pipe_ends[1]);
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_ends[0]);
    for (const std::string &source :
         {dir / "fifo", pipe_path, std::string("/dev/null"), dir.path()}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
                  encrypt_file(kPassword, kPasswordLength, source.c_str(), (dir / "c").c_str(),
                               Progress::record, &progress));
        EXPECT_FALSE(file_exists(dir / "c"));
        // Nor is any of them a container: a FIFO without a writer held the
        // decryption in its open for good. A child, so that a hang ends.
        EXPECT_EQ(WALLET_FILE_OPEN_FAILED, run_in_child([&] {
                      ::alarm(60);
                      return decrypt_file(kPassword, kPasswordLength, source.c_str(),
                                          (dir / "out").c_str(), Progress::record, &progress);
                  }));
        EXPECT_FALSE(file_exists(dir / "out"));
    }
    EXPECT_TRUE(progress.calls.empty());
    ::close(pipe_ends[0]);
}

// A container shorter than its header announces is a failed decryption, not
// garbage padded out to the announced length.
TEST_F(FileCrypt, TruncatedContainerFails) {
    Progress progress;
    ASSERT_EQ(WALLET_OK, encrypt(pseudo_random_bytes(5000, 9), progress));
    std::string container = read_file(dir / "c");
    for (size_t length : {size_t{64}, size_t{64 + 1000}, size_t{64 + 4096}, container.size() - 1}) {
        SCOPED_TRACE(length);
        write_file(dir / "short", container.substr(0, length));
        unlink((dir / "out").c_str());
        EXPECT_EQ(WALLET_DECRYPT_FAILED, decrypt(progress, "short"));
        // No decrypted part on disk after a reported failure.
        EXPECT_FALSE(file_exists(dir / "out"));
    }
}

// The length is taken once: what the source gains meanwhile is not
// encrypted, and what it loses is a failed read.
TEST_F(FileCrypt, SourceChangingDuringEncryption) {
    std::string plain = pseudo_random_bytes(300000, 11);
    Progress growing;
    growing.at_first_call = [&] { write_file(dir / "plain", plain + "more bytes"); };
    ASSERT_EQ(WALLET_OK, encrypt(plain, growing));
    EXPECT_EQ(64 + 293 * 1024u + kTrailerSize, read_file(dir / "c").size());
    Progress decrypting;
    ASSERT_EQ(WALLET_OK, decrypt(decrypting));
    EXPECT_TRUE(read_file(dir / "out") == plain);

    // The source is read a few pieces ahead of the cipher: it shrinks here
    // while most of it is still to be read.
    Progress shrinking;
    shrinking.at_first_call = [&] { ASSERT_EQ(0, truncate((dir / "plain").c_str(), 5000)); };
    EXPECT_EQ(WALLET_ENCRYPT_FAILED, encrypt(pseudo_random_bytes(16 << 20, 12), shrinking, "c2"));
    EXPECT_FALSE(file_exists(dir / "c2"));
}

TEST_F(FileCrypt, FailedWritesAreReported) {
    write_file(dir / "plain", pseudo_random_bytes(100000, 13));
    Progress progress;
    write_file(dir / "small", pseudo_random_bytes(20000, 13));
    ASSERT_EQ(WALLET_OK, encrypt(read_file(dir / "small"), progress));
    std::string plain = dir / "plain", container = dir / "c", a = dir / "a", b = dir / "b";
    auto encrypting = [&] {
        return encrypt_file(kPassword, kPasswordLength, plain.c_str(), a.c_str(), Progress::record,
                            &progress);
    };
    auto decrypting = [&] {
        return decrypt_file(kPassword, kPasswordLength, container.c_str(), b.c_str(),
                            Progress::record, &progress);
    };
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, run_in_child(encrypting, 8192));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, run_in_child(decrypting, 8192));
    // A container of several pieces is written by the hashing workers: a
    // write that fails there fails the whole.
    std::string large = dir / "large";
    write_file(dir / "plain", pseudo_random_bytes(5 << 20, 14));
    ASSERT_EQ(WALLET_OK, encrypt_file(kPassword, kPasswordLength, plain.c_str(), large.c_str(),
                                      Progress::record, &progress));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, run_in_child(
                                           [&] {
                                               return decrypt_file(kPassword, kPasswordLength,
                                                                   large.c_str(), b.c_str(),
                                                                   Progress::record, &progress);
                                           },
                                           1 << 20));
    unlink(large.c_str());
    write_file(dir / "plain", pseudo_random_bytes(100000, 13));
    // A failure leaves nothing under the destination name, and nothing
    // beside it: only the files this test made are in the directory.
    EXPECT_FALSE(file_exists(a));
    EXPECT_FALSE(file_exists(b));
    EXPECT_EQ("c\nplain\nsmall\n", run_shell("ls -A '" + dir.path() + "'"));
}

// A write refused by the file-size limit is a failed write, whichever
// thread made it: WALLET_FILE_OPEN_FAILED with the write's own EFBIG, never
// damage and never another call's errno. Each operation runs on all the
// processors (the digest workers write the pieces) and on one (no workers:
// the calling thread writes), on a file of one piece and of several, and
// decryption also on a file without a trailer (written as it is read).
TEST_F(FileCrypt, WriteRefusedByTheSizeLimitIsAFileError) {
    write_file(dir / "small", pseudo_random_bytes(100000, 21));
    write_file(dir / "large", pseudo_random_bytes(5 << 20, 22));
    Progress progress;
    for (const char *name : {"small", "large"}) {
        std::string plain = dir / name, container = dir / (std::string(name) + ".c");
        ASSERT_EQ(WALLET_OK, encrypt_file(kPassword, kPasswordLength, plain.c_str(),
                                          container.c_str(), Progress::record, &progress));
        std::string bytes = read_file(container);
        write_file(container + ".bare", bytes.substr(0, bytes.size() - kTrailerSize));
    }
    struct Case {
        const char *what;
        bool encrypting;
        std::string source;
        long size_limit;
    } cases[] = {
        {"encrypt_file, one piece", true, dir / "small", 8192},
        {"encrypt_file, several pieces", true, dir / "large", 1 << 20},
        {"decrypt_file, one piece", false, dir / "small.c", 8192},
        {"decrypt_file, several pieces", false, dir / "large.c", 1 << 20},
        {"decrypt_file, no trailer", false, dir / "large.c.bare", 1 << 20},
    };
    const std::string out = dir / "out";
    for (const Case &c : cases)
        for (bool one_processor : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (one_processor ? ", one processor" : ", all processors"));
            // The status in the low bits, and whether errno was EFBIG.
            int result = run_in_child(
                [&] {
                    if (one_processor && !run_on_one_processor()) return 255;
                    Progress quiet;
                    errno = ENOENT;  // what another call may have left
                    // The file without a trailer is trusted, to be read at all.
                    int status = c.encrypting
                                     ? encrypt_file(kPassword, kPasswordLength, c.source.c_str(),
                                                    out.c_str(), Progress::record, &quiet)
                                     : wallet_decrypt_file_ex(kPassword, kPasswordLength,
                                                              c.source.c_str(), out.c_str(),
                                                              With().flags(WALLET_TRUST_LEGACY));
                    return status | (errno == EFBIG ? 0x80 : 0);
                },
                c.size_limit);
            EXPECT_EQ(WALLET_FILE_OPEN_FAILED, result & 0x7f);
            EXPECT_EQ(0x80, result & 0x80) << "errno is not the write's EFBIG";
            EXPECT_FALSE(file_exists(out));
        }
}

// A name that appears while the destination is being written is never
// replaced; the finished file is then not published.
TEST_F(FileCrypt, NameTakenMeanwhileIsKept) {
    write_file(dir / "plain", pseudo_random_bytes(300000, 17));
    Progress taking;
    taking.at_first_call = [&] { write_file(dir / "c", "someone else's"); };
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, encrypt(read_file(dir / "plain"), taking));
    EXPECT_EQ("someone else's", read_file(dir / "c"));
}

}  // namespace
}  // namespace kuvo::test
