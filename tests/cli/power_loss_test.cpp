// The power cut at every flush of a command: the disk keeps only what the
// program's flushes made durable (the power-loss library rebuilds the
// folder from that), and afterwards the wallet opens with its old or its new
// contents, never damaged and never missing, every file the command makes is
// whole or absent, and what the command reported done was on disk when it
// returned. A kill keeps the page cache and cannot show a flush that is
// missing or comes too late; this can.
#include <fcntl.h>
#include <kuvo/wallet.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

namespace fs = std::filesystem;

const std::string kWalletFolder = "home/.config/kuvo/wallets/kuvo_wallet-cli";

// A file the command makes in its working folder, with the contents it must
// have; an encrypted one is checked by decrypting it with `password`.
struct Made {
    std::string name;
    std::string contents;
    std::string password;    // not empty: encrypted with it, `contents` its plaintext
    std::string older = {};  // not empty: the copy it replaces, whole until the new one is
};

// One command under the power cuts. Adding a command is adding a row.
struct PowerCase {
    const char *title = "";
    std::optional<Entries> before = {};  // the wallet "w" (password "pw"); none: no wallet
    const char *held_in =
        nullptr;          // where w.kvw links to: the folder (from the wallet folder) holding it
    Entries files = {};   // the working folder's files before
    Entries sealed = {};  // more of them, made by encrypt_file from these
    std::vector<std::string> arguments = {};  // the program's (see scripted())
    Entries after = {};                       // the wallet's contents once the command succeeded
    std::string password_after = "pw";
    std::vector<Made> made = {};              // files it makes in the working folder
    std::string input = {};                   // standard input
    std::vector<std::string> variables = {};  // more of the environment (NAME=value)
    const char *program = KUVO_CLI_BINARY;    // or KUVO_CRYPT_FILE: the engine's file functions
    bool wallet = true;                       // whether the command has a wallet
    long descriptors = -1;                    // a limit on open descriptors (RLIMIT_NOFILE)
    const wallet_key_derivation *derivation = nullptr;  // the key of "w"; none: the default
    bool hardened_after = false;  // whether the new wallet ends in a key block and a mac2 trailer
    // Whether the kernel's io_uring is let through: some of the command's
    // flushes are then handed to it, and cut like any other.
    bool through_ring = false;
};

// Whether a wallet file ends in a key block and the trailer that covers it.
bool hardened(const std::string &file) {
    return file.size() >= 64 && file.compare(file.size() - 48, 16, "kuvo_wallet_mac2") == 0;
}

std::string pattern(size_t size, char first) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i * 7 + i / 4093);
    return bytes;
}

// The CLI's arguments for the wallet "w" and the password in ./pw.
std::vector<std::string> scripted(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--wallet", "w", "--password-file", "pw"});
    return arguments;
}

const Entries kSmall{{stored("keep"), "kept contents"}, {stored("gone"), "to delete"}};

Entries with(Entries entries, const std::string &name, const std::string &value) {
    entries.emplace_back(stored(name), value);
    return entries;
}

// Several runs of the large I/O, so that the wallet is written in runs.
const std::string kLarge = pattern(20 << 20, 'L');
const std::string kRetrieved = pattern(3 << 20, 'r');
// More than a save writes before it hands the first flush to the ring.
const std::string kHuge = pattern(70 << 20, 'H');
const Entries kFolder = {{stored("a.txt"), "alpha"},     {stored("b.txt"), pattern(5000, 'b')},
                         {stored("c.bin"), kRetrieved},  {stored("d.txt"), ""},
                         {stored("e.txt"), "epsilon\n"}, {stored("f.dat"), pattern(70000, 'f')}};

// A tree: the new folders' names must be on disk too before success.
const Entries kTree = {{stored("top.txt"), "top"},
                       {stored("a/b.txt"), pattern(5000, 'b')},
                       {stored("a/c/d.bin"), pattern(70000, 'd')},
                       {stored("e/f/g.txt"), "g"}};  // e holds a folder alone

std::vector<Made> all_of(const Entries &entries) {
    std::vector<Made> made;
    for (const auto &[key, value] : entries)
        made.push_back({key.substr(0, key.size() - 1), value, ""});
    return made;
}

