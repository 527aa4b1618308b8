// SIGKILL during --recursive --get-all: every file that appears holds its
// whole contents, and nothing but the tree's folders and files is left.
#include "reliability_fixture.hpp"

#include <map>
#include <sstream>

namespace kuvo::test {
namespace {

class TreeKills : public Reliability {
protected:
    std::map<std::string, std::string> tree;  // path: contents

    void SetUp() override {
        Reliability::SetUp();
        ::unlink(cwd("new.txt").c_str());
        std::mt19937 random(11);
        Entries entries;
        for (int i = 0; i < 200; ++i) {
            std::string contents(4096 + i, '\0');
            for (char &c : contents) c = static_cast<char>(random());
            std::string path = std::string("d") + std::to_string(i % 20) + "/e" +
                               std::to_string(i % 3) + "/f" + std::to_string(i);
            tree[path] = contents;
            entries.emplace_back(stored(path), contents);
        }
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", entries);
        ::mkdir(cwd("out").c_str(), 0755);
    }
    CliEnvironment in_out(CliEnvironment env) {
        env.working_directory = cwd("out");
        return env;
    }
    // Checks what a killed run left and clears it; the count of files that
    // had appeared.
    int check_and_clear() {
        int appeared = 0;
        std::string left = run_shell("cd '" + cwd("out") +
                                     "' && find . -mindepth 1 -printf '%y %P\\n'");
        std::istringstream lines(left);
        for (std::string line; std::getline(lines, line);) {
            const std::string path = line.substr(2);
            if (line[0] == 'd') {
                EXPECT_TRUE(path.starts_with("d")) << "a folder of no entry: " << path;
                continue;
            }
            auto found = tree.find(path);
            EXPECT_TRUE(line[0] == 'f' && found != tree.end()) << "left behind: " << line;
            if (found == tree.end()) continue;
            ++appeared;
            EXPECT_EQ(found->second, read_file(cwd("out/" + path))) << path;
        }
        remove_tree(cwd("out"));
        ::mkdir(cwd("out").c_str(), 0755);
        return appeared;
    }
};

TEST_F(TreeKills, KilledAnywhere) {
    Outcome whole = run_dialogue(in_out(environment()), {"--recursive", "--get-all"},
                                 opening("w", "pw"));
    ASSERT_EQ(0, whole.exit_status) << whole.transcript;
    EXPECT_EQ(static_cast<int>(tree.size()), check_and_clear());
    auto span = whole.after_last_turn.count();
    std::mt19937 random(5);
    int kills = 0, appeared = 0;
    for (int runs = 0; kills < 30 && runs < 150; ++runs) {
        CliEnvironment env = in_out(environment());
        // The + 1 lets the delay reach span itself and keeps the divisor above zero.
        env.kill_after = std::chrono::microseconds(random() % (span + 1));
        Outcome out = run_dialogue(env, {"--recursive", "--get-all"}, opening("w", "pw"));
        if (out.signal != SIGKILL) {
            // Finished first: the kills are spread over what a run takes now.
            span = std::min<decltype(span)>(span, out.after_last_turn.count());
        }
        kills += out.signal == SIGKILL;
        appeared += check_and_clear();
    }
    std::printf("kills: %d, files that had appeared by then: %d\n", kills, appeared);
    EXPECT_EQ(30, kills);
}

// SIGKILL during --replace --recursive --get-all over older copies of every
// file: each name shows its older copy or the whole new file, never a part;
// what a kill can leave besides is a hidden temporary of the program's own.
TEST_F(TreeKills, KilledWhileReplacing) {
    auto plant_older = [&] {
        for (const auto &[path, contents] : tree) {
            run_shell("mkdir -p \"$(dirname '" + cwd("out/" + path) + "')\"");
            write_file(cwd("out/" + path), "older");
        }
    };
    // Old or new at every name; the hidden temporaries counted and cleared.
    auto check = [&](int &replaced, int &hidden) {
        for (const auto &[path, contents] : tree) {
            const std::string now = read_file(cwd("out/" + path));
            EXPECT_TRUE(now == "older" || now == contents) << path << " is neither";
            replaced += now == contents;
        }
        hidden += std::stoi(
            run_shell("cd '" + cwd("out") + "' && find . -name '.*.tmp' -delete -print | wc -l"));
        remove_tree(cwd("out"));
        ::mkdir(cwd("out").c_str(), 0755);
    };
    const std::vector<std::string> command = {"--replace", "--recursive", "--get-all"};
    plant_older();
    Outcome whole = run_dialogue(in_out(environment()), command, opening("w", "pw"));
    ASSERT_EQ(0, whole.exit_status) << whole.transcript;
    int replaced = 0, hidden = 0;
    check(replaced, hidden);
    EXPECT_EQ(static_cast<int>(tree.size()), replaced);
    EXPECT_EQ(0, hidden);
    auto span = whole.after_last_turn.count();
    std::mt19937 random(7);
    int kills = 0;
    replaced = 0;
    for (int runs = 0; kills < 30 && runs < 150; ++runs) {
        plant_older();
        CliEnvironment env = in_out(environment());
        env.kill_after = std::chrono::microseconds(random() % (span + 1));
        Outcome out = run_dialogue(env, command, opening("w", "pw"));
        if (out.signal != SIGKILL)
            span = std::min<decltype(span)>(span, out.after_last_turn.count());
        kills += out.signal == SIGKILL;
        check(replaced, hidden);
    }
    std::printf("kills: %d, files replaced by then: %d, hidden temporaries left: %d\n", kills,
                replaced, hidden);
    EXPECT_EQ(30, kills);
}

// SIGKILL at each folder made, each flush and each link.
TEST_F(TreeKills, KilledAtEachStep) {
    int kills = 0;
    for (const char *call : {"mkdir", "fsync", "link"})
        for (int n = 1;; n += n < 8 ? 1 : 17) {
            SCOPED_TRACE(testing::Message() << "killed at " << call << " #" << n);
            ASSERT_LT(n, 1000);
            const std::string marker = work / ".fired";
            CliEnvironment env = in_out(fault_environment({call, "KILL"}, n, false, marker));
            Outcome out = run_dialogue(env, {"--recursive", "--get-all"}, opening("w", "pw"));
            const bool fired = file_exists(marker);
            ::unlink(marker.c_str());
            int appeared = check_and_clear();
            if (!fired) {
                EXPECT_EQ(0, out.exit_status) << out.transcript;
                EXPECT_EQ(static_cast<int>(tree.size()), appeared);
                break;
            }
            ++kills;
            EXPECT_EQ(SIGKILL, out.signal);
        }
    // Without this, faults that never fired would leave three complete runs and a passing test.
    EXPECT_GE(kills, 10);
}

}  // namespace
}  // namespace kuvo::test
