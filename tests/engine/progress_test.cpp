// What the engine tells of its long work: the opening and the saving of a
// wallet, and entries read from a descriptor. Whoever draws a line from it
// must see 0 first, then only more, of one total, and the whole at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "posix_file.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

constexpr uint64_t kRun = uint64_t{8} << 20;  // the header promises a call at least this often

struct Told {
    std::vector<std::pair<uint64_t, uint64_t>> calls;  // (done, total)
    bool on_other_thread = false;
    std::thread::id caller = std::this_thread::get_id();

    static int note(uint64_t done, uint64_t total, void *told) {
        auto *self = static_cast<Told *>(told);
        self->calls.emplace_back(done, total);
        if (std::this_thread::get_id() != self->caller) self->on_other_thread = true;
        return 0;
    }
};

// First 0, then strictly more each time, one total throughout, `total` at
// the end when `complete`, and no gap wider than a run between two calls.
void expect_well_told(const Told &told, uint64_t total, bool complete = true) {
    ASSERT_FALSE(told.calls.empty());
    EXPECT_FALSE(told.on_other_thread);
    EXPECT_EQ(0u, told.calls.front().first);
    for (size_t i = 0; i < told.calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(total, told.calls[i].second);
        if (i == 0) continue;
        EXPECT_GT(told.calls[i].first, told.calls[i - 1].first);
        EXPECT_LE(told.calls[i].first - told.calls[i - 1].first, kRun);
    }
    if (complete && total != 0) {
        EXPECT_EQ(total, told.calls.back().first);
    }
}

class Progress : public WalletFiles {
protected:
    // What the file holds between its preamble and its trailer: the body
    // (and a hardened key's block).
    uint64_t body_length(const std::string &name) {
        return read_file(path(name)).size() - 64 - kTrailerSize;
    }
    // A wallet "w" holding `value` under "v".
    void make(const std::string &value) {
        create("w");
        wallet_handle *handle = open("w");
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "v", 1, value.data(), value.size()));
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    }
    // A handle opened with `told` as its progress, which then holds only
    // what the handle tells after the opening.
    wallet_handle *open_telling(const std::string &name, Told &told) {
        wallet_handle *handle = nullptr;
        EXPECT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, sizeof kPassword - 1, name.c_str(),
                                            kApp, With().progress(Told::note, &told)));
        told.calls.clear();
        return handle;
    }
    Told open_told(const std::string &name, unsigned flags = 0) {
        Told told;
        wallet_handle *handle = nullptr;
        EXPECT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, sizeof kPassword - 1, name.c_str(),
                                            kApp, With().flags(flags).progress(Told::note, &told)));
        if (handle != nullptr) wallet_close(&handle);
        return told;
    }
};

// Bodies of one run and of several, under a trailer; each is told whole,
// opening and saving alike (the save's total is the new body).
TEST_F(Progress, OpeningAndSavingAreToldWhole) {
    for (size_t size : {size_t{1000}, size_t{17} << 20}) {
        SCOPED_TRACE(size);
        make(std::string(size, 'x'));
        expect_well_told(open_told("w"), body_length("w"));

        Told saved;
        wallet_handle *handle = open_telling("w", saved);
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "more", 4, "bytes", 5));
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
        expect_well_told(saved, body_length("w"));
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    }
}

// A wallet read without being opened (to list it) is told as an opening:
// all of it before the first entry is handed on.
TEST_F(Progress, WalkIsToldWholeBeforeTheEntries) {
    for (size_t size : {size_t{1000}, size_t{5} << 20}) {
        SCOPED_TRACE(size);
        make(std::string(size, 'x'));
        struct Walk {
            Told told;
            size_t calls_before_entry = 0;
        } walk;
        auto visit = [](void *data, const void *, uint32_t, uint32_t) {
            auto *w = static_cast<Walk *>(data);
            if (w->calls_before_entry == 0) w->calls_before_entry = w->told.calls.size();
            return 0;
        };
        ASSERT_EQ(WALLET_OK,
                  wallet_walk_entries_ex(kPassword, sizeof kPassword - 1, "w", kApp, visit, &walk,
                                         With().progress(Told::note, &walk.told)));
        expect_well_told(walk.told, body_length("w"));
        EXPECT_EQ(walk.told.calls.size(), walk.calls_before_entry);
        if (size > 1000) {
            EXPECT_GT(walk.told.calls.size(), 3u) << "told piece by piece";
        }
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    }
}

