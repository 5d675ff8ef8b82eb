// Arguments joined into one command line come back unchanged from the split.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLineJoinTest, SplittingGivesTheArgumentsBack) {
    // The list with no arguments has to come back empty, while an empty argument has to come back
    // as an argument.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--user-data-dir=/home/a/.local/share/Veilstrand/browser-profiles/chromium"},
        {"", "a b", ""},
        {"tab\there", "say \"hi\"", "\"\""},
        {"C:\\dir\\", "a\\\\b", "a\\\"b", "end\\"},
        {"--profile", "/home/with blank\\/p", "https://a.test/?q=\"x y\""},
    };
    for (const auto& arguments : cases) {
        const std::string line = platform::JoinArguments(arguments);
        EXPECT_EQ(platform::SplitArguments(line), arguments) << line;
    }
    // The exact text matters too: `plain` stays bare, the blank in `a b` calls for quotes, and an
    // empty argument becomes `""` so that it isn't lost.
    EXPECT_EQ(platform::JoinArguments({"plain", "a b", ""}), "plain \"a b\" \"\"");
}

}  // namespace
