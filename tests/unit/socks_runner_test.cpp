/*
 * Checks the steps that lead to starting a program through the socksifier: the XML configuration,
 * the name of its file, the launcher's command line and argument list, and the changed PATH. The
 * builders are tested as plain functions with fixed paths; the runner is then tested on a real
 * directory, with settings, trace and desktop messages observed. One expected-text helper serves
 * both levels, so the generated file is held to the same template as the builder. Command lines
 * are split again after building, which ties the text form to the arguments a program would
 * receive.
 */
#include "launch/socks_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launch/socksifier_config.h"
#include "platform/command_line.h"
#include "shell/settings.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

// The configuration as the socksifier expects it, line by line: leading blanks and text.
std::string ExpectedConfig(const std::string& logFile, const std::string& server, int port,
                           int version) {
    // Blanks are kept apart as numbers so that the nesting stays readable; a wrong indent in the
    // output fails the comparison like any other difference.
    const std::vector<std::pair<int, std::string>> lines = {
        {0, "<?xml version='1.0' encoding='ISO-8859-1' ?>"},
        {3, "<freecap>"},
        {7, "<Main>"},
        {11, "<param name='Log' value='1'/>"},
        {11, "<param name='LogFile' value='" + logFile + "'/>"},
        {11, "<param name='LogLevel' value='14'/>"},
        {11, "<param name='LogTraffic' value='0'/>"},
        {11, "<param name='OneInstance' value='0'/>"},
        {11, "<param name='SysStartup' value='0'/>"},
        {11, "<param name='RunTray' value='0'/>"},
        {11, "<param name='MinimizeToTray' value='0'/>"},
        {11, "<param name='ResolveDNS' value='1'/>"},
        {11, "<param name='AddToCaptionText' value='0'/>"},
        {11, "<param name='ShowMessages' value='0'/>"},
        {11, "<param name='ViewStyle' value='0'/>"},
        {11, "<param name='Width' value='589'/>"},
        {11, "<param name='Height' value='449'/>"},
        {11, "<param name='Left' value='396'/>"},
        {11, "<param name='Top' value='149'/>"},
        {7, "</Main>"},
        {3, "<sockschain>"},
        {7, "<server name='0'>"},
        {11, "<param name='Server' value='" + server + "'/>"},
        {11, "<param name='Port' value='" + std::to_string(port) + "'/>"},
        {11, "<param name='Version' value='" + std::to_string(version) + "'/>"},
        {11, "<param name='Login' value=''/>"},
        {11, "<param name='Socks4Ident' value=''/>"},
        {11, "<param name='Password' value=''/>"},
        {11, "<param name='Auth' value='0'/>"},
        {11, "<param name='HttpUser' value=''/>"},
        {11, "<param name='HttpPass' value=''/>"},
        {11, "<param name='HttpAuth' value='0'/>"},
        {11, "<param name='InUse' value='1'/>"},
        {7, "</server>"},
        {3, "</sockschain>"},
        {0, "</freecap>"},
    };
    // Each line ends with CR LF, the last one included, whatever the platform.
    std::string text;
    for (const auto& [blanks, line] : lines)
        text += std::string(static_cast<size_t>(blanks), ' ') + line + "\r\n";
    return text;
}

TEST(SocksifierConfigTest, FollowsTheTemplateAndEscapesValues) {
    // Fields not set here keep their defaults, so the zeros in the expected text check those as
    // well.
    SocksifierSettings settings;
    settings.logEnabled = 1;
    settings.logLevel = 14;
    settings.resolveDns = 1;
    const struct {
        std::string logFile;
        std::string written;
    } cases[] = {
        {"/home/user/socksifier.log", "/home/user/socksifier.log"},
        {"/home/o'brien/a&b<c>\".log", "/home/o&apos;brien/a&amp;b&lt;c&gt;&quot;.log"},
    };
    for (const auto& row : cases) {
        settings.logFile = row.logFile;
        EXPECT_EQ(BuildSocksifierConfig(settings, "192.0.2.10", 1080, 5),
                  ExpectedConfig(row.written, "192.0.2.10", 1080, 5));
    }
}

// Ticks from 0x80000000 upwards turn negative when read as 32-bit signed: 0x80000001 is 2147483649
// - 4294967296 = -2147483647. The directory is joined as it is, so it must end with a slash.
TEST(SocksifierConfigTest, FileNameIsTheTickAsASignedNumber) {
    EXPECT_EQ(SocksifierConfigPath("/run/x/", 123456), "/run/x/123456");
    EXPECT_EQ(SocksifierConfigPath("/run/x/", 0x80000001u), "/run/x/-2147483647");
    EXPECT_EQ(SocksifierConfigPath("/run/x/", 0xFFFFFFFFu), "/run/x/-1");
}

