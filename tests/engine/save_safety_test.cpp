// What other processes and planted files can do to a save: a second writer
// waits, a save never replaces a wallet changed since it was read, and
// nothing found at the temporary name is ever written through.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

class SaveSafety : public WalletFiles {
protected:
    void SetUp() override {
        WalletFiles::SetUp();
        create("w");
        add_and_close("old", "old value");
    }
    void add_and_close(const std::string &key, const std::string &value, int expected = WALLET_OK) {
        wallet_handle *handle = open("w");
        ASSERT_NE(nullptr, handle);
        ASSERT_EQ(WALLET_OK,
                  wallet_add_entry(handle, key.data(), key.size(), value.data(), value.size()));
        EXPECT_EQ(expected, wallet_close(&handle));
    }
    std::string keys(const std::string &name = "w") {
        wallet_handle *handle = nullptr;
        if (wallet_open(&handle, kPassword, sizeof kPassword - 1, name.c_str(), kApp) != WALLET_OK)
            return "<does not open>";
        std::string out;
        wallet_iterator it{};
        while (wallet_next_entry(handle, &it)) out += std::string(it.key, it.key_size) + ",";
        wallet_close(&handle);
        return out;
    }
    std::string temporary() const { return path("w") + ".tmp"; }
};

// The wallet file is regular, the user's own and readable by the user alone.
void expect_private_regular_file(const std::string &path) {
    struct stat info;
    ASSERT_EQ(0, ::lstat(path.c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(::getuid(), info.st_uid);
    EXPECT_EQ(1u, info.st_nlink);
}

// Whatever sits at the temporary name: the victim it leads to is never
// touched, the save never hangs, and the wallet comes out a private file.
TEST_F(SaveSafety, PlantedTemporaryFiles) {
    TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    struct Plant {
        const char *name;
        std::function<void(const std::string &temporary)> plant;
        bool save_succeeds;
    } plants[] = {
        {"symbolic link to a victim",
         [&](const std::string &t) { ASSERT_EQ(0, ::symlink(victim.c_str(), t.c_str())); }, true},
        {"dangling symbolic link",
         [&](const std::string &t) {
             ASSERT_EQ(0, ::symlink((elsewhere / "new").c_str(), t.c_str()));
         },
         true},
        {"hard link to a victim",
         [&](const std::string &t) { ASSERT_EQ(0, ::link(victim.c_str(), t.c_str())); }, true},
        {"foreign file of mode 0666",
         [&](const std::string &t) {
             write_file(t, "foreign", 0666);
             ::chmod(t.c_str(), 0666);
             if (::getuid() == 0) {
                 ASSERT_EQ(0, ::chown(t.c_str(), 65534, 65534));
             }
         },
         true},
        {"FIFO", [&](const std::string &t) { ASSERT_EQ(0, ::mkfifo(t.c_str(), 0666)); }, true},
        {"directory", [&](const std::string &t) { ASSERT_EQ(0, ::mkdir(t.c_str(), 0755)); }, false},
    };
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.name);
        write_file(victim, "victim's own bytes");
        p.plant(temporary());
        add_and_close("new", "new value", p.save_succeeds ? WALLET_OK : WALLET_FILE_OPEN_FAILED);
        EXPECT_EQ("victim's own bytes", read_file(victim));
        EXPECT_FALSE(file_exists(elsewhere / "new"));
        expect_private_regular_file(path("w"));
        EXPECT_EQ(p.save_succeeds ? "old,new," : "old,", keys());
        if (p.save_succeeds) {
            EXPECT_FALSE(file_exists(temporary()));
        }
        // Back to the wallet of SetUp for the next plant.
        remove_tree(temporary());
        wallet_handle *handle = open("w");
        wallet_remove_entry(handle, "new", 3);
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
        ASSERT_EQ("old,", keys());
    }
}

// The lost update: a save whose wallet was replaced since it was read
// writes nothing; the newer wallet stays.
TEST_F(SaveSafety, SaveOfAStaleHandleFails) {
    struct Change {
        const char *name;
        std::function<void()> change;
        const char *left;
    } changes[] = {
        {"another save", [&] { add_and_close("theirs", "their value"); }, "old,theirs,"},
        {"removed", [&] { wallet_remove("w", kApp); }, "<does not open>"},
        {"rewritten in place, same size",
         [&] {
             std::string bytes = read_file(path("w"));
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             int fd = ::open(path("w").c_str(), O_WRONLY);
             ASSERT_EQ(ssize_t(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), 0));
             ::close(fd);
         },
         "old,"},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        wallet_handle *mine = open("w");
        ASSERT_NE(nullptr, mine);
        c.change();
        ASSERT_EQ(WALLET_OK, wallet_add_entry(mine, "mine", 4, "my value", 8));
        EXPECT_EQ(WALLET_CHANGED_ELSEWHERE, wallet_close(&mine));
        EXPECT_EQ(c.left, keys());
        EXPECT_FALSE(file_exists(temporary()));
        wallet_remove("w", kApp);
        SetUp();
    }
}

