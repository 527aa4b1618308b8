// The promise: whatever happens during a command (a failing system call, a
// full disk, the process killed), the wallet on disk afterwards opens with
// exactly its old or exactly its new contents, and a failure is reported.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

// What a failed command may say: the one line naming what went wrong (the
// ones about a file go on to name it and the reason).
const char *const kFailureMessages[] = {
    "failed to save wallet\n", "wrong password,failed to open wallet\n", "failed to open wallet: ",
    "failed to open file for reading: new.txt", "failed to add file to the wallet: new.txt"};

struct Fault {
    const char *call;
    const char *error;
};

struct Command {
    const char *name;
    std::vector<std::string> arguments;
    Entries after;  // the wallet's new contents when the command succeeds
};

class Reliability : public Cli {
protected:
    const Entries before{{stored("keep"), "kept contents"}, {stored("gone"), "to delete"}};

    void SetUp() override {
        Cli::SetUp();
        write_file(cwd("new.txt"), std::string(3000, 'n'));
    }
    void reset_wallet() {
        wallet_remove("w", kCliApp);
        unlink((wallet_path("w") + ".tmp").c_str());
        make_wallet("w", "pw", before);
    }
    // Old or new contents; anything else (or a wallet that does not open) is
    // a lost wallet.
    enum class State { kOld, kNew, kLost };
    State wallet_state(const Entries &after) {
        std::optional<Entries> now = try_entries("w", "pw");
        if (now == after) return State::kNew;
        return now == before ? State::kOld : State::kLost;
    }
    std::vector<Command> commands() const {
        Entries added = before;
        added.emplace_back(stored("new.txt"), std::string(3000, 'n'));
        return {{"--add", {"--add", "new.txt"}, added},
                {"--delete", {"--delete", "gone"}, {before[0]}}};
    }
    // Checks one finished run against the promise; false if the wallet is lost.
    bool keeps_promise(const Outcome &out, const Command &command) {
        EXPECT_FALSE(out.timed_out) << out.transcript;
        EXPECT_FALSE(file_exists(wallet_path("w") + ".tmp")) << "temporary file left behind";
        State state = wallet_state(command.after);
        if (out.exit_status == 0) {
            EXPECT_EQ(State::kNew, state) << "success reported, but the change is not on disk";
        } else {
            bool said_why = false;
            std::string last_line = out.transcript.substr(
                out.transcript.rfind('\n', out.transcript.size() - 2) + 1);
            for (const char *message : kFailureMessages)
                said_why = said_why || last_line.starts_with(message);
            EXPECT_TRUE(said_why) << "failure without its message:\n" << out.transcript;
        }
        return state != State::kLost;
    }
    // The program's environment with the n-th call of the fault's kind
    // failing (counting only reads and writes of at least min_bytes); the
    // first time it fires, the program writes its process id into `marker`.
    CliEnvironment fault_environment(const Fault &fault, int n, bool persist,
                                     const std::string &marker, long min_bytes = 0) {
        unlink(marker.c_str());
        CliEnvironment env = environment();
        set_variables(env, fault_variables(fault.call, fault.error, n, persist, marker, min_bytes));
        return env;
    }
    // Runs the command with the n-th call of the fault's kind failing; sets
    // `fired` to whether the run met the fault at all.
    Outcome run_with_fault(const std::vector<std::string> &arguments,
                           const std::vector<Turn> &turns, const Fault &fault, int n,
                           bool persist, bool &fired) {
        std::string marker = work / ".fired";
        CliEnvironment env = fault_environment(fault, n, persist, marker);
        Outcome out = run_dialogue(env, arguments, turns);
        fired = file_exists(marker);
        return out;
    }
    Outcome run_with_fault(const Command &command, const Fault &fault, int n, bool persist,
                           bool &fired) {
        return run_with_fault(command.arguments, opening("w", "pw"), fault, n, persist, fired);
    }
    // Kills the command at moments spread over its whole run and checks
    // the wallet after each kill.
    void kill_anywhere(const Command &add) {
        // How long an undisturbed run goes on after its last answer decides
        // where the kills fall.
        reset_wallet();
        Outcome whole = run(add.arguments, opening("w", "pw"));
        ASSERT_EQ(0, whole.exit_status) << whole.transcript;
        auto span = whole.after_last_turn.count();
        std::mt19937 random(42);
        // The suite kills 200 times; a long run sets KUVO_CRASH_KILLS=1000.
        const char *wanted_setting = std::getenv("KUVO_CRASH_KILLS");
        const int wanted = wanted_setting != nullptr ? std::atoi(wanted_setting) : 200;
        int runs = 0, kills = 0, old_contents = 0, new_contents = 0, lost = 0;
        for (; kills < wanted && runs < 5 * wanted; ++runs) {
            reset_wallet();
            CliEnvironment env = environment();
            env.kill_after = std::chrono::microseconds(random() % (span + 1));
            Outcome out = run_dialogue(env, add.arguments, opening("w", "pw"));
            kills += out.signal == SIGKILL;
            unlink((wallet_path("w") + ".tmp").c_str());  // a killed save leaves it; harmless
            switch (wallet_state(add.after)) {
                case State::kNew: ++new_contents; break;
                case State::kOld: ++old_contents; break;
                case State::kLost: ++lost; break;
            }
        }
        std::printf("kills: %d in %d runs; old contents %d, new %d, lost %d\n", kills, runs,
                    old_contents, new_contents, lost);
        EXPECT_EQ(0, lost);
        EXPECT_EQ(wanted, kills);
    }
};

