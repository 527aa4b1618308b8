// Backing up a folder: --recursive --add-all keeps each file's bits and
// time, every folder (an empty one too) and every symbolic link as a link,
// and --recursive --get-all brings the tree back as it was, less the
// umask; flat commands write wallets as they always did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "wallet_fixture.hpp"

namespace kuvo::test {
namespace {

enum class Kind { kFile, kFolder, kLink };

// One name of a tree, as the test makes it and expects it back.
struct Node {
    Kind kind;
    const char *path;
    mode_t mode;          // files and folders
    const char *content;  // a file's bytes, a link's target
    time_t seconds;
    long nanoseconds;
};

// Bits 0700, 0640, 0755 and others, times with nanoseconds (one before
// 1970), an empty folder inside an empty folder, links to a file, to a
// folder and to outside the tree.
const std::vector<Node> kTree = {
    {Kind::kFolder, "private", 0700, nullptr, 1600000000, 111111111},
    {Kind::kFile, "private/notes.txt", 0640, "notes\n", 1700000000, 123456789},
    {Kind::kFile, "run.sh", 0755, "#!/bin/sh\n", 1500000000, 999999999},
    {Kind::kFile, "plain.txt", 0644, "", -86400, 5},
    {Kind::kFolder, "empty", 0750, nullptr, 1400000000, 1},
    {Kind::kFolder, "empty/inner", 0755, nullptr, 1300000000, 2},
    {Kind::kFolder, "2024", 0755, nullptr, 1200000000, 3},
    {Kind::kFile, "2024/report.txt", 0600, "q1\n", 1100000000, 4},
    {Kind::kLink, "to-file", 0, "run.sh", 1000000000, 6},
    {Kind::kLink, "to-folder", 0, "private", 1000000001, 7},
    {Kind::kLink, "2024/outside", 0, "../../outside/secret", 1000000002, 8},
};

void make_node(const std::string &root, const Node &node) {
    const std::string path = root + "/" + node.path;
    switch (node.kind) {
        case Kind::kFolder: ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path; break;
        case Kind::kFile: write_file(path, node.content, 0600); break;
        case Kind::kLink: ASSERT_EQ(0, ::symlink(node.content, path.c_str())) << path; break;
    }
}

// Bits and times last, the deepest first: a folder's time after its contents.
void finish_node(const std::string &root, const Node &node) {
    const std::string path = root + "/" + node.path;
    if (node.kind != Kind::kLink) {
        ASSERT_EQ(0, ::chmod(path.c_str(), node.mode)) << path;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {node.seconds, node.nanoseconds}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

void make_tree(const std::string &root) {
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    for (const Node &node : kTree) make_node(root, node);
    for (auto node = kTree.rbegin(); node != kTree.rend(); ++node) finish_node(root, *node);
}

mode_t umask_now() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Each name of the tree at `root` compared with what it was made as.
void expect_tree(const std::string &root, mode_t mask) {
    for (const Node &node : kTree) {
        SCOPED_TRACE(node.path);
        const std::string path = root + "/" + node.path;
        struct stat info;
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        const mode_t type = node.kind == Kind::kFile     ? S_IFREG
                            : node.kind == Kind::kFolder ? S_IFDIR
                                                         : S_IFLNK;
        ASSERT_EQ(type, info.st_mode & S_IFMT);
        EXPECT_EQ(node.seconds, info.st_mtim.tv_sec);
        EXPECT_EQ(node.nanoseconds, info.st_mtim.tv_nsec);
        if (node.kind != Kind::kLink) {
            EXPECT_EQ(node.mode & ~mask, info.st_mode & 07777);
        }
        if (node.kind == Kind::kFile) {
            EXPECT_EQ(node.content, read_file(path));
        } else if (node.kind == Kind::kLink) {
            char target[256] = {};
            ASSERT_LT(0, ::readlink(path.c_str(), target, sizeof target - 1));
            EXPECT_STREQ(node.content, target);
        }
    }
}

class TreeBackup : public ScriptedCli {
protected:
    void SetUp() override {
        ScriptedCli::SetUp();
        ASSERT_EQ(0, ::mkdir(cwd("outside").c_str(), 0755));
        write_file(cwd("outside/secret"), "secret\n");
        make_tree(cwd("tree"));
    }
    std::string tree_wallet_script(const std::string &arguments) {
        return run_shell("python3 '" KUVO_TREE_WALLET_SCRIPT "' " + arguments);
    }
    // Names and kinds of everything below `directory`.
    std::string listing(const std::string &directory) {
        return run_shell("cd '" + directory + "' && find . -printf '%y %p\\n' | sort");
    }
};

TEST_F(TreeBackup, TheTreeComesBackEntryByEntry) {
    Batch backup = batch({"--create", "--recursive", "--add-all", "tree"});
    EXPECT_EQ("", backup.errors);
    EXPECT_EQ(0, backup.status);
    // Files alone are entries; nothing a link leads to is stored.
    std::vector<std::string> keys;
    for (const auto &[key, value] : entries("w", "pw")) {
        keys.push_back(key);
        EXPECT_NE("secret\n", value);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ((std::vector<std::string>{stored("2024/report.txt"), stored("plain.txt"),
                                        stored("private/notes.txt"), stored("run.sh")}),
              keys);
    ASSERT_EQ(0, ::mkdir(cwd("restored").c_str(), 0755));
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const std::string into = cwd("restored/" + std::to_string(mask));
        ASSERT_EQ(0, ::mkdir(into.c_str(), 0755));
        const mode_t before = ::umask(mask);
        Batch restore = batch_in(into, {"--recursive", "--get-all"});
        ::umask(before);
        EXPECT_EQ("", restore.errors);
        EXPECT_EQ(0, restore.status);
        expect_tree(into, mask);
        EXPECT_EQ(listing(cwd("tree")), listing(into));
    }
}

TEST_F(TreeBackup, ATreeWalletReadsWithoutKnowingItsAttributes) {
    ASSERT_EQ(0, batch({"--create", "--recursive", "--add-all", "tree"}).status);
    const std::string read = tree_wallet_script("read pw '" + wallet_path("w") + "'");
    EXPECT_NE(std::string::npos, read.find("\"version\": 201")) << read;
    EXPECT_NE(std::string::npos, read.find(to_hex(stored("2024/report.txt")))) << read;
    EXPECT_NE(std::string::npos, read.find(to_hex("../../outside/secret"))) << read;
    // A reader of the records alone: the header's data size, then records.
    const std::string plain = decrypt_bytes_independently(read_file(wallet_path("w")), "pw");
    uint64_t data_size = 0;
    for (int i = 7; i >= 0; --i)
        data_size = data_size << 8 | static_cast<unsigned char>(plain[16 + i]);
    std::string records;
    for (const auto &[key, value] : entries("w", "pw")) records += record(key, value);
    EXPECT_EQ(records, plain.substr(32, data_size));
}

TEST_F(TreeBackup, FlatCommandsWriteVersion200AsBefore) {
    write_file(cwd("a.txt"), "hello");
    ASSERT_EQ(0, batch({"--create", "--add", "a.txt"}).status);
    ASSERT_EQ(0, batch({"--add-all", "tree/private"}).status);
    const std::string file = read_file(wallet_path("w"));
    const std::string records = record(stored("a.txt"), "hello") +
                                record(stored("notes.txt"), "notes\n");
    EXPECT_EQ(header_plain(records.size(), 2) + padded_records(records),
              decrypt_bytes_independently(file, "pw"));
    EXPECT_EQ(64 + padded_records(records).size() + 48, file.size());
    // Its files come back as they always did.
    ASSERT_EQ(0, ::mkdir(cwd("flat").c_str(), 0755));
    ASSERT_EQ(0, batch_in(cwd("flat"), {"--get-all"}).status);
    struct stat info;
    ASSERT_EQ(0, ::stat(cwd("flat/notes.txt").c_str(), &info));
    EXPECT_EQ(0644u & ~umask_now(), info.st_mode & 07777);
}

// --mirror after each change of the tree: the wallet holds exactly what
// lies below the folder, in one save, and an unchanged folder saves nothing.
TEST_F(TreeBackup, AMirrorFollowsTheFolder) {
    struct Case {
        const char *name;
        std::string change;  // a shell command in the working directory
        std::vector<std::string> keys;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"no change at all",
         "true",
         {"2024/report.txt", "plain.txt", "private/notes.txt", "run.sh"},
         false},
        {"a file removed",
         "rm tree/plain.txt",
         {"2024/report.txt", "private/notes.txt", "run.sh"},
         true},
        {"a file renamed",
         "mv tree/run.sh tree/start.sh",
         {"2024/report.txt", "private/notes.txt", "start.sh"},
         true},
        {"a file changed",
         "echo changed > tree/private/notes.txt",
         {"2024/report.txt", "private/notes.txt", "start.sh"},
         true},
        {"bits changed alone",
         "chmod 0600 tree/start.sh",
         {"2024/report.txt", "private/notes.txt", "start.sh"},
         true},
        {"a folder removed", "rm -r tree/2024", {"private/notes.txt", "start.sh"}, true},
        {"an entry from elsewhere",
         "echo x > elsewhere && " + program_command() +
             " --wallet w --password-file pw --add elsewhere",
         {"private/notes.txt", "start.sh"},
         true},
        {"unchanged again", "true", {"private/notes.txt", "start.sh"}, false},
    };
    ASSERT_EQ(0, batch({"--create", "--recursive", "--add-all", "tree"}).status);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_shell("cd '" + work.path() + "' && " + c.change);
        struct stat before, after;
        ASSERT_EQ(0, ::stat(wallet_path("w").c_str(), &before));
        Batch mirror = batch({"--recursive", "--mirror", "--add-all", "tree"});
        EXPECT_EQ("", mirror.errors);
        EXPECT_EQ(0, mirror.status);
        ASSERT_EQ(0, ::stat(wallet_path("w").c_str(), &after));
        EXPECT_EQ(c.saved, before.st_ino != after.st_ino);
        std::vector<std::string> keys;
        for (const auto &[key, value] : entries("w", "pw")) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        std::vector<std::string> expected;
        for (const std::string &key : c.keys) expected.push_back(stored(key));
        EXPECT_EQ(expected, keys);
        // And back, as the folder is now.
        const std::string into = cwd("restored-" + std::to_string(&c - cases.data()));
        ASSERT_EQ(0, ::mkdir(into.c_str(), 0755));
        EXPECT_EQ(0, batch_in(into, {"--recursive", "--get-all"}).status);
        EXPECT_EQ(listing(cwd("tree")), listing(into));
        EXPECT_EQ(run_shell("cd '" + cwd("tree") +
                            "' && find . -mindepth 1 -printf '%m %T@ %p %l\\n' | sort"),
                  run_shell("cd '" + into +
                            "' && umask 0 && find . -mindepth 1 -printf '%m %T@ %p %l\\n' | sort"));
    }
}

// --replace brings a folder that holds older copies back to the backup:
// files written over whole, a planted link replaced (what it leads to
// untouched), a planted folder refused by name while the others come back.
TEST_F(TreeBackup, ARestoreWritesOverOlderFiles) {
    ASSERT_EQ(0, batch({"--create", "--recursive", "--add-all", "tree"}).status);
    write_file(cwd("tree/flat.txt"), "flat\n");
    ASSERT_EQ(0, batch({"--add", "tree/flat.txt"}).status);
    write_file(cwd("victim"), "victim\n");
    struct Case {
        const char *name;
        std::vector<std::string> command;
        const char *file;  // where the entry lands, below the folder
    };
    const std::vector<Case> cases = {
        {"--get", {"--replace", "--get", "2024/report.txt"}, "2024/report.txt"},
        {"--get-all", {"--replace", "--get-all"}, "flat.txt"},
        {"--recursive --get-all", {"--replace", "--recursive", "--get-all"}, "2024/report.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string into = cwd(std::string("over-") + std::to_string(&c - cases.data()));
        ASSERT_EQ(0, ::mkdir(into.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((into + "/2024").c_str(), 0755));
        // An older copy, a link planted where a file belongs, a folder
        // where another does.
        write_file(into + "/" + c.file, "older copy, longer than the new one\n", 0666);
        ASSERT_EQ(0, ::symlink(cwd("victim").c_str(), (into + "/run.sh").c_str()));
        ASSERT_EQ(0, ::mkdir((into + "/plain.txt").c_str(), 0755));
        Batch restore = batch_in(into, c.command);
        const bool all = c.command.back() == "--get-all";
        EXPECT_EQ(all ? 1 : 0, restore.status) << restore.errors;
        // (A flat --get-all also names the tree's entries it leaves alone.)
        EXPECT_EQ(all,
                  restore.errors.starts_with("path ./\"plain.txt\" is a folder, not replaced\n"))
            << restore.errors;
        if (!all) {
            EXPECT_EQ("", restore.errors);
        }
        EXPECT_EQ(c.file == std::string("flat.txt") ? "flat\n" : "q1\n",
                  read_file(into + "/" + c.file));
        EXPECT_EQ("victim\n", read_file(cwd("victim"))) << "nothing is written through a link";
        struct stat info;
        ASSERT_EQ(0, ::lstat((into + "/run.sh").c_str(), &info));
        EXPECT_EQ(all, S_ISREG(info.st_mode)) << "the link itself is replaced";
        ASSERT_EQ(0, ::lstat((into + "/plain.txt").c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // No hidden file is left beside the names written over.
        EXPECT_EQ("", run_shell("cd '" + into + "' && find . -name '.*.tmp'"));
    }
    // Without --replace, as before: each is a name taken.
    Batch kept = batch_in(cwd("over-2"), {"--recursive", "--get-all"});
    EXPECT_EQ(0, kept.status);
    EXPECT_NE(std::string::npos, kept.errors.find("path ./\"run.sh\" already occupied\n"));
}

TEST_F(TreeBackup, GetOfATreePathMakesItsFolders) {
    ASSERT_EQ(0, batch({"--create", "--recursive", "--add-all", "tree"}).status);
    ASSERT_EQ(0, ::mkdir(cwd("one").c_str(), 0755));
    Batch get = batch_in(cwd("one"), {"--get", "private/notes.txt"});
    EXPECT_EQ("", get.errors);
    EXPECT_EQ(0, get.status);
    EXPECT_EQ("notes\n", read_file(cwd("one/private/notes.txt")));
    struct stat info;
    ASSERT_EQ(0, ::stat(cwd("one/private/notes.txt").c_str(), &info));
    EXPECT_EQ(0640u & ~umask_now(), info.st_mode & 07777);
    EXPECT_EQ(1700000000, info.st_mtim.tv_sec);
    EXPECT_EQ(123456789, info.st_mtim.tv_nsec);
    // A path the wallet lacks leaves no folder behind.
    EXPECT_EQ(1, batch_in(cwd("one"), {"--get", "a/b/c.txt"}).status);
    EXPECT_EQ("d .\nd ./private\nf ./private/notes.txt\n", listing(cwd("one")));
    // A link on the way is never followed.
    ASSERT_EQ(0, ::mkdir(cwd("two").c_str(), 0755));
    ASSERT_EQ(0, ::symlink(cwd("outside").c_str(), cwd("two/2024").c_str()));
    Batch blocked = batch_in(cwd("two"), {"--get", "2024/report.txt"});
    EXPECT_EQ(1, blocked.status);
    EXPECT_EQ("path ./\"2024/report.txt\" already occupied\n", blocked.errors);
    EXPECT_FALSE(file_exists(cwd("outside/report.txt")));
}

}  // namespace
}  // namespace kuvo::test