// Holds the lock of the file at `path` as another writer would; `operation`
// runs in a child process and must wait for it.
void expect_waits_for_the_lock(const std::string &path, const std::function<int()> &operation) {
    int lock = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(0, ::flock(lock, LOCK_EX));
    pid_t child = ::fork();
    if (child == 0) {
        ::close(lock);  // the lock stays with the parent's descriptor alone
        _exit(operation());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(0, ::waitpid(child, &status, WNOHANG)) << "it did not wait for the lock";
    ::close(lock);
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WALLET_OK, WEXITSTATUS(status));
}

TEST_F(SaveSafety, WritersWaitForTheLock) {
    SCOPED_TRACE("save");
    expect_waits_for_the_lock(path("w"), [&] {
        wallet_handle *handle = nullptr;
        wallet_open(&handle, kPassword, sizeof kPassword - 1, "w", kApp);
        wallet_add_entry(handle, "late", 4, "x", 1);
        return wallet_close(&handle);
    });
    EXPECT_EQ("old,late,", keys());
    SCOPED_TRACE("removal");
    create("second");
    expect_waits_for_the_lock(path("second"), [&] { return wallet_remove("second", kApp); });
    EXPECT_FALSE(file_exists(path("second")));
}

// The lock is the wallet file's own: one held on the directory (which
// anyone who may enter it can open) holds up nobody, and creation, which
// never replaces a file, waits for no lock at all.
TEST_F(SaveSafety, NoLockOnTheDirectory) {
    int directory_lock = ::open(directory().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(0, ::flock(directory_lock, LOCK_EX));
    int status = run_in_child([&] {
        add_and_close("while the directory is locked", "x");
        if (wallet_create(kPassword, sizeof kPassword - 1, "second", kApp) != WALLET_OK) return 1;
        return wallet_remove("second", kApp);
    });
    ::close(directory_lock);
    EXPECT_EQ(0, status);
    EXPECT_EQ("old,while the directory is locked,", keys());
}

// Readers take no lock: a wallet opens while a writer holds it.
TEST_F(SaveSafety, ReadersDoNotWait) {
    int lock = ::open(path("w").c_str(), O_RDONLY);
    ASSERT_EQ(0, ::flock(lock, LOCK_EX));
    wallet_handle *handle = open("w");
    EXPECT_NE(nullptr, handle);
    EXPECT_EQ(WALLET_OK, wallet_close(&handle));  // unmodified: nothing to write
    EXPECT_EQ(0, wallet_exists("w", kApp));
    ::close(lock);
}

// A save that waits for the lock says so once, after about a second, then
// goes on waiting; one that gets the lock at once says nothing.
TEST_F(SaveSafety, ALongWaitIsNoticed) {
    struct Case {
        std::chrono::milliseconds held;
        int notices;
    } cases[] = {{std::chrono::milliseconds(0), 0}, {std::chrono::milliseconds(2500), 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held.count());
        int lock = ::open(path("w").c_str(), O_RDONLY);
        ASSERT_EQ(0, ::flock(lock, LOCK_EX));
        std::thread holder([&] {
            std::this_thread::sleep_for(c.held);
            ::close(lock);
        });
        wallet_handle *handle = open("w");
        ASSERT_NE(nullptr, handle);
        int notices = 0;
        ASSERT_EQ(WALLET_OK,
                  wallet_set_wait_notice(
                      handle, [](void *count) { ++*static_cast<int *>(count); }, &notices));
        wallet_add_entry(handle, "k", 1, "v", 1);
        EXPECT_EQ(WALLET_OK, wallet_close(&handle));
        holder.join();
        EXPECT_EQ(c.notices, notices);
        EXPECT_EQ("old,k,", keys());
        wallet_handle *again = open("w");
        wallet_remove_entry(again, "k", 1);
        ASSERT_EQ(WALLET_OK, wallet_close(&again));
    }
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_set_wait_notice(nullptr, nullptr, nullptr));
}

