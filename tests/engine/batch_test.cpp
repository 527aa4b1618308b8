// A batch of changes applied in one streaming save, each result read back
// by an independent reader (openssl for the cipher, Python's hashlib and
// hmac for the key and the tag): the records, their order and the trailer.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "posix_file.hpp"
#include "temp_dir.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The records of a decrypted header and body, as the format describes them.
Entries parse_records(const std::string &plain) {
    Entries out;
    if (plain.size() < 32) return out;
    auto load = [&](size_t at, int width) {
        uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(plain[at + i]);
        return value;
    };
    const uint64_t size = load(16, 8), count = load(24, 8);
    size_t at = 32;
    while (at < 32 + size) {
        const uint64_t key = load(at, 4), value = load(at + 4, 4);
        out.emplace_back(plain.substr(at + 8, key), plain.substr(at + 8 + key, value));
        at += 8 + key + value;
    }
    EXPECT_EQ(32 + size, at);
    EXPECT_EQ(count, out.size());
    return out;
}

std::string k(const std::string &name) { return name + std::string(1, '\0'); }

std::string varied_bytes(size_t size, int offset) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + offset) >> 3);
    return bytes;
}

class Batch : public WalletFiles {
protected:
    void SetUp() override {
        WalletFiles::SetUp();
        big_ = varied_bytes(3u << 20, 7);
        save("w", {{k("a"), "1"},
                   {k("dup"), "x"},
                   {k("b"), "bee"},
                   {k("big"), big_},
                   {k("dup"), "y"},
                   {k("sub/c"), "c"}});
    }
    // Applies what `put` puts into a batch opened on the wallet `name` (or
    // the options' path); the status of the opening if it failed, else of
    // the applying, and the outcomes.
    int apply(const std::function<void(wallet_batch *)> &put, std::vector<int> *outcomes = nullptr,
              const std::string &password = kPassword, const char *name = "w",
              const wallet_options *options = nullptr) {
        wallet_batch *batch = nullptr;
        int status = wallet_batch_open(&batch, password.data(), password.size(), name, kApp,
                                       options);
        if (status != WALLET_OK) {
            EXPECT_EQ(nullptr, batch);
            return status;
        }
        put(batch);
        status = wallet_batch_apply(batch);
        for (size_t i = 0; outcomes != nullptr && i < wallet_batch_size(batch); ++i)
            outcomes->push_back(wallet_batch_outcome(batch, i, nullptr));
        wallet_batch_free(batch);
        return status;
    }
    Entries read_back(const std::string &password = kPassword) {
        const std::string file = read_file(path("w"));
        EXPECT_TRUE(trailer_checks_out(file, password));
        return parse_records(decrypt_independently("w", password));
    }
    std::string big_;
};

void add(wallet_batch *b, const std::string &key, const std::string &value, unsigned flags = 0) {
    ASSERT_EQ(WALLET_OK,
              wallet_batch_add(b, key.data(), static_cast<uint32_t>(key.size()), value.data(),
                               static_cast<uint32_t>(value.size()), flags));
}
void remove(wallet_batch *b, const std::string &key, unsigned flags = 0) {
    ASSERT_EQ(WALLET_OK,
              wallet_batch_remove(b, key.data(), static_cast<uint32_t>(key.size()), flags));
}
void rename(wallet_batch *b, const std::string &from, const std::string &to, unsigned flags = 0) {
    ASSERT_EQ(WALLET_OK, wallet_batch_rename(b, from.data(), static_cast<uint32_t>(from.size()),
                                             to.data(), static_cast<uint32_t>(to.size()), flags));
}

// Opens the file at `path` past its first four bytes, counting the calls.
struct SkippingOpener {
    std::string path;
    int calls = 0;
    static int open(void *data, size_t) {
        auto *opener = static_cast<SkippingOpener *>(data);
        ++opener->calls;
        int fd = ::open(opener->path.c_str(), O_RDONLY);
        ::lseek(fd, 4, SEEK_SET);
        return fd;
    }
};

struct BatchCase {
    const char *name;
    std::function<void(wallet_batch *)> put;
    std::vector<int> outcomes;
    // The wallet's entries after it, by name: big stands for the large value.
    std::vector<std::pair<const char *, const char *>> entries;
};

constexpr int kDone = WALLET_CHANGE_DONE, kSame = WALLET_CHANGE_UNCHANGED,
              kHeld = WALLET_CHANGE_HELD, kMissing = WALLET_CHANGE_MISSING;