TEST(LauncherCommandLineTest, IsBuiltPieceByPieceAndSplitsBack) {
    // The parameters are wrapped in a letter t on both sides without blanks, so "-new" arrives as
    // t-newt and with two arguments the first and the last each carry one. Empty parameters add
    // nothing, not even the letters. An application that is already quoted gets a second pair of
    // quotes, which cancel out when the line is split, so the argument is the bare path.
    const struct {
        std::string application;
        std::string parameters;
        std::string line;
        std::vector<std::string> argv;
    } cases[] = {
        {"/usr/bin/curl",
         "",
         R"("/d/vss" -f "/d/1" -u "/d/hooks.dll" "/usr/bin/curl")",
         {"/d/vss", "-f", "/d/1", "-u", "/d/hooks.dll", "/usr/bin/curl"}},
        {"/usr/bin/firefox",
         "-new",
         R"("/d/vss" -f "/d/1" -u "/d/hooks.dll" "/usr/bin/firefox" t-newt)",
         {"/d/vss", "-f", "/d/1", "-u", "/d/hooks.dll", "/usr/bin/firefox", "t-newt"}},
        {"/opt/My Browser/run",
         "-new http://check/ip",
         R"("/d/vss" -f "/d/1" -u "/d/hooks.dll" "/opt/My Browser/run" t-new http://check/ipt)",
         {"/d/vss", "-f", "/d/1", "-u", "/d/hooks.dll", "/opt/My Browser/run", "t-new",
          "http://check/ipt"}},
        {"\"/usr/bin/curl\"",
         "",
         R"("/d/vss" -f "/d/1" -u "/d/hooks.dll" ""/usr/bin/curl"")",
         {"/d/vss", "-f", "/d/1", "-u", "/d/hooks.dll", "/usr/bin/curl"}},
        {"/tmp/\xc3\xa9t\xc3\xa9/app",
         "--title \"a b\"",
         "\"/d/vss\" -f \"/d/1\" -u \"/d/hooks.dll\" \"/tmp/\xc3\xa9t\xc3\xa9/app\" t--title \"a "
         "b\"t",
         {"/d/vss", "-f", "/d/1", "-u", "/d/hooks.dll", "/tmp/\xc3\xa9t\xc3\xa9/app", "t--title",
          "a bt"}},
    };
    for (const auto& row : cases) {
        const std::string line = BuildLauncherCommandLine("/d/vss", "/d/1", "/d/hooks.dll",
                                                          row.application, row.parameters);
        EXPECT_EQ(line, row.line);
        // The split must give back the listed arguments, which shows that blanks inside a quoted
        // path do not break it apart.
        EXPECT_EQ(platform::SplitCommandLine(line), row.argv) << line;
    }
}

// Here the letters are put on the arguments and not on the text, so blanks at the ends do not
// matter: a blank-only string yields no argument at all. An empty quoted argument does count: x ""
// becomes tx and t, and a lone "" becomes tt, as it is first and last at once.
TEST(LauncherArgvTest, WrapsTheParametersAndKeepsEmptyOnesAtEitherEnd) {
    const struct {
        std::string parameters;
        std::vector<std::string> tail;  // after the application
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"-new", {"t-newt"}},
        {" -new  http://x/ ", {"t-new", "http://x/t"}},  // blanks around make no arguments
        {"x \"\"", {"tx", "t"}},                         // an empty last argument
        {"\"\" x", {"t", "xt"}},
        {"\"\"", {"tt"}},
        {"--title \"a b\"", {"t--title", "a bt"}},
    };
    for (const auto& row : cases) {
        // The fixed part is the same for each row; the row's tail follows the application, as in
        // the text form.
        std::vector<std::string> expected = {"/d/vss", "-f", "/d/1", "-u", "/d/hooks.dll", "/a"};
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(BuildLauncherArgv("/d/vss", "/d/1", "/d/hooks.dll", "/a",
                                    platform::SplitArguments(row.parameters)),
                  expected)
            << row.parameters;
    }
}