// Every system call of the command's kind fails in turn, once and then from
// that call on, until the command runs through without meeting the fault.
TEST_F(Reliability, FaultAtEverySystemCall) {
    std::vector<Fault> faults;
    for (const char *call : {"open", "read", "write", "fsync", "rename", "close", "link", "flock"})
        for (const char *error : {"EIO", "ENOSPC", "EINTR"}) faults.push_back({call, error});
    faults.push_back({"write", "SHORT"});
    faults.push_back({"unlink", "EIO"});
    int points = 0, lost = 0;
    for (const Command &command : commands())
        for (const Fault &fault : faults)
            for (bool persist : {false, true})
                // A call interrupted for ever would be retried for ever.
                for (int n = 1; !(persist && std::string(fault.error) == "EINTR"); ++n) {
                    SCOPED_TRACE(testing::Message() << command.name << ": " << fault.call << " #"
                                                    << n << " " << fault.error
                                                    << (persist ? " from then on" : " once"));
                    ASSERT_LT(n, 200) << "the fault never stops firing";
                    reset_wallet();
                    bool fired = false;
                    Outcome out = run_with_fault(command, fault, n, persist, fired);
                    if (!fired) {
                        EXPECT_EQ(0, out.exit_status) << out.transcript;
                        EXPECT_EQ(State::kNew, wallet_state(command.after));
                        break;
                    }
                    ++points;
                    if (!keeps_promise(out, command)) ++lost;
                    // An interrupted call is retried, never a failure (a failed
                    // fsync is never retried; rename does not report EINTR).
                    std::string error = fault.error, call = fault.call;
                    bool retried = call != "fsync" && call != "rename" && call != "link" &&
                                   call != "unlink";
                    if ((error == "SHORT" && !persist) || (error == "EINTR" && retried)) {
                        EXPECT_EQ(0, out.exit_status) << out.transcript;
                    }
                }
    std::printf("fault points tried: %d, wallets lost: %d\n", points, lost);
    EXPECT_EQ(0, lost);
    EXPECT_GT(points, 100);
}

// A full disk, for real: the file-size limit makes writes fail with EFBIG.
TEST_F(Reliability, FileSizeLimit) {
    for (long limit : {0L, 1L, 63L, 64L, 100L, 1000L, 3100L})
        for (const Command &command : commands()) {
            SCOPED_TRACE(testing::Message() << command.name << " under a limit of " << limit);
            reset_wallet();
            Outcome out = run(command.arguments, opening("w", "pw"), limit);
            EXPECT_TRUE(keeps_promise(out, command));
        }
}

// SIGKILL at moments spread over the whole command, the save included: a
// file of 4 MiB, whose save is written in place, and one of 12 MiB, which is
// read several runs at once and saved by the kernel's workers.
TEST_F(Reliability, KilledAnywhere) {
    for (size_t size : {size_t{4} << 20, size_t{12} << 20}) {
        SCOPED_TRACE(size);
        write_file(cwd("new.txt"), std::string(size, 'n'));
        Command add{"--add", {"--add", "new.txt"}, before};
        add.after.emplace_back(stored("new.txt"), std::string(size, 'n'));
        kill_anywhere(add);
    }
}

