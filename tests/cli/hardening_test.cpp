// What the program does with files that cannot be checked (no trailer),
// with hardened keys (--key-derivation), and with new passwords.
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

const std::string kNoTrailer =
    "wallet has no integrity trailer,failed to open wallet\n"
    "(its bytes cannot be checked; to open it all the same, once: --trust-legacy, and a save "
    "adds a trailer)\n";
const std::string kUnchecked = "wallet has no integrity trailer: its bytes could not be checked\n";
const std::string kDamaged = "wallet is damaged,failed to open wallet\n";

// The key block at the end of a hardened file, before its trailer; "" for
// a file without one.
std::string key_block_of(const std::string &file) {
    if (file.size() < 128 || file.compare(file.size() - 48, 16, "kuvo_wallet_mac2") != 0) return "";
    return file.substr(file.size() - 64, 16);
}

class Hardening : public ScriptedCli {
protected:
    // A wallet of the older layout: one the engine saved, its trailer cut.
    std::string legacy_wallet(const std::string &name) {
        ::unlink(wallet_path(name).c_str());
        make_wallet(name, "pw", {{stored("a.txt"), "hello"}});
        std::string file = read_file(wallet_path(name));
        file.resize(file.size() - kTrailerSize);
        write_file(wallet_path(name), file, 0600);
        return file;
    }
};

// The downgrade that cutting the trailer was: refused by every command,
// the file unchanged and nothing retrieved; with --trust-legacy the wallet
// opens, the program says its bytes could not be checked, and a save gives
// it a trailer.
TEST_F(Hardening, WalletsWithoutATrailerAreRefusedUnlessTrusted) {
    std::string file = legacy_wallet("w");
    // A byte of the body changed as well: nothing can tell.
    file[80] ^= 1;
    write_file(wallet_path("w"), file, 0600);
    write_file(cwd("b.txt"), "bee");
    ::mkdir(cwd("in").c_str(), 0755);
    write_file(cwd("in/c.txt"), "sea");
    const std::vector<std::vector<std::string>> commands = {{"--list"},
                                                            {"--get-all"},
                                                            {"--get", "a.txt"},
                                                            {"--stdout", "--get", "a.txt"},
                                                            {"--add", "b.txt"},
                                                            {"--delete", "a.txt"},
                                                            {"--change-password"},
                                                            {"--check"},
                                                            {"--rename", "a.txt", "c.txt"},
                                                            {"--add-all", "in"}};
    for (const auto &command : commands) {
        SCOPED_TRACE(command.back());
        Batch out = batch(command);
        EXPECT_EQ(1, out.status);
        EXPECT_EQ("", out.output);
        EXPECT_EQ(kNoTrailer, out.errors);
        EXPECT_FALSE(file_exists(cwd("a.txt")));
        EXPECT_TRUE(file == read_file(wallet_path("w"))) << "the wallet file was changed";
    }

    file = legacy_wallet("w");
    Batch listed = batch({"--trust-legacy", "--list"});
    EXPECT_EQ(0, listed.status);
    EXPECT_EQ("a.txt\n", listed.output);
    EXPECT_EQ(kUnchecked, listed.errors);
    EXPECT_TRUE(file == read_file(wallet_path("w"))) << "a reading writes nothing";
    // Records that add up are no whole wallet when nothing vouches for them.
    Batch checked = batch({"--trust-legacy", "--check"});
    EXPECT_EQ(1, checked.status);
    EXPECT_EQ("", checked.output);
    EXPECT_EQ(kUnchecked + "wallet has no integrity trailer,cannot tell whether it is whole\n",
              checked.errors);
    EXPECT_TRUE(file == read_file(wallet_path("w"))) << "a check writes nothing";
    Batch got = batch({"--trust-legacy", "--get", "a.txt"});
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(kUnchecked, got.errors);
    EXPECT_EQ("hello", read_file(cwd("a.txt")));

    Batch added = batch({"--trust-legacy", "--add", "b.txt"});
    EXPECT_EQ(0, added.status);
    EXPECT_EQ(kUnchecked, added.errors);
    const std::string saved = read_file(wallet_path("w"));
    EXPECT_TRUE(trailer_checks_out(saved, "pw"));
    Batch after = batch({"--list"});
    EXPECT_EQ(0, after.status);
    EXPECT_EQ("a.txt\nb.txt\n", after.output);
    EXPECT_EQ("", after.errors) << "a wallet with a trailer needs no trust";

    // A damaged file of either layout stays damage, trusted or not.
    std::string cut = legacy_wallet("d");
    write_file(wallet_path("d"), cut + std::string(32, '\0'), 0600);
    for (const std::string trust : {"", "--trust-legacy"}) {
        std::vector<std::string> command = {"--wallet", "d", "--password-file", "pw", "--list"};
        if (!trust.empty()) command.insert(command.begin(), trust);
        Batch out = run_batch(command);
        EXPECT_EQ(1, out.status);
        EXPECT_EQ(kDamaged, out.errors);
    }
}

