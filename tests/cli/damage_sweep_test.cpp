// Every cut of a real wallet and a flipped bit at every byte of it, each
// through the whole program: the slow sweep of damaged input.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>

#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "wallet_fixture.hpp"

namespace kuvo::test {
namespace {

const std::string kOpenFailure = "wrong password,failed to open wallet\n";
const std::string kDamaged = "wallet is damaged,failed to open wallet\n";
const std::string kNoTrailer =
    "wallet has no integrity trailer,failed to open wallet\n"
    "(its bytes cannot be checked; to open it all the same, once: --trust-legacy, and a save "
    "adds a trailer)\n";
const std::string kUnchecked = "wallet has no integrity trailer: its bytes could not be checked\n";
// The IV's byte 12 lies over the version's high byte: a flipped bit there
// makes the version 200 + 16 x 256, which no reader knows.
constexpr size_t kOverTheVersionsHighByte = 16 + 12;
const std::string kOtherVersion = "wallet version 4296 is not supported,failed to open wallet\n";

// What a wallet cut to `length` bytes says: a length no layout has is
// damage, said before any key is derived; 64 bytes and a body of whole
// 32-byte blocks is read as the older layout under the format's own key.
const std::string &cut_message(size_t length, const std::string &as_older_layout) {
    if (length >= 64 && (length - 64) % 32 == 0) return as_older_layout;
    return kDamaged;
}

class DamageSweep : public Cli {};

// Every cut of a real wallet, and a one-bit change at every byte of it: each
// is refused (a change by --list and by --get), and the message tells a wrong password (what the key cannot
// even decrypt to a header) from damage (the header is right, the bytes
// are not what was saved, or the length fits no wallet). The cut of the
// whole trailer leaves a wallet of the older layout: refused as one, and
// read only with --trust-legacy.
TEST_F(DamageSweep, TruncatedAndFlippedWallets) {
    make_wallet("w", "pw", {{stored("a.txt"), "hello"}});
    const std::string whole = read_file(wallet_path("w"));
    ASSERT_EQ(96u + kTrailerSize, whole.size());
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "cut to " << length << " bytes");
        write_file(wallet_path("w"), whole.substr(0, length), 0600);
        if (length == 96) {
            expect_dialogue(run({"--list"},
                                opening("w", "pw") + std::vector<Turn>{Out(kNoTrailer)}),
                            1);
            EXPECT_EQ(whole.substr(0, length), read_file(wallet_path("w")));
            expect_dialogue(run({"--trust-legacy", "--list"},
                                opening("w", "pw") +
                                    std::vector<Turn>{Out(kUnchecked + "a.txt\n")}),
                            0);
            continue;
        }
        // The password is right: at 64 bytes the body is missing, damage too.
        const std::string &message = cut_message(length, kDamaged);
        expect_dialogue(run({"--list"}, opening("w", "pw") + std::vector<Turn>{Out(message)}), 1);
        EXPECT_EQ(whole.substr(0, length), read_file(wallet_path("w")));
    }
    for (size_t offset = 0; offset < whole.size(); ++offset) {
        SCOPED_TRACE(testing::Message() << "bit flipped at byte " << offset);
        std::string damaged = whole;
        damaged[offset] ^= 0x10;
        write_file(wallet_path("w"), damaged, 0600);
        // Salt, IV and first header block: the magic or the version cannot
        // survive, except where the IV lies over the version's low byte (200
        // becomes 216, still readable) and the reserved bytes (ignored).
        bool header_survives = offset >= 48 || offset == 16 + 11 ||
                               (offset >= 16 + 13 && offset < 32);
        const std::string &message = offset == kOverTheVersionsHighByte ? kOtherVersion
                                     : header_survives                  ? kDamaged
                                                                        : kOpenFailure;
        // --get reads its entry straight out of the file: refused the same.
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"--list"}, std::vector<std::string>{"--get", "a.txt"}}) {
            Outcome out = run(command, opening("w", "pw"));
            EXPECT_EQ(0, out.signal) << "the program crashed";
            EXPECT_FALSE(out.timed_out);
            EXPECT_EQ(1, out.exit_status) << out.transcript;
            EXPECT_TRUE(out.transcript.ends_with(message)) << out.transcript;
            EXPECT_FALSE(file_exists(cwd("a.txt")));
        }
        EXPECT_EQ(damaged, read_file(wallet_path("w")));
    }
}

// The same for a wallet whose key is hardened (1 pass, 64 KiB, 1 lane):
// every cut is refused (one that fits the older layout is read as that,
// under a key that cannot decrypt its header; any other is damage), and so
// is every flipped bit; a key block that no reader accepts is damage, one
// that names other parameters within range gives another key.
TEST_F(DamageSweep, TruncatedAndFlippedHardenedWallets) {
    make_wallet("w", "pw", {{stored("a.txt"), "hello"}}, &kCheapArgon2id);
    const std::string whole = read_file(wallet_path("w"));
    ASSERT_EQ(96u + 16 + kTrailerSize, whole.size());
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "cut to " << length << " bytes");
        write_file(wallet_path("w"), whole.substr(0, length), 0600);
        expect_dialogue(run({"--list"},
                            opening("w", "pw") +
                                std::vector<Turn>{Out(cut_message(length, kOpenFailure))}),
                        1);
        EXPECT_EQ(whole.substr(0, length), read_file(wallet_path("w")));
    }
    // What a flipped bit 0x10 makes of each key block byte: the algorithm
    // and the reserved bytes are damage; passes 17, memory 80 KiB, 4160 KiB
    // or 1 GiB + 64 KiB are in range and only change the key; the rest lie
    // out of range.
    const bool key_block_damage[16] = {true,  true,  true,  true, false, true, true, true,
                                       false, false, false, true, true,  true, true, true};
    for (size_t offset = 0; offset < whole.size(); ++offset) {
        SCOPED_TRACE(testing::Message() << "bit flipped at byte " << offset);
        std::string damaged = whole;
        damaged[offset] ^= 0x10;
        write_file(wallet_path("w"), damaged, 0600);
        bool header_survives = (offset >= 48 && offset < 96) || offset >= 128 ||
                               offset == 16 + 11 || (offset >= 16 + 13 && offset < 32);
        if (offset >= 96 && offset < 112) header_survives = key_block_damage[offset - 96];
        const std::string &message = offset == kOverTheVersionsHighByte ? kOtherVersion
                                     : header_survives                  ? kDamaged
                                                                        : kOpenFailure;
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"--list"}, std::vector<std::string>{"--get", "a.txt"}}) {
            Outcome out = run(command, opening("w", "pw"));
            EXPECT_EQ(0, out.signal) << "the program crashed";
            EXPECT_EQ(1, out.exit_status) << out.transcript;
            EXPECT_TRUE(out.transcript.ends_with(message)) << out.transcript;
            EXPECT_FALSE(file_exists(cwd("a.txt")));
        }
        EXPECT_EQ(damaged, read_file(wallet_path("w")));
    }
}

}  // namespace
}  // namespace kuvo::test