TEST_F(Batch, TableOfChangesReadBackIndependently) {
    const std::vector<BatchCase> cases = {
        {"add",
         [](wallet_batch *b) { add(b, k("n"), "new"); },
         {kDone},
         {{"a", "1"},
          {"dup", "x"},
          {"b", "bee"},
          {"big", "big"},
          {"dup", "y"},
          {"sub/c", "c"},
          {"n", "new"}}},
        {"add of a held key, as new",
         [](wallet_batch *b) { add(b, k("a"), "2", WALLET_NEW_KEY); },
         {kHeld},
         {{"a", "1"}, {"dup", "x"}, {"b", "bee"}, {"big", "big"}, {"dup", "y"}, {"sub/c", "c"}}},
        {"remove a key held once",
         [](wallet_batch *b) { remove(b, k("b")); },
         {kDone},
         {{"a", "1"}, {"dup", "x"}, {"big", "big"}, {"dup", "y"}, {"sub/c", "c"}}},
        {"remove a key held twice, once",
         [](wallet_batch *b) { remove(b, k("dup")); },
         {kDone},
         {{"a", "1"}, {"b", "bee"}, {"big", "big"}, {"dup", "y"}, {"sub/c", "c"}}},
        {"remove a key held twice, twice, and a missing one",
         [](wallet_batch *b) {
             remove(b, k("dup"));
             remove(b, k("dup"));
             remove(b, k("dup"));
         },
         {kDone, kDone, kMissing},
         {{"a", "1"}, {"b", "bee"}, {"big", "big"}, {"sub/c", "c"}}},
        {"rename in place, longer and shorter",
         [](wallet_batch *b) {
             rename(b, k("a"), k("a-much-longer-name"));
             rename(b, k("big"), k("g"));
         },
         {kDone, kDone},
         {{"a-much-longer-name", "1"},
          {"dup", "x"},
          {"b", "bee"},
          {"g", "big"},
          {"dup", "y"},
          {"sub/c", "c"}}},
        {"rename onto a held key",
         [](wallet_batch *b) {
             rename(b, k("a"), k("b"));
             rename(b, k("a"), k("dup"), WALLET_REPLACE);
             rename(b, k("nothing"), k("z"));
         },
         {kHeld, kDone, kMissing},
         {{"dup", "1"}, {"b", "bee"}, {"big", "big"}, {"sub/c", "c"}}},
        {"replace by the bytes held",
         [](wallet_batch *b) { add(b, k("b"), "bee", WALLET_REPLACE); },
         {kSame},
         {{"a", "1"}, {"dup", "x"}, {"b", "bee"}, {"big", "big"}, {"dup", "y"}, {"sub/c", "c"}}},
        {"replace a large value by itself, and a key held twice",
         [this](wallet_batch *b) {
             add(b, k("big"), big_, WALLET_REPLACE);
             add(b, k("dup"), "z", WALLET_REPLACE);
         },
         {kSame, kDone},
         {{"a", "1"}, {"b", "bee"}, {"big", "big"}, {"sub/c", "c"}, {"dup", "z"}}},
        // The wallet holds a path key: a path names exactly its own entry,
        // never one of its base name.
        {"a path in a wallet of trees, and a path held",
         [](wallet_batch *b) {
             add(b, k("x/y/b"), "B", WALLET_REPLACE | WALLET_BASE_NAME_FALLBACK);
             remove(b, k("q/a"), WALLET_BASE_NAME_FALLBACK);
             remove(b, k("sub/c"), WALLET_BASE_NAME_FALLBACK);
         },
         {kDone, kMissing, kDone},
         {{"a", "1"}, {"dup", "x"}, {"b", "bee"}, {"big", "big"}, {"dup", "y"}, {"x/y/b", "B"}}},
        {"changes on changes",
         [](wallet_batch *b) {
             add(b, k("n"), "new");
             rename(b, k("n"), k("m"));
             remove(b, k("a"));
             add(b, k("a"), "again");
             rename(b, k("big"), k("huge"));
             remove(b, k("m"));
         },
         {kDone, kDone, kDone, kDone, kDone, kDone},
         {{"dup", "x"},
          {"b", "bee"},
          {"huge", "big"},
          {"dup", "y"},
          {"sub/c", "c"},
          {"a", "again"}}},
        {"everything removed",
         [](wallet_batch *b) {
             for (const char *key : {"a", "dup", "b", "big", "dup", "sub/c"}) remove(b, k(key));
         },
         {kDone, kDone, kDone, kDone, kDone, kDone},
         {}},
    };
    const std::string original = read_file(path("w"));
    for (const BatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("w"), original);
        std::vector<int> outcomes;
        ASSERT_EQ(WALLET_OK, apply(c.put, &outcomes));
        EXPECT_EQ(c.outcomes, outcomes);
        Entries expected;
        for (const auto &[key, value] : c.entries)
            expected.emplace_back(k(key), std::string(value) == "big" ? big_ : value);
        EXPECT_EQ(expected, read_back());
        // A batch that changes nothing writes nothing.
        if (c.entries.size() == 6 && c.outcomes[0] != kDone) {
            EXPECT_EQ(original, read_file(path("w")));
        }
    }
}

