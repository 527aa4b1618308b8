// The bash completion, run in bash as the shell would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "temp_dir.hpp"

namespace kuvo::test {
namespace {

// What the completion offers for `words` (the word to complete last), one
// offer a line, with the working directory `directory`.
std::string complete(const std::string &directory, const std::string &words) {
    write_file(directory + "/.words", words);
    return run_shell(
        "cd '" + directory +
        "' && bash -c 'source " KUVO_COMPLETION_SCRIPT
        "; mapfile -t COMP_WORDS < .words; COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
        " _kuvo_wallet_cli; for offer in \"${COMPREPLY[@]}\"; do printf \"%s\\n\" \"$offer\"; done'");
}

TEST(Completion, NamesAreOfferedAsOneLiteralWordEach) {
    TempDir dir;
    for (const char *name : {"my notes.txt", "a*b", "it's \"quoted\"", "other"})
        write_file(dir / name, "");
    ::mkdir((dir / "my folder").c_str(), 0755);
    struct Case {
        std::string words;
        std::string offered;
    } cases[] = {
        {"kuvo_wallet-cli\n--add\nmy n\n", "my notes.txt\n"},
        {"kuvo_wallet-cli\n--add\na*\n", "a*b\n"},
        {"kuvo_wallet-cli\n--add\nit\n", "it's \"quoted\"\n"},
        {"kuvo_wallet-cli\n--add-all\nmy\n", "my folder\n"},
        {"kuvo_wallet-cli\n--get-a\n", "--get-all\n"},
        {"kuvo_wallet-cli\n--wallet\nw\n--create\n--add\nmy n\n", "my notes.txt\n"},
        {"kuvo_wallet-cli\n--password-file\nmy n\n", "my notes.txt\n"},
        {"kuvo_wallet-cli\n--password-fd\n3\n--change-p\n", "--change-password\n"},
        {"kuvo_wallet-cli\n--add\nx\nmy\n", ""},
        {"kuvo_wallet-cli\n--repl\n", "--replace\n"},
        {"kuvo_wallet-cli\n--stdo\n", "--stdout\n"},
        {"kuvo_wallet-cli\n--wallet\nw\n--replace\n--stdin\n--add\nmy n\n", "my notes.txt\n"},
        {"kuvo_wallet-cli\n--null\n--li\n", "--list\n"},
        // Options after the command word; no second command; "--" ends the
        // options, and a name follows it.
        {"kuvo_wallet-cli\n--add\nx\n--repl\n", "--replace\n"},
        {"kuvo_wallet-cli\n--list\n--get-a\n", ""},
        {"kuvo_wallet-cli\n--add\n--wallet\nw\n--\nmy n\n", "my notes.txt\n"},
        {"kuvo_wallet-cli\n--recu\n", "--recursive\n"},
        {"kuvo_wallet-cli\n--recursive\n--replace\n--add-all\nmy\n", "my folder\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(c.offered, complete(dir.path(), c.words));
    }
}

}  // namespace
}  // namespace kuvo::test