// Two programs on one wallet. Each program that says it succeeded has its
// change in the wallet, each that says "failed to save wallet" has not, and
// the entries neither touched come through byte for byte.
class TwoPrograms : public Reliability {
protected:
    // Runs a dialogue in a thread of its own, so that two programs run at once.
    std::future<Outcome> start(CliEnvironment env, std::vector<std::string> arguments) {
        return std::async(std::launch::async, [env, arguments] {
            return run_dialogue(env, arguments, opening("w", "pw"));
        });
    }
    void expect_saved(const Outcome &out) {
        EXPECT_EQ(0, out.exit_status) << out.transcript;
    }
    void expect_refused(const Outcome &out) {
        EXPECT_EQ(1, out.exit_status);
        EXPECT_TRUE(out.transcript.ends_with("\nfailed to save wallet\n")) << out.transcript;
    }
    Entries with(const std::vector<std::string> &files) {
        Entries expected = before;
        for (const std::string &f : files) expected.emplace_back(stored(f), read_file(cwd(f)));
        return expected;
    }
    void SetUp() override {
        Reliability::SetUp();
        // Large enough for several runs of a save, so that a pause at the
        // second large write falls in the middle of the body.
        std::string big(20 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
        write_file(cwd("big.txt"), big);
        write_file(cwd("small.txt"), "small");
        reset_wallet();
    }
};

// A saves and is paused with SIGSTOP after writing part of its temporary
// file; B, started meanwhile, waits for A instead of sharing the file, and
// then finds the wallet changed since it read it.
TEST_F(TwoPrograms, PausedInMidSave) {
    const std::string marker = work / ".stopped";
    CliEnvironment paused = fault_environment({"write", "STOP"}, 2, false, marker, 1 << 20);
    std::future<Outcome> a = start(paused, {"--add", "big.txt"});
    pid_t pid = wait_for_marker(marker);
    ASSERT_GT(pid, 0) << "the first save never got under way";
    std::future<Outcome> b = start(environment(), {"--add", "small.txt"});
    EXPECT_EQ(std::future_status::timeout, b.wait_for(std::chrono::milliseconds(1500)))
        << "the second save did not wait for the first";
    ::kill(pid, SIGCONT);
    expect_saved(a.get());
    expect_refused(b.get());
    EXPECT_EQ(with({"big.txt"}), entries("w", "pw"));
    EXPECT_FALSE(file_exists(wallet_path("w") + ".tmp"));
}

// The lost update: A opens and is paused while it reads the file to add; B
// adds and saves; A's save must not drop B's entry.
TEST_F(TwoPrograms, LateSaverFails) {
    const std::string marker = work / ".stopped";
    CliEnvironment paused = fault_environment({"read", "STOP"}, 1, false, marker, 1 << 20);
    std::future<Outcome> a = start(paused, {"--add", "big.txt"});
    pid_t pid = wait_for_marker(marker);
    ASSERT_GT(pid, 0);
    expect_saved(run({"--add", "small.txt"}, opening("w", "pw")));
    ::kill(pid, SIGCONT);
    expect_refused(a.get());
    EXPECT_EQ(with({"small.txt"}), entries("w", "pw"));
}

// Started together, without any pause, many times over.
TEST_F(TwoPrograms, StartedTogether) {
    write_file(cwd("a.txt"), std::string(1 << 20, 'a'));
    write_file(cwd("b.txt"), std::string(1 << 20, 'b'));
    int both_saved = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        reset_wallet();
        std::future<Outcome> a = start(environment(), {"--add", "a.txt"});
        std::future<Outcome> b = start(environment(), {"--add", "b.txt"});
        Outcome oa = a.get(), ob = b.get();
        std::vector<std::string> saved;
        for (auto [out, file] : {std::pair{&oa, "a.txt"}, std::pair{&ob, "b.txt"}}) {
            EXPECT_FALSE(out->timed_out);
            if (out->exit_status == 0) {
                saved.push_back(file);
            } else {
                expect_refused(*out);
            }
        }
        ASSERT_FALSE(saved.empty()) << "neither change was saved";
        both_saved += saved.size() == 2;
        Entries now = entries("w", "pw");
        Entries expected = with(saved);
        if (saved.size() == 2 && now != expected) std::swap(saved[0], saved[1]);
        EXPECT_EQ(with(saved), now);
        EXPECT_FALSE(file_exists(wallet_path("w") + ".tmp"));
    }
    std::printf("rounds in which both saved (one after the other): %d of 12\n", both_saved);
}