// In a wallet without path keys a path still stands for its base name.
TEST_F(Batch, APathStandsForItsBaseNameInAFlatWallet) {
    std::filesystem::remove(path("w"));
    save("w", {{k("a"), "1"}, {k("b"), "bee"}});
    std::vector<int> outcomes;
    ASSERT_EQ(WALLET_OK, apply(
                             [](wallet_batch *b) {
                                 add(b, k("x/y/b"), "B",
                                     WALLET_REPLACE | WALLET_BASE_NAME_FALLBACK);
                                 remove(b, k("q/a"), WALLET_BASE_NAME_FALLBACK);
                             },
                             &outcomes));
    EXPECT_EQ((std::vector<int>{kDone, kDone}), outcomes);
    EXPECT_EQ((Entries{{k("b"), "B"}}), read_back());
}

// Values from a regular file, a pipe (its length unknown until it ends),
// an opener, and a new password: read back under the new password.
TEST_F(Batch, ValuesFromDescriptorsAndANewPassword) {
    const std::string file_value = varied_bytes((2u << 20) + 5, 3),
                      piped = varied_bytes(1500000, 9);
    write_file(path("value"), "skip" + file_value);
    FileDescriptor file(::open(path("value").c_str(), O_RDONLY));
    ASSERT_EQ(4, ::lseek(file.get(), 4, SEEK_SET));
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe(pipe_ends));
    std::thread writer([&] {
        kuvo::write_full(pipe_ends[1], piped.data(), piped.size());
        ::close(pipe_ends[1]);
    });
    SkippingOpener opened{path("value")};
    std::vector<int> outcomes;
    const std::string next = "next password";
    int status = apply(
        [&](wallet_batch *b) {
            ASSERT_EQ(WALLET_OK, wallet_batch_add_from_fd(b, "f", 2, file.get(), 0));
            ASSERT_EQ(WALLET_OK, wallet_batch_add_from_fd(b, "p", 2, pipe_ends[0], 0));
            ASSERT_EQ(WALLET_OK,
                      wallet_batch_add_from_opener(b, "o", 2,
                                                   static_cast<uint32_t>(file_value.size()),
                                                   SkippingOpener::open, &opened, 0));
            ASSERT_EQ(WALLET_OK,
                      wallet_batch_change_password(b, next.data(), next.size(), nullptr));
        },
        &outcomes);
    writer.join();
    ::close(pipe_ends[0]);
    EXPECT_EQ(std::vector<int>({kDone, kDone, kDone, kDone}), outcomes);
    ASSERT_EQ(WALLET_OK, status) << std::strerror(errno);
    EXPECT_EQ(1, opened.calls);
    Entries back = read_back(next);
    ASSERT_EQ(9u, back.size());
    EXPECT_EQ(std::make_pair(k("f"), file_value), back[6]);
    EXPECT_EQ(std::make_pair(k("p"), piped), back[7]);
    EXPECT_EQ(std::make_pair(k("o"), file_value), back[8]);
    EXPECT_EQ(big_, back[3].second);
}

// A value whose file ends before the size it had fails the save: the old
// wallet stays and the change says why. One that grows meanwhile gives the
// bytes it had.
TEST_F(Batch, AFileThatShrinksFailsTheSaveOneThatGrowsGivesItsSize) {
    const std::string original = read_file(path("w"));
    write_file(path("value"), "short");
    struct Opened {
        std::string path;
    } opened{path("value")};
    auto opener = [](void *data, size_t) {
        return ::open(static_cast<Opened *>(data)->path.c_str(), O_RDONLY);
    };
    std::vector<int> outcomes;
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
              apply(
                  [&](wallet_batch *b) {
                      add(b, k("n"), "new");
                      ASSERT_EQ(WALLET_OK,
                                wallet_batch_add_from_opener(b, "o", 2, 1000, opener, &opened, 0));
                  },
                  &outcomes));
    EXPECT_EQ(std::vector<int>({kDone, WALLET_CHANGE_FAILED}), outcomes);
    EXPECT_EQ(original, read_file(path("w")));
    EXPECT_FALSE(std::filesystem::exists(path("w") + ".tmp"));
    EXPECT_EQ(WALLET_OK, apply([&](wallet_batch *b) {
                  ASSERT_EQ(WALLET_OK,
                            wallet_batch_add_from_opener(b, "o", 2, 3, opener, &opened, 0));
              }));
    EXPECT_EQ(std::make_pair(k("o"), std::string("sho")), read_back().back());
}

