// A terminating signal while a command writes a temporary file: once the
// signal has ended the program, no temporary is left. Where the file system
// makes unnamed files there is nothing to remove, so the commands run where
// it makes none: here with the fault library refusing O_TMPFILE, and, as
// root, on a real exFAT stick. The fault library holds one call while the
// temporary exists, and the signal comes during that hold.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.hpp"
#include "exfat_stick.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

std::string listing(const std::string &directory) {
    return run_shell("cd '" + directory + "' && find . -mindepth 1 | sort", true);
}

// Where a command runs: its working directory, and where its wallets are.
struct Place {
    std::string name;
    std::string out;
    bool refuse_unnamed_files;  // through the fault library
};

struct Row {
    const char *name;
    std::vector<std::string> arguments;
    const char *held_call;  // the fault library's name of the call held
    int held_at;            // which of those calls, counted from 1
    // Where the temporary is ("out" or "wallets"), and its name there, in
    // which PID stands for the process id.
    const char *folder;
    const char *temporary;
    // After the signal: the wallet's new contents (the save was in place
    // already), else its old ones.
    bool saved = false;
};

const Entries kFlat = {{stored("a.bin"), std::string(300000, 'a')},
                       {stored("b.bin"), std::string(300000, 'b')}};
const Entries kTree = {{stored("sub/b.bin"), std::string(300000, 'b')},
                       {stored("a.bin"), std::string(300000, 'a')}};

const Row kRows[] = {
    {"--get", {"--wallet", "w", "--get", "a.bin"}, "fsync", 1, "out", ".a.bin.PID.0.tmp"},
    {"--get-all", {"--wallet", "w", "--get-all"}, "fsync", 1, "out", ".a.bin.PID.0.tmp"},
    {"--recursive --get-all",
     {"--wallet", "tree", "--recursive", "--get-all"},
     "fsync",
     1,
     "out",
     "sub/.b.bin.PID.0.tmp"},
    {"--decrypt", {"--decrypt", "sealed", "opened"}, "fsync", 1, "out", ".opened.PID.0.tmp"},
    {"a save, before its rename",
     {"--wallet", "w", "--add", "new.bin"},
     "rename",
     1,
     "wallets",
     "w.kvw.tmp"},
    // The flush of the wallet's folder comes after the rename: the new
    // wallet stays.
    {"a save, after its rename",
     {"--wallet", "w", "--add", "new.bin"},
     "fsync",
     2,
     "wallets",
     nullptr,
     true},
};

class SignalCleanup : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        write_file(cwd("pw"), "pw\n", 0600);
    }

    // Fresh wallets, and the working directory as a command finds it.
    void prepare(const Place &place) {
        for (const char *wallet : {"w", "tree"}) wallet_remove(wallet, kCliApp);
        make_wallet("w", "pw", kFlat);
        make_wallet("tree", "pw", kTree);
        run_shell("rm -rf '" + place.out + "' && mkdir '" + place.out + "'");
        write_file(place.out + "/new.bin", "new");
        write_file(place.out + "/plain", std::string(300000, 'p'));
        ASSERT_EQ(0, run_batch({"--password-file", "pw", "--encrypt", place.out + "/plain",
                                place.out + "/sealed"})
                         .status);
    }

    std::string folder_of(const Row &row, const Place &place) const {
        const std::string wallets = wallet_directory_of(kCliApp);
        return std::string(row.folder) == "out" ? place.out : wallets.substr(0, wallets.size() - 1);
    }

    // Runs the row, signals it during the hold, and checks what is left.
    void interrupt(const Row &row, const Place &place, int signal_number) {
        prepare(place);
        const std::string folder = folder_of(row, place);
        const std::string before = listing(folder);
        const std::string marker = work / ".held";
        ::unlink(marker.c_str());
        CliEnvironment env = environment();
        env.working_directory = place.out;
        set_variables(env, fault_variables(row.held_call, "PAUSE", row.held_at, false, marker));
        set_variable(env, "KUVO_FAULT_PAUSE_MS", "10000");
        if (place.refuse_unnamed_files) set_variable(env, "KUVO_FAULT_NO_TMPFILE", "1");
        std::vector<std::string> arguments = {"--password-file", cwd("pw")};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        auto held = [&](pid_t) {
            const pid_t pid = wait_for_marker(marker);
            ASSERT_GT(pid, 0) << "the call was never held";
            // The temporary is there while the call is held.
            if (row.temporary == nullptr) return;
            std::string temporary = row.temporary;
            if (size_t at = temporary.find("PID"); at != std::string::npos)
                temporary.replace(at, 3, std::to_string(pid));
            EXPECT_TRUE(file_exists(folder + "/" + temporary)) << listing(folder);
        };
        Outcome out = run_dialogue(env, arguments, {Call(held), Signal(signal_number)});
        EXPECT_FALSE(out.timed_out);
        EXPECT_EQ(signal_number, out.signal) << out.transcript;
        // Nothing new in the folder, but for a folder made on the way,
        // which holds nothing.
        ::rmdir((folder + "/sub").c_str());
        EXPECT_EQ(before, listing(folder));
        Entries saved = kFlat;
        saved.emplace_back(stored("new.bin"), "new");
        EXPECT_EQ(row.saved ? saved : kFlat, entries("w", "pw"));
    }

    void interrupt_every_row(const Place &place) {
        for (const Row &row : kRows)
            for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                SCOPED_TRACE(place.name + ", " + row.name + ", " + strsignal(signal_number));
                interrupt(row, place, signal_number);
            }
    }
};

