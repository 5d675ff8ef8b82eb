// The launcher's reading of the XML configuration: the program's own file, and broken ones.
#include "socksifier/launcher/launcher_config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/socksifier/socksifier_harness.h"

namespace {

using socks_test::ConfigText;
using socks_test::ConfigValues;

// Feeds the launcher's XML reader with configurations and checks the settings or the error that
// comes out. Good texts come from ConfigText with chosen values; bad ones are mostly made from one
// good text by changing a single spot, so that each refusal has one cause. Most tests parse a
// string directly, while those about relative paths and missing files go through the loader, which
// reads from disk.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    // If the wording of the generated text changes, the edit would do nothing and a row would test
    // a good file. The check reports the phrase that was not found.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(LauncherConfigTest, ReadsTheProgramsFile) {
    // Version 4 is chosen because 5 is what ConfigText writes when none is given, so the result
    // shows that the number was really read.
    ConfigValues values{.server = "127.0.1.1",
                        .port = 1080,
                        .version = 4,
                        .resolveDns = 1,
                        .log = 1,
                        .logFile = "/var/log/socks.log",
                        .logLevel = 2,
                        .logTraffic = 1};
    vs_settings settings{};
    std::string error;
    ASSERT_TRUE(vss::ParseLauncherConfig(ConfigText(values), settings, error)) << error;
    EXPECT_EQ(settings.version, 4);
    EXPECT_STREQ(settings.server, "127.0.1.1");
    EXPECT_EQ(settings.port, 1080);
    EXPECT_EQ(settings.resolve_dns, 1);
    EXPECT_EQ(settings.log_enabled, 1);
    EXPECT_STREQ(settings.log_file, "/var/log/socks.log");
    EXPECT_EQ(settings.log_level, 2);
    EXPECT_EQ(settings.log_traffic, 1);
}

TEST(LauncherConfigTest, TakesEscapesAndBytesAsWritten) {
    // The runner escapes an apostrophe; a UTF-8 file name arrives unchanged although the
    // declaration says ISO-8859-1.
    ConfigValues values{
        .server = "::1", .port = 65535, .log = 1, .logFile = "/tmp/it&apos;s \xc3\xa9.log"};
    vs_settings settings{};
    std::string error;
    // The accented letter is the two bytes C3 A9. Converting them from ISO-8859-1 to UTF-8 would
    // give four bytes, C3 83 C2 A9, and name a different file.
    ASSERT_TRUE(vss::ParseLauncherConfig(ConfigText(values), settings, error)) << error;
    EXPECT_STREQ(settings.log_file, "/tmp/it's \xc3\xa9.log");
    EXPECT_STREQ(settings.server, "::1");
    EXPECT_EQ(settings.port, 65535);
    // Neither this nor the name resolution flag was set above, so both show what ConfigText writes
    // by default.
    EXPECT_EQ(settings.version, 5);
    EXPECT_EQ(settings.resolve_dns, 0);
}

// A relative path means something else to a process with another working directory, so the loader
// has to fix it while the launcher's own directory still applies.
TEST(LauncherConfigTest, MakesARelativeLogFileAbsolute) {
    socks_test::TempDir dir;
    ConfigValues values{.server = "127.0.1.1", .port = 1080, .log = 1, .logFile = "socks.log"};
    const std::string path = dir.Write("config", ConfigText(values));
    vs_settings settings{};
    std::string error;
    ASSERT_TRUE(vss::LoadLauncherConfig(path, settings, error)) << error;
    char cwd[PATH_MAX];
    // On failure the buffer's content is not usable, so the test has to stop before comparing.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The base is the working directory of the process, not the temporary directory that holds the
    // configuration.
    EXPECT_EQ(std::string(settings.log_file), std::string(cwd) + "/socks.log");
}

// A file that cannot be opened has its own message, distinct from the XML error that an empty or
// broken file gives.
TEST(LauncherConfigTest, MissingFileIsAnError) {
    vs_settings settings{};
    std::string error;
    EXPECT_FALSE(vss::LoadLauncherConfig("/nonexistent/veilstrand/config", settings, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

struct BadCase {
    const char* name;
    // Owns its text, because most rows are built at run time by Replace and have no literal to
    // point to.
    std::string text;
    const char* mentions;  // part of the error message
};

void PrintTo(const BadCase& row, std::ostream* out) {
    *out << row.name;
}

class LauncherConfigBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(LauncherConfigBadTest, Refuses) {
    vs_settings settings{};
    std::string error;
    EXPECT_FALSE(vss::ParseLauncherConfig(GetParam().text, settings, error));
    // Only a part of the message is compared, enough to show that the refusal came from the
    // intended check and not from an earlier one.
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

// The starting point for the edited rows. It must itself be acceptable, or the rows would be
// refused for a reason other than their edit.
const std::string kGood = ConfigText({.server = "127.0.1.1", .port = 1080, .version = 5});

INSTANTIATE_TEST_SUITE_P(
    Files, LauncherConfigBadTest,
    ::testing::Values(
        BadCase{"Empty", "", "XML"}, BadCase{"Garbage", "\x01\x02 not xml at all", "XML"},
        BadCase{"Truncated", kGood.substr(0, kGood.size() / 2), "XML"},
        BadCase{"OtherRoot", "<config><sockschain/></config>", "freecap"},
        BadCase{"NoServer", Replace(kGood, "<server name='0'>", "<server name='1'>"),
                "server name='0'"},
        BadCase{"NoChain", "<freecap><Main/></freecap>", "server name='0'"},
        BadCase{"MissingPort", Replace(kGood, "<param name='Port' value='1080'/>", ""), "Port"},
        BadCase{"PortZero", Replace(kGood, "value='1080'", "value='0'"), "Port"},
        BadCase{"PortTooBig", Replace(kGood, "value='1080'", "value='65536'"), "Port"},
        BadCase{"PortNotANumber", Replace(kGood, "value='1080'", "value='80a'"), "Port"},
        BadCase{"PortNegative", Replace(kGood, "value='1080'", "value='-1'"), "Port"},
        BadCase{"Version3", Replace(kGood, "'Version' value='5'", "'Version' value='3'"),
                "Version"},
        BadCase{"VersionEmpty", Replace(kGood, "'Version' value='5'", "'Version' value=''"),
                "Version"},
        BadCase{"HostName", Replace(kGood, "value='127.0.1.1'", "value='proxy.test'"), "numeric"},
        BadCase{"ShortIpv4", Replace(kGood, "value='127.0.1.1'", "value='127.1'"), "numeric"},
        BadCase{"EmptyServer", Replace(kGood, "value='127.0.1.1'", "value=''"), "numeric"},
        BadCase{"Authentication", Replace(kGood, "'Auth' value='0'", "'Auth' value='1'"), "Auth"},
        BadCase{"LogLevelNotANumber",
                Replace(kGood, "'LogLevel' value='0'", "'LogLevel' value='x'"), "LogLevel"}),
    [](const ::testing::TestParamInfo<BadCase>& row) { return std::string(row.param.name); });

}  // namespace
