// Bad usage of veilstrand-cli: each mistake is named on standard error with exit status 2 (127
// for a program that does not exist), before any search starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/support/temp_home.h"

namespace {

// One faulty command line. The arguments leave out the program's own name, which CliProcess puts
// in front of them.
struct UsageRow {
    // Becomes the last part of the test's name, so it must be unique among the rows and use only
    // characters that GoogleTest accepts there.
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    // A fragment that must occur somewhere in standard error. It needs to be long enough to tell
    // this mistake from the others, as the rest of the message is not compared.
    const char* stderrHas;
};

// GoogleTest builds a new fixture for each row, so each one installs and runs the program under a
// temporary home of its own.
class CliUsageTest : public ::testing::TestWithParam<UsageRow> {
protected:
    test::TempHome home;
};

TEST_P(CliUsageTest, NamesTheBadValue) {
    const UsageRow& row = GetParam();
    const std::string cli = test::InstallCli(home.root() + "/bin");
    const test::CliResult result = test::RunCli(cli, row.arguments, home.root());
    EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
    // A substring search: "port '65536'" passes whatever text surrounds it. The whole of standard
    // error is printed on a mismatch, which shows what was said instead.
    EXPECT_NE(result.err.find(row.stderrHas), std::string::npos) << result.err;
    // A usage error must leave standard output empty, so a caller that captures the output never
    // takes a message for a result.
    EXPECT_EQ(result.out, "");
}

// The port rows sit on both sides of the accepted range: 0 is just below 1 and 65536 just above
// 65535, while 99999999999 is too large even for a 32-bit integer. CountNotANumber also covers the
// --count=VALUE spelling, where the other count rows pass the value as a separate argument. The
// --sealed and --hook pair appears in both orders because the complaint must not depend on which
// came first.
const UsageRow kUsageRows[] = {
    {"NoCommand", {}, 2, "a command is missing"},
    {"UnknownCommand", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
    {"UnknownTopOption", {"--verbose"}, 2, "unknown option '--verbose'"},
    {"UnknownFindOption", {"find", "--bogus"}, 2, "find: unknown option '--bogus'"},
    {"CountWithoutValue", {"find", "--count"}, 2, "option --count needs a value"},
    {"CountZero", {"find", "--count", "0"}, 2, "bad --count '0'"},
    {"CountNotANumber", {"find", "--count=ten"}, 2, "bad --count 'ten'"},
    {"TimeLimitNegative", {"find", "--time-limit", "-5"}, 2, "bad --time-limit '-5'"},
    {"CheckWithoutEndpoint", {"check"}, 2, "ADDRESS:PORT is missing"},
    {"CheckWithoutPort", {"check", "127.0.0.1"}, 2, "bad ADDRESS:PORT '127.0.0.1'"},
    {"CheckWithoutAddress", {"check", ":1080"}, 2, "the address is missing"},
    {"PortZero", {"check", "127.0.0.1:0"}, 2, "port '0' is not a number from 1 to 65535"},
    {"PortTooLarge", {"check", "127.0.0.1:65536"}, 2, "port '65536'"},
    {"PortHuge", {"check", "127.0.0.1:99999999999"}, 2, "port '99999999999'"},
    {"PortWithLetters", {"check", "127.0.0.1:80x"}, 2, "port '80x'"},
    {"BadHost", {"check", "bad/host:80"}, 2, "'bad/host' is not an IPv4 address or a host name"},
    {"UnknownType", {"check", "127.0.0.1:1080", "--type", "socks6"}, 2, "bad --type 'socks6'"},
    {"TwoEndpoints", {"check", "127.0.0.1:1", "127.0.0.1:2"}, 2, "'127.0.0.1:2' is one too many"},
    {"RunWithoutProgram", {"run"}, 2, "run: PROGRAM is missing"},
    {"RunWithOnlySeparator", {"run", "--proxy", "127.0.0.1:1080", "--"}, 2, "PROGRAM is missing"},
    {"RunSealedAndHook",
     {"run", "--sealed", "--hook", "--", "true"},
     2,
     "run: --sealed and --hook exclude each other"},
    {"RunHookAndSealed",
     {"run", "--hook", "--proxy", "127.0.0.1:1080", "--sealed", "--", "true"},
     2,
     "run: --sealed and --hook exclude each other"},
    {"ConfigWithoutAction", {"config"}, 2, "config: list, get, set or reset is missing"},
    {"ConfigUnknownAction", {"config", "show"}, 2, "config: unknown action 'show'"},
    {"ConfigGetWithoutKey", {"config", "get"}, 2, "usage is 'veilstrand-cli config get KEY'"},
    {"ConfigSetWithoutValue", {"config", "set", "Log"}, 2, "config set KEY VALUE"},
    {"RunProxyPortOutOfRange",
     {"run", "--proxy", "127.0.0.1:70000", "--", "true"},
     2,
     "port '70000'"},
    {"RunProxyHostName",
     {"run", "--proxy", "proxy.example:1080", "--", "true"},
     2,
     "'proxy.example' is not a numeric IPv4 or IPv6 address"},
    {"RunProxyIpv6Unclosed",
     {"run", "--proxy", "[2001:db8::7:1080", "--", "true"},
     2,
     "an IPv6 address is written [ADDRESS]:PORT"},
    {"RunHttpType",
     {"run", "--proxy", "127.0.0.1:8888", "--type", "http", "--", "true"},
     2,
     "HTTP proxies cannot carry a program's connections"},
    {"RunTypeWithoutProxy",
     {"run", "--type", "socks4", "--", "true"},
     2,
     "--type goes with --proxy"},
    {"RunUnknownOption", {"run", "--fast", "--", "true"}, 2, "run: unknown option '--fast'"},
    {"RunMissingProgram",
     {"run", "--proxy", "127.0.0.1:1080", "--", "/nonexistent/program"},
     127,
     "cannot run '/nonexistent/program': no such program"},
    {"RunProgramNotOnPath",
     {"run", "--proxy", "127.0.0.1:1080", "--", "veilstrand-no-such-program"},
     127,
     "cannot run 'veilstrand-no-such-program'"},
};

// ValuesIn reads the table when the tests are registered, so a row added above becomes a test
// without further changes. The lambda names it, as in Rows/CliUsageTest.NamesTheBadValue/PortZero.
INSTANTIATE_TEST_SUITE_P(Rows, CliUsageTest, ::testing::ValuesIn(kUsageRows),
                         [](const auto& row) { return std::string(row.param.name); });

// One way of asking for help. The expected exit status is 0 for each row, so it is not a column
// here.
struct HelpRow {
    const char* name;
    std::vector<std::string> arguments;
    // The text that standard output must begin with; whatever follows it is left unchecked, so the
    // option descriptions can change freely.
    const char* starts;
};

// Kept apart from CliUsageTest because the streams swap roles: help goes to standard output and
// standard error stays empty.
class CliHelpTest : public ::testing::TestWithParam<HelpRow> {
protected:
    test::TempHome home;
};

// --help wins over everything else on the line and starts nothing.
TEST_P(CliHelpTest, PrintsTheCommandsUsage) {
    const HelpRow& row = GetParam();
    const std::string cli = test::InstallCli(home.root() + "/bin");
    const test::CliResult result = test::RunCli(cli, row.arguments, home.root());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A prefix test is stricter than a search: a warning or blank line printed before the usage
    // would fail it.
    EXPECT_TRUE(result.out.starts_with(row.starts)) << result.out;
    EXPECT_EQ(result.err, "");
}

// Find puts --help after a complete option, and RunNamesTheIsolationOptions puts it after --sealed
// with no program given, which would otherwise be an error. That row also compares the two
// synopsis lines in full, including the indentation of the second, so rewrapping them needs a
// change here.
const HelpRow kHelpRows[] = {
    {"Overview", {"--help"}, "Usage: veilstrand-cli COMMAND"},
    {"HelpCommand", {"help"}, "Usage: veilstrand-cli COMMAND"},
    {"Find", {"find", "--count", "3", "--help"}, "Usage: veilstrand-cli find"},
    {"Check", {"check", "-h"}, "Usage: veilstrand-cli check"},
    {"Run", {"run", "--help"}, "Usage: veilstrand-cli run"},
    {"RunNamesTheIsolationOptions",
     {"run", "--sealed", "--help"},
     "Usage: veilstrand-cli run [--proxy ADDRESS:PORT [--type socks4|socks5]]\n"
     "                          [--sealed | --hook] -- PROGRAM [ARGS...]\n"},
    {"Config", {"config", "--help"}, "Usage: veilstrand-cli config list"},
};

// The same prefix, Rows, is used for both suites; the fixture names keep the full test names
// apart.
INSTANTIATE_TEST_SUITE_P(Rows, CliHelpTest, ::testing::ValuesIn(kHelpRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
