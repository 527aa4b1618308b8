// The promise: whatever happens during a command (a failing system call, a
// full disk, the process killed, another program on the same wallet), the
// wallet on disk afterwards opens with exactly its old or exactly its new
// contents, and a failure is reported. The fixture the slow sweeps share.
#pragma once

#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A save whose folder could not be flushed after the rename: the new
// wallet is in place.
inline const char kSavedUnflushed[] = "wallet saved, but its folder could not be flushed: ";

// What a failed command may say: the one line naming what went wrong (the
// ones about a file go on to name it and the reason).
inline const char *const kFailureMessages[] = {"failed to save wallet\n",
                                               kSavedUnflushed,
                                               "wrong password,failed to open wallet\n",
                                               "failed to open wallet: ",
                                               "failed to open file for reading: new.txt",
                                               "failed to add file to the wallet: new.txt"};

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
            if (last_line.starts_with(kSavedUnflushed)) {
                EXPECT_EQ(State::kNew, state) << "said to be saved, but the change is not there";
            }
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
                           const std::vector<Turn> &turns, const Fault &fault, int n, bool persist,
                           bool &fired) {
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
    // Whether a killed save was between the first write of its new file and
    // that file's rename: the temporary is still there, holding bytes.
    bool killed_inside_save() {
        struct stat info {};
        return ::lstat((wallet_path("w") + ".tmp").c_str(), &info) == 0 && info.st_size > 0;
    }
    // Kills the command at moments spread over its whole run and checks
    // the wallet after each kill. A save is a small part of a run, and the
    // moments that matter most: every other kill is aimed between the
    // latest moment a kill was seen to come before the save and the
    // earliest it was seen to come after it, and enough kills must land
    // inside it.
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
        int runs = 0, kills = 0, old_contents = 0, new_contents = 0, lost = 0, inside = 0;
        decltype(span) before_save = 0, after_save = span;
        for (; kills < wanted && runs < 5 * wanted; ++runs) {
            reset_wallet();
            CliEnvironment env = environment();
            // A margin on both sides: a busy machine moves the save.
            const decltype(span) margin = span / 20 + 1;
            const decltype(span) from = std::max<decltype(span)>(0,
                                                                 std::min(before_save, after_save) -
                                                                     margin);
            const decltype(span) to = std::max(before_save, after_save) + margin;
            const decltype(span) at = runs % 2 == 1
                                          ? from + static_cast<decltype(span)>(random() %
                                                                               (to - from + 1))
                                          : static_cast<decltype(span)>(random() % (span + 1));
            env.kill_after = std::chrono::microseconds(at);
            Outcome out = run_dialogue(env, add.arguments, opening("w", "pw"));
            const bool killed = out.signal == SIGKILL;
            kills += killed;
            // A run that finished first shows the first one was slow (a busy
            // machine): the kills are spread over what a run takes now.
            if (!killed) span = std::min<decltype(span)>(span, out.after_last_turn.count());
            const bool in_save = killed && killed_inside_save();
            inside += in_save;
            unlink((wallet_path("w") + ".tmp").c_str());  // a killed save leaves it; harmless
            const State state = wallet_state(add.after);
            switch (state) {
                case State::kNew: ++new_contents; break;
                case State::kOld: ++old_contents; break;
                case State::kLost: ++lost; break;
            }
            if (killed && state == State::kOld && !in_save) before_save = std::max(before_save, at);
            if (killed && state == State::kNew) after_save = std::min(after_save, at);
        }
        std::printf("kills: %d in %d runs, %d inside the save; old contents %d, new %d, lost %d\n",
                    kills, runs, inside, old_contents, new_contents, lost);
        EXPECT_EQ(0, lost);
        EXPECT_EQ(wanted, kills);
        EXPECT_GE(inside, wanted / 10) << "too few kills between the new file's first write "
                                          "and its rename";
    }
};

// The names a program leaves in a directory.
inline std::string listing(const std::string &directory) {
    return run_shell("ls -A '" + directory + "' 2>/dev/null", true);
}

}  // namespace kuvo::test
