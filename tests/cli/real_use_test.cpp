// The edges of real use: a reader that goes away, limits on files and
// descriptors, another user on the machine, a kernel that refuses io_uring,
// file systems without hard links, and two programs meeting at one wallet.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.hpp"
#include "exfat_stick.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

std::string listing(const std::string &directory) {
    return run_shell("ls -A '" + directory + "' 2>/dev/null", true);
}

class RealUse : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        write_file(cwd("pw"), "pw\n", 0600);
    }
    // The program's command line for the wallet w, with more variables and
    // a wrapper program in front of it if given.
    std::string command(const std::vector<std::string> &variables = {},
                        const std::string &wrapper = "",
                        const std::string &password_file = "pw") const {
        return program_command(variables, wrapper) + " --wallet w --password-file '" +
               cwd(password_file) + "'";
    }
    // Runs a bash script in the working directory; returns what it prints.
    // Scripts may run at once, each from a file of its own.
    std::string script(const std::string &body) {
        const std::string file = work / (".script-" + std::to_string(++scripts_));
        write_file(file, "cd '" + work.path() + "' || exit 99\n" + body + "\n");
        std::string out = run_shell("bash '" + file + "'", true);
        ::unlink(file.c_str());
        return out;
    }
    // A script's line that runs `command` under `ulimit -n descriptors`,
    // in a subshell that first closes every descriptor above 2 it
    // inherited: a limit counts from 0, and what a package build's test
    // runner leaves open (3 to 13, say) would take the room the limit is
    // meant to leave the program.
    static std::string limited(int descriptors, const std::string &command) {
        return "( for fd in /proc/$BASHPID/fd/*; do fd=${fd##*/}; "
               "[ \"$fd\" -gt 2 ] && { eval \"exec $fd<&-\"; } 2>/dev/null; done; ulimit -n " +
               std::to_string(descriptors) + " && exec " + command + " )";
    }
    std::atomic<int> scripts_{0};
    std::vector<std::string> fault(const std::string &calls, const std::string &error, int at,
                                   bool persist, const std::string &marker = "",
                                   long min_bytes = 0) const {
        return fault_variables(calls, error, at, persist, marker.empty() ? work / ".fired" : marker,
                               min_bytes);
    }
};

std::string numbered(const char *stem, int i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-%04d.txt", stem, i);
    return name;
}

// `--add-all docs 2>&1 | head -2` over a folder whose names are held
// already: the reader leaves after two lines, the program's later output
// fails, and still the new files are saved and the exit status says 1.
TEST_F(RealUse, ReaderThatGoesAway) {
    Entries held;
    run_shell("mkdir '" + cwd("docs") + "'");
    for (int i = 0; i < 3000; ++i) {
        held.emplace_back(stored(numbered("held", i)), "h");
        write_file(cwd("docs/" + numbered("held", i)), "h");
    }
    for (int i = 0; i < 3; ++i) write_file(cwd("docs/" + numbered("new", i)), "new");
    make_wallet("w", "pw", held);
    std::string out = script(command() +
                             " --add-all docs 2>&1 | head -2 >/dev/null\n"
                             "echo \"${PIPESTATUS[0]}\"");
    EXPECT_EQ("1\n", out) << "a lost reader is a failure, not a kill and not a success";
    EXPECT_EQ(3003u, entries("w", "pw").size()) << "the new files were not saved";
}