// A save whose old file turns out damaged in its last piece (a value's
// byte, past every record head, so that only the tag can tell) fails once
// the tag is compared, after the new file was written: the old file stays
// as it is and the new one is gone.
TEST_F(Batch, AnOldFileDamagedInItsLastPieceIsNotSavedFrom) {
    std::string file = read_file(path("w"));
    const size_t damaged = file.size() - kTrailerSize - 128;  // in the large value
    file[damaged] = static_cast<char>(file[damaged] ^ 0x01);
    write_file(path("w"), file, 0600);
    std::vector<int> outcomes;
    EXPECT_EQ(WALLET_DECRYPT_FAILED, apply([](wallet_batch *b) { add(b, k("n"), "new"); }));
    EXPECT_EQ(file, read_file(path("w")));
    EXPECT_FALSE(std::filesystem::exists(path("w") + ".tmp"));
    EXPECT_EQ(WALLET_DECRYPT_FAILED, apply([](wallet_batch *b) { remove(b, k("missing")); }))
        << "a batch that changes nothing still checks the wallet";
}

// A save whose old file is written over in place while the save reads it
// (by a program that takes no lock, here at the moment the save reads an
// added value) publishes nothing: the file stays as the other program left
// it, whichever bytes it wrote.
TEST_F(Batch, AnOldFileWrittenOverInPlaceIsNotSavedFrom) {
    const std::string original = read_file(path("w"));
    std::string other = original;
    other[other.size() - kTrailerSize - 128] ^= 0x01;  // bytes the tag does not vouch for
    for (const std::string *written : std::vector<const std::string *>{&original, &other}) {
        SCOPED_TRACE(written == &original ? "the same bytes" : "other bytes");
        write_file(path("w"), original, 0600);
        struct Over {
            std::string wallet, bytes, value;
        } over{path("w"), *written, path("value")};
        write_file(path("value"), "v");
        auto opener = [](void *data, size_t) {
            auto *o = static_cast<Over *>(data);
            FileDescriptor wallet(::open(o->wallet.c_str(), O_WRONLY));
            kuvo::pwrite_full(wallet.get(), o->bytes.data(), o->bytes.size(), 0);
            return ::open(o->value.c_str(), O_RDONLY);
        };
        const int status = apply([&](wallet_batch *b) {
            ASSERT_EQ(WALLET_OK, wallet_batch_add_from_opener(b, "o", 2, 1, opener, &over, 0));
        });
        EXPECT_TRUE(status == WALLET_CHANGED_ELSEWHERE || status == WALLET_DECRYPT_FAILED)
            << status;
        EXPECT_TRUE(read_file(path("w")) == *written);
        EXPECT_FALSE(std::filesystem::exists(path("w") + ".tmp"));
    }
}

// A progress that cancels the save midway (here once the first piece is
// written) leaves the old wallet as it was and no temporary.
TEST_F(Batch, ACancelledSaveLeavesTheOldWallet) {
    const std::string original = read_file(path("w"));
    auto cancel = [](uint64_t done, uint64_t, void *) { return done > 0 ? 1 : 0; };
    wallet_options options = WALLET_OPTIONS_INIT;
    options.progress = cancel;
    wallet_batch *batch = nullptr;
    ASSERT_EQ(WALLET_OK,
              wallet_batch_open(&batch, kPassword, sizeof kPassword - 1, "w", kApp, &options));
    add(batch, k("n"), "new");
    EXPECT_EQ(WALLET_CANCELLED, wallet_batch_apply(batch));
    wallet_batch_free(batch);
    EXPECT_EQ(original, read_file(path("w")));
    EXPECT_FALSE(std::filesystem::exists(path("w") + ".tmp"));
}

