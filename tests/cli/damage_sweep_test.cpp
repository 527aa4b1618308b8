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

class DamageSweep : public Cli {};

// Every cut of a real wallet, and a one-bit change at every byte of it: each
// is refused (a change by --list and by --get), and the message tells a wrong password (what the key cannot
// even decrypt to a header) from damage (the header is right, the bytes
// are not what was saved). Only the cut of the whole trailer reads, as a
// wallet of the older layout.
TEST_F(DamageSweep, TruncatedAndFlippedWallets) {
    make_wallet("w", "pw", {{stored("a.txt"), "hello"}});
    const std::string whole = read_file(wallet_path("w"));
    ASSERT_EQ(96u + kTrailerSize, whole.size());
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "cut to " << length << " bytes");
        write_file(wallet_path("w"), whole.substr(0, length), 0600);
        if (length == 96) {
            expect_dialogue(run({"--list"}, opening("w", "pw") + std::vector<Turn>{Out("a.txt\n")}),
                            0);
            continue;
        }
        // Once the first header block is there, the magic shows the password right.
        const std::string &message = length < 48 ? kOpenFailure : kDamaged;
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
        // --get reads its entry straight out of the file: refused the same.
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"--list"}, std::vector<std::string>{"--get", "a.txt"}}) {
            Outcome out = run(command, opening("w", "pw"));
            EXPECT_EQ(0, out.signal) << "the program crashed";
            EXPECT_FALSE(out.timed_out);
            EXPECT_EQ(1, out.exit_status) << out.transcript;
            EXPECT_TRUE(out.transcript.ends_with(header_survives ? kDamaged : kOpenFailure))
                << out.transcript;
            EXPECT_FALSE(file_exists(cwd("a.txt")));
        }
        EXPECT_EQ(damaged, read_file(wallet_path("w")));
    }
}

}  // namespace
}  // namespace kuvo::test