// A wallet file that is a symbolic link stays one; its target is saved, and
// the temporary file lies beside the target.
TEST_F(SaveSafety, SymbolicLinkWalletStaysALink) {
    TempDir synced;
    const std::string target = synced / "w.kvw";
    ASSERT_EQ(0, ::rename(path("w").c_str(), target.c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), path("w").c_str()));
    write_file(target + ".tmp", "left by a killed save");
    add_and_close("new", "new value");
    struct stat info;
    ASSERT_EQ(0, ::lstat(path("w").c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    expect_private_regular_file(target);
    EXPECT_EQ("old,new,", keys());
    EXPECT_FALSE(file_exists(target + ".tmp"));
    EXPECT_FALSE(file_exists(temporary()));
    // Pointing the link elsewhere after the open is a replacement too.
    wallet_handle *mine = open("w");
    ASSERT_EQ(0, ::rename(target.c_str(), (synced / "moved.kvw").c_str()));
    wallet_add_entry(mine, "mine", 4, "x", 1);
    EXPECT_EQ(WALLET_CHANGED_ELSEWHERE, wallet_close(&mine));
}

// Creation links a complete file into place: nothing is left beside it, and
// nothing that stands at the name (a dangling link) is followed.
TEST_F(SaveSafety, CreationIsAtomic) {
    TempDir elsewhere;
    ASSERT_EQ(0, ::symlink((elsewhere / "made").c_str(), path("dangling").c_str()));
    EXPECT_EQ(WALLET_ALREADY_EXISTS, wallet_create("p", 1, "dangling", kApp));
    EXPECT_FALSE(file_exists(elsewhere / "made"));
    ASSERT_EQ(WALLET_OK, wallet_create("p", 1, "fresh", kApp));
    EXPECT_EQ(64u + kTrailerSize, read_file(path("fresh")).size());
    expect_private_regular_file(path("fresh"));
    std::string listing = run_shell("ls -A '" + directory() + "'");
    EXPECT_EQ("dangling.kvw\nfresh.kvw\nw.kvw\n", listing);
}

// Two applications' wallet directories link to one wallet file (a synced
// folder, say). Saves through both, released together, take turns on that
// file: each that reports success is in it, each that fails is not.
TEST_F(SaveSafety, LinkedFromTwoDirectories) {
    constexpr char kOtherApp[] = "kuvo-tests-other";
    TempDir synced;
    const std::string target = synced / "w.kvw";
    // A body of a few MiB, so that the two saves overlap.
    add_and_close("bulk", std::string(6 << 20, 'b'));
    ASSERT_EQ(0, ::rename(path("w").c_str(), target.c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), path("w").c_str()));
    char other[512];
    ASSERT_GT(wallet_directory_path(other, sizeof other, kOtherApp), 0);
    run_shell("mkdir -p '" + std::string(other) + "'");
    ASSERT_EQ(0, ::symlink(target.c_str(), (std::string(other) + "/w.kvw").c_str()));
    // Together often enough that the old shared temporary clashed in most runs.
    constexpr int kRounds = 24;
    int saved_by_both = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        int go[2];
        ASSERT_EQ(0, ::pipe(go));
        const char *apps[] = {kApp, kOtherApp};
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = ::fork();
            if (children[i] == 0) {
                ::close(go[1]);
                wallet_handle *handle = nullptr;
                if (wallet_open(&handle, kPassword, sizeof kPassword - 1, "w", apps[i]) != 0)
                    _exit(100);
                char start;
                if (::read(go[0], &start, 1) != 0) _exit(101);  // both go at the close of go[1]
                std::string key = "round " + std::to_string(round) + " by " + apps[i];
                wallet_add_entry(handle, key.data(), key.size(), "x", 1);
                _exit(wallet_close(&handle));
            }
        }
        ::close(go[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both opened
        ::close(go[1]);
        std::string now_keys;
        int statuses[2];
        for (int i = 0; i < 2; ++i) {
            int raw = 0;
            ASSERT_EQ(children[i], ::waitpid(children[i], &raw, 0));
            ASSERT_TRUE(WIFEXITED(raw));
            statuses[i] = WEXITSTATUS(raw);
            EXPECT_TRUE(statuses[i] == WALLET_OK || statuses[i] == WALLET_CHANGED_ELSEWHERE)
                << statuses[i];
        }
        now_keys = keys();
        for (int i = 0; i < 2; ++i) {
            std::string key = "round " + std::to_string(round) + " by " + apps[i] + ",";
            EXPECT_EQ(statuses[i] == WALLET_OK, now_keys.find(key) != std::string::npos)
                << apps[i] << " said " << statuses[i] << "; the wallet holds " << now_keys;
        }
        EXPECT_TRUE(statuses[0] == WALLET_OK || statuses[1] == WALLET_OK);
        saved_by_both += statuses[0] == WALLET_OK && statuses[1] == WALLET_OK;
        EXPECT_FALSE(file_exists(target + ".tmp"));
        EXPECT_TRUE(now_keys.starts_with("old,bulk,"));
    }
    std::printf("rounds in which both saved, one after the other: %d of %d\n", saved_by_both,
                kRounds);
}

// A host's signal handler calls wallet_remove_temporary_files() while a
// save writes its temporary (here from the save's own progress, once the
// temporary is there): it goes, the save fails and the old wallet stays.
TEST_F(SaveSafety, TemporaryRemovedForASignalHandler) {
    struct Seen {
        std::string temporary;
        bool there = false;
    } seen{temporary()};
    auto remove_once_there = [](uint64_t, uint64_t, void *data) {
        auto *seen = static_cast<Seen *>(data);
        if (seen->there || ::access(seen->temporary.c_str(), F_OK) != 0) return 0;
        seen->there = true;
        wallet_remove_temporary_files();
        return 0;
    };
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, sizeof kPassword - 1, "w", kApp,
                                        With().progress(remove_once_there, &seen)));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "new", 3, "new value", 9));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, wallet_close(&handle));
    EXPECT_TRUE(seen.there) << "the save was never seen writing its temporary";
    EXPECT_FALSE(file_exists(temporary()));
    EXPECT_EQ("old,", keys());
    // Nothing of it lingers: the next save writes a temporary of its own.
    add_and_close("new", "new value");
    EXPECT_EQ("old,new,", keys());
}

}  // namespace
}  // namespace kuvo::test
