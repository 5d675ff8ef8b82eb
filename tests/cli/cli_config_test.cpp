// `veilstrand-cli config`: the settings without the window, checked as the Options check them.
#include <gtest/gtest.h>

#include <QSettings>
#include <set>
#include <sstream>
#include <string>

#include "shell/settings.h"
#include "tests/cli/cli_process.h"
#include "tests/support/temp_home.h"

namespace {

// Checks the config command of a real CLI process against the settings file it leaves behind. The
// table test first lists the settings, so that a fresh profile has its defaults, notes the key's
// value, runs config set and compares the exit code, both output streams and the stored value with
// the row. A refused value must exit with 2 and leave the earlier value in place. The second test
// lists a new profile, compares the printed keys with those QSettings reads from the same file,
// and then compares get with list for one value.
constexpr const char kUnset[] = "<unset>";

struct SetRow {
    const char* name;
    const char* key;
    const char* typed;
    int exitCode;
    const char* stderrHas;  // empty: nothing on standard error
    const char* stored;     // what the settings hold afterwards; kUnset: the key's default stays
};

class CliConfigSetTest : public ::testing::TestWithParam<SetRow> {
protected:
    test::TempHome home;
};

TEST_P(CliConfigSetTest, StoresOnlyWhatTheSettingTakes) {
    const SetRow& row = GetParam();
    const std::string cli = test::InstallCli(home.root() + "/bin");
    // The listing makes the process store its defaults first. Without it, before would be read
    // from an empty profile, and a refused row would see the defaults arrive as a change.
    ASSERT_EQ(test::RunCli(cli, {"config", "list"}, home.root()).exitCode, 0);
    const std::string before = GetSettingString(row.key, kUnset);

    const test::CliResult result =
        test::RunCli(cli, {"config", "set", row.key, row.typed}, home.root());
    EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
    // Searching for an empty text would succeed on any output, so an empty stderrHas takes a
    // branch of its own that demands silence.
    if (*row.stderrHas == '\0') {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(row.stderrHas), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.out, "");
    // The test for kUnset compares addresses, not texts: a row that means unchanged has to name
    // kUnset itself, since a literal with the same characters may be a different pointer. For
    // NetworkTimeout typed as fast, the value read before must still be there; for ContentPort
    // typed as 8080, the stored text must be 8080.
    EXPECT_EQ(GetSettingString(row.key, kUnset), row.stored == kUnset ? before : row.stored);
}

// Typed values are escaped for the CLI to decode: DE\\nNL\\n in the source passes a backslash and
// an n, and the stored text holds real line ends. In the Backslash row a doubled backslash becomes
// one, while the pair \q stays as typed.
const SetRow kSetRows[] = {
    {"Flag", "ResolveDNS", "0", 0, "", "0"},
    {"FlagOutOfRange", "ResolveDNS", "2", 2, "bad value for ResolveDNS '2': it must be 0 or 1",
     kUnset},
    {"UnknownKey", "Bogus", "1", 2, "unknown setting 'Bogus'", kUnset},
    {"KeysAreSpelledExactly", "resolvedns", "0", 2, "unknown setting 'resolvedns'", kUnset},
    {"NotANumber", "NetworkTimeout", "fast", 2, "it must be a whole number", kUnset},
    {"NegativeTimeout", "NetworkTimeout", "-1", 2, "0 or more", kUnset},
    {"Port", "ContentPort", "8080", 0, "", "8080"},
    {"PortOutOfRange", "ActiveSOCKSPort", "70000", 2, "a port from 1 to 65535", kUnset},
    {"ProxyByName", "ActiveSOCKSAddress", "proxy.example", 2, "takes no host name", kUnset},
    {"ProxyIPv6", "ActiveSOCKSAddress", "2001:db8::7", 0, "", "2001:db8::7"},
    {"SocksType", "ActiveSOCKSType", "3", 2, "4 (SOCKS4) or 5 (SOCKS5)", kUnset},
    {"PortList", "FastHttpProxyPortFilter", "80,x", 2, "separated by commas", kUnset},
    {"Countries", "CountryFilterAdvanced", "DE\\nNL\\n", 0, "", "DE\nNL\n"},
    {"UnknownCountry", "CountryFilterAdvanced", "DE\\nXX\\n", 2, "'XX' is not one", kUnset},
    {"HostWithBlank", "ContentHost", "judge example", 2, "a host name or address", kUnset},
    {"Judge", "ContentHost", "judge.example.org", 0, "", "judge.example.org"},
    {"RequestWithLineEnds", "ShowIPRequestURL",
     "GET http://j.example/showip.php?sk=%s HTTP/1.0\\r\\nHost: j.example\\r\\n\\r\\n", 0, "",
     "GET http://j.example/showip.php?sk=%s HTTP/1.0\r\nHost: j.example\r\n\r\n"},
    {"ValueWithLeadingDash", "AppCmdLine", "-private http://127.0.2.1:8080/", 0, "",
     "-private http://127.0.2.1:8080/"},
    {"Backslash", "AppCmdLine", "C:\\\\x \\q", 0, "", "C:\\x \\q"},
    {"Isolation", "LaunchIsolation", "sealed", 0, "", "sealed"},
    {"IsolationSpelledExactly", "LaunchIsolation", "Sealed", 2, "it must be auto, sealed or hook",
     kUnset},
    {"IsolationDirect", "LaunchIsolation", "direct", 2, "it must be auto, sealed or hook", kUnset},
};

INSTANTIATE_TEST_SUITE_P(Rows, CliConfigSetTest, ::testing::ValuesIn(kSetRows),
                         [](const ::testing::TestParamInfo<SetRow>& row) {
                             return std::string(row.param.name);
                         });

// The list names every key the settings file holds after the defaults pass, once each, and get
// shows a value as list does.
TEST(CliConfigTest, ListsEveryStoredKeyAndGetAgrees) {
    test::TempHome home;
    const std::string cli = test::InstallCli(home.root() + "/bin");
    const test::CliResult list = test::RunCli(cli, {"config", "list"}, home.root());
    ASSERT_EQ(list.exitCode, 0) << list.err;

    std::set<std::string> listed;
    std::istringstream lines(list.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string key = line.substr(0, line.find('='));
        EXPECT_TRUE(listed.insert(key).second) << "listed twice: " << key;
    }
    QSettings file(QString::fromStdString(SettingsFilePath()), QSettings::IniFormat);
    file.beginGroup(QStringLiteral("Settings"));
    std::set<std::string> stored;
    for (const QString& key : file.childKeys())
        stored.insert(key.toStdString());
    EXPECT_EQ(listed, stored);

    const test::CliResult get =
        test::RunCli(cli, {"config", "get", "ShowIPRequestURL"}, home.root());
    EXPECT_EQ(get.exitCode, 0);
    EXPECT_NE(list.out.find("ShowIPRequestURL=" + get.out), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("HTTP/1.0\\r\\n"), std::string::npos) << "line ends shown escaped";
}

}  // namespace
