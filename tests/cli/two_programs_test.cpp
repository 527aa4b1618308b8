// Two programs on one wallet at once.
#include "reliability_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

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
    void expect_saved(const Outcome &out) { EXPECT_EQ(0, out.exit_status) << out.transcript; }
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

// The same two programs on a wallet named by its path, in a folder of
// its own: B waits for A's lock on that file, says so, and then finds the
// wallet changed; A's save is the one in the file, and no temporary is left.
TEST_F(TwoPrograms, PausedInMidSaveByPath) {
    ASSERT_EQ(0, ::mkdir(cwd("stick").c_str(), 0700));
    write_file(cwd("pw"), "pw\n", 0600);
    run_shell("cp '" + wallet_path("w") + "' '" + cwd("stick/w.kvw") + "'");
    ASSERT_EQ(0, wallet_remove("w", kCliApp));
    auto start_at = [](CliEnvironment env, const std::string &file) {
        return std::async(std::launch::async, [env, file] {
            return run_dialogue(
                env, {"--wallet-file", "stick/w.kvw", "--password-file", "pw", "--add", file}, {});
        });
    };
    const std::string marker = work / ".stopped";
    CliEnvironment paused = fault_environment({"write", "STOP"}, 2, false, marker, 1 << 20);
    std::future<Outcome> a = start_at(paused, "big.txt");
    pid_t pid = wait_for_marker(marker);
    ASSERT_GT(pid, 0) << "the first save never got under way";
    std::future<Outcome> b = start_at(environment(), "small.txt");
    EXPECT_EQ(std::future_status::timeout, b.wait_for(std::chrono::milliseconds(1500)))
        << "the second save did not wait for the first";
    ::kill(pid, SIGCONT);
    expect_saved(a.get());
    const Outcome second = b.get();
    expect_refused(second);
    EXPECT_NE(std::string::npos,
              second.transcript.find("waiting for another program to finish with the wallet\n"))
        << second.transcript;
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, "pw", 2, nullptr, nullptr,
                                        With().path(cwd("stick/w.kvw").c_str())));
    Entries found;
    wallet_iterator it{};
    while (wallet_next_entry(handle, &it))
        found.emplace_back(std::string(it.key, it.key_size), std::string(it.value, it.value_size));
    wallet_close(&handle);
    EXPECT_EQ(with({"big.txt"}), found);
    EXPECT_EQ("w.kvw\n", run_shell("ls -A '" + cwd("stick") + "'"));
    EXPECT_FALSE(file_exists(wallet_path("w"))) << "nothing is made in the home";
}

// The lost update: A has read the wallet and is paused before its save
// takes the wallet's lock (a change reads its files under the lock, so
// that is where a slower program falls behind); B adds and saves; A's
// save must not drop B's entry.
TEST_F(TwoPrograms, LateSaverFails) {
    const std::string marker = work / ".stopped";
    CliEnvironment paused = fault_environment({"flock", "STOP"}, 1, false, marker);
    std::future<Outcome> a = start(paused, {"--add", "big.txt"});
    pid_t pid = wait_for_marker(marker);
    ASSERT_GT(pid, 0);
    expect_saved(run({"--add", "small.txt"}, opening("w", "pw")));
    ::kill(pid, SIGCONT);
    expect_refused(a.get());
    EXPECT_EQ(with({"small.txt"}), entries("w", "pw"));
}

// --list reads the file twice, for its tag and then for its records. A
// wallet written over in place meanwhile (a copy onto it; a save renames
// a new file into place instead) must list as it was or as it is now,
// never as a mixture of both. Each run is paused at another read and the
// wallet's bytes replaced in place by those of a later save of it, whose
// first and last names differ.
TEST_F(TwoPrograms, ListingAWalletWrittenOverInPlace) {
    Entries first;
    std::string old_listing, new_listing;
    for (int i = 0; i < 400; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry_number_%03d.txt", i);
        first.emplace_back(stored(name), "v");
        old_listing += std::string(name) + "\n";
        new_listing += (i == 0 || i == 399 ? "ENTRY" + std::string(name + 5) : name) + "\n";
    }
    make_wallet("l", "pw", first);
    write_file(cwd("pw"), "pw\n", 0600);
    const std::vector<std::string> on_l = {"--wallet", "l", "--password-file", "pw"};
    auto with_l = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), on_l.begin(), on_l.end());
        return arguments;
    };
    const std::string old_bytes = read_file(wallet_path("l"));
    for (const char *name : {"entry_number_000.txt", "entry_number_399.txt"})
        ASSERT_EQ(0, run_batch(with_l({"--rename", name, "ENTRY" + std::string(name + 5)})).status);
    const std::string new_bytes = read_file(wallet_path("l"));
    ASSERT_EQ(new_listing, run_batch(with_l({"--list"})).output);
    const std::string marker = work / ".stopped";
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(testing::Message() << "paused at read " << n);
        write_file(wallet_path("l"), old_bytes, 0600);
        unlink(marker.c_str());
        std::future<Batch> listing = std::async(std::launch::async, [&] {
            return run_batch(with_l({"--list"}), "", std::nullopt,
                             fault_variables("read", "STOP", n, false, marker, 4096));
        });
        pid_t pid = 0;
        while (listing.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout &&
               (pid = file_exists(marker) ? wait_for_marker(marker) : 0) == 0) {
        }
        if (pid > 0) {
            write_file(wallet_path("l"), new_bytes, 0600);
            ::kill(pid, SIGCONT);
        }
        Batch out = listing.get();
        EXPECT_EQ(0, out.status) << out.errors;
        EXPECT_EQ(pid > 0 ? new_listing : old_listing, out.output) << out.errors;
    }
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

}  // namespace
}  // namespace kuvo::test