// A handler of a terminating signal removes the save's temporary while the
// save writes it (wallet_remove_temporary_files), and the spool of a value
// of unknown length while it is filled: neither outlives a killed program.
TEST_F(Batch, TheSavesTemporariesAreOnTheListASignalClears) {
    struct Seen {
        std::string directory, temporary;  // the wallet's folder, the save's temporary
        bool stood = false, removed = false, spooled = false, named_spool_left = false;
    } seen{std::filesystem::path(path("w")).parent_path().string(), path("w") + ".tmp"};
    auto told = [](uint64_t done, uint64_t total, void *data) {
        auto *s = static_cast<Seen *>(data);
        auto count = [](const std::string &directory) {
            int n = 0;
            for (const auto &entry : std::filesystem::directory_iterator(directory))
                n += entry.path().filename().string().find("tmp") != std::string::npos ||
                     entry.path().filename().string().find("spool") != std::string::npos;
            return n;
        };
        if (total == 0) {  // spooling
            if (s->spooled) return 0;
            s->spooled = true;
            wallet_remove_temporary_files();
            s->named_spool_left = count(s->directory) != 0;
            return 0;
        }
        if (done == 0 || s->stood) return 0;
        s->stood = std::filesystem::exists(s->temporary);
        wallet_remove_temporary_files();
        s->removed = !std::filesystem::exists(s->temporary);
        return 1;  // the program would end here
    };
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe(pipe_ends));
    FileDescriptor read_end(pipe_ends[0]);
    {
        FileDescriptor write_end(pipe_ends[1]);
        ASSERT_TRUE(kuvo::write_full(write_end.get(), "piped", 5));
    }
    wallet_options options = WALLET_OPTIONS_INIT;
    options.progress = told;
    options.progress_data = &seen;
    wallet_batch *batch = nullptr;
    ASSERT_EQ(WALLET_OK,
              wallet_batch_open(&batch, kPassword, sizeof kPassword - 1, "w", kApp, &options));
    ASSERT_EQ(WALLET_OK, wallet_batch_add_from_fd(batch, "p", 2, read_end.get(), 0));
    wallet_batch_apply(batch);
    wallet_batch_free(batch);
    EXPECT_TRUE(seen.spooled);
    EXPECT_FALSE(seen.named_spool_left);
    EXPECT_TRUE(seen.stood);
    EXPECT_TRUE(seen.removed);
}

// An applied batch holds nothing of the old file: no descriptor stays
// open (the old file is let go in the background), and its lock is free
// for the next writer at once, whoever holds the file meanwhile.
TEST_F(Batch, AnAppliedBatchLetsTheOldFileGo) {
    size_t before = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++before;
    }
    FileDescriptor old(::open(path("w").c_str(), O_RDONLY));
    wallet_batch *batch = nullptr;
    ASSERT_EQ(WALLET_OK,
              wallet_batch_open(&batch, kPassword, sizeof kPassword - 1, "w", kApp, nullptr));
    add(batch, k("n"), "new");
    ASSERT_EQ(WALLET_OK, wallet_batch_apply(batch));
    EXPECT_EQ(0, ::flock(old.get(), LOCK_EX | LOCK_NB)) << std::strerror(errno);
    old.close();
    size_t after = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++after;
    }
    EXPECT_EQ(before, after);
    wallet_batch_free(batch);
}

// A wallet made new by a batch (WALLET_CREATE): written from the batch's
// changes alone, published once.
class BatchCreate : public Batch {
protected:
    // What an independent reader finds in the wallet file at `file`.
    static Entries read_file_back(const std::string &file, const std::string &password) {
        const std::string bytes = read_file(file);
        EXPECT_TRUE(trailer_checks_out(bytes, password));
        return parse_records(decrypt_bytes_independently(bytes, password));
    }
    std::string listing() const { return run_shell("ls -A '" + directory() + "'"); }
    // Makes the wallet `name` (or the options' path) by a batch of what
    // `put` puts.
    int apply_new(const char *name, const wallet_options *options,
                  const std::function<void(wallet_batch *)> &put) {
        return apply(put, nullptr, kPassword, name, options);
    }
};

std::string tree_wallet_read(const std::string &password, const std::string &file) {
    return run_shell("python3 '" KUVO_TREE_WALLET_SCRIPT "' read '" + password + "' '" + file +
                     "'");
}

void set_item(wallet_batch *b, int kind, const std::string &name, uint32_t mode) {
    const wallet_item item = {
        kind, name.data(), static_cast<uint32_t>(name.size()), mode, 1700000000, 5, nullptr, 0};
    ASSERT_EQ(WALLET_OK, wallet_batch_set_item(b, &item));
}

struct CreateCase {
    const char *name;
    const wallet_key_derivation *derivation;
    bool by_path;  // named by options.path instead of in the home
    std::function<void(wallet_batch *)> put;
    std::string password;  // the one the wallet ends with
    Entries entries;
};

