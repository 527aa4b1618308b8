// The manual page renders as written: groff finds nothing to warn about,
// every example is closed before the prose after it, and each line of an
// example reads on the rendered page as it does in the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace kuvo::test {
namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A line as a reader compares it: no space at either end, each run of
// blanks (a tab's included) one space.
std::string compared(const std::string &line) {
    std::string spaced = std::regex_replace(line, std::regex("[ \t]+"), " ");
    return std::regex_replace(spaced, std::regex("^ | $"), "");
}

// The text of a source line inside an example, for the escapes the page
// uses there; \t stays a tab, which the page must show as a gap.
std::string example_text(const std::string &line) {
    std::string text = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\\(aq)"), "'");
    text = std::regex_replace(text, std::regex(R"(\\t)"), "\t");
    return std::regex_replace(text, std::regex(R"(\\e)"), "\\");
}

TEST(ManualPage, RendersWithoutWarnings) {
    EXPECT_EQ("", run_shell("groff -man -ww -z < '" KUVO_MANUAL_PAGE "' 2>&1"));
}

// An example (.EX) ends (.EE) before any paragraph, heading or other
// example begins: one left open swallows the prose after it, unfilled.
TEST(ManualPage, EveryExampleIsClosed) {
    const std::vector<std::string> page = lines_of(read_file(KUVO_MANUAL_PAGE));
    static const std::regex breaks_example(R"(^\.(SH|SS|PP|P|LP|TP|IP|EX|RE)\b.*)");
    size_t opened = 0;  // the line of the open example, counted from 1; 0: none
    for (size_t at = 0; at < page.size(); ++at) {
        const std::string &line = page[at];
        if (opened != 0 && line == ".EE") {
            opened = 0;
        } else if (opened != 0 && std::regex_match(line, breaks_example)) {
            ADD_FAILURE() << "the example of line " << opened << " is still open at line " << at + 1
                          << ": " << line;
            opened = 0;
        }
        if (line == ".EX") opened = at + 1;
    }
    EXPECT_EQ(0u, opened) << "the example of line " << opened << " is never closed";
}

// Rendered by man into plain text, each example line is there as written:
// a tab the formatter swallowed ("5hello.txt") or an escape it misread
// shows as a line that is not.
TEST(ManualPage, ExamplesReadAsWritten) {
    const std::string rendered = run_shell(
        "env -u MAN_KEEP_FORMATTING MANWIDTH=100 man -l - < '" KUVO_MANUAL_PAGE "' 2>/dev/null");
    std::vector<std::string> shown;
    for (const std::string &line : lines_of(rendered)) shown.push_back(compared(line));
    ASSERT_GT(shown.size(), 100u) << rendered;
    bool in_example = false;
    int example_lines = 0;
    for (const std::string &line : lines_of(read_file(KUVO_MANUAL_PAGE))) {
        if (line == ".EX" || line == ".EE") {
            in_example = line == ".EX";
            continue;
        }
        if (!in_example || line.empty() || line[0] == '.') continue;
        ++example_lines;
        const std::string expected = compared(example_text(line));
        EXPECT_NE(shown.end(), std::find(shown.begin(), shown.end(), expected))
            << "not on the rendered page: " << expected;
    }
    EXPECT_GT(example_lines, 20);
}

}  // namespace
}  // namespace kuvo::test