// A file of the first format, without a trailer, is read another way.
TEST_F(Progress, WalletWithoutTrailerIsToldWhole) {
    std::string records = record(std::string("a\0", 2), std::string(100, 'a'));
    std::string body = records + std::string(32 - records.size() % 32, '\0');
    craft("plain", header_plain(records.size(), 1) + body);
    expect_well_told(open_told("plain", WALLET_TRUST_LEGACY), body.size());
    Told walked;
    ASSERT_EQ(WALLET_OK, wallet_walk_entries_ex(
                             kPassword, sizeof kPassword - 1, "plain", kApp, nullptr, nullptr,
                             With().flags(WALLET_TRUST_LEGACY).progress(Told::note, &walked)));
    expect_well_told(walked, body.size());
}

// A hardened key's block lies between the body and the trailer: it is part
// of what is read and written, and of the total.
TEST_F(Progress, HardenedKeyBlockIsCounted) {
    const wallet_key_derivation cheap{WALLET_KEY_DERIVATION_ARGON2ID, 1, 8, 1};
    ASSERT_EQ(WALLET_OK, wallet_create_ex(kPassword, sizeof kPassword - 1, "h", kApp,
                                          With().key_derivation(&cheap)));
    Told saved;
    wallet_handle *handle = open_telling("h", saved);
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 1, "value", 5));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    expect_well_told(saved, body_length("h"));
    expect_well_told(open_told("h"), body_length("h"));
}

TEST_F(Progress, EmptyWalletIsToldOnce) {
    create("w");
    Told told = open_told("w");
    ASSERT_EQ(1u, told.calls.size());
    EXPECT_EQ(std::make_pair(uint64_t{0}, uint64_t{0}), told.calls.front());
}

// The key is wrong before any byte of the body is read: nothing to tell.
TEST_F(Progress, WrongPasswordTellsNothing) {
    make("value");
    Told told;
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_WRONG_PASSWORD,
              wallet_open_ex(&handle, "wrong", 5, "w", kApp, With().progress(Told::note, &told)));
    EXPECT_TRUE(told.calls.empty());
}

// No progress, though with its data set: nothing is told, the opening and
// the save go as ever.
TEST_F(Progress, NoCallback) {
    make("value");
    wallet_handle *handle = nullptr;
    Told told;
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, sizeof kPassword - 1, "w", kApp,
                                        With().progress(nullptr, &told)));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 1, "v", 1));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    EXPECT_TRUE(told.calls.empty());
}

// Values read from a descriptor: a regular file (several runs at once) and
// a pipe (a run at a time), by size and to the end. A stream's total is
// what a regular file holds past the offset, 0 for a pipe.
TEST_F(Progress, EntriesFromDescriptorsAreTold) {
    const std::string value((17 << 20) + 3, 'v');
    TempDir scratch;
    const std::string file = scratch / "value";
    struct Case {
        const char *name;
        bool from_pipe;
        bool to_end;
        uint64_t total;
    } cases[] = {
        {"file by size", false, false, value.size()},
        {"pipe by size", true, false, value.size()},
        {"file to its end", false, true, value.size()},
        {"pipe to its end", true, true, 0},
    };
    write_file(file, value);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        create("w");
        Told told;
        wallet_handle *handle = open_telling("w", told);
        FileDescriptor source;
        std::thread writer;
        if (c.from_pipe) {
            int ends[2];
            ASSERT_EQ(0, ::pipe(ends));
            source = FileDescriptor(ends[0]);
            writer = std::thread([&value, in = FileDescriptor(ends[1])] {
                write_full(in.get(), value.data(), value.size());
            });
        } else {
            source = FileDescriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        }
        int status = c.to_end
                         ? wallet_add_entry_from_stream(handle, "v", 1, source.get(), 0, nullptr)
                         : wallet_add_entry_from_fd(handle, "v", 1, source.get(),
                                                    static_cast<uint32_t>(value.size()));
        if (writer.joinable()) writer.join();
        EXPECT_EQ(WALLET_OK, status);
        EXPECT_FALSE(told.calls.empty());
        if (c.total != 0) {
            expect_well_told(told, c.total);
        } else {
            expect_well_told(told, 0);
            EXPECT_EQ(value.size(), told.calls.back().first);
        }
        wallet_close(&handle);
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    }
}

}  // namespace
}  // namespace kuvo::test