// The names a program leaves in a directory.
std::string listing(const std::string &directory) {
    return run_shell("ls -A '" + directory + "' 2>/dev/null", true);
}

// SIGKILL at every write, flush and link of a creation: afterwards there is
// no wallet or a complete one, never anything else, and a missing wallet can
// be created at once.
TEST_F(Reliability, KilledDuringCreation) {
    const std::string directory = wallet_directory_of(kCliApp);
    int kills = 0;
    for (const char *call : {"write", "fsync", "link", "tmpfile"})
        for (int n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "killed at " << call << " #" << n);
            ASSERT_LT(n, 100);
            remove_tree(test_home() + "/.config");
            bool fired = false;
            Outcome out = run_with_fault({"--list"}, creating("w", "pw"), {call, "KILL"}, n,
                                         false, fired);
            if (!fired) break;
            ++kills;
            EXPECT_EQ(SIGKILL, out.signal);
            std::string left = listing(directory);
            if (left.empty()) {
                expect_dialogue(run({"--list"}, creating("w", "pw")), 0);
                left = listing(directory);
            }
            EXPECT_EQ("w.kvw\n", left);
            EXPECT_EQ(Entries{}, entries("w", "pw"));
        }
    EXPECT_GE(kills, 5);  // the wallet's write, two flushes, the link, the unnamed file
}

// SIGKILL at every write, flush and link of a retrieval, and Ctrl-C in the
// middle of a large one: the entry's name holds the whole file or nothing,
// and nothing else is left in the directory.
TEST_F(Reliability, InterruptedRetrieval) {
    const std::string contents(3 << 20, 'r');
    reset_wallet();
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open(&handle, "pw", 2, "w", kCliApp));
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "r.bin", 6, contents.data(), contents.size()));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    const std::string files_before = listing(work.path());
    int kills = 0;
    for (const char *call : {"write", "fsync", "link", "tmpfile"})
        for (int n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "killed at " << call << " #" << n);
            ASSERT_LT(n, 100);
            unlink(cwd("r.bin").c_str());
            bool fired = false;
            Outcome out = run_with_fault({"--get", "r.bin"}, opening("w", "pw"), {call, "KILL"}, n,
                                         false, fired);
            unlink((work / ".fired").c_str());
            if (!fired) {
                EXPECT_EQ(contents, read_file(cwd("r.bin")));
                break;
            }
            ++kills;
            EXPECT_EQ(SIGKILL, out.signal);
            if (file_exists(cwd("r.bin"))) {
                EXPECT_EQ(contents, read_file(cwd("r.bin")));
                unlink(cwd("r.bin").c_str());
            }
            EXPECT_EQ(files_before, listing(work.path()));
        }
    EXPECT_GE(kills, 5);

    SCOPED_TRACE("Ctrl-C in the middle of the write");
    unlink(cwd("r.bin").c_str());
    const std::string marker = work / ".stopped";
    CliEnvironment paused = fault_environment({"write", "STOP"}, 1, false, marker, 1 << 20);
    std::future<Outcome> get = std::async(std::launch::async, [&] {
        return run_dialogue(paused, {"--get", "r.bin"}, opening("w", "pw"));
    });
    pid_t pid = 0;
    for (int i = 0; i < 2000 && pid == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (file_exists(marker)) pid = std::atol(read_file(marker).c_str());
    }
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
    EXPECT_EQ(SIGINT, get.get().signal);
    unlink(marker.c_str());
    EXPECT_FALSE(file_exists(cwd("r.bin")));
    EXPECT_EQ(files_before, listing(work.path()));
}

