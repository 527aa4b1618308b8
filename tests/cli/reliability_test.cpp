// The promise: whatever happens during a command (a failing system call, a
// full disk, the process killed), the wallet on disk afterwards opens with
// exactly its old or exactly its new contents, and a failure is reported.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cli_fixture.hpp"

namespace kuvo::test {
namespace {

// What a failed command may say: the one line naming what went wrong.
const char *const kFailureMessages[] = {
    "failed to save wallet\n", "wrong password,failed to open wallet\n",
    "failed to open file for reading\n", "failed to add file to the wallet\n"};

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
            for (const char *message : kFailureMessages)
                said_why = said_why || out.transcript.ends_with(message);
            EXPECT_TRUE(said_why) << "failure without its message:\n" << out.transcript;
        }
        return state != State::kLost;
    }
    // Runs the command with the n-th call of the fault's kind failing; sets
    // `fired` to whether the run met the fault at all.
    Outcome run_with_fault(const Command &command, const Fault &fault, int n, bool persist,
                           bool &fired) {
        std::string marker = work / ".fired";
        unlink(marker.c_str());
        CliEnvironment env = environment();
        set_variable(env, "LD_PRELOAD",
                     std::string(KUVO_FAULT_LIBRARY) + " " + std::getenv("LD_PRELOAD"));
        set_variable(env, "KUVO_FAULT_CALL", fault.call);
        set_variable(env, "KUVO_FAULT_AT", std::to_string(n));
        set_variable(env, "KUVO_FAULT_ERROR", fault.error);
        set_variable(env, "KUVO_FAULT_PERSIST", persist ? "1" : "0");
        set_variable(env, "KUVO_FAULT_FIRED", marker);
        Outcome out = run_dialogue(env, command.arguments, opening("w", "pw"));
        fired = file_exists(marker);
        return out;
    }
};

// Every system call of the command's kind fails in turn, once and then from
// that call on, until the command runs through without meeting the fault.
TEST_F(Reliability, FaultAtEverySystemCall) {
    std::vector<Fault> faults;
    for (const char *call : {"open", "read", "write", "fsync", "rename", "close"})
        for (const char *error : {"EIO", "ENOSPC", "EINTR"}) faults.push_back({call, error});
    faults.push_back({"write", "SHORT"});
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
                    bool retried = call != "fsync" && call != "rename";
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

// SIGKILL at moments spread over the whole command, the save included.
TEST_F(Reliability, KilledAnywhere) {
    write_file(cwd("new.txt"), std::string(4 << 20, 'n'));
    Command add{"--add", {"--add", "new.txt"}, before};
    add.after.emplace_back(stored("new.txt"), std::string(4 << 20, 'n'));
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

}  // namespace
}  // namespace kuvo::test