// Each new wallet read back by the independent reader: entries from bytes,
// a regular file (from its descriptor's offset), a pipe and an opener, in
// the order put; changes on what the batch added; a new password; a
// hardened key; a wallet named by path.
TEST_F(BatchCreate, TableOfNewWalletsReadBackIndependently) {
    const std::string file_value = varied_bytes((2u << 20) + 5, 3), piped = varied_bytes(60000, 9);
    write_file(path("value"), "skip" + file_value);
    FileDescriptor file(::open(path("value").c_str(), O_RDONLY));
    std::vector<FileDescriptor> pipes;
    auto pipe_holding = [&](const std::string &bytes) {
        int ends[2];
        EXPECT_EQ(0, ::pipe(ends));
        FileDescriptor write_end(ends[1]);
        EXPECT_TRUE(kuvo::write_full(write_end.get(), bytes.data(), bytes.size()));
        pipes.emplace_back(ends[0]);
        return ends[0];
    };
    SkippingOpener opened{path("value")};
    const wallet_key_derivation cheap = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 1};
    auto from_sources = [&](wallet_batch *b) {
        add(b, k("bytes"), "some bytes");
        ASSERT_EQ(4, ::lseek(file.get(), 4, SEEK_SET));
        ASSERT_EQ(WALLET_OK, wallet_batch_add_from_fd(b, "file", 5, file.get(), 0));
        ASSERT_EQ(WALLET_OK, wallet_batch_add_from_fd(b, "pipe", 5, pipe_holding(piped), 0));
        ASSERT_EQ(WALLET_OK, wallet_batch_add_from_opener(b, "opener", 7,
                                                          static_cast<uint32_t>(file_value.size()),
                                                          SkippingOpener::open, &opened, 0));
    };
    const Entries from_sources_read = {{k("bytes"), "some bytes"},
                                       {k("file"), file_value},
                                       {k("pipe"), piped},
                                       {k("opener"), file_value}};
    const std::vector<CreateCase> cases = {
        {"bytes, a file, a pipe and an opener", nullptr, false, from_sources, kPassword,
         from_sources_read},
        {"changes on what the batch added",
         nullptr,
         false,
         [](wallet_batch *b) {
             add(b, k("a"), "1");
             add(b, k("b"), "2");
             add(b, k("a"), "3");
             remove(b, k("a"));
             rename(b, k("b"), k("c"));
             add(b, k("c"), "4", WALLET_NEW_KEY);
             add(b, k("d"), "5", WALLET_REPLACE);
         },
         kPassword,
         {{k("c"), "2"}, {k("a"), "3"}, {k("d"), "5"}}},
        {"a new password",
         nullptr,
         false,
         [](wallet_batch *b) {
             add(b, k("a"), "1");
             ASSERT_EQ(WALLET_OK, wallet_batch_change_password(b, "next", 4, nullptr));
         },
         "next",
         {{k("a"), "1"}}},
        {"a hardened key", &cheap, false, from_sources, kPassword, from_sources_read},
        {"named by path",
         nullptr,
         true,
         [](wallet_batch *b) { add(b, k("a"), "1"); },
         kPassword,
         {{k("a"), "1"}}},
    };
    TempDir elsewhere;
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file_path = c.by_path ? elsewhere / "made.kvw" : path("new");
        wallet_options options = WALLET_OPTIONS_INIT;
        options.flags = WALLET_CREATE;
        options.key_derivation = c.derivation;
        if (c.by_path) options.path = file_path.c_str();
        opened.calls = 0;
        wallet_batch *batch = nullptr;
        ASSERT_EQ(WALLET_OK, wallet_batch_open(&batch, kPassword, sizeof kPassword - 1,
                                               c.by_path ? nullptr : "new", kApp, &options));
        EXPECT_FALSE(file_exists(file_path)) << "on disk before the batch is applied";
        c.put(batch);
        EXPECT_EQ(WALLET_OK, wallet_batch_apply(batch)) << std::strerror(errno);
        wallet_batch_free(batch);
        pipes.clear();
        EXPECT_EQ(c.entries, read_file_back(file_path, c.password));
        EXPECT_EQ(0600u, file_mode(file_path));
        EXPECT_EQ(c.derivation != nullptr ? "mac2" : "mac1",
                  read_file(file_path).substr(read_file(file_path).size() - 48 + 12, 4));
        ASSERT_EQ(0, ::unlink(file_path.c_str()));
        EXPECT_EQ("value.kvw\nw.kvw\n", listing()) << "left beside it";
        EXPECT_EQ("", run_shell("ls -A '" + elsewhere.path() + "'"));
    }
}