// SIGKILL at moments spread over a --get-all of more files than the 64 whose
// flushes run at once: every name that appeared holds its whole file, and no
// other file is left in the directory.
TEST_F(Reliability, KilledDuringBatchedRetrieval) {
    Entries many;
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        std::string contents(4096, '\0');
        for (char &c : contents) c = static_cast<char>(random());
        many.emplace_back(stored("f" + std::to_string(i)), contents);
    }
    wallet_remove("w", kCliApp);
    make_wallet("w", "pw", many);
    const std::string files_before = listing(work.path());
    auto clear_retrieved = [&] {
        for (const auto &[key, contents] : many) unlink(cwd(key.c_str()).c_str());
    };
    Outcome whole = run({"--get-all"}, opening("w", "pw"));
    ASSERT_EQ(0, whole.exit_status) << whole.transcript;
    for (const auto &[key, contents] : many) ASSERT_EQ(contents, read_file(cwd(key.c_str())));
    auto span = whole.after_last_turn.count();
    int kills = 0, appeared = 0;
    for (int runs = 0; kills < 30 && runs < 150; ++runs) {
        clear_retrieved();
        CliEnvironment env = environment();
        env.kill_after = std::chrono::microseconds(random() % (span + 1));
        Outcome out = run_dialogue(env, {"--get-all"}, opening("w", "pw"));
        if (out.signal != SIGKILL) {
            // Finished first: the first run was slow (a busy machine), so the
            // kills are spread over what a run takes now.
            span = std::min<decltype(span)>(span, out.after_last_turn.count());
            continue;
        }
        ++kills;
        for (const auto &[key, contents] : many) {
            if (!file_exists(cwd(key.c_str()))) continue;
            ++appeared;
            EXPECT_EQ(contents, read_file(cwd(key.c_str()))) << key;
        }
        clear_retrieved();
        EXPECT_EQ(files_before, listing(work.path()));
    }
    std::printf("kills: %d, files that had appeared by then: %d\n", kills, appeared);
    EXPECT_EQ(30, kills);
}

// Every fault of a creation and of a retrieval: a success is complete, a
// failure leaves nothing half-made. Where the file system has no unnamed
// files, a named temporary of the program's own does the same job.
TEST_F(Reliability, FaultsDuringCreationAndRetrieval) {
    const std::string directory = wallet_directory_of(kCliApp);
    const std::string contents(100000, 'g');
    std::vector<Fault> faults;
    for (const char *call : {"open", "write", "fsync", "close", "link", "flock"})
        for (const char *error : {"EIO", "ENOSPC"}) faults.push_back({call, error});
    faults.push_back({"write", "SHORT"});
    faults.push_back({"tmpfile", "EOPNOTSUPP"});
    int points = 0;
    for (bool retrieval : {false, true})
        for (const Fault &fault : faults)
            for (bool persist : {false, true})
                for (int n = 1;; ++n) {
                    SCOPED_TRACE(testing::Message()
                                 << (retrieval ? "retrieval: " : "creation: ") << fault.call
                                 << " #" << n << " " << fault.error << (persist ? " on" : " once"));
                    ASSERT_LT(n, 100);
                    remove_tree(test_home() + "/.config");
                    unlink(cwd("g.bin").c_str());
                    std::string files_before;
                    if (retrieval) {
                        make_wallet("w", "pw", {{stored("g.bin"), contents}});
                        files_before = listing(work.path());
                    }
                    bool fired = false;
                    Outcome out = retrieval
                        ? run_with_fault({"--get", "g.bin"}, opening("w", "pw"), fault, n, persist, fired)
                        : run_with_fault({"--list"}, creating("w", "pw"), fault, n, persist, fired);
                    unlink((work / ".fired").c_str());
                    EXPECT_FALSE(out.timed_out) << out.transcript;
                    if (fired) ++points;
                    bool unnamed_refused = std::string(fault.call) == "tmpfile";
                    if (!fired || unnamed_refused) {
                        EXPECT_EQ(0, out.exit_status) << out.transcript;
                    }
                    if (retrieval) {
                        if (out.exit_status == 0 || file_exists(cwd("g.bin"))) {
                            EXPECT_EQ(contents, read_file(cwd("g.bin")));
                        }
                        unlink(cwd("g.bin").c_str());
                        EXPECT_EQ(files_before, listing(work.path()));
                    } else {
                        std::string left = listing(directory);
                        EXPECT_TRUE(left.empty() || left == "w.kvw\n") << left;
                        if (out.exit_status == 0 || !left.empty()) {
                            EXPECT_EQ(Entries{}, entries("w", "pw"));
                        }
                    }
                    if (!fired || unnamed_refused) break;
                }
    std::printf("fault points tried: %d\n", points);
    EXPECT_GT(points, 40);
}

}  // namespace
}  // namespace kuvo::test
