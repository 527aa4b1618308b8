// SIGKILL anywhere in a command, or an interrupted retrieval: the wallet
// keeps its old or its new contents, and no partial file appears.
#include "reliability_fixture.hpp"

namespace kuvo::test {
namespace {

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

// SIGKILL anywhere in a mirror's save, which adds, keeps and removes in
// one: the old wallet or the folder's, never a mixture.
TEST_F(Reliability, KilledDuringAMirror) {
    ASSERT_EQ(0, ::mkdir(cwd("tree").c_str(), 0755));
    write_file(cwd("tree/keep"), "kept contents");
    write_file(cwd("tree/new.txt"), std::string(size_t{4} << 20, 'm'));
    Command mirror{"--mirror", {"--recursive", "--mirror", "--add-all", "tree"}, {before[0]}};
    mirror.after.emplace_back(stored("new.txt"), std::string(size_t{4} << 20, 'm'));
    kill_anywhere(mirror);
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
            Outcome out = run_with_fault({"--list"}, creating("w", "pw"), {call, "KILL"}, n, false,
                                         fired);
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

// SIGKILL at every write, flush and link of a creation that adds a file:
// the wallet appears with the file or not at all, never empty. (It used to
// be published empty first and saved again with the file.)
TEST_F(Reliability, KilledDuringCreationWithAFile) {
    const std::string directory = wallet_directory_of(kCliApp);
    const Entries added{{stored("new.txt"), std::string(3000, 'n')}};
    int kills = 0, absent = 0, whole = 0;
    for (const char *call : {"write", "fsync", "link", "tmpfile", "rename"})
        for (int n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "killed at " << call << " #" << n);
            ASSERT_LT(n, 100);
            remove_tree(test_home() + "/.config");
            bool fired = false;
            Outcome out = run_with_fault({"--add", "new.txt"}, creating("w", "pw"), {call, "KILL"},
                                         n, false, fired);
            if (!fired) break;
            ++kills;
            EXPECT_EQ(SIGKILL, out.signal);
            const std::string left = listing(directory);
            if (left.empty()) {
                ++absent;
                continue;
            }
            ++whole;
            EXPECT_EQ("w.kvw\n", left);
            EXPECT_EQ(std::optional<Entries>(added), try_entries("w", "pw"))
                << "the wallet is not the one with the file";
        }
    std::printf("kills: %d; no wallet %d, the whole new wallet %d\n", kills, absent, whole);
    EXPECT_GE(kills, 4);  // the body's write, the file's flush, the link, the unnamed file
    EXPECT_GE(absent, 1);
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
        many.emplace_back(stored(std::string("f").append(std::to_string(i))), contents);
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

}  // namespace
}  // namespace kuvo::test