// A backslash is an ordinary character unless a run of them meets a quote. There each pair gives
// one backslash, and an odd one left over makes the quote literal: "a\\" ends after a\, while
// "a\\\"b" gives a\"b. Inside quotes a doubled quote stands for one, and a missing closing quote
// lets the argument run to the end of the line. An empty line still gives one empty argument for
// the program name.
TEST(CommandLineSplitTest, FollowsTheQuoteAndBackslashRules) {
    const struct {
        const char* line;
        std::vector<std::string> argv;
    } cases[] = {
        {R"(prog a  b	c)", {"prog", "a", "b", "c"}},
        {R"("C:\dir with\prog" x)", {"C:\\dir with\\prog", "x"}},
        {R"(prog "a b" "")", {"prog", "a b", ""}},
        {R"(prog a\\b a\"b)", {"prog", "a\\\\b", "a\"b"}},
        {R"(prog "a\\" b)", {"prog", "a\\", "b"}},
        {R"(prog "a\\\"b")", {"prog", "a\\\"b"}},
        {R"(prog "say ""hi""")", {"prog", "say \"hi\""}},
        {R"(prog "unclosed arg)", {"prog", "unclosed arg"}},
        {"", {""}},
    };
    for (const auto& row : cases)
        EXPECT_EQ(platform::SplitCommandLine(row.line), row.argv) << row.line;
}

class SocksRunnerTest : public ::testing::Test {
protected:
    // The log path comes from home, so home has to stay declared before trace.
    SocksRunnerTest() : trace(home.root() + "/trace.log") {}
    test::TempHome home;
    test::TraceCapture trace;
};

TEST_F(SocksRunnerTest, PathGetsTheDirectoryFirst) {
    CSocksRunner runner;
    // No colon is added when the old PATH is empty or null, as an empty entry at the end of PATH
    // would mean the current directory.
    const struct {
        const char* old;
        std::string expected;
    } cases[] = {
        {"/usr/bin:/bin", "/run/vs/dir/:/usr/bin:/bin"},
        {"", "/run/vs/dir/"},
        {nullptr, "/run/vs/dir/"},
    };
    for (const auto& row : cases) {
        // Resets PATH for each row, since the call before has already put its directory in front.
        home.SetEnv("PATH", row.old);
        EXPECT_TRUE(runner.ResetEnvironment("/run/vs/dir/"));
        EXPECT_EQ(std::string(std::getenv("PATH")), row.expected);
    }
}

TEST_F(SocksRunnerTest, GeneratedConfigurationLandsInTheDirectory) {
    // The runner gets server, port and version as arguments, but takes the log and DNS values from
    // the store, so they are written before it is asked.
    WriteProfileInt(kSettingsSection, "SocksifierLogEnabled", 1);
    WriteProfileString(kSettingsSection, "SocksifierLogFile", "/var/log/o'brien.log");
    WriteProfileInt(kSettingsSection, "SocksifierLogLevel", 14);
    WriteProfileInt(kSettingsSection, "ResolveDNS", 1);
    CSocksRunner runner;
    const std::string path =
        runner.GenerateXMLConfig(nullptr, "192.0.2.10", 1080, 4, home.root() + "/");
    ASSERT_FALSE(path.empty());
    // Cuts off the directory and its slash. The rest is a tick that differs from run to run, so
    // the test checks for digits and a minus sign and not for a fixed name.
    const std::string name = path.substr(home.root().size() + 1);
    EXPECT_EQ(name.find_first_not_of("-0123456789"), std::string::npos) << name;
    EXPECT_EQ(test::ReadFile(path),
              ExpectedConfig("/var/log/o&apos;brien.log", "192.0.2.10", 1080, 4));
    EXPECT_TRUE(trace.Has("GenerateXMLConfig: sucecss"));
}

TEST_F(SocksRunnerTest, UnwritableDirectoryIsAnInternalError) {
    // Has to exist before the call, as the runner shows its error while generating.
    test::RecordingDesktop desktop;
    CSocksRunner runner;
    // The directory was never created, so opening the file fails with ENOENT. That 2 must appear
    // both in the trace and in the message, and the empty path tells the caller that there is no
    // configuration to use.
    EXPECT_EQ(runner.GenerateXMLConfig(nullptr, "192.0.2.10", 1080, 5, home.root() + "/missing/"),
              "");
    EXPECT_TRUE(trace.Has("GenerateXMLConfig: Cannot open XML config file - 2"));
    ASSERT_EQ(desktop.messages().size(), 1u);
    EXPECT_TRUE(desktop.messages()[0].text.starts_with("Internal error 9 : 2."));
}

}  // namespace