const std::vector<PowerCase> &cases() {
    static const std::vector<PowerCase> table = {
        {.title = "a save of a small wallet",
         .before = kSmall,
         .files = {{"new.txt", pattern(3000, 'n')}},
         .arguments = scripted({"--add", "new.txt"}),
         .after = with(kSmall, "new.txt", pattern(3000, 'n'))},
        {.title = "a save of a large wallet",
         .before = with(kSmall, "large.bin", kLarge),
         .arguments = scripted({"--delete", "gone"}),
         .after = {{stored("keep"), "kept contents"}, {stored("large.bin"), kLarge}}},
        {.title = "a creation", .arguments = scripted({"--create", "--list"}), .after = {}},
        // One publish, with the file: a cut leaves no wallet or the whole
        // new one, never an empty wallet.
        {.title = "a creation with a file",
         .files = {{"new.txt", pattern(3000, 'n')}},
         .arguments = scripted({"--create", "--add", "new.txt"}),
         .after = {{stored("new.txt"), pattern(3000, 'n')}}},
        {.title = "--change-password",
         .before = kSmall,
         .files = {{"pw2", "pw2\n"}},
         .arguments = scripted({"--new-password-file", "pw2", "--change-password"}),
         .after = kSmall,
         .password_after = "pw2"},
        {.title = "--get",
         .before = with(kSmall, "r.bin", kRetrieved),
         .arguments = scripted({"--get", "r.bin"}),
         .after = with(kSmall, "r.bin", kRetrieved),
         .made = {{"r.bin", kRetrieved, ""}}},
        {.title = "--get-all, one flush for the batch",
         .before = kFolder,
         .arguments = scripted({"--get-all"}),
         .after = kFolder,
         .made = all_of(kFolder)},
        // Batches of four: one is flushed on a thread of its own while the
        // next is written.
        {.title = "--get-all, one flush for each of two batches",
         .before = kFolder,
         .arguments = scripted({"--get-all"}),
         .after = kFolder,
         .made = all_of(kFolder),
         .descriptors = 16},
        // The path of kernels whose syncfs reports no errors.
        {.title = "--get-all, a flush of each file",
         .before = kFolder,
         .arguments = scripted({"--get-all"}),
         .after = kFolder,
         .made = all_of(kFolder),
         .variables = {"KUVO_POWER_KERNEL=5.4.0"}},
        {.title = "--recursive --get-all",
         .before = kTree,
         .arguments = scripted({"--recursive", "--get-all"}),
         .after = kTree,
         .made = all_of(kTree)},
        // Each new folder flushed, opened again from the working folder.
        {.title = "--recursive --get-all, a flush of each folder",
         .before = kTree,
         .arguments = scripted({"--recursive", "--get-all"}),
         .after = kTree,
         .made = all_of(kTree),
         .variables = {"KUVO_POWER_KERNEL=5.4.0"}},
        // Over older copies: each name keeps the older one until the new
        // one is whole on disk.
        {.title = "--replace --recursive --get-all",
         .before = kTree,
         .files = {{"top.txt", "older top"}, {"a/b.txt", "older b"}},
         .arguments = scripted({"--replace", "--recursive", "--get-all"}),
         .after = kTree,
         .made = {{"top.txt", "top", "", "older top"},
                  {"a/b.txt", pattern(5000, 'b'), "", "older b"},
                  {"a/c/d.bin", pattern(70000, 'd'), ""},
                  {"e/f/g.txt", "g", ""}}},
        // Adds, keeps and removes in one save.
        {.title = "--recursive --mirror --add-all",
         .before = kSmall,
         .files = {{"tree/keep", "kept contents"}, {"tree/new.txt", pattern(3000, 'n')}},
         .arguments = scripted({"--recursive", "--mirror", "--add-all", "tree"}),
         .after = {{stored("keep"), "kept contents"}, {stored("new.txt"), pattern(3000, 'n')}}},
        // The same paths with the kernel's ring: each file's flush is
        // handed to a worker, and published once it is done.
        {.title = "--get-all, a flush of each file through the ring",
         .before = kFolder,
         .arguments = scripted({"--get-all"}),
         .after = kFolder,
         .made = all_of(kFolder),
         .variables = {"KUVO_POWER_KERNEL=5.4.0"},
         .through_ring = true},
        {.title = "--recursive --get-all, a flush of each file through the ring",
         .before = kTree,
         .arguments = scripted({"--recursive", "--get-all"}),
         .after = kTree,
         .made = all_of(kTree),
         .variables = {"KUVO_POWER_KERNEL=5.4.0"},
         .through_ring = true},
        // Written in the background, a save this large hands a flush of
        // what it has written so far to the ring, a head start for the
        // flush before the rename.
        {.title = "a save of a wallet over 64 MiB, through the ring",
         .before = with(kSmall, "huge.bin", kHuge),
         .arguments = scripted({"--delete", "gone"}),
         .after = {{stored("keep"), "kept contents"}, {stored("huge.bin"), kHuge}},
         .through_ring = true},
        {.title = "--stdin --add",
         .before = kSmall,
         .arguments = scripted({"--stdin", "--add", "api-token"}),
         .after = with(kSmall, "api-token", "s3cret value\n"),
         .input = "s3cret value\n"},
        {.title = "encrypt_file",
         .files = {{"plain.bin", kRetrieved}},
         .arguments = {"encrypt", "pw", "plain.bin", "sealed.kve"},
         .made = {{"sealed.kve", kRetrieved, "pw"}},
         .program = KUVO_CRYPT_FILE,
         .wallet = false},
        {.title = "decrypt_file",
         .sealed = {{"sealed.kve", kRetrieved}},
         .arguments = {"decrypt", "pw", "sealed.kve", "opened.bin"},
         .made = {{"opened.bin", kRetrieved, ""}},
         .program = KUVO_CRYPT_FILE,
         .wallet = false},
        {.title = "--rename",
         .before = kSmall,
         .arguments = scripted({"--rename", "gone", "moved"}),
         .after = {{stored("keep"), "kept contents"}, {stored("moved"), "to delete"}}},
        // A wallet that is a symbolic link: its target is replaced, in the
        // target's folder.
        {.title = "a save of a wallet that is a symbolic link",
         .before = kSmall,
         .held_in = "../../../../store",
         .files = {{"new.txt", pattern(3000, 'n')}},
         .arguments = scripted({"--add", "new.txt"}),
         .after = with(kSmall, "new.txt", pattern(3000, 'n'))},
        {.title = "--add-all",
         .before = kSmall,
         .files = {{"in/x.txt", pattern(40000, 'x')}},
         .arguments = scripted({"--add-all", "in"}),
         .after = with(kSmall, "x.txt", pattern(40000, 'x'))},
        // A hardened key: the key block is written with the body and kept
        // by a save; a change to the default key drops it.
        {.title = "a save of a wallet with a hardened key",
         .before = kSmall,
         .files = {{"new.txt", pattern(3000, 'n')}},
         .arguments = scripted({"--add", "new.txt"}),
         .after = with(kSmall, "new.txt", pattern(3000, 'n')),
         .derivation = &kCheapArgon2id,
         .hardened_after = true},
        {.title = "--change-password from a hardened key to the default one",
         .before = kSmall,
         .files = {{"pw2", "pw2\n"}},
         .arguments = scripted(
             {"--key-derivation", "pbkdf2", "--new-password-file", "pw2", "--change-password"}),
         .after = kSmall,
         .password_after = "pw2",
         .derivation = &kCheapArgon2id},
        {.title = "--encrypt",
         .files = {{"plain.bin", kRetrieved}},
         .arguments = {"--password-file", "pw", "--encrypt", "plain.bin", "sealed.kve"},
         .made = {{"sealed.kve", kRetrieved, "pw"}},
         .wallet = false},
        {.title = "--decrypt",
         .sealed = {{"sealed.kve", kRetrieved}},
         .arguments = {"--password-file", "pw", "--decrypt", "sealed.kve", "opened.bin"},
         .made = {{"opened.bin", kRetrieved, ""}},
         .wallet = false},
    };
    return table;
}