// A save under a file-size limit (ulimit -f, SIGXFSZ at its default) fails
// cleanly: the message, status 1, the old wallet, nothing beside it. The
// second case is a wallet large enough to be saved by the kernel's workers.
TEST_F(RealUse, SaveUnderAFileSizeLimit) {
    struct Case {
        const char *name;
        size_t wallet_bytes;
        int limit_kib;
    } cases[] = {{"small wallet", 1 << 10, 40}, {"wallet of 12 MiB", 12 << 20, 10 << 10}};
    write_file(cwd("add.txt"), std::string(100 << 10, 'a'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", {{stored("old"), std::string(c.wallet_bytes, 'o')}});
        std::string out = script("ulimit -f " + std::to_string(c.limit_kib) + "\n" + command() +
                                 " --add add.txt 2>&1\necho \"status $?\"");
        EXPECT_EQ("failed to save wallet\nstatus 1\n", out);
        EXPECT_EQ((Entries{{stored("old"), std::string(c.wallet_bytes, 'o')}}), entries("w", "pw"));
        EXPECT_EQ("w.kvw\n", listing(wallet_directory_of(kCliApp)));
    }
}

// Waits until the process `pid` is stopped (state T), up to 10 s.
bool wait_until_stopped(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 2000; ++i) {
        std::string line = read_file(stat);
        size_t state = line.rfind(')');
        if (state != std::string::npos && line.compare(state, 3, ") T") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A file cut short while --add reads it (stopped before its first large
// read, the file truncated, then continued): the file is named as changed,
// not blamed on the disk, and nothing is added.
TEST_F(RealUse, FileCutShortWhileAdded) {
    const Entries old = {{stored("old"), "o"}};
    make_wallet("w", "pw", old);
    write_file(cwd("big.txt"), std::string(2 << 20, 'b'));
    const std::string marker = work / ".stopped";
    std::future<std::string> adding = std::async(std::launch::async, [&] {
        return script(command(fault("read", "STOP", 1, false, marker, 1 << 20)) +
                      " --add big.txt 2>&1\necho \"status $?\"");
    });
    pid_t paused = wait_for_marker(marker);
    bool stopped = paused > 0 && wait_until_stopped(paused);
    EXPECT_EQ(0, ::truncate(cwd("big.txt").c_str(), 1000));
    if (paused > 0) ::kill(paused, SIGCONT);
    ASSERT_TRUE(stopped) << "the read never came";
    EXPECT_EQ("file changed while being read: big.txt\nstatus 1\n", adding.get());
    EXPECT_EQ(old, entries("w", "pw"));
}

// --list, --list --long and --check read the wallet where it lies: under a
// limit on the program's memory (RLIMIT_DATA, which its threads' stacks
// count against too) far below the wallet's size, they list and check it
// all, while a command that opens it into memory (--stdout --get) runs out.
TEST_F(RealUse, ListAndCheckAWalletLargerThanTheMemoryAllowed) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator maps regions of 256 MiB that the data
    // limit counts: under it the program cannot even start its work.
    GTEST_SKIP() << "no data limit below 256 MiB under AddressSanitizer";
#endif
    const std::string big(256u << 20, 'b');
    make_wallet("w", "pw",
                {{stored("first.txt"), "1"}, {stored("big.bin"), big}, {stored("last.txt"), "22"}});
    const std::string limit = "prlimit --data=" + std::to_string(160u << 20) + " ";
    EXPECT_EQ("first.txt\nbig.bin\nlast.txt\n", script(limit + command() + " --list"));
    EXPECT_EQ("1\tfirst.txt\n268435456\tbig.bin\n2\tlast.txt\n",
              script(limit + command() + " --list --long"));
    EXPECT_EQ("0\n", script(limit + command() + " --check; echo $?"));
    EXPECT_NE("0\n", script(limit + command() + " --get big.bin --stdout >/dev/null; echo $?"))
        << "the limit is below what opening needs";
}

// `--get-all` of 200 entries under `ulimit -n 20` retrieves every one.
TEST_F(RealUse, GetAllUnderALowDescriptorLimit) {
    Entries many;
    for (int i = 0; i < 200; ++i) many.emplace_back(stored(numbered("f", i)), numbered("v", i));
    make_wallet("w", "pw", many);
    run_shell("mkdir '" + cwd("out") + "'");
    std::string out = script("cd out && " + limited(20, command() + " --get-all 2>&1") +
                             "\necho \"status $?\"");
    EXPECT_EQ("status 0\n", out);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(numbered("v", i), read_file(cwd("out/" + numbered("f", i))));
}

// --get-all and --recursive --get-all write the wallet out as its file is
// read: under a limit on the program's memory (RLIMIT_DATA, threads'
// stacks included) below the wallet's size, each retrieves everything, the
// tree with its folders, links, bits and times.
TEST_F(RealUse, GetAllInLessMemoryThanTheWallet) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "no data limit below 256 MiB under AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own allocations count against the limit too.
    GTEST_SKIP() << "no data limit of 128 MiB under ThreadSanitizer";
#endif
    std::string big(160u << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    make_wallet("w", "pw", {{stored("first.txt"), "1"}, {stored("big.bin"), big}});
    run_shell("mkdir -p '" + cwd("docs/sub") + "' '" + cwd("docs/empty") + "' '" + cwd("flat") +
              "' '" + cwd("tree") + "'");
    write_file(cwd("docs/big.bin"), big);
    write_file(cwd("docs/sub/b"), "b");
    ASSERT_EQ(0, ::chmod(cwd("docs/sub/b").c_str(), 0750));
    ASSERT_EQ(0, ::symlink("sub/b", cwd("docs/link").c_str()));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 123456789}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, cwd("docs/sub/b").c_str(), times, 0));
    const std::string tree = program_command() + " --wallet t --password-file '" + cwd("pw") + "'";
    ASSERT_EQ("0\n", script(tree + " --create --recursive --add-all docs; echo $?"));
    const std::string limit = "prlimit --data=" + std::to_string(128u << 20) + " ";
    EXPECT_EQ("0\n0\n",
              script("cd flat && " + limit + command() + " --get-all; echo $?\n" +
                     "cd ../tree && " + limit + tree + " --recursive --get-all; echo $?"));
    EXPECT_EQ("1", read_file(cwd("flat/first.txt")));
    EXPECT_TRUE(read_file(cwd("flat/big.bin")) == big);
    EXPECT_TRUE(read_file(cwd("tree/big.bin")) == big);
    EXPECT_EQ("b", read_file(cwd("tree/sub/b")));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info;
    ASSERT_EQ(0, ::stat(cwd("tree/sub/b").c_str(), &info));
    EXPECT_EQ(0750u & ~mask, info.st_mode & 0777);
    EXPECT_EQ(1500000000, info.st_mtim.tv_sec);
    EXPECT_EQ(123456789, info.st_mtim.tv_nsec);
    char target[16] = {};
    EXPECT_EQ(5, ::readlink(cwd("tree/link").c_str(), target, sizeof target - 1));
    EXPECT_STREQ("sub/b", target);
    EXPECT_EQ(0, ::stat(cwd("tree/empty").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// --add-all of 3,000 files under `ulimit -n 8`, a few descriptors beyond
// what the program holds anyway: the readers ahead of the wallet must not
// take the descriptor the wallet needs for a file they left to it. Every
// file is added.
TEST_F(RealUse, AddAllUnderAVeryLowDescriptorLimit) {
    make_wallet("w", "pw", {});
    run_shell("mkdir '" + cwd("docs") + "'");
    for (int i = 0; i < 3000; ++i)
        write_file(cwd("docs/" + numbered("f", i)), numbered("v", i) + std::string(i % 300, 'x'));
    // A file larger than what is read ahead goes the wallet's own way.
    write_file(cwd("docs/large"), std::string(200000, 'l'));
    // With every descriptor taken, UBSan's vptr check cannot probe memory
    // (it makes a pipe to do so) and calls any object with a vtable
    // invalid; a sanitized run checks everything else here (other builds
    // never read the variable).
    write_file(cwd(".ubsan.supp"), "vptr:*\n");
    const char *ubsan = std::getenv("UBSAN_OPTIONS");
    const std::vector<std::string> variables = {std::string("UBSAN_OPTIONS=") +
                                                (ubsan != nullptr ? ubsan : "") +
                                                ":suppressions=" + cwd(".ubsan.supp")};
    std::string out = script(limited(8, command(variables) + " --add-all docs 2>&1") +
                             "\necho \"status $?\"");
    EXPECT_EQ("status 0\n", out);
    Entries added = entries("w", "pw");
    ASSERT_EQ(3001u, added.size());
    std::map<std::string, std::string> by_name(added.begin(), added.end());
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(numbered("v", i) + std::string(i % 300, 'x'), by_name[stored(numbered("f", i))]);
    EXPECT_EQ(200000u, by_name[stored("large")].size());
}

// --add-all of a folder far larger than what is read ahead of the wallet,
// files on both sides of the largest read ahead, a name held already and a
// FIFO among them, under the descriptor limit: every file in the folder's
// order with its own bytes, the held one skipped, the FIFO left alone.
TEST_F(RealUse, AddAllReadsAheadInTheFoldersOrder) {
    make_wallet("w", "pw", {{stored(numbered("f", 7)), "held"}});
    run_shell("mkdir '" + cwd("docs") + "' && mkfifo '" + cwd("docs/fifo") + "'");
    const size_t sizes[] = {0, 1, 1000, (64 << 10) - 1, 64 << 10, (64 << 10) + 1, 200000};
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 3000; ++i) {
        size_t size = i % 100 == 0 ? sizes[(i / 100) % 7] : 1 + i % 1500;
        std::string bytes(size, '\0');
        for (size_t j = 0; j < size; ++j) bytes[j] = static_cast<char>(i * 31 + j * 7);
        write_file(cwd("docs/" + numbered("f", i)), bytes);
        contents[numbered("f", i)] = bytes;
    }
    // The save's workers meet UBSan's vptr probe near the limit, as above.
    write_file(cwd(".ubsan.supp"), "vptr:*\n");
    const char *ubsan = std::getenv("UBSAN_OPTIONS");
    const std::vector<std::string> variables = {std::string("UBSAN_OPTIONS=") +
                                                (ubsan != nullptr ? ubsan : "") +
                                                ":suppressions=" + cwd(".ubsan.supp")};
    std::string out = script(limited(20, command(variables) + " --add-all docs 2>&1") +
                             "\necho \"status $?\"");
    EXPECT_EQ("wallet already has \"" + numbered("f", 7) + "\" entry\nstatus 0\n", out);
    Entries expected = {{stored(numbered("f", 7)), "held"}};
    DIR *dir = ::opendir(cwd("docs").c_str());
    ASSERT_NE(nullptr, dir);
    while (const dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (contents.count(name) != 0 && name != numbered("f", 7))
            expected.emplace_back(stored(name), contents[name]);
    }
    ::closedir(dir);
    Entries got = entries("w", "pw");
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(expected[i] == got[i]) << "entry " << i << ": " << got[i].first;
}

// Another local user, in a home open to all (0755): the directories the
// program makes shut them out, and where older ones are open to them, every
// lock they can take holds up no save.
TEST_F(RealUse, AnotherUserCanNeitherLookNorBlock) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as a second user (uid 65534)";
    const std::string home = test_home();
    const std::string above = home.substr(0, home.rfind('/'));
    struct stat home_info, above_info;
    ASSERT_EQ(0, ::stat(home.c_str(), &home_info));
    ASSERT_EQ(0, ::stat(above.c_str(), &above_info));
    ASSERT_EQ(0, ::chmod(above.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(home.c_str(), 0755));
    make_wallet("w", "pw", {{stored("old"), "o"}});
    const std::string directory = wallet_directory_of(kCliApp);
    auto as_other_user = [](const std::function<int()> &body) {
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(90);
            _exit(body());
        }
        return child;
    };
    pid_t lister = as_other_user([&] { return ::opendir(directory.c_str()) == nullptr ? 0 : 1; });
    int status = 0;
    ::waitpid(lister, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "another user could list the wallet names";
    // Directories an older version made, open to all.
    for (std::string d = directory; d.size() > home.size(); d = d.substr(0, d.rfind('/')))
        ::chmod(d.c_str(), 0755);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t blocker = as_other_user([&] {
        std::vector<int> held;
        std::vector<std::string> names = {directory};
        for (std::string d = directory; d.size() > home.size(); d = d.substr(0, d.rfind('/')))
            names.push_back(d);
        if (DIR *dir = ::opendir(directory.c_str())) {
            while (const dirent *e = ::readdir(dir)) names.push_back(directory + "/" + e->d_name);
            ::closedir(dir);
        }
        for (const std::string &name : names) {
            int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
        }
        char count = static_cast<char>(held.size());
        if (::write(ready[1], &count, 1) != 1) return 91;
        ::sleep(60);
        return 0;
    });
    char held = 0;
    ASSERT_EQ(1, ::read(ready[0], &held, 1));
    EXPECT_GT(held, 0) << "the other user could lock nothing: the test shows nothing";
    write_file(cwd("new.txt"), "new");
    std::string out = script("timeout 20 " + command() + " --add new.txt 2>&1\necho \"status $?\"");
    ::kill(blocker, SIGKILL);
    ::waitpid(blocker, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::chmod(home.c_str(), home_info.st_mode & 07777);
    ::chmod(above.c_str(), above_info.st_mode & 07777);
    EXPECT_EQ("status 0\n", out) << "another user's locks held up the save";
    EXPECT_EQ((Entries{{stored("old"), "o"}, {stored("new.txt"), "new"}}), entries("w", "pw"));
}

// While another program's save holds the wallet, a second command ends its
// prompt's line, then says it is waiting, and goes on waiting until the
// first is done (or Ctrl-C ends it, echo on).
TEST_F(RealUse, AWaitingCommandSaysSo) {
    std::string big(20 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    write_file(cwd("big.txt"), big);
    write_file(cwd("small.txt"), "small");
    const std::string waiting = "waiting for another program to finish with the wallet\n";
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "waits to the end");
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", {{stored("old"), "o"}});
        const std::string marker = work / ".stopped";
        ::unlink(marker.c_str());
        // The first stops itself in the middle of writing its new wallet.
        std::future<std::string> first = std::async(std::launch::async, [&] {
            return script(command(fault("write", "STOP", 2, false, marker, 1 << 20)) +
                          " --add big.txt 2>&1\necho \"status $?\"");
        });
        pid_t paused = wait_for_marker(marker);
        ASSERT_GT(paused, 0) << "the first save never got under way";
        std::vector<Turn> turns = opening("w", "pw") + std::vector<Turn>{Out(waiting)};
        if (interrupt) {
            turns.push_back(CtrlC());
        } else {
            turns.push_back(Call([&](pid_t) { ::kill(paused, SIGCONT); }));
            turns.push_back(Out("failed to save wallet\n"));
        }
        Outcome second = run({"--add", "small.txt"}, turns);
        ::kill(paused, SIGCONT);  // also when the dialogue went wrong
        if (interrupt) {
            EXPECT_TRUE(second.transcript.starts_with(second.expected)) << second.transcript;
            EXPECT_EQ(SIGINT, second.signal);
            EXPECT_TRUE(second.echo_on_afterwards);
            ::kill(paused, SIGCONT);
        } else {
            expect_dialogue(second, 1);
        }
        EXPECT_EQ("status 0\n", first.get());
        EXPECT_EQ((Entries{{stored("old"), "o"}, {stored("big.txt"), big}}), entries("w", "pw"));
    }
}

// io_uring refused by a seccomp filter, at set-up or only at io_uring_enter
// (as container runtimes do): wallets above 8 MiB still open, take large
// files, save and give them back.
TEST_F(RealUse, IoUringRefused) {
    std::string big(12 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 253);
    make_wallet("w", "pw", {{stored("big.bin"), big}});
    std::string added(10 << 20, 'z');
    write_file(cwd("added.bin"), added);
    for (const char *refused : {"setup", "enter"}) {
        SCOPED_TRACE(refused);
        const std::string wrapped = std::string(KUVO_REFUSE_SYSCALL) + " " + refused;
        std::string out = script(
            command({}, wrapped) + " --list 2>&1; echo \"status $?\"\n" + command({}, wrapped) +
            " --add added.bin 2>&1; echo \"status $?\"\n" + "mkdir got && cd got && " +
            command({}, wrapped) + " --get big.bin 2>&1; echo \"status $?\"");
        EXPECT_EQ("big.bin\nstatus 0\nstatus 0\nstatus 0\n", out);
        EXPECT_TRUE(read_file(cwd("got/big.bin")) == big);
        EXPECT_EQ((Entries{{stored("big.bin"), big}, {stored("added.bin"), added}}),
                  entries("w", "pw"));
        run_shell("rm -rf '" + cwd("got") + "'");
        wallet_handle *handle = nullptr;
        ASSERT_EQ(WALLET_OK, wallet_open(&handle, "pw", 2, "w", kCliApp));
        wallet_remove_entry(handle, stored("added.bin").data(), stored("added.bin").size());
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    }
}

// A file system without O_TMPFILE and without hard links (exFAT, FAT, many
// FUSE mounts), and one that cannot even rename without replacing: new
// wallets, --get and --get-all still publish their files, and never over a
// name that is taken.
TEST_F(RealUse, NoHardLinks) {
    for (const char *refused : {"link,tmpfile", "link,tmpfile,noreplace"}) {
        SCOPED_TRACE(refused);
        wallet_remove("w", kCliApp);
        run_shell("rm -rf '" + cwd("out") + "' && mkdir '" + cwd("out") + "'");
        write_file(cwd("a.txt"), "alpha");
        write_file(cwd("out/taken.txt"), "mine");
        const std::string run_it = command(fault(refused, "EOPNOTSUPP", 1, true));
        std::string out = script(run_it + " --create --add a.txt 2>&1; echo \"status $?\"\n" +
                                 "cd out\n" + run_it + " --get a.txt 2>&1; echo \"status $?\"\n" +
                                 "rm a.txt\n" + run_it + " --get-all 2>&1; echo \"status $?\"");
        EXPECT_EQ("status 0\nstatus 0\nstatus 0\n", out);
        EXPECT_EQ("alpha", read_file(cwd("out/a.txt")));
        EXPECT_EQ("a.txt\ntaken.txt\n", listing(cwd("out")));
        EXPECT_EQ("w.kvw\n", listing(wallet_directory_of(kCliApp)));
        EXPECT_EQ((Entries{{stored("a.txt"), "alpha"}}), entries("w", "pw"));
        // A name taken is still refused, and kept.
        wallet_handle *handle = nullptr;
        ASSERT_EQ(WALLET_OK, wallet_open(&handle, "pw", 2, "w", kCliApp));
        wallet_add_entry(handle, stored("taken.txt").data(), stored("taken.txt").size(), "x", 1);
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
        out = script("cd out\n" + run_it + " --get taken.txt 2>&1; echo \"status $?\"");
        EXPECT_EQ("path ./\"taken.txt\" already occupied\nstatus 1\n", out);
        EXPECT_EQ("mine", read_file(cwd("out/taken.txt")));
    }
}

// A kernel that lets no unprivileged process link a file from its
// descriptor (before Linux 6.10): --get and --get-all link through the
// descriptor's name under /proc instead, and a taken name is still kept.
TEST_F(RealUse, LinkFromDescriptorRefused) {
    run_shell("rm -rf '" + cwd("out") + "' && mkdir '" + cwd("out") + "'");
    write_file(cwd("a.txt"), "alpha");
    write_file(cwd("b.txt"), "beta");
    write_file(cwd("out/taken.txt"), "mine");
    ASSERT_EQ("", script(command() + " --create --add a.txt && " + command() +
                         " --add b.txt && cp out/taken.txt . && " + command() +
                         " --add taken.txt && rm taken.txt"));
    ::unlink((work / ".fired").c_str());
    const std::string run_it = command(fault("emptypath", "ENOENT", 1, true));
    std::string out = script("cd out\n" + run_it + " --get a.txt 2>&1; echo \"status $?\"\n" +
                             "rm a.txt\n" + run_it + " --get-all 2>&1; echo \"status $?\"");
    EXPECT_EQ("status 0\npath ./\"taken.txt\" already occupied\nstatus 0\n", out);
    EXPECT_TRUE(file_exists(work / ".fired")) << "the refusal was never met";
    EXPECT_EQ("a.txt\nb.txt\ntaken.txt\n", listing(cwd("out")));
    EXPECT_EQ("alpha", read_file(cwd("out/a.txt")));
    EXPECT_EQ("beta", read_file(cwd("out/b.txt")));
    EXPECT_EQ("mine", read_file(cwd("out/taken.txt")));
}

// The same on a real exFAT file system (an image on a loop device, mounted
// through FUSE), where the wallet directory lives on the stick.
TEST_F(RealUse, RealExfatStick) {
    std::optional<ExfatStick> stick(std::in_place);
    if (!stick->mounted()) GTEST_SKIP() << stick->reason();
    const std::string mount = stick->mount();
    // The wallet directory and the working directory are both on the stick.
    run_shell("mkdir -p '" + mount + "/out'");
    keep_wallets_in(mount + "/wallets");
    write_file(mount + "/out/a.txt", "alpha");
    write_file(mount + "/out/taken.txt", "mine");
    std::string out = script("cd '" + mount + "/out'\n" + command() +
                             " --create --add a.txt 2>&1; echo \"status $?\"\n" + command() +
                             " --add taken.txt 2>&1; echo \"status $?\"\n" + "rm a.txt\n" +
                             command() + " --get a.txt 2>&1; echo \"status $?\"\n" + "rm a.txt\n" +
                             command() + " --get-all 2>&1; echo \"status $?\"");
    std::string listed_wallets = listing(mount + "/wallets");
    std::string listed_out = listing(mount + "/out");
    std::string a = read_file(mount + "/out/a.txt");
    Entries stored_entries = entries("w", "pw");
    stick.reset();
    EXPECT_EQ("status 0\nstatus 0\nstatus 0\npath ./\"taken.txt\" already occupied\nstatus 0\n",
              out);
    EXPECT_EQ("alpha", a);
    EXPECT_EQ("a.txt\ntaken.txt\n", listed_out);
    EXPECT_EQ("w.kvw\n", listed_wallets);
    EXPECT_EQ((Entries{{stored("a.txt"), "alpha"}, {stored("taken.txt"), "mine"}}), stored_entries);
}

// Two scripts create one wallet at once. A creation is published once, with
// its command's changes: the one that publishes first makes the wallet, and
// the other, which found none when it began, finds the name taken when it
// publishes. It says so and leaves the other's wallet as it is, whatever
// password either used.
TEST_F(RealUse, TwoCreationsOfOneWallet) {
    write_file(cwd("a.txt"), "alpha");
    write_file(cwd("b.txt"), "beta");
    write_file(cwd("other-pw"), "other\n", 0600);
    struct Case {
        const char *name;
        const char *password_file;
        const char *expected;
        Entries after;
    } cases[] = {
        {"same password",
         "pw",
         "failed to create wallet: another program created it meanwhile\nstatus 1\n",
         {{stored("b.txt"), "beta"}}},
        {"another password",
         "other-pw",
         "failed to create wallet: another program created it meanwhile\nstatus 1\n",
         {{stored("b.txt"), "beta"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wallet_remove("w", kCliApp);
        const std::string marker = work / ".stopped";
        ::unlink(marker.c_str());
        // The first stops as it makes the new wallet file, after finding none
        // and adding its file.
        std::string first_command = command(fault("tmpfile", "STOP", 1, false, marker), "",
                                            c.password_file);
        std::future<std::string> first = std::async(std::launch::async, [&] {
            return script(first_command + " --create --add a.txt 2>&1\necho \"status $?\"");
        });
        pid_t paused = wait_for_marker(marker);
        ASSERT_GT(paused, 0);
        std::string second = script("timeout 20 " + command() +
                                    " --create --add b.txt 2>&1\necho \"status $?\"");
        ::kill(paused, SIGCONT);
        EXPECT_EQ("status 0\n", second);
        EXPECT_EQ(c.expected, first.get());
        EXPECT_EQ(c.after, entries("w", "pw"));
    }
}

}  // namespace
}  // namespace kuvo::test
