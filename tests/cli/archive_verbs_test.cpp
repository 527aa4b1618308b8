// The verbs users of archives reach for: --check, --list --long, --rename,
// and --encrypt / --decrypt of one file; the files they leave are read back
// by openssl and Python, not by the engine.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "wallet_fixture.hpp"

namespace kuvo::test {
namespace {

using namespace std::string_literals;

// These texts are compared with the whole of standard error, so a change of a single character in
// the program's wording fails the tests that use them.
const std::string kWrongPassword = "wrong password,failed to open wallet\n";
const std::string kDamaged = "wallet is damaged,failed to open wallet\n";

// Reads `width` bytes from the last back to the first, so that the byte at `at` ends up lowest:
// the bytes 10 27 (hex) with width 2 give 0x27, then 0x27 << 8 | 0x10 = 0x2710, that is 10000. The
// index is not checked, so the caller must know that at + width lies within the string; a width
// above 8 would push the high bytes out of the result.
uint64_t little_endian(const std::string &bytes, size_t at, int width) {
    uint64_t value = 0;
    // The index is signed because the loop ends by going below zero; an unsigned one would wrap
    // around and never stop.
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// The entries of a wallet file as openssl and hashlib read it, in order;
// the header's count must match what the records hold.
Entries entries_independently(const std::string &path, const std::string &password) {
    const std::string plain = decrypt_bytes_independently(read_file(path), password);
    EXPECT_GE(plain.size(), 32u);
    // EXPECT_GE only records the failure and goes on, so this return is what keeps the header
    // reads below inside the string.
    if (plain.size() < 32) return {};
    // The header takes 32 bytes: the size of the records stands at 16 and their count at 24, each
    // 8 bytes wide. The records follow at 32.
    const uint64_t data_size = little_endian(plain, 16, 8);
    const uint64_t count = little_endian(plain, 24, 8);
    Entries found;
    // A record is two 4-byte sizes, then the key, then the value. The bound comes from the
    // announced size, not from the plaintext's length, so that padding after the last record is
    // not taken for another one. With a single record of a 2-byte key and a 1-byte value the data
    // size is 11: `at` goes from 32 to 43, and 43 + 8 <= 43 ends the loop.
    for (size_t at = 32; at + 8 <= 32 + data_size;) {
        const uint64_t key_size = little_endian(plain, at, 4);
        const uint64_t value_size = little_endian(plain, at + 4, 4);
        found.emplace_back(plain.substr(at + 8, key_size),
                           plain.substr(at + 8 + key_size, value_size));
        at += 8 + key_size + value_size;
    }
    // Compared after the walk, since the count plays no part in finding the records; a header that
    // miscounts fails here although its entries were read.
    EXPECT_EQ(count, found.size());
    return found;
}

// The plaintext of a file made by --encrypt, as openssl and hashlib read
// it: the header gives its length.
std::string plaintext_independently(const std::string &path, const std::string &password) {
    const std::string plain = decrypt_bytes_independently(read_file(path), password);
    // A plaintext too short for a header yields a text that the caller's comparison then fails on,
    // instead of a read past the end.
    if (plain.size() < 32) return "(no header)";
    // Cuts at the length from the header, so padding behind the content is left out: a file of one
    // byte gives substr(32, 1).
    return plain.substr(32, little_endian(plain, 16, 8));
}

// What a command that must not write could have altered. The modification time is kept beside the
// bytes because a rewrite with identical content would not show in the bytes alone.
struct FileState {
    std::string bytes;
    timespec modified{};
};

// Take it just before the command under test: any write by the test itself after this moment would
// look like a change made by the program.
FileState state_of(const std::string &path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return {read_file(path), info.st_mtim};
}

// Seconds and nanoseconds are both compared, so a rewrite within the same second is noticed as far
// as the file system's clock resolves it.
void expect_unchanged(const FileState &before, const std::string &path) {
    FileState after = state_of(path);
    EXPECT_EQ(before.bytes, after.bytes);
    EXPECT_EQ(before.modified.tv_sec, after.modified.tv_sec);
    EXPECT_EQ(before.modified.tv_nsec, after.modified.tv_nsec);
}

// Adds to the scripted fixture a standard wallet content and checks on exact output. Through
// batch(), the tests work on wallet "w" with the password in the file "pw"; the commands on single
// files name no wallet and go through run_batch() directly.
class ArchiveVerbs : public ScriptedCli {
protected:
    // The order matters: the rename cases compare entry lists element by element and so also check
    // where an entry stands.
    const Entries three{{stored("a.txt"), "alpha"},
                        {stored("b.txt"), "bravo"},
                        {stored("c.txt"), "charlie"}};

    // Both streams must match in full, so an unexpected extra message fails as surely as a missing
    // one. A program ended by a signal has status -1 in the batch and matches neither 0 nor 1.
    void expect_result(const Batch &run, const std::string &output, const std::string &errors,
                       int status) {
        EXPECT_EQ(output, run.output);
        EXPECT_EQ(errors, run.errors);
        EXPECT_EQ(status, run.status);
    }
    // lstat does not follow links, so even a dangling symbolic link left behind counts as
    // existing.
    bool exists(const std::string &name) {
        struct stat info;
        return ::lstat(cwd(name).c_str(), &info) == 0;
    }
};

// Each damaged case is built from the untouched bytes, so the damages do not add up. Flipping a
// bit with ^ makes sure the byte really differs, whatever the random salt or ciphertext put there,
// which a fixed replacement byte could not promise.
TEST_F(ArchiveVerbs, CheckTellsWholeFromDamagedAndChangesNothing) {
    make_wallet("w", "pw", three);
    const std::string path = wallet_path("w");
    const std::string whole = read_file(path);
    struct Case {
        const char *what;
        std::string file;
        std::string password;
        std::string errors;
    } cases[] = {
        {"whole", whole, "pw\n", ""},
        {"wrong password", whole, "not it\n", kWrongPassword},
        {"a body byte changed",
         std::string(whole).replace(70, 1, 1, static_cast<char>(whole[70] ^ 1)), "pw\n", kDamaged},
        {"the tag's last byte changed",
         std::string(whole).replace(whole.size() - 1, 1, 1, static_cast<char>(whole.back() ^ 0x80)),
         "pw\n", kDamaged},
        {"one byte cut off", whole.substr(0, whole.size() - 1), "pw\n", kDamaged},
        {"one byte added", whole + "x", "pw\n", kDamaged},
    };
    // Every round writes both the wallet and the password file anew, as batch() reads its password
    // from "pw". The state is taken after these writes, so expect_unchanged() sees what --check
    // did and nothing else.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.file, 0600);
        write_file(cwd("pw"), c.password, 0600);
        const FileState before = state_of(path);
        // The expected status follows from the message: no text on standard error means 0, any
        // text means 1.
        expect_result(batch({"--check"}), "", c.errors, c.errors.empty() ? 0 : 1);
        expect_unchanged(before, path);
    }
}

// A FIFO where the wallet belongs (or a link to one) held every command in
// its open until some writer came: --check hung instead of answering.
TEST_F(ArchiveVerbs, AWalletThatIsAFifoIsRefusedAtOnce) {
    // Making a real wallet first also makes the directory the FIFO is then put in; the file itself
    // has to go, since mkfifo fails on a name that is taken.
    make_wallet("w", "pw", three);
    const std::string path = wallet_path("w");
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    // The text goes into a shell command unquoted, so "--list --long" reaches the program as two
    // arguments.
    for (const char *command : {"--check", "--list --long", "--add pw"}) {
        SCOPED_TRACE(command);
        // timeout ends a hang with 124 instead of holding up the suite.
        EXPECT_EQ("failed to open wallet: file could not be opened, read or written\nstatus 1\n",
                  run_shell("cd '" + work.path() + "' && " + program_command({}, "timeout 60") +
                                " --wallet w --password-file pw " + command +
                                " 2>&1; echo status $?",
                            true));
    }
    // lstat looks at the name itself: the refused commands, --add among them, must not have put a
    // regular file in the FIFO's place.
    struct stat info {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// The size shown is that of the value: 0 for the empty one, 2 for "xy". The last name holds a bell
// and an escape byte that would act on a terminal; in a plain listing each becomes one '?', while
// the printable "[2J" after them stays.
TEST_F(ArchiveVerbs, LongListingShowsSizes) {
    const std::string large(5000000, 'z');
    make_wallet("w", "pw",
                {{stored("empty"), ""},
                 {stored("one"), "1"},
                 {stored("large.bin"), large},
                 {stored("bell\a\x1b[2Jname"), "xy"}});
    // In the check after this one the literals carry the s suffix because a NUL would end a plain
    // C string early. They are also joined with + and not written as one, since "\01" would be
    // read as a single octal escape instead of a NUL and the digit 1.
    expect_result(batch({"--long", "--list"}),
                  "0\tempty\n1\tone\n5000000\tlarge.bin\n2\tbell??[2Jname\n", "", 0);
    // For scripts: the name raw, and a NUL where the line ended.
    expect_result(batch({"--null", "--long", "--list"}),
                  "0\tempty\0"s + "1\tone\0"s + "5000000\tlarge.bin\0"s + "2\tbell\a\x1b[2Jname\0"s,
                  "", 0);
    // Without --long the listing is as it always was.
    expect_result(batch({"--list"}), "empty\none\nlarge.bin\nbell??[2Jname\n", "", 0);
}

// A table of renames, each run on a fresh copy of the same three entries. A case expects either a
// new entry list or an untouched file, and separately either silence or one message.
TEST_F(ArchiveVerbs, RenameKeepsValueAndPlace) {
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        std::string errors;
        // Empty does not mean failed: renaming b.txt to itself succeeds with status 0 and still
        // must not rewrite the file.
        Entries after;  // empty: the wallet file is unchanged
    } cases[] = {
        {"same length",
         {"--rename", "b.txt", "d.txt"},
         "",
         {{stored("a.txt"), "alpha"}, {stored("d.txt"), "bravo"}, {stored("c.txt"), "charlie"}}},
        {"longer",
         {"--rename", "a.txt", "a rather longer name.txt"},
         "",
         {{stored("a rather longer name.txt"), "alpha"},
          {stored("b.txt"), "bravo"},
          {stored("c.txt"), "charlie"}}},
        {"shorter",
         {"--rename", "b.txt", "b"},
         "",
         {{stored("a.txt"), "alpha"}, {stored("b"), "bravo"}, {stored("c.txt"), "charlie"}}},
        {"old given as a path",
         {"--rename", "some/dir/c.txt", "z"},
         "",
         {{stored("a.txt"), "alpha"}, {stored("b.txt"), "bravo"}, {stored("z"), "charlie"}}},
        {"new taken, replaced",
         {"--replace", "--rename", "a.txt", "c.txt"},
         "",
         {{stored("c.txt"), "alpha"}, {stored("b.txt"), "bravo"}}},
        {"new taken", {"--rename", "a.txt", "c.txt"}, "wallet already has \"c.txt\" entry\n", {}},
        {"old missing",
         {"--rename", "nosuch", "d.txt"},
         "file not found in the wallet: nosuch\n",
         {}},
        {"new is a tree path",
         {"--rename", "a.txt", "2024/q1/a.txt"},
         "",
         {{stored("2024/q1/a.txt"), "alpha"},
          {stored("b.txt"), "bravo"},
          {stored("c.txt"), "charlie"}}},
        {"new is a path that climbs out",
         {"--rename", "a.txt", "x/../../y"},
         "name \"x/../../y\" is not a plain file name\n",
         {}},
        {"new is an absolute path",
         {"--rename", "a.txt", "/etc/y"},
         "name \"/etc/y\" is not a plain file name\n",
         {}},
        {"new has an empty folder name",
         {"--rename", "a.txt", "x//y"},
         "name \"x//y\" is not a plain file name\n",
         {}},
        {"new ends in /",
         {"--rename", "a.txt", "x/"},
         "name \"x/\" is not a plain file name\n",
         {}},
        {"new is ..", {"--rename", "a.txt", ".."}, "name \"..\" is not a plain file name\n", {}},
        {"new is empty", {"--rename", "a.txt", ""}, "name \"\" is not a plain file name\n", {}},
        {"new equals old", {"--rename", "b.txt", "b.txt"}, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(wallet_path("w").c_str());
        // The previous case's wallet was removed just before, so no rename builds on the result of
        // another.
        make_wallet("w", "pw", three);
        const FileState before = state_of(wallet_path("w"));
        const bool fails = !c.errors.empty();
        expect_result(batch(c.arguments), "", c.errors, fails ? 1 : 0);
        // The entry lists are compared in order, so a renamed entry has to keep its place. When
        // a.txt replaces c.txt, the result is c.txt with "alpha" in first place, then b.txt: the
        // entry moves nowhere, and the old holder of the name is gone.
        if (c.after.empty()) {
            expect_unchanged(before, wallet_path("w"));
        } else {
            EXPECT_EQ(c.after, entries_independently(wallet_path("w"), "pw"));
            // A rename changes the file's bytes, so the trailer has to be made anew; the entries
            // alone could read back well under a stale one.
            EXPECT_TRUE(trailer_checks_out(read_file(wallet_path("w")), "pw"));
        }
    }
}

// OLD with a '/' is the tree entry of that path in a wallet of trees, held
// or not: the same rename run again finds nothing and renames nothing else.
// In a wallet without path keys it is the entry of its base name.
TEST_F(ArchiveVerbs, RenameFindsATreeEntryByItsPath) {
    make_wallet("w", "pw", {{stored("c.txt"), "base"}, {stored("x/c.txt"), "tree"}});
    expect_result(batch({"--rename", "x/c.txt", "y/d.txt"}), "", "", 0);
    EXPECT_EQ((Entries{{stored("c.txt"), "base"}, {stored("y/d.txt"), "tree"}}),
              entries_independently(wallet_path("w"), "pw"));
    const FileState before = state_of(wallet_path("w"));
    expect_result(batch({"--rename", "x/c.txt", "e.txt"}), "",
                  "file not found in the wallet: x/c.txt\n", 1);
    expect_unchanged(before, wallet_path("w"));
    wallet_remove("w", kCliApp);
    make_wallet("w", "pw", {{stored("c.txt"), "base"}});
    expect_result(batch({"--rename", "x/c.txt", "e.txt"}), "", "", 0);
    EXPECT_EQ((Entries{{stored("e.txt"), "base"}}), entries_independently(wallet_path("w"), "pw"));
}

// A wallet from another writer may hold a key twice: a replacing rename
// leaves none of the old entries of the new name behind.
TEST_F(ArchiveVerbs, ReplacingRenameRemovesEveryHolderOfTheName) {
    // One holder of "x" stands before the renamed entry and one behind it, so a removal that stops
    // at the first match, or looks only to one side, leaves an entry too many.
    make_wallet("w", "pw",
                {{stored("x"), "old 1"}, {stored("a"), "alpha"}, {stored("x"), "old 2"}});
    expect_result(batch({"--replace", "--rename", "a", "x"}), "", "", 0);
    EXPECT_EQ((Entries{{stored("x"), "alpha"}}), entries_independently(wallet_path("w"), "pw"));
}

TEST_F(ArchiveVerbs, EncryptThenDecryptRoundTrips) {
    // Besides an empty file and a single byte, the sizes take in 1024 and the byte after it, and
    // 10 MiB for content far larger than either.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{1025}, size_t{10} << 20}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // i * 7 alone would repeat every 256 bytes. The term i / 1000 shifts the pattern along the
        // file: offset 0 holds 0, while offset 1024 holds 7168 + 1, which is 1 in a byte, so
        // blocks of 1024 bytes that changed places would show.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
        write_file(cwd("plain"), bytes);
        expect_result(run_batch({"--password-file", "pw", "--encrypt", "plain", "sealed"}), "", "",
                      0);
        // The container is checked by the independent reader before the program decrypts it: an
        // error made alike in both directions would cancel out in the round trip. Both results are
        // unlinked at the end of the round, since a taken destination is refused.
        const std::string sealed = read_file(cwd("sealed"));
        EXPECT_EQ(bytes, plaintext_independently(cwd("sealed"), "pw"));
        EXPECT_TRUE(trailer_checks_out(sealed, "pw"));
        expect_result(run_batch({"--password-file", "pw", "--decrypt", "sealed", "opened"}), "", "",
                      0);
        EXPECT_EQ(bytes, read_file(cwd("opened")));
        ::unlink(cwd("sealed").c_str());
        ::unlink(cwd("opened").c_str());
    }
}

// --key-derivation argon2id makes the container's key Argon2id's, as
// libargon2 derives it from the key block the file carries; --decrypt
// reads it back with no option.
TEST_F(ArchiveVerbs, EncryptWithAHardenedKey) {
    const std::string bytes = std::string(3000, 'h') + "end";
    write_file(cwd("plain"), bytes);
    expect_result(run_batch({"--key-derivation", "argon2id", "--password-file", "pw", "--encrypt",
                             "plain", "sealed"}),
                  "", "", 0);
    const std::string sealed = read_file(cwd("sealed"));
    // Has to stop the test here: with a shorter file the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(sealed.size(), kTrailerSize);
    // The trailer is the end of the file and opens with a 16-byte mark, which names the kind of
    // container made with this option.
    EXPECT_EQ("kuvo_wallet_mac2", sealed.substr(sealed.size() - kTrailerSize, 16));
    EXPECT_TRUE(trailer_checks_out(sealed, "pw"));
    EXPECT_EQ(bytes, plaintext_independently(cwd("sealed"), "pw"));
    expect_result(run_batch({"--password-file", "pw", "--decrypt", "sealed", "opened"}), "", "", 0);
    EXPECT_EQ(bytes, read_file(cwd("opened")));
}

TEST_F(ArchiveVerbs, FileCommandsRefuseAndLeaveNothing) {
    write_file(cwd("plain"), std::string(100000, 'p'));
    ASSERT_EQ(0, run_batch({"--password-file", "pw", "--encrypt", "plain", "sealed"}).status);
    const std::string sealed = read_file(cwd("sealed"));
    write_file(cwd("damaged"),
               std::string(sealed).replace(5000, 1, 1, static_cast<char>(sealed[5000] ^ 4)));
    write_file(cwd("wrong"), "not it\n", 0600);
    write_file(cwd("taken"), "keep me");
    write_file(cwd("cut"),
               "abc\xff"
               "def\n",
               0600);
    // The first write of the destination's blocks finds the disk full.
    const std::vector<std::string> full_disk = fault_variables("write", "ENOSPC", 1, false,
                                                               cwd(".fired"), 1000);
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        std::string errors;
        std::vector<std::string> variables = {};
    } cases[] = {
        {"destination taken, encrypting",
         {"--password-file", "pw", "--encrypt", "plain", "taken"},
         "path ./\"taken\" already occupied\n"},
        {"destination taken, decrypting",
         {"--password-file", "pw", "--decrypt", "sealed", "taken"},
         "path ./\"taken\" already occupied\n"},
        // A path is named as given: no "./" before an absolute one.
        {"absolute destination taken",
         {"--password-file", "pw", "--decrypt", "sealed", "/dev/null"},
         "path \"/dev/null\" already occupied\n"},
        {"wrong password",
         {"--password-file", "wrong", "--decrypt", "sealed", "out"},
         "wrong password,failed to decrypt file\n"},
        {"damaged container",
         {"--password-file", "pw", "--decrypt", "damaged", "out"},
         "file is damaged,failed to decrypt file\n"},
        {"missing source",
         {"--password-file", "pw", "--encrypt", "nosuch", "out"},
         "failed to open file for reading: nosuch: No such file or directory\n"},
        {"a folder as source",
         {"--password-file", "pw", "--decrypt", ".", "out"},
         "failed to open file for reading: .: Is a directory\n"},
        {"into a missing folder",
         {"--password-file", "pw", "--encrypt", "plain", "no/out"},
         "failed to write file: no/out: No such file or directory\n"},
        {"a new password a byte 0xFF would cut",
         {"--password-file", "cut", "--encrypt", "plain", "out"},
         "password holds a byte 0xFF, which would end it there\n"},
        {"encrypting onto a full disk",
         {"--password-file", "pw", "--encrypt", "plain", "out"},
         "failed to write file: out: No space left on device\n",
         full_disk},
        {"decrypting onto a full disk: the container is whole",
         {"--password-file", "pw", "--decrypt", "sealed", "out"},
         "failed to write file: out: No space left on device\n",
         full_disk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_result(run_batch(c.arguments, "", std::nullopt, c.variables), "", c.errors, 1);
        EXPECT_FALSE(exists("out"));
        EXPECT_EQ("keep me", read_file(cwd("taken")));
    }
}

// Where the file system makes no unnamed files (the fault library refuses
// O_TMPFILE as FAT or a FUSE mount does), the plaintext is written under a
// hidden name until it is whole: a --decrypt ended by SIGTERM left it there.
TEST_F(ArchiveVerbs, DecryptEndedBySignalLeavesNoPlaintextBehind) {
    // 48 MiB keep the decryption busy long enough for the polling script to find the hidden file
    // and stop the process.
    write_file(cwd("plain"), std::string(48 << 20, 'p'));
    ASSERT_EQ(0, run_batch({"--password-file", "pw", "--encrypt", "plain", "sealed"}).status);
    const std::string program = program_command(
        fault_variables("tmpfile", "EOPNOTSUPP", 1, true, cwd(".fired")));
    // Stopped while its hidden file exists, so that the signal surely comes
    // before the end; then TERM, and it goes on only to meet it.
    const std::string script =
        "cd '" + work.path() + "' || exit 99\n" + program +
        " --password-file pw --decrypt sealed opened 2>/dev/null &\n"
        "pid=$!\n"
        "until ls -A | grep -q '^[.]opened[.].*[.]tmp$'; do sleep 0.005; done\n"
        "kill -STOP $pid\n"
        "[ -e opened ] && echo finished too soon\n"
        "kill -TERM $pid; kill -CONT $pid; wait $pid; echo status $?\n"
        "ls -A | grep opened\n";
    // The script has single quotes of its own; run from a file, it needs no second level of
    // quoting inside the shell command.
    write_file(cwd(".script"), script);
    // 143 is 128 + 15, the shell's status for a process ended by SIGTERM. It must be the only
    // line: "finished too soon", or any name containing "opened" in the last listing, hidden or
    // not, would add another.
    EXPECT_EQ("status 143\n", run_shell("bash '" + cwd(".script") + "'", true));
}

// "-" is standard input as the source and standard output as the
// destination, through pipes and redirections alike; "./-" is the file.
// What goes out is read back by openssl and Python, and a decryption whose
// tag does not match (or whose password is wrong) sends nothing at all.
TEST_F(ArchiveVerbs, DashIsStandardInputOrOutput) {
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 777);
    write_file(cwd("plain"), bytes);
    write_file(cwd("wrong"), "not it\n", 0600);
    const std::string program = program_command();
    ASSERT_EQ(0, run_batch({"--password-file", "pw", "--encrypt", "plain", "sealed"}).status);
    const std::string sealed = read_file(cwd("sealed"));
    write_file(cwd("damaged"),
               std::string(sealed).replace(200000, 1, 1, static_cast<char>(sealed[200000] ^ 1)));
    struct Case {
        const char *line;    // run in the working directory: $Q is the program, $P with "pw"
        const char *made;    // the file it leaves
        bool encrypted;      // whether `made` is a container of the plaintext
        std::string errors;  // what it says ("" when it succeeds, status 0)
    } cases[] = {
        {"$P --encrypt plain - >made", "made", true, ""},
        {"cat plain | $P --encrypt - made", "made", true, ""},
        {"$P --encrypt - made <plain", "made", true, ""},
        {"cat plain | $P --encrypt - - | cat >made", "made", true, ""},
        {"$P --encrypt plain ./-", "-", true, ""},
        {"cat sealed | $P --decrypt - made", "made", false, ""},
        {"$P --decrypt sealed - | cat >made", "made", false, ""},
        {"cat sealed | $P --decrypt - - >made", "made", false, ""},
        {"$P --decrypt damaged - >made", "made", false, "file is damaged,failed to decrypt file\n"},
        {"cat damaged | $P --decrypt - - >made", "made", false,
         "file is damaged,failed to decrypt file\n"},
        {"$Q --password-file wrong --decrypt sealed - >made", "made", false,
         "wrong password,failed to decrypt file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string errors = run_shell("cd '" + work.path() + "' && Q=\"" + program +
                                                 "\" P=\"" + program +
                                                 " --password-file pw\" && { " + c.line +
                                                 "; } 2>&1; echo \"$?\"",
                                             true);
        const std::string made = cwd(c.made);
        if (c.errors.empty()) {
            EXPECT_EQ("0\n", errors);
            // Compared whole, not shown: they are 300,000 bytes.
            EXPECT_TRUE(bytes ==
                        (c.encrypted ? plaintext_independently(made, "pw") : read_file(made)));
        } else {
            EXPECT_EQ(c.errors + "1\n", errors);
            EXPECT_EQ("", read_file(made)) << "unchecked bytes reached standard output";
        }
        ::unlink(made.c_str());
    }
}

// An encrypted file is not written onto the terminal, as other tools
// refuse to: nothing is asked, nothing written.
TEST_F(ArchiveVerbs, NoEncryptedFileOntoTheTerminal) {
    write_file(cwd("plain"), "some bytes");
    expect_dialogue(
        run({"--encrypt", "plain", "-"},
            {Out(
                "refusing to write an encrypted file to a terminal (redirect standard output)\n")}),
        1);
}

// At the terminal the password of a new file is typed twice, with echo off.
TEST_F(ArchiveVerbs, EncryptAsksTwiceAtTheTerminal) {
    // Three dialogues: two equal passwords make the file, two different ones end with status 1 and
    // make none, and decrypting asks just once, as a wrong password is found out from the
    // container.
    write_file(cwd("plain"), "some bytes");
    expect_dialogue(run({"--encrypt", "plain", "sealed"},
                        {Out("enter file password: "), Secret("typed"),
                         Out("\nre enter file password: "), Secret("typed"), Out("\n")}),
                    0);
    EXPECT_EQ("some bytes", plaintext_independently(cwd("sealed"), "typed"));
    expect_dialogue(run({"--encrypt", "plain", "other"},
                        {Out("enter file password: "), Secret("typed"),
                         Out("\nre enter file password: "), Secret("typo"),
                         Out("\npasswords did not match\n")}),
                    1);
    // The mismatch has to be settled before the destination gets its name.
    EXPECT_FALSE(exists("other"));
    expect_dialogue(run({"--decrypt", "sealed", "opened"},
                        {Out("enter file password: "), Secret("typed"), Out("\n")}),
                    0);
    EXPECT_EQ("some bytes", read_file(cwd("opened")));
}

}  // namespace
}  // namespace kuvo::test
