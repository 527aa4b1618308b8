// The help, the manual page and the bash completion name exactly the
// commands and options of the program's table.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli_fixture.hpp"
#include "command_table.hpp"
#include "help.hpp"

namespace kuvo::test {
namespace {

using Names = std::set<std::string>;

Names table_names(bool with_aliases) {
    Names names;
    for (const CommandEntry &command : command_table())
        if (with_aliases || command.alias_of == nullptr) names.insert(command.name);
    for (const OptionEntry &option : option_table()) names.insert(option.name);
    return names;
}

// The words that begin with "-" in `text`.
Names dashed_words(const std::string &text) {
    Names names;
    static const std::regex word("(^|[ (,])(--?[a-z][a-z-]*)");
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
        names.insert((*it)[2]);
    return names;
}

// The help's lines are "words : usage"; the names in the usage parts.
Names help_names(const std::string &help) {
    Names names;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos || line.rfind("To ", 0) != 0) continue;
        Names here = dashed_words(line.substr(colon + 2));
        names.insert(here.begin(), here.end());
    }
    return names;
}

TEST_F(Cli, HelpNamesEveryCommandAndOption) {
    Batch b = run_batch({"--help"});
    ASSERT_EQ(0, b.status);
    const std::string block = option_block();
    ASSERT_GE(b.output.size(), block.size());
    EXPECT_EQ(block, b.output.substr(b.output.size() - block.size()));
    // Each option is named once in the block, with the commands it goes
    // with; the commands are in the usage lines or the block.
    Names all = table_names(false);
    EXPECT_EQ(all, help_names(b.output));
    for (const OptionEntry &option : option_table()) {
        SCOPED_TRACE(option.name);
        EXPECT_LE(std::strlen(option.help), 40u);
        EXPECT_NE(std::string::npos, block.find(": " + std::string(option.name)));
    }
    for (const CommandEntry &command : command_table()) {
        if (command.help != nullptr) {
            EXPECT_LE(std::strlen(command.help), 40u) << command.name;
        }
    }
}

// A command naming an option the table does not hold (a slip of the pen)
// would never take it; every option is taken by some command.
TEST(CommandTable, OptionsOfEachCommandExist) {
    Names options;
    for (const OptionEntry &option : option_table()) options.insert(option.name);
    for (const CommandEntry &command : command_table()) {
        for (const char *word : command.options) {
            if (word != nullptr) {
                EXPECT_TRUE(options.count(word)) << command.name;
            }
        }
        if (command.alias_of != nullptr) {
            EXPECT_TRUE(table_names(false).count(command.alias_of)) << command.name;
        }
    }
    for (const OptionEntry &option : option_table()) {
        bool taken = false;
        for (const CommandEntry &command : command_table())
            taken = taken || takes_option(command, option);
        EXPECT_TRUE(taken) << option.name;
    }
}

// The manual's COMMANDS and OPTIONS describe each name under a tag of its
// own (.TP), every spelling included.
TEST(CommandTable, ManualListsTheSameSet) {
    std::istringstream page(read_file(KUVO_MANUAL_PAGE));
    Names described;
    bool listing = false, tag_next = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) listing = line == ".SH COMMANDS" || line == ".SH OPTIONS";
        if (listing && tag_next) {
            std::string plain = std::regex_replace(line, std::regex(R"(\\-)"), "-");
            plain = std::regex_replace(plain, std::regex(R"(\\f[A-Z])"), " ");
            plain = std::regex_replace(plain, std::regex("^\\.[A-Z]+ "), " ");
            plain = std::regex_replace(plain, std::regex("\""), " ");
            Names here = dashed_words(plain);
            described.insert(here.begin(), here.end());
        }
        tag_next = line == ".TP";
    }
    EXPECT_EQ(table_names(true), described);
}

// The completion offers every command word spelled with "--" and every
// option, and knows which options take a value.
TEST(CommandTable, CompletionListsTheSameSet) {
    auto list = [](const std::string &array) {
        std::string words = run_shell("bash -c 'source " KUVO_COMPLETION_SCRIPT
                                      "; printf \"%s\\n\" \"${" +
                                      array + "[@]}\"'");
        Names names;
        std::istringstream lines(words);
        for (std::string line; std::getline(lines, line);) names.insert(line);
        return names;
    };
    Names commands, switches, valued;
    for (const CommandEntry &command : command_table())
        if (std::string(command.name).rfind("--", 0) == 0) commands.insert(command.name);
    for (const OptionEntry &option : option_table())
        (option.value != nullptr ? valued : switches).insert(option.name);
    EXPECT_EQ(commands, list("_kuvo_wallet_cli_commands"));
    EXPECT_EQ(switches, list("_kuvo_wallet_cli_switches"));
    EXPECT_EQ(valued, list("_kuvo_wallet_cli_valued"));
}

}  // namespace
}  // namespace kuvo::test