TEST_F(SignalCleanup, NoTemporaryLeftWithoutUnnamedFiles) {
    interrupt_every_row({"no unnamed files", cwd("out"), true});
}

// The wallets and the working directory on the stick.
TEST_F(SignalCleanup, NoTemporaryLeftOnExfat) {
    ExfatStick stick;
    if (!stick.mounted()) GTEST_SKIP() << stick.reason();
    keep_wallets_in(stick.mount() + "/wallets");
    interrupt_every_row({"exFAT", stick.mount() + "/out", false});
}

// A save long enough to draw its progress line: the signal comes while the
// line is on the screen and the save's temporary half written. The line
// is erased (the last draw is followed by an erase), the echo is on, the
// old wallet stays, and no temporary is left.
TEST_F(SignalCleanup, SaveInterruptedLeavesNoProgressLine) {
    const Entries big = {{stored("big"), std::string(4 << 20, 'g')}};
    const std::string wallets = wallet_directory_of(kCliApp);
    const std::string holds = work / ".holds";
    write_file(cwd("new.bin"), "new");
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal_number));
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", big);
        ::unlink(holds.c_str());
        // From the second write of the body on, each write is held: the
        // line is drawn after the first hold, the signal comes in the next.
        CliEnvironment env = environment();
        set_variables(env, fault_variables("write", "PAUSE", 2, true, work / ".held", 1 << 20));
        set_variable(env, "KUVO_FAULT_PAUSE_MS", "1100");
        set_variable(env, "KUVO_FAULT_HOLDS", holds);
        auto second_hold = [&](pid_t) {
            for (int i = 0; i < 2000 && read_file(holds).size() < 2 * 5; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ("held\nheld\n", read_file(holds));
            EXPECT_TRUE(file_exists(wallets + "w.kvw.tmp"));
        };
        Outcome out = run_dialogue(env,
                                   {"--wallet", "w", "--password-file", cwd("pw"), "--add",
                                    "new.bin"},
                                   {Call(second_hold), Signal(signal_number)});
        EXPECT_FALSE(out.timed_out);
        EXPECT_EQ(signal_number, out.signal);
        EXPECT_NE(std::string::npos, out.transcript.find("\rsaving wallet: ")) << out.transcript;
        EXPECT_TRUE(out.transcript.ends_with("\033[K\r\033[K")) << out.transcript;
        EXPECT_TRUE(out.echo_on_afterwards);
        EXPECT_EQ("w.kvw\n", run_shell("ls -A '" + wallets + "'"));
        EXPECT_EQ(big, entries("w", "pw"));
    }
}

}  // namespace
}  // namespace kuvo::test