// The tree's items of a new wallet: written as the block the independent
// reader reads, the wallet then version 201.
TEST_F(BatchCreate, TreeItemsReadBackIndependently) {
    ASSERT_EQ(WALLET_OK, apply_new("new", With().flags(WALLET_CREATE), [](wallet_batch *b) {
                  add(b, k("t/a.txt"), "hello");
                  set_item(b, WALLET_ITEM_FILE, k("t/a.txt"), 0640);
                  set_item(b, WALLET_ITEM_FOLDER, k("t"), 0700);
              }));
    const std::string read = tree_wallet_read(kPassword, path("new"));
    EXPECT_NE(std::string::npos, read.find("\"version\": 201")) << read;
    EXPECT_NE(std::string::npos,
              read.find("\"items\": [{\"kind\": \"file\", \"mode\": 416, \"name\": \"" +
                        to_hex(k("t/a.txt")) +
                        "\", \"nanoseconds\": 5, \"seconds\": 1700000000}, {\"kind\": "
                        "\"folder\", \"mode\": 448, \"name\": \"" +
                        to_hex(k("t")) + "\", \"nanoseconds\": 5, \"seconds\": 1700000000}]"))
        << read;
    EXPECT_NE(std::string::npos, read.find(to_hex("hello"))) << read;
}

// A batch without changes makes the empty wallet, the very one
// wallet_create_ex makes but for its salt, IV and tag.
TEST_F(BatchCreate, NoChangesMakeTheEmptyWallet) {
    const wallet_key_derivation cheap = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 1};
    for (const wallet_key_derivation *derivation :
         {static_cast<const wallet_key_derivation *>(nullptr), &cheap}) {
        SCOPED_TRACE(derivation != nullptr ? "a hardened key" : "the format's own key");
        ASSERT_EQ(WALLET_OK,
                  apply_new("empty", With().flags(WALLET_CREATE).key_derivation(derivation),
                            [](wallet_batch *) {}));
        ASSERT_EQ(WALLET_OK, wallet_create_ex(kPassword, sizeof kPassword - 1, "made", kApp,
                                              With().key_derivation(derivation)));
        const std::string empty = read_file(path("empty")), made = read_file(path("made"));
        EXPECT_EQ(made.size(), empty.size());
        EXPECT_TRUE(trailer_checks_out(empty, kPassword));
        EXPECT_EQ(to_hex(header_plain(0, 0)),
                  to_hex(decrypt_bytes_independently(empty, kPassword)));
        EXPECT_EQ(to_hex(decrypt_bytes_independently(made, kPassword)),
                  to_hex(decrypt_bytes_independently(empty, kPassword)));
        EXPECT_EQ(0600u, file_mode(path("empty")));
        ASSERT_EQ(WALLET_OK, wallet_remove("empty", kApp));
        ASSERT_EQ(WALLET_OK, wallet_remove("made", kApp));
    }
}

// A wallet in a home without the application's folder yet: the folder is
// made for it.
TEST_F(BatchCreate, TheFolderIsMadeAsNeeded) {
    constexpr char kNewApp[] = "kuvo-tests-batch-new";
    wallet_batch *batch = nullptr;
    ASSERT_EQ(WALLET_OK,
              wallet_batch_open(&batch, "p", 1, "w", kNewApp, With().flags(WALLET_CREATE)));
    add(batch, k("a"), "1");
    EXPECT_EQ(WALLET_OK, wallet_batch_apply(batch));
    wallet_batch_free(batch);
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open(&handle, "p", 1, "w", kNewApp));
    EXPECT_EQ(1u, wallet_entry_count(handle));
    wallet_close(&handle);
    EXPECT_EQ(WALLET_OK, wallet_remove("w", kNewApp));
}

int count_derivations(const wallet_key_derivation *, uint64_t, uint64_t, void *data) {
    ++*static_cast<int *>(data);
    return 0;
}

// A name taken before the opening (a wallet, a dangling link) is refused
// before any key is derived, and left as it is.
TEST_F(BatchCreate, ATakenNameIsRefusedBeforeAnyKeyIsDerived) {
    const wallet_key_derivation cheap = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 1};
    ASSERT_EQ(0, ::symlink("nowhere.kvw", path("dangling").c_str()));
    const std::string theirs = read_file(path("w"));
    for (const char *name : {"w", "dangling"}) {
        SCOPED_TRACE(name);
        int derivations = 0;
        EXPECT_EQ(WALLET_ALREADY_EXISTS,
                  apply_new(name,
                            With()
                                .flags(WALLET_CREATE)
                                .key_derivation(&cheap)
                                .derivation_progress(count_derivations, &derivations),
                            [](wallet_batch *) { ADD_FAILURE() << "opened"; }));
        EXPECT_EQ(0, derivations);
    }
    EXPECT_EQ(theirs, read_file(path("w")));
    EXPECT_FALSE(file_exists(directory() + "/nowhere.kvw"));
    // The counter counts: a free name derives the key.
    int derivations = 0;
    EXPECT_EQ(WALLET_OK, apply_new("free",
                                   With()
                                       .flags(WALLET_CREATE)
                                       .key_derivation(&cheap)
                                       .derivation_progress(count_derivations, &derivations),
                                   [](wallet_batch *) {}));
    EXPECT_LT(0, derivations);
}