// A wallet from another program comes over with --trust-legacy and a new
// password, in one command.
TEST_F(Hardening, TrustedChangeOfPasswordGivesATrailer) {
    legacy_wallet("w");
    write_file(cwd("new"), "new\n", 0600);
    Batch out = batch({"--trust-legacy", "--new-password-file", "new", "--change-password"});
    EXPECT_EQ(0, out.status) << out.errors;
    EXPECT_TRUE(trailer_checks_out(read_file(wallet_path("w")), "new"));
    EXPECT_EQ((Entries{{stored("a.txt"), "hello"}}), entries("w", "new"));
}

// --decrypt of a container without a trailer: refused, nothing written;
// trusted, decrypted.
TEST_F(Hardening, EncryptedFilesWithoutATrailer) {
    std::string plain = "some plaintext";
    std::string blocks = plain + std::string(1024 - plain.size(), '\0');
    write_file(cwd("c"), from_hex(kFixtureSaltHex) + from_hex(kFixtureIvHex) +
                             openssl_cbc(true, header_plain(plain.size(), 0) + blocks,
                                         kFixtureKeyHex, kFixtureIvHex));
    write_file(cwd("fpw"), std::string(kPassword) + "\n", 0600);
    Batch refused = run_batch({"--password-file", "fpw", "--decrypt", "c", "out"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ(
        "file has no integrity trailer,failed to decrypt file\n"
        "(its bytes cannot be checked; to open it all the same, once: --trust-legacy, and "
        "a save adds a trailer)\n",
        refused.errors);
    EXPECT_FALSE(file_exists(cwd("out")));
    Batch trusted = run_batch(
        {"--trust-legacy", "--password-file", "fpw", "--decrypt", "c", "out"});
    EXPECT_EQ(0, trusted.status) << trusted.errors;
    EXPECT_EQ("file has no integrity trailer: its bytes could not be checked\n", trusted.errors);
    EXPECT_EQ(plain, read_file(cwd("out")));
}

// Usage errors change nothing: no wallet is created.
TEST_F(Hardening, KeyDerivationTakesArgon2idOrPbkdf2) {
    const std::vector<std::vector<std::string>> wrong = {
        {"--key-derivation", "scrypt"},
        {"--key-derivation", "Argon2id"},
        {"--key-derivation", ""},
        {"--key-derivation", "argon2id", "--key-derivation", "pbkdf2"},
    };
    for (std::vector<std::string> arguments : wrong) {
        SCOPED_TRACE(arguments[1]);
        arguments.insert(arguments.end(), {"--create", "--list"});
        Batch out = batch(arguments);
        expect_refused(out);
        EXPECT_FALSE(file_exists(wallet_path("w")));
    }
    Batch trailing = batch({"--create", "--key-derivation"});
    EXPECT_EQ(1, trailing.status);
    EXPECT_EQ(1, run_batch({"--key-derivation", "argon2id", "--wallets"}).status);
    EXPECT_FALSE(file_exists(wallet_path("w")));
}

// The defaults the option writes (passes 3, 256 MiB, 4 lanes), and
// conversions both ways with --change-password; without the option a
// change keeps the wallet's derivation.
TEST_F(Hardening, ConversionsWithChangePassword) {
    write_file(cwd("a.txt"), "hello");
    Batch created = batch({"--create", "--key-derivation", "argon2id", "--add", "a.txt"});
    ASSERT_EQ(0, created.status) << created.errors;
    const std::string defaults = key_block(3, 262144, 4);
    std::string file = read_file(wallet_path("w"));
    EXPECT_EQ(to_hex(defaults), to_hex(key_block_of(file)));
    EXPECT_TRUE(trailer_checks_out(file, "pw"));

    write_file(cwd("new"), "new\n", 0600);
    Batch to_pbkdf2 = batch(
        {"--key-derivation", "pbkdf2", "--new-password-file", "new", "--change-password"});
    ASSERT_EQ(0, to_pbkdf2.status) << to_pbkdf2.errors;
    file = read_file(wallet_path("w"));
    EXPECT_EQ("", key_block_of(file));
    EXPECT_TRUE(trailer_checks_out(file, "new"));
    EXPECT_EQ((Entries{{stored("a.txt"), "hello"}}), entries("w", "new"));

    make_wallet("c", "pw", {{stored("x"), "y"}}, &kCheapArgon2id);
    Batch kept = run_batch({"--wallet", "c", "--password-file", "pw", "--new-password-file", "new",
                            "--change-password"});
    ASSERT_EQ(0, kept.status) << kept.errors;
    EXPECT_EQ(to_hex(key_block(1, 64, 1)), to_hex(key_block_of(read_file(wallet_path("c")))));
    Batch to_argon2id = run_batch({"--wallet", "c", "--password-file", "new", "--key-derivation",
                                   "argon2id", "--new-password-file", "pw", "--change-password"});
    ASSERT_EQ(0, to_argon2id.status) << to_argon2id.errors;
    file = read_file(wallet_path("c"));
    EXPECT_EQ(to_hex(defaults), to_hex(key_block_of(file)));
    EXPECT_TRUE(trailer_checks_out(file, "pw"));
}

// A hardened wallet through every command that reads or saves it: each
// save keeps its key block as it is, under a trailer that checks out.
TEST_F(Hardening, HardenedWalletsThroughEveryCommand) {
    make_wallet("w", "pw", {{stored("a.txt"), "hello"}}, &kCheapArgon2id);
    const std::string block = key_block(1, 64, 1);
    ::mkdir(cwd("folder").c_str(), 0755);
    write_file(cwd("folder/f1"), "one");
    write_file(cwd("folder/f2"), "two");
    write_file(cwd("b.txt"), "bee");
    ::mkdir(cwd("out").c_str(), 0755);
    struct Step {
        std::vector<std::string> arguments;
        std::string input;
        std::string output;
    };
    const Step steps[] = {
        {{"--add", "b.txt"}, "", ""},
        {{"--add-all", "folder"}, "", ""},
        {{"--stdin", "--add", "piped"}, "from a pipe", ""},
        {{"--replace", "--add", "b.txt"}, "", ""},
        {{"--list"}, "", "a.txt\nb.txt\nf1\nf2\npiped\n"},
        {{"--stdout", "--get", "piped"}, "", "from a pipe"},
        {{"--get", "out/a.txt"}, "", ""},
        {{"--delete", "f2"}, "", ""},
        {{"--rename", "f1", "first"}, "", ""},
        {{"--check"}, "", ""},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.arguments.front() + " " + step.arguments.back());
        Batch out = batch(step.arguments, step.input);
        EXPECT_EQ(0, out.status) << out.errors;
        if (!step.output.empty()) {
            EXPECT_EQ(step.output, out.output);
        }
        const std::string file = read_file(wallet_path("w"));
        EXPECT_EQ(to_hex(block), to_hex(key_block_of(file)));
        EXPECT_TRUE(trailer_checks_out(file, "pw"));
    }
    EXPECT_EQ("hello", read_file(cwd("out/a.txt")));
    ::unlink(cwd("b.txt").c_str());
    Batch all = batch({"--get-all"});
    EXPECT_EQ(0, all.status) << all.errors;
    EXPECT_EQ("from a pipe", read_file(cwd("piped")));
    EXPECT_EQ("bee", read_file(cwd("b.txt")));
    EXPECT_EQ((Entries{{stored("a.txt"), "hello"},
                       {stored("b.txt"), "bee"},
                       {stored("first"), "one"},
                       {stored("piped"), "from a pipe"}}),
              entries("w", "pw"));
}

// A new password longer than a line holds is refused, wherever it comes
// from; opening keeps the cut at 512, so a wallet made with a longer one
// still opens.
TEST_F(Hardening, NewPasswordsLongerThan512AreRefused) {
    const std::string long_password(513, 'p'), just_fits(512, 'q');
    write_file(cwd("long"), long_password + "\n", 0600);
    write_file(cwd("fits"), just_fits + "\n", 0600);
    const std::string refused = "password is longer than 512 characters\n";
    Batch created = run_batch({"--wallet", "w", "--password-file", "long", "--create", "--list"});
    EXPECT_EQ(1, created.status);
    EXPECT_EQ(refused, created.errors);
    EXPECT_FALSE(file_exists(wallet_path("w")));
    Batch fits = run_batch({"--wallet", "w", "--password-file", "fits", "--create", "--list"});
    EXPECT_EQ(0, fits.status) << fits.errors;

    const std::string before = read_file(wallet_path("w"));
    Batch changed = run_batch({"--wallet", "w", "--password-file", "fits", "--new-password-file",
                               "long", "--change-password"});
    EXPECT_EQ(1, changed.status);
    EXPECT_EQ(refused, changed.errors);
    EXPECT_TRUE(before == read_file(wallet_path("w")));

    // A wallet another program made with the 600 bytes a user typed opens
    // with them, cut where the design cuts them.
    make_wallet("old", std::string(512, 'x'), {});
    write_file(cwd("typed"), std::string(600, 'x') + "\n", 0600);
    Batch opened = run_batch({"--wallet", "old", "--password-file", "typed", "--list"});
    EXPECT_EQ(0, opened.status) << opened.errors;

    expect_dialogue(run({"--list"},
                        {Out("enter wallet name: "), Type("t"),
                         Out("wallet \"t\" does not exist,do you want to create it?(y/n): "),
                         Type("y"), Out("enter wallet password: "), Secret(long_password),
                         Out("\n" + refused)}),
                    1);
    EXPECT_FALSE(file_exists(wallet_path("t")));
}

// A password file others may read: named in one warning, and the command
// goes on.
TEST_F(Hardening, PasswordFilesOthersMayRead) {
    make_wallet("w", "pw", {{stored("a.txt"), "hello"}});
    for (unsigned mode : {0640u, 0604u}) {
        SCOPED_TRACE(mode);
        ::chmod(cwd("pw").c_str(), mode);
        Batch out = batch({"--list"});
        EXPECT_EQ(0, out.status);
        EXPECT_EQ("a.txt\n", out.output);
        EXPECT_EQ("warning: other users may read the password file pw\n", out.errors);
    }
    ::chmod(cwd("pw").c_str(), 0600);
    EXPECT_EQ("", batch({"--list"}).errors);
}

// An empty password at an interactive creation is pointed out on the
// terminal, and the dialogue goes on as designed.
TEST_F(Hardening, EmptyPasswordsArePointedOut) {
    expect_dialogue(run({"--list"},
                        {Out("enter wallet name: "), Type("e"),
                         Out("wallet \"e\" does not exist,do you want to create it?(y/n): "),
                         Type("y"), Out("enter wallet password: "), Secret(""),
                         Out("\nthe password is empty: anyone can open this wallet\n"
                             "re enter wallet password: "),
                         Secret(""), Out("\n")}),
                    0);
    EXPECT_TRUE(file_exists(wallet_path("e")));
}

}  // namespace
}  // namespace kuvo::test