// What the power cuts of one command found.
struct Counts {
    int points = 0, wallet_old = 0, wallet_new = 0, wallet_absent = 0, files_whole = 0,
        files_absent = 0;
};

class PowerLoss : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        database = write_user_database(work.path(), disk() + "/home");
    }
    std::string disk() const { return work / "disk"; }
    std::string image() const { return work / "image"; }
    std::string baseline() const { return work / "baseline"; }

    // The folder as it was before the command: the home with the wallet,
    // and the working folder with the password and the case's files.
    void make_baseline(const PowerCase &c) {
        remove_tree(baseline());
        fs::create_directories(baseline() + "/home");
        fs::create_directories(baseline() + "/cwd");
        write_file(baseline() + "/cwd/pw", "pw\n", 0600);
        for (const auto &[name, contents] : c.files) {
            fs::create_directories(fs::path(baseline() + "/cwd/" + name).parent_path());
            write_file(baseline() + "/cwd/" + name, contents);
        }
        for (const auto &[name, plaintext] : c.sealed) {
            const std::string plain = work / "plain";
            const std::string sealed = baseline() + "/cwd/" + name;
            write_file(plain, plaintext);
            ASSERT_EQ(WALLET_OK, encrypt_file(
                                     "pw", 2, plain.c_str(), sealed.c_str(),
                                     [](int, void *) { return 0; }, nullptr));
            ::unlink(plain.c_str());
        }
        if (!c.before) return;
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", *c.before, c.derivation);
        const std::string folder = baseline() + "/" + kWalletFolder;
        fs::create_directories(folder);
        if (c.held_in != nullptr) {
            fs::create_directories(folder + "/" + c.held_in);
            fs::copy_file(wallet_path("w"), folder + "/" + c.held_in + "/w.kvw");
            fs::create_symlink(std::string(c.held_in) + "/w.kvw", folder + "/w.kvw");
        } else {
            fs::copy_file(wallet_path("w"), folder + "/w.kvw");
        }
        wallet_remove("w", kCliApp);
    }

    // Runs the command on a fresh copy of the baseline with the power cut
    // right before its `cut`-th durability call (0: none; the folder as it
    // was at the exit). The rebuilt folder is then image()/root. Gives the
    // exit status, or -1 when the power was cut.
    int run_cut(const PowerCase &c, int cut) {
        std::vector<std::string> variables = c.variables;
        if (c.through_ring) variables.push_back("KUVO_POWER_RING=1");
        return run_under_model(c.program, c.arguments, cut, c.input, variables, c.descriptors);
    }
    int run_under_model(const std::string &binary, const std::vector<std::string> &arguments,
                        int cut, const std::string &input = "",
                        const std::vector<std::string> &variables = {}, long descriptors = -1) {
        remove_tree(disk());
        remove_tree(image());
        fs::copy(baseline(), disk(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directories(image());
        ::unlink((work / "log").c_str());
        write_file(work / "input", input);
        CliEnvironment env = environment();
        env.binary = binary;
        set_variables(env, {"NSS_WRAPPER_PASSWD=" + database.passwd_file,
                            "NSS_WRAPPER_GROUP=" + database.group_file,
                            "LD_PRELOAD=" + std::string(KUVO_POWER_LIBRARY) + " " +
                                std::getenv("LD_PRELOAD"),
                            "KUVO_POWER_ROOT=" + disk(), "KUVO_POWER_IMAGE=" + image(),
                            "KUVO_POWER_CUT=" + std::to_string(cut),
                            "KUVO_POWER_LOG=" + (work / "log")});
        set_variables(env, variables);
        if (descriptors > 0) {
            // With the program at its descriptor limit, UBSan's vptr check
            // cannot probe memory (it makes a pipe to do so) and calls any
            // object with a vtable invalid; that run leaves the check out
            // (other builds never read the variable).
            write_file(work / ".ubsan.supp", "vptr:*\n");
            const char *ubsan = std::getenv("UBSAN_OPTIONS");
            set_variables(env, {std::string("UBSAN_OPTIONS=") + (ubsan != nullptr ? ubsan : "") +
                                ":suppressions=" + (work / ".ubsan.supp")});
        }
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            if (::chdir((disk() + "/cwd").c_str()) != 0) _exit(126);
            int in = ::open((work / "input").c_str(), O_RDONLY);
            int out = ::open((work / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            for (int fd = 3; fd < 64; ++fd) ::close(fd);
            // The hard limit stays: the power-loss library opens files of
            // its own beyond the program's limit.
            rlimit limit{};
            if (descriptors > 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
                limit.rlim_cur = static_cast<rlim_t>(descriptors);
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            }
            exec_program(env, arguments);
        }
        int raw = 0;
        ::waitpid(child, &raw, 0);
        if (WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) return -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
    }

    // The durability calls of the last run, one line each.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream log(file_exists(work / "log") ? read_file(work / "log") : "");
        for (std::string line; std::getline(log, line);)
            if (line != "exit") lines.push_back(line);
        return lines;
    }

    // The wallet in the rebuilt folder, opened through the engine under a
    // name of its own in the test's home.
    std::optional<Entries> probe(const std::string &password) {
        wallet_remove("probe", kCliApp);
        fs::create_directories(wallet_directory_of(kCliApp));
        fs::copy_file(image() + "/root/" + kWalletFolder + "/w.kvw", wallet_path("probe"));
        std::optional<Entries> found = try_entries("probe", password);
        wallet_remove("probe", kCliApp);
        return found;
    }

    // Checks the rebuilt folder: `done` when the command had returned
    // reporting success, so that all of it must be there.
    void check_image(const PowerCase &c, bool done, Counts &counts) {
        const std::string wallet = image() + "/root/" + kWalletFolder + "/w.kvw";
        if (!c.wallet) {
            // Nothing to check there.
        } else if (!file_exists(wallet)) {
            ++counts.wallet_absent;
            EXPECT_FALSE(c.before) << "the wallet is missing";
            EXPECT_FALSE(done) << "reported done, but the wallet is not on disk";
        } else {
            std::optional<Entries> now = probe(c.password_after);
            bool is_new = now == c.after;
            bool is_old = !is_new && c.before && probe("pw") == c.before;
            counts.wallet_new += is_new;
            counts.wallet_old += is_old;
            EXPECT_TRUE(is_new || is_old) << "the wallet is damaged";
            const bool hardened_now = hardened(read_file(wallet));
            if (is_new || is_old) {
                EXPECT_EQ(is_new ? c.hardened_after : c.derivation != nullptr, hardened_now)
                    << "the key block of the " << (is_new ? "new" : "old") << " wallet";
            }
            EXPECT_TRUE(is_new || !done) << "reported done, but the wallet is the old one";
        }
        for (const Made &made : c.made) {
            const std::string path = image() + "/root/cwd/" + made.name;
            if (!file_exists(path)) {
                ++counts.files_absent;
                EXPECT_FALSE(done) << "reported done, but " << made.name << " is not on disk";
                continue;
            }
            const std::string now = contents_of(made, path);
            if (!made.older.empty() && now == made.older) {
                ++counts.files_absent;  // the older copy, whole
                EXPECT_FALSE(done) << "reported done, but " << made.name << " is the older copy";
                continue;
            }
            ++counts.files_whole;
            EXPECT_EQ(made.contents, now) << made.name << " is not whole";
        }
    }

    std::string contents_of(const Made &made, const std::string &path) {
        if (made.password.empty()) return read_file(path);
        const std::string opened = work / "opened";
        ::unlink(opened.c_str());
        if (decrypt_file(
                made.password.data(), made.password.size(), path.c_str(), opened.c_str(),
                [](int, void *) { return 0; }, nullptr) != WALLET_OK)
            return "(does not decrypt)";
        return read_file(opened);
    }

    FakeUserDatabase database;
};

TEST_F(PowerLoss, AtEveryFlush) {
    for (const PowerCase &c : cases()) {
        SCOPED_TRACE(c.title);
        make_baseline(c);
        // A run to the end: how many durability calls it makes, and what is
        // on disk when it has returned.
        int status = run_cut(c, 0);
        ASSERT_EQ(0, status) << read_file(work / "output");
        const std::vector<std::string> points = calls();
        Counts counts;
        check_image(c, true, counts);
        for (size_t cut = 1; cut <= points.size(); ++cut) {
            SCOPED_TRACE("power cut before " + points[cut - 1]);
            int cut_status = run_cut(c, static_cast<int>(cut));
            ++counts.points;
            // A run with fewer flushes than the first (its threads took
            // turns otherwise) has returned before this point.
            check_image(c, cut_status == 0, counts);
        }
        std::printf(
            "%s: %d cuts before a flush and one after the exit; wallet old %d, new %d, "
            "absent %d; files whole %d, absent %d\n",
            c.title, counts.points, counts.wallet_old, counts.wallet_new, counts.wallet_absent,
            counts.files_whole, counts.files_absent);
        for (const std::string &point : points) std::printf("  %s\n", point.c_str());
        EXPECT_GE(points.size(), 1u) << "no durability call seen";
        const bool ring_seen = std::any_of(points.begin(), points.end(), [](const auto &point) {
            return point.find(" ring-") != std::string::npos;
        });
        EXPECT_EQ(c.through_ring, ring_seen) << "flushes handed to the kernel's ring";
    }
}

// The model itself, on a few steps of one Python process (the model is one
// process's: a program it started would take the disk as it found it): what
// a power cut keeps of a working folder that held the file "old" (contents
// "old"). A name is on disk only once its folder was flushed, a file's
// contents only once the file was; syncfs flushes everything.
constexpr char kSteps[] = R"(import ctypes, os
def w(name, text, flags=0):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | flags, 0o644)
    os.write(fd, text.encode())
    os.close(fd)