// A file that appears at the name after the opening (another program's
// creation), before the batch is applied or while its values are read, is
// never replaced: the batch gives WALLET_ALREADY_EXISTS and leaves
// nothing of its own.
TEST_F(BatchCreate, AFileThatAppearedMeanwhileIsNeverReplaced) {
    const std::string theirs = read_file(path("w"));
    struct Appear {
        std::string at, bytes, value;
    } appear{path("late"), theirs, path("value")};
    write_file(path("value"), "v");
    auto appearing_opener = [](void *data, size_t) {
        auto *a = static_cast<Appear *>(data);
        write_file(a->at, a->bytes, 0600);
        return ::open(a->value.c_str(), O_RDONLY);
    };
    for (bool while_applied : {false, true}) {
        SCOPED_TRACE(while_applied ? "while the values are read" : "before the batch is applied");
        wallet_batch *batch = nullptr;
        ASSERT_EQ(WALLET_OK, wallet_batch_open(&batch, kPassword, sizeof kPassword - 1, "late",
                                               kApp, With().flags(WALLET_CREATE)));
        add(batch, k("mine"), "x");
        if (while_applied) {
            ASSERT_EQ(WALLET_OK,
                      wallet_batch_add_from_opener(batch, "o", 2, 1, appearing_opener, &appear, 0));
        } else {
            write_file(path("late"), theirs, 0600);
        }
        EXPECT_EQ(WALLET_ALREADY_EXISTS, wallet_batch_apply(batch));
        wallet_batch_free(batch);
        EXPECT_EQ(theirs, read_file(path("late")));
        EXPECT_EQ("late.kvw\nvalue.kvw\nw.kvw\n", listing());
        ASSERT_EQ(0, ::unlink(path("late").c_str()));
    }
}

TEST_F(BatchCreate, ArgumentChecks) {
    const wallet_key_derivation no_lanes = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 0};
    wallet_batch *batch = nullptr;
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_batch_open(&batch, nullptr, 0, "n", kApp, With().flags(WALLET_CREATE)));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_batch_open(&batch, "p", 1, "n", kApp,
                                With().flags(WALLET_CREATE).key_derivation(&no_lanes)));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_batch_open(&batch, "p", 1, "a/b", kApp, With().flags(WALLET_CREATE)));
    EXPECT_EQ(nullptr, batch);
    EXPECT_FALSE(file_exists(path("n")));
}

// A program killed at any moment of a batch's creation (here at each word
// of its progress, and once more right after the batch is applied) leaves
// either nothing at the name or the whole new wallet, and nothing beside
// it.
TEST_F(BatchCreate, AKilledCreationLeavesNothingOrTheWholeWallet) {
    const std::string value = varied_bytes(3u << 20, 5);
    struct Kill {
        int at, seen = 0;
    };
    auto kill_at = [](uint64_t, uint64_t, void *data) {
        auto *kill = static_cast<Kill *>(data);
        if (kill->seen++ == kill->at) ::raise(SIGKILL);
        return 0;
    };
    for (int at = 0;; ++at) {
        SCOPED_TRACE(at);
        Kill kill{at};
        const int result = run_in_child([&] {
            wallet_batch *batch = nullptr;
            if (wallet_batch_open(&batch, kPassword, sizeof kPassword - 1, "new", kApp,
                                  With().flags(WALLET_CREATE).progress(kill_at, &kill)) !=
                WALLET_OK)
                return 1;
            wallet_batch_add(batch, "v", 2, value.data(), static_cast<uint32_t>(value.size()), 0);
            const int status = wallet_batch_apply(batch);
            wallet_batch_free(batch);
            if (status != WALLET_OK) return 2;
            if (kill.seen == kill.at) ::raise(SIGKILL);
            return 0;
        });
        if (result == 0) {
            EXPECT_EQ((Entries{{k("v"), value}}), read_file_back(path("new"), kPassword));
            EXPECT_LT(2, at) << "killed at too few moments to tell";
            break;
        }
        ASSERT_EQ(-1, result) << "failed instead of being killed";
        if (file_exists(path("new"))) {
            EXPECT_EQ((Entries{{k("v"), value}}), read_file_back(path("new"), kPassword));
            ASSERT_EQ(0, ::unlink(path("new").c_str()));
        }
        EXPECT_EQ("w.kvw\n", listing());
        ASSERT_LT(at, 100) << "the progress never ends";
    }
}

}  // namespace
}  // namespace kuvo::test
