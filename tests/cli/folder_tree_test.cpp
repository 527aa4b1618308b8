// Folder trees: --recursive --add-all keeps every file below a folder under
// its relative path, --recursive --get-all puts the tree back below the
// working directory and nowhere else, and one entry is found by its path.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "exfat_stick.hpp"

namespace kuvo::test {
namespace {

class FolderTree : public ScriptedCli {
protected:
    // Every name below `directory` with its type and, for files, contents:
    // what an escape would change.
    std::string snapshot(const std::string &directory) {
        return run_shell("cd '" + directory +
                             "' && find . -printf '%y %p %l\\n' | sort && "
                             "find . -type f -exec md5sum {} + | sort",
                         true);
    }
    static std::vector<std::string> keys(const Entries &entries) {
        std::vector<std::string> out;
        for (const auto &[key, value] : entries) out.push_back(key);
        return out;
    }
    static size_t position(const std::vector<std::string> &all, const std::string &key) {
        return static_cast<size_t>(std::find(all.begin(), all.end(), stored(key)) - all.begin());
    }
};

// A tree of three levels with empty folders, a file named like a folder
// elsewhere, links to folders inside and outside it, a FIFO and an
// unreadable file.
TEST_F(FolderTree, WhatIsStoredAndSkipped) {
    run_shell("cd '" + work.path() +
              "' && mkdir -p docs/2024/q1/empty docs/empty outer && "
              "echo top > docs/report.txt && echo q1 > docs/2024/q1/report.txt && "
              "echo year > docs/2024/year.txt && echo file > docs/q1 && "
              "echo outer > outer/secret.txt && ln -s ../outer docs/2024/outside && "
              "ln -s 2024 docs/inside && mkfifo docs/2024/fifo && echo no > docs/2024/q1/locked && "
              "chmod 000 docs/2024/q1/locked");
    const bool root = ::geteuid() == 0;

    Batch flat = batch({"--create", "--add-all", "docs"});
    EXPECT_NE(std::string::npos, flat.errors.find("folder skipped: docs/2024 (use --recursive)\n"));
    EXPECT_NE(std::string::npos,
              flat.errors.find("folder skipped: docs/empty (use --recursive)\n"));
    EXPECT_EQ(std::string::npos, flat.errors.find("inside")) << "a link is no folder to skip";
    EXPECT_EQ(2u, std::count(flat.errors.begin(), flat.errors.end(), '\n')) << flat.errors;
    EXPECT_EQ(0, flat.status);
    std::vector<std::string> got = keys(entries("w", "pw"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{stored("q1"), stored("report.txt")}), got);

    wallet_remove("w", kCliApp);
    Batch tree = batch({"--create", "--recursive", "--add-all", "docs"});
    EXPECT_EQ(root ? ""
                   : "failed to open file for reading: docs/2024/q1/locked: Permission denied\n",
              tree.errors);
    EXPECT_EQ(root ? 0 : 1, tree.status);
    const std::vector<std::string> order = keys(entries("w", "pw"));
    std::vector<std::string> expected = {stored("report.txt"), stored("q1"),
                                         stored("2024/year.txt"), stored("2024/q1/report.txt")};
    if (root) expected.push_back(stored("2024/q1/locked"));
    std::vector<std::string> sorted = order, sorted_expected = expected;
    std::sort(sorted.begin(), sorted.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(sorted_expected, sorted) << "nothing through a link, no FIFO, no folder";
    // A folder's files come before its folders' files, depth first.
    EXPECT_LT(std::max(position(order, "report.txt"), position(order, "q1")),
              position(order, "2024/year.txt"));
    EXPECT_LT(position(order, "2024/year.txt"), position(order, "2024/q1/report.txt"));
    EXPECT_EQ("q1\n", entries("w", "pw")[position(order, "2024/q1/report.txt")].second);

    // Without --recursive, --get-all leaves the tree entries alone.
    ::mkdir(cwd("flat").c_str(), 0755);
    Batch flat_get = batch_in(cwd("flat"), {"--get-all"});
    EXPECT_NE(std::string::npos,
              flat_get.errors.find(
                  "entry \"2024/q1/report.txt\" is not a plain file name (use --recursive)\n"));
    EXPECT_EQ(1, flat_get.status);
    EXPECT_EQ("top\n", read_file(cwd("flat/report.txt")));
    EXPECT_FALSE(file_exists(cwd("flat/2024")));

    // And back: the tree as it was, less what was never stored.
    ::mkdir(cwd("out").c_str(), 0755);
    Batch back = batch_in(cwd("out"), {"--recursive", "--get-all"});
    EXPECT_EQ("", back.errors);
    EXPECT_EQ(0, back.status);
    EXPECT_EQ("top\n", read_file(cwd("out/report.txt")));
    EXPECT_EQ("file\n", read_file(cwd("out/q1")));
    EXPECT_EQ("year\n", read_file(cwd("out/2024/year.txt")));
    EXPECT_EQ("q1\n", read_file(cwd("out/2024/q1/report.txt")));
    EXPECT_EQ(0644u, file_mode(cwd("out/2024/q1/report.txt")));
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(0755u & ~mask, file_mode(cwd("out/2024/q1")));
    // A tree keeps its empty folders, and its links as links, never what
    // they lead to.
    struct stat info;
    EXPECT_TRUE(::lstat(cwd("out/2024/q1/empty").c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    char target[64] = {};
    EXPECT_EQ(8, ::readlink(cwd("out/2024/outside").c_str(), target, sizeof target - 1));
    EXPECT_STREQ("../outer", target);
    EXPECT_FALSE(file_exists(cwd("out/outer")));
    // A second run takes nothing over: every name is taken already.
    Batch again = batch_in(cwd("out"), {"--recursive", "--get-all"});
    EXPECT_NE(std::string::npos,
              again.errors.find("path ./\"2024/q1/report.txt\" already occupied\n"));
    EXPECT_EQ(0, again.status);
}

// Keys no tree entry may have, each retrieved in a fresh working directory
// with a good entry beside it: refused by name, nothing made outside.
TEST_F(FolderTree, HostileKeysAreNeverExtracted) {
    const std::string escape = work / "escape";
    std::string too_long;  // names of 200 bytes, 4,096 in all
    while (too_long.size() < 4096) too_long += std::string(200, 'd') + "/";
    too_long.resize(4096);
    const std::string hostile[] = {
        "../x",
        "/etc/x",
        escape.substr(0),
        "a/../../x",
        "a//b",
        "a/./b",
        "a/",
        "./a",
        "a/..",
        "a/" + std::string(256, 'c'),
        too_long,
        "",
    };
    for (const std::string &key : hostile) {
        SCOPED_TRACE(key.substr(0, 40));
        remove_tree(cwd("run"));
        run_shell("mkdir -p '" + cwd("run/cwd") + "'");
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw",
                    {{stored("good"), "g"}, {stored(key), "evil"}, {stored("sub/ok"), "o"}});
        const std::string before = snapshot(cwd("run"));
        Batch b = batch_in(cwd("run/cwd"), {"--recursive", "--get-all"});
        EXPECT_EQ("entry \"" + key + "\" is not a plain file name\n", b.errors);
        EXPECT_EQ(1, b.status);
        EXPECT_EQ("g", read_file(cwd("run/cwd/good")));
        EXPECT_EQ("o", read_file(cwd("run/cwd/sub/ok")));
        ::unlink(cwd("run/cwd/good").c_str());
        ::unlink(cwd("run/cwd/sub/ok").c_str());
        ::rmdir(cwd("run/cwd/sub").c_str());
        EXPECT_EQ(before, snapshot(cwd("run")));
        EXPECT_FALSE(file_exists(escape));
        EXPECT_FALSE(file_exists(work / "x"));
    }
    EXPECT_FALSE(file_exists("/etc/x"));
}

// What stands where a folder is needed, planted before the run: the entries
// below it are refused by name, the others retrieved, nothing outside made.
TEST_F(FolderTree, PlantedNamesAreNeverFollowed) {
    make_wallet("w", "pw",
                {{stored("a/b"), "ab"},
                 {stored("a/c/d"), "acd"},
                 {stored("e/f"), "ef"},
                 {stored("top"), "t"}});
    struct Case {
        const char *what;
        const char *plant;  // run in the working directory, next to ../outside
        std::vector<std::string> refused;
    } cases[] = {
        {"a link to a folder outside at a", "ln -s ../outside a", {"a/b", "a/c/d"}},
        {"a file at a", "echo mine > a", {"a/b", "a/c/d"}},
        {"a link at a deeper folder", "mkdir a && ln -s ../../outside a/c", {"a/c/d"}},
        {"a link at the file's own name", "mkdir a && ln -s ../../outside/b a/b", {"a/b"}},
        {"a dangling link at a", "ln -s ../outside/none a", {"a/b", "a/c/d"}},
        {"a FIFO at a", "mkfifo a", {"a/b", "a/c/d"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree(cwd("run"));
        run_shell("mkdir -p '" + cwd("run/cwd") + "' '" + cwd("run/outside") + "' && cd '" +
                  cwd("run/cwd") + "' && " + c.plant);
        const std::string outside = snapshot(cwd("run/outside"));
        Batch b = batch_in(cwd("run/cwd"), {"--recursive", "--get-all"});
        std::string said;
        for (const std::string &path : c.refused)
            said += "path ./\"" + path + "\" already occupied\n";
        EXPECT_EQ(said, b.errors);
        EXPECT_EQ(0, b.status) << "a name taken is a skip";
        EXPECT_EQ(outside, snapshot(cwd("run/outside")));
        EXPECT_EQ("ef", read_file(cwd("run/cwd/e/f")));
        EXPECT_EQ("t", read_file(cwd("run/cwd/top")));
    }
}

// A link swapped in at a folder while the command runs: paused at the
// folder's open, the real folder is moved away and a link to one outside
// put in its place. The open that follows refuses it.
TEST_F(FolderTree, LinkSwappedInMeanwhileIsRefused) {
    make_wallet("w", "pw", {{stored("top"), "t"}, {stored("a/b"), "ab"}, {stored("z/y"), "zy"}});
    run_shell("mkdir -p '" + cwd("run/cwd/a") + "' '" + cwd("run/outside") + "'");
    const std::string marker = work / ".paused";
    std::vector<std::string> pause = fault_variables("open", "STOP", 1, false, marker);
    pause.push_back("KUVO_FAULT_PATH=a");
    std::future<Batch> run = std::async(std::launch::async, [&] {
        return batch_in(cwd("run/cwd"), {"--recursive", "--get-all"}, pause);
    });
    pid_t pid = wait_for_marker(marker);
    ASSERT_GT(pid, 0);
    run_shell("cd '" + cwd("run/cwd") + "' && mv a a.real && ln -s ../outside a");
    ::kill(pid, SIGCONT);
    Batch b = run.get();
    EXPECT_EQ("path ./\"a/b\" already occupied\n", b.errors);
    EXPECT_EQ(0, b.status);
    EXPECT_EQ("", run_shell("ls -A '" + cwd("run/outside") + "'"));
    EXPECT_EQ("", run_shell("ls -A '" + cwd("run/cwd/a.real") + "'"));
    EXPECT_EQ("t", read_file(cwd("run/cwd/top")));
    EXPECT_EQ("zy", read_file(cwd("run/cwd/z/y")));
}

// The nightly backup of the manual, run three times: a changed file and a
// new one deep in the tree are taken in under their paths, nothing is held
// twice, and a run that finds nothing changed leaves the wallet file as it
// was.
TEST_F(FolderTree, NightlyBackupReplacesByPath) {
    run_shell("cd '" + work.path() +
              "' && mkdir -p docs/2024/q1 && echo top > docs/report.txt && "
              "echo q1 > docs/2024/q1/report.txt && echo year > docs/2024/year.txt");
    const std::vector<std::string> nightly = {"--create", "--recursive", "--replace", "--add-all",
                                              "docs"};
    Batch first = batch(nightly);
    EXPECT_EQ("", first.errors);
    EXPECT_EQ(0, first.status);
    run_shell("cd '" + work.path() +
              "' && echo changed > docs/2024/q1/report.txt && mkdir docs/2024/q2 && "
              "echo new > docs/2024/q2/notes.txt");
    Batch second = batch(nightly);
    EXPECT_EQ("", second.errors);
    EXPECT_EQ(0, second.status);
    Entries got = entries("w", "pw");
    std::sort(got.begin(), got.end());
    EXPECT_EQ((Entries{{stored("2024/q1/report.txt"), "changed\n"},
                       {stored("2024/q2/notes.txt"), "new\n"},
                       {stored("2024/year.txt"), "year\n"},
                       {stored("report.txt"), "top\n"}}),
              got);
    const std::string before = read_file(wallet_path("w"));
    Batch third = batch(nightly);
    EXPECT_EQ("", third.errors);
    EXPECT_EQ(0, third.status);
    EXPECT_EQ(before, read_file(wallet_path("w"))) << "nothing changed: nothing saved";
}

// One entry by its path. In a wallet of trees an argument with '/' names
// the tree entry of exactly that path, for every command, and where there
// is none, it is not found and nothing changes: never another entry of the
// same base name (a --delete run twice must not remove b.txt). In a wallet
// without path keys, its base name, as always.
TEST_F(FolderTree, OneEntryByItsPath) {
    const Entries both{{stored("b.txt"), "base"}, {stored("a/b.txt"), "tree"}};
    const Entries flat{{stored("b.txt"), "base"}, {stored("c.txt"), "other"}};
    ::mkdir(cwd("a").c_str(), 0755);
    ::mkdir(cwd("x").c_str(), 0755);
    struct Case {
        const Entries *wallet;
        const char *argument;
        std::string value;  // empty: not found
    } cases[] = {{&both, "a/b.txt", "tree"}, {&both, "b.txt", "base"},   {&both, "x/b.txt", ""},
                 {&both, "./b.txt", ""},     {&flat, "x/b.txt", "base"}, {&flat, "b.txt", "base"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.wallet == &both ? "trees: " : "flat: ") + c.argument);
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", *c.wallet);
        if (c.value.empty()) {
            const std::string missing = "file not found in the wallet: " + std::string(c.argument) +
                                        "\n";
            const std::string before = read_file(wallet_path("w"));
            write_file(cwd(c.argument), "from a file");
            for (const std::vector<std::string> &command :
                 std::vector<std::vector<std::string>>{{"--stdout", "--get", c.argument},
                                                       {"--get", c.argument},
                                                       {"--replace", "--stdin", "--add",
                                                        c.argument},
                                                       {"--replace", "--add", c.argument},
                                                       {"--delete", c.argument},
                                                       {"--rename", c.argument, "q"}}) {
                SCOPED_TRACE(command[0] + " " + command[1]);
                Batch refused = batch(command, "new");
                EXPECT_EQ(missing, refused.errors);
                EXPECT_EQ("", refused.output);
                EXPECT_EQ(1, refused.status);
                EXPECT_EQ(before, read_file(wallet_path("w"))) << "nothing changes";
            }
            EXPECT_EQ("from a file", read_file(cwd(c.argument)));
            ::unlink(cwd(c.argument).c_str());
            continue;
        }
        Batch shown = batch({"--stdout", "--get", c.argument});
        EXPECT_EQ(c.value, shown.output);
        EXPECT_EQ(0, shown.status);
        Batch got = batch({"--get", c.argument});
        EXPECT_EQ("", got.errors);
        EXPECT_EQ(c.value, read_file(cwd(c.argument)));
        ::unlink(cwd(c.argument).c_str());

        Batch replaced = batch({"--replace", "--stdin", "--add", c.argument}, "new");
        EXPECT_EQ(0, replaced.status) << replaced.errors;
        Entries expected = *c.wallet;
        for (auto &[key, value] : expected)
            if (value == c.value) value = "new";
        // A replaced entry moves to the end.
        std::stable_partition(expected.begin(), expected.end(),
                              [](const auto &e) { return e.second != "new"; });
        EXPECT_EQ(expected, entries("w", "pw"));

        write_file(cwd(c.argument), "from a file");
        EXPECT_EQ(0, batch({"--replace", "--add", c.argument}).status);
        ::unlink(cwd(c.argument).c_str());
        for (auto &[key, value] : expected)
            if (value == "new") value = "from a file";
        EXPECT_EQ(expected, entries("w", "pw"));

        EXPECT_EQ(0, batch({"--delete", c.argument}).status);
        expected.erase(std::remove_if(expected.begin(), expected.end(),
                                      [](const auto &e) { return e.second == "from a file"; }),
                       expected.end());
        EXPECT_EQ(expected, entries("w", "pw"));
    }
    // A path the wallet does not hold, whose base name it does not hold
    // either, is not found; --list shows the keys as stored, each name
    // shown safely.
    wallet_remove("w", kCliApp);
    make_wallet("w", "pw", {{stored("a/b.txt"), "tree"}, {stored("e\x1b[31m/f"), "x"}});
    Batch missing = batch({"--get", "x/b.txt"});
    EXPECT_EQ("file not found in the wallet: x/b.txt\n", missing.errors);
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("a/b.txt\ne?[31m/f\n", batch({"--list"}).output);
    EXPECT_EQ(std::string("a/b.txt\0e\x1b[31m/f\0", 17), batch({"--null", "--list"}).output);
}

// An entry that cannot be written because of what the same retrieval
// wrote or made for another entry (a file where a folder is needed, a
// folder where a file goes) is a failure, named with what it collided
// with, and the others are still retrieved; what stood there before the
// command began stays a skip. The nightly backup makes such a wallet once
// "notes" turns from a file into a folder. Which of two entries loses
// depends on whether the file was published before the folder was needed:
// both ways are right.
TEST_F(FolderTree, CollisionWithItselfIsAFailure) {
    Entries published_first = {{stored("z"), "z"}};
    for (int i = 0; i < 40; ++i) published_first.emplace_back(stored("f" + std::to_string(i)), "f");
    published_first.emplace_back(stored("z/inner"), "i");
    struct Case {
        const char *name;
        Entries entries;
        const char *planted;              // a shell command run in the empty working directory
        std::vector<std::string> errors;  // any one of them
        int status;
        std::vector<std::string> retrieved;
    } cases[] = {
        {"the file first",
         {{stored("notes"), "n"}, {stored("notes/today.txt"), "t"}},
         "true",
         {"entry \"notes\" collides with the folder \"notes\" this command made\n",
          "entry \"notes/today.txt\" collides with the file \"notes\" this command wrote\n"},
         1,
         {}},
        {"the folder first",
         {{stored("notes/today.txt"), "t"}, {stored("notes"), "n"}},
         "true",
         {"entry \"notes\" collides with the folder \"notes\" this command made\n"},
         1,
         {"notes/today.txt"}},
        {"a folder further up",
         {{stored("a/b/c.txt"), "c"}, {stored("a"), "a"}},
         "true",
         {"entry \"a\" collides with the folder \"a\" this command made\n"},
         1,
         {"a/b/c.txt"}},
        {"the file published before the folder is needed",
         published_first,
         "true",
         {"entry \"z/inner\" collides with the file \"z\" this command wrote\n"},
         1,
         {"z", "f39"}},
        {"a folder there before",
         {{stored("notes"), "n"}, {stored("notes/today.txt"), "t"}},
         "mkdir notes",
         {"path ./\"notes\" already occupied\n"},
         0,
         {"notes/today.txt"}},
        {"a file there before",
         {{stored("z/inner"), "i"}, {stored("y"), "y"}},
         "echo mine > z",
         {"path ./\"z/inner\" already occupied\n"},
         0,
         {"y"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", c.entries);
        remove_tree(cwd("out"));
        run_shell("mkdir '" + cwd("out") + "' && cd '" + cwd("out") + "' && " + c.planted);
        // Batches of 16 files: the first is published while the third is
        // written.
        Batch b = batch_in(cwd("out"), {"--recursive", "--get-all"}, {}, "ulimit -n 64");
        EXPECT_NE(c.errors.end(), std::find(c.errors.begin(), c.errors.end(), b.errors))
            << b.errors;
        EXPECT_EQ(c.status, b.status);
        for (const std::string &path : c.retrieved) {
            std::string value;
            for (const auto &[key, stored_value] : c.entries)
                if (key == stored(path)) value = stored_value;
            EXPECT_EQ(value, read_file(cwd("out/" + path))) << path;
        }
    }
}

// On a file system that ignores case (exFAT), names that differ only in
// case meet: each such entry is a failure, the others are retrieved.
TEST_F(FolderTree, CollisionWithItselfOnExfat) {
    ExfatStick stick;
    if (!stick.mounted()) GTEST_SKIP() << stick.reason();
    const std::vector<std::string> paths = {"A/x",     "a/x",     "README", "readme",
                                            "D/sub/f", "d/SUB/F", "Z",      "z/inner"};
    Entries entries;
    for (const std::string &path : paths) entries.emplace_back(stored(path), path);
    make_wallet("w", "pw", entries);
    const std::string out = stick.mount() + "/out";
    ::mkdir(out.c_str(), 0755);
    Batch b = batch_in(out, {"--recursive", "--get-all"});
    const std::string files = run_shell("cd '" + out + "' && find . -type f | sort", true);
    EXPECT_EQ(1, b.status);
    // One of each pair, whole.
    size_t collisions = 0;
    for (size_t at = 0; (at = b.errors.find(" collides with the ", at)) != std::string::npos; ++at)
        ++collisions;
    EXPECT_EQ(4u, collisions) << b.errors;
    EXPECT_EQ(4u, static_cast<size_t>(std::count(b.errors.begin(), b.errors.end(), '\n')))
        << b.errors;
    EXPECT_EQ(4u, static_cast<size_t>(std::count(files.begin(), files.end(), '\n'))) << files;
    for (const std::string &path : paths) {
        if (files.find("./" + path + "\n") != std::string::npos) {
            EXPECT_EQ(path, read_file(out + "/" + path));
        }
    }
}

}  // namespace
}  // namespace kuvo::test