def sync(*names):
    for name in names:
        fd = os.open(name, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
def syncfs():
    fd = os.open(".", os.O_RDONLY)
    assert ctypes.CDLL(None).syncfs(fd) == 0
    os.close(fd)
)";

struct Kept {
    const char *steps;
    const char *kept;  // the folder after the cut: NAME=CONTENTS, a folder as NAME/
};

const Kept kModel[] = {
    {"w('f', 'new')", "old=old"},
    {"w('f', 'new'); sync('f')", "old=old"},
    {"w('f', 'new'); sync('.')", "f= old=old"},
    {"w('f', 'new'); sync('f', '.')", "f=new old=old"},
    {"w('old', 'changed')", "old=old"},
    {"w('old', 'changed'); sync('old')", "old=changed"},
    {"w('t', 'new'); sync('t'); os.rename('t', 'old')", "old=old"},
    {"w('t', 'new'); sync('t'); os.rename('t', 'old'); sync('.')", "old=new"},
    {"os.unlink('old')", "old=old"},
    {"os.unlink('old'); sync('.')", ""},
    {"os.link('old', 'h'); sync('.')", "h=old old=old"},
    {"os.mkdir('d'); w('d/f', 'x'); sync('d/f', 'd')", "old=old"},
    {"os.mkdir('d'); w('d/f', 'x'); sync('d/f', 'd', '.')", "d/ d/f=x old=old"},
    {"os.mkdir('d'); w('d/f', 'x'); sync('.')", "d/ old=old"},
    {"w('f', 'new'); os.mkdir('d'); w('d/g', 'x'); syncfs()", "d/ d/g=x f=new old=old"},
    {"w('f', 'new', os.O_DSYNC); sync('.')", "f=new old=old"},
    {"w('f', 'new', os.O_DSYNC)", "old=old"},
};

// NAME=CONTENTS for each file below `folder`, NAME/ for each folder, sorted.
std::string kept_in(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        names.push_back(entry.is_directory() ? name + "/" : name + "=" + read_file(entry.path()));
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string &name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

TEST_F(PowerLoss, ModelKeepsOnlyWhatWasFlushed) {
    remove_tree(baseline());
    fs::create_directories(baseline() + "/cwd");
    write_file(baseline() + "/cwd/old", "old");
    for (const Kept &row : kModel) {
        SCOPED_TRACE(row.steps);
        ASSERT_EQ(0,
                  run_under_model("/usr/bin/python3", {"-c", kSteps + std::string(row.steps)}, 0))
            << read_file(work / "output");
        EXPECT_EQ(row.kept, kept_in(image() + "/root/cwd"));
    }
}

}  // namespace
}  // namespace kuvo::test
