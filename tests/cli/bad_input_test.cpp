// Damaged, hostile and impossible input through the whole program: each
// gives a clear message and exit status, never a crash, and a wallet file
// is never changed by a command that did not succeed.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"
#include "wallet_fixture.hpp"

namespace kuvo::test {
namespace {

const std::string kOpenFailure = "wrong password,failed to open wallet\n";
const std::string kDamaged = "wallet is damaged,failed to open wallet\n";

std::string padded(std::string body) {
    body.resize((body.size() + 31) / 32 * 32, '\0');
    return body;
}

class BadInput : public Cli {
protected:
    // A wallet file made by openssl under the fixture key, opened with
    // kPassword: salt, IV, then the encrypted header and body, and the
    // trailer by Python, so that the records are what the program meets.
    void craft(uint64_t data_size, uint64_t count, const std::string &records,
               uint16_t version = 200) {
        run_shell("mkdir -p '" + wallet_directory_of(kCliApp) + "'");
        std::string file = from_hex(kFixtureSaltHex) + from_hex(kFixtureIvHex) +
                           openssl_cbc(true,
                                       header_plain(data_size, count, version) + padded(records),
                                       kFixtureKeyHex, kFixtureIvHex);
        write_file(wallet_path("w"), file + python_trailer(file, kFixtureKeyHex), 0600);
    }
    Outcome list(const std::string &password = kPassword) {
        return run({"--list"}, opening("w", password));
    }
};

struct Crafted {
    const char *name;
    uint64_t data_size;  // as announced by the header
    uint64_t count;
    std::string records;
    std::string listed;  // what --list shows after the password ("" and status 1: refused)
    int status;
};

TEST_F(BadInput, HostileHeadersAndRecords) {
    const std::string a = record(stored("a"), "1"), b = record(stored("b"), "22");
    const std::string runs_past_end = with_key_size(b, 0x7f);
    const Crafted cases[] = {
        {"well formed", a.size() + b.size(), 2, a + b, "a\nb\n", 0},
        {"huge data size", uint64_t{1} << 62, 2, a + b, kDamaged, 1},
        {"data size past the body", 33, 1, a, kDamaged, 1},
        {"huge count", a.size() + b.size(), uint64_t{1} << 60, a + b, kDamaged, 1},
        {"count one short", a.size() + b.size(), 1, a + b, kDamaged, 1},
        {"record running past the end", a.size() + b.size(), 2, a + runs_past_end, kDamaged, 1},
        {"key without a NUL", 8 + 3 + 1, 1, record("abc", "v"), "abc\n", 0},
    };
    for (const Crafted &c : cases) {
        SCOPED_TRACE(c.name);
        craft(c.data_size, c.count, c.records);
        std::string before = read_file(wallet_path("w"));
        expect_dialogue(run({"--list"}, opening("w", kPassword) + std::vector<Turn>{Out(c.listed)}),
                        c.status);
        EXPECT_EQ(before, read_file(wallet_path("w")));
    }
}

// A wallet of another version, opened with the right password, is named by
// its version: its owner must not be sent to try other passwords. Every
// command that reads a wallet says so; a wrong password is still one.
TEST_F(BadInput, WalletsOfAnotherVersionSaySo) {
    const std::string a = record(stored("a"), "1");
    write_file(cwd("pw"), std::string(kPassword) + "\n", 0600);
    write_file(cwd("wrong"), "wrong\n", 0600);
    write_file(cwd("new.txt"), "new");
    const std::vector<std::vector<std::string>> commands = {
        {"--list"}, {"--get", "a"}, {"--get-all"}, {"--add", "new.txt"}, {"--check"}};
    for (uint16_t version : {uint16_t{300}, uint16_t{199}, uint16_t{65535}}) {
        craft(a.size(), 1, a, version);
        const std::string before = read_file(wallet_path("w"));
        for (const auto &command : commands) {
            SCOPED_TRACE(std::to_string(version) + " " + command[0]);
            std::vector<std::string> arguments = {"--wallet", "w", "--password-file", "pw"};
            arguments.insert(arguments.end(), command.begin(), command.end());
            Batch out = run_batch(arguments);
            EXPECT_EQ(1, out.status);
            EXPECT_EQ("wallet version " + std::to_string(version) +
                          " is not supported,failed to open wallet\n",
                      out.output + out.errors);
            arguments[3] = "wrong";
            out = run_batch(arguments);
            EXPECT_EQ(1, out.status);
            EXPECT_EQ(kOpenFailure, out.output + out.errors);
            EXPECT_FALSE(file_exists(cwd("a")));
            EXPECT_EQ(before, read_file(wallet_path("w")));
        }
    }
}

// A wallet decrypts with its password too; one whose padded records fill
// whole 1024-byte blocks has the length of an encrypted file. It is no
// encrypted file: --decrypt refuses it as damaged and writes nothing.
TEST_F(BadInput, DecryptRefusesAWallet) {
    // 8 + 6 + 1010 bytes of record: exactly one block.
    make_wallet("w", "pw", {{stored("a.txt"), std::string(1010, 'a')}});
    ASSERT_EQ(64u + 1024 + 48, read_file(wallet_path("w")).size());
    write_file(cwd("pw"), "pw\n", 0600);
    Batch out = run_batch({"--password-file", "pw", "--decrypt", wallet_path("w"), "out"});
    EXPECT_EQ(1, out.status);
    EXPECT_EQ("file is damaged,failed to decrypt file\n", out.output + out.errors);
    EXPECT_FALSE(file_exists(cwd("out")));
}

// A hardened file cut by one byte no longer shows where its key block lies:
// its length fits no layout, and it is damaged, said before any key is
// derived, for the right password and a wrong one alike.
TEST_F(BadInput, HardenedFilesCutByAByteAreDamaged) {
    write_file(cwd("pw"), "pw\n", 0600);
    write_file(cwd("wrong"), "wrong\n", 0600);
    write_file(cwd("plain"), std::string(5000, 'p'));
    ASSERT_EQ(0, run_batch({"--password-file", "pw", "--key-derivation", "argon2id", "--encrypt",
                            "plain", "sealed"})
                     .status);
    make_wallet("w", "pw", {{stored("a.txt"), "alpha"}}, &kCheapArgon2id);
    for (const std::string &path : {cwd("sealed"), wallet_path("w")}) {
        const std::string whole = read_file(path);
        write_file(path, whole.substr(0, whole.size() - 1), 0600);
    }
    for (const char *password : {"pw", "wrong"}) {
        SCOPED_TRACE(password);
        Batch out = run_batch({"--password-file", password, "--decrypt", "sealed", "out"});
        EXPECT_EQ(1, out.status);
        EXPECT_EQ("file is damaged,failed to decrypt file\n", out.output + out.errors);
        EXPECT_FALSE(file_exists(cwd("out")));
        out = run_batch({"--wallet", "w", "--password-file", password, "--list"});
        EXPECT_EQ(1, out.status);
        EXPECT_EQ(kDamaged, out.output + out.errors);
    }
}

// Behind a break in the record chain an added file could never be listed or
// retrieved: the wallet is refused as damaged before anything is added, and
// the wallet file stays as it was.
TEST_F(BadInput, AddToABrokenChainIsRefused) {
    const std::string a = record(stored("a"), "1");
    const std::string broken = with_key_size(record(stored("b"), "22"), 0x7f);
    write_file(cwd("new.txt"), "new");
    struct Case {
        const char *name;
        uint64_t data_size;
        std::string records;
    } cases[] = {
        {"record running past the end", a.size() + broken.size(), a + broken},
        {"head cut short", a.size() + 4, a + std::string(4, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        craft(c.data_size, 2, c.records);
        std::string before = read_file(wallet_path("w"));
        expect_dialogue(run({"--add", "new.txt"},
                            opening("w", kPassword) + std::vector<Turn>{Out(kDamaged)}),
                        1);
        EXPECT_EQ(before, read_file(wallet_path("w")));
    }
}

// A damaged wallet is refused before any of it is used: nothing is
// retrieved or listed, nothing is added, the file stays as it was.
TEST_F(BadInput, DamagedWalletIsUsedByNoCommand) {
    make_wallet("w", "pw", {{stored("a.txt"), std::string(3 << 20, 'a')}});
    std::string damaged = read_file(wallet_path("w"));
    damaged[damaged.size() / 2] ^= 0x01;
    write_file(wallet_path("w"), damaged, 0600);
    write_file(cwd("new.txt"), "new");
    const std::vector<std::vector<std::string>> commands = {{"--get-all"},
                                                            {"--get", "a.txt"},
                                                            {"--list"},
                                                            {"--add", "new.txt"}};
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        expect_dialogue(run(command, opening("w", "pw") + std::vector<Turn>{Out(kDamaged)}), 1);
        EXPECT_FALSE(file_exists(cwd("a.txt")));
        EXPECT_EQ(damaged, read_file(wallet_path("w")));
    }
}

class DamagedRecords : public ScriptedCli {};

// A wallet of the older layout (no trailer, so no tag to catch it) with two
// 1 MiB stretches of its body swapped: the second record's head now holds
// bytes of a value, the chain breaks, and no command uses what is left of
// it, which would list one entry of three, retrieve wrong bytes or save a
// wallet without the rest.
TEST_F(DamagedRecords, SwappedStretchesOfAWalletWithoutATrailer) {
    constexpr size_t kMiB = size_t{1} << 20;
    make_wallet("w", "pw",
                {{stored("a.bin"), std::string(kMiB + kMiB / 2, 'a')},
                 {stored("b.bin"), std::string(kMiB, 'b')},
                 {stored("c.bin"), std::string(kMiB, 'c')}});
    std::string file = read_file(wallet_path("w"));
    file.resize(file.size() - kTrailerSize);
    ASSERT_LT(64 + 3 * kMiB, file.size());
    std::string swapped = file;
    swapped.replace(64 + kMiB, kMiB, file, 64 + 2 * kMiB, kMiB);
    swapped.replace(64 + 2 * kMiB, kMiB, file, 64 + kMiB, kMiB);
    write_file(wallet_path("w"), swapped, 0600);
    const std::vector<std::vector<std::string>> commands = {{"--list"},
                                                            {"--get-all"},
                                                            {"--get", "a.bin"},
                                                            {"--delete", "c.bin"}};
    // Refused for its missing trailer first; trusted, for its records.
    EXPECT_EQ(1, batch({"--list"}).status);
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> trusted = command;
        trusted.insert(trusted.begin(), "--trust-legacy");
        Batch out = batch(trusted);
        EXPECT_EQ(1, out.status);
        EXPECT_EQ("", out.output);
        EXPECT_EQ("wallet has no integrity trailer: its bytes could not be checked\n" + kDamaged,
                  out.errors);
        EXPECT_FALSE(file_exists(cwd("a.bin")));
        EXPECT_TRUE(swapped == read_file(wallet_path("w"))) << "the wallet file was changed";
    }
}

// Keys from a foreign wallet never steer where --get-all writes.
TEST_F(BadInput, GetAllRefusesKeysThatAreNotPlainNames) {
    const std::string evil = record(stored("../escaped"), "x") + record("noterm", "y") +
                             record(stored("ok"), "z");
    craft(evil.size(), 3, evil);
    expect_dialogue(
        run({"--get-all"},
            opening("w", kPassword) +
                std::vector<Turn>{Out("entry \"../escaped\" is not a plain file name\n"),
                                  Out("entry \"noterm\" is not a plain file name\n")}),
        1);  // not all retrieved
    EXPECT_FALSE(file_exists(work.path() + "/../escaped"));
    EXPECT_FALSE(file_exists(cwd("noterm")));
    EXPECT_EQ("z", read_file(cwd("ok")));
}

TEST_F(BadInput, ImpossibleWalletLocations) {
    run_shell("mkdir -p '" + wallet_path("w") + "'");  // a directory where the file belongs
    expect_dialogue(run({"--list"},
                        opening("w", "pw") +
                            std::vector<Turn>{Out("failed to open wallet: Is a directory\n")}),
                    1);

    for (const std::string name : {"../x", "a/b", ".", ".."}) {
        SCOPED_TRACE(name);
        Outcome out = run({"--list"},
                          creating(name, "pw") +
                              std::vector<Turn>{Out(
                                  "failed to create wallet: the name is not a plain file name\n")});
        expect_dialogue(out, 1);
    }
    EXPECT_FALSE(file_exists(wallets_root() + "/x.kvw"));
}

// A user whose home directory does not exist gets a clear failure; the home
// is not created on their behalf.
TEST_F(BadInput, MissingHomeDirectory) {
    std::string missing = work / "no-such-home";
    write_file(work / "passwd", passwd_line(missing));
    CliEnvironment env = environment();
    set_variable(env, "NSS_WRAPPER_PASSWD", work / "passwd");
    Outcome listed = run_dialogue(env, {"--wallets"}, {});
    EXPECT_EQ("", listed.transcript);
    EXPECT_EQ(0, listed.exit_status);
    Outcome out = run_dialogue(env, {"--list"},
                               creating("w", "pw") +
                                   std::vector<Turn>{Out(
                                       "failed to create wallet: No such file or directory\n")});
    expect_dialogue(out, 1);
    EXPECT_FALSE(file_exists(missing));
}

}  // namespace
}  // namespace kuvo::test
