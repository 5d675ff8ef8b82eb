// The settings that the launcher hands to the hook library in VEILSTRAND_SOCKS.
#include "socksifier/common/hook_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "socksifier/launcher/launcher_config.h"
#include "tests/socksifier/socksifier_harness.h"
#include "tests/support/temp_home.h"

namespace {

// Builds settings with every awkward value, then checks that encoding to text and decoding again
// gives them back. Further tests follow the two ends of that path: the launcher's XML parser,
// which fills the same structure and supplies a default profile directory, and the decoder, which
// gets hand-written texts on both sides of its limits. Failures come back as a zero length or
// false, and the parser and decoder also give a reason in an error text. Texts at least as short
// as the first decoder row must stay acceptable, because optional fields may be absent.
vs_settings Sample() {
    vs_settings settings{};
    settings.version = 5;
    // strcpy has no bound, so a literal put here must fit its array together with the closing NUL.
    std::strcpy(settings.server, "2001:db8::7");
    settings.port = 1080;
    settings.resolve_dns = 1;
    settings.log_enabled = 1;
    settings.log_level = 2;
    settings.log_traffic = 1;
    // Holds a space, a semicolon, an equals sign, a percent sign and a two-byte UTF-8 letter, so
    // the path survives only if the encoder escapes whatever the format uses itself.
    std::strcpy(settings.log_file, "/tmp/a dir/l\xc3\xb6g;x=1%2.txt");
    std::strcpy(settings.names_file, "/run/user/1/x/-5.names");
    // Unescaped, the part after the semicolon would read as a field of its own,
    // relay=x/Veilstrand, and cut the path short. The space after the hex escape also matters: a b
    // directly behind it would be taken as another hex digit.
    std::strcpy(settings.browser_profiles, "/home/\xc3\xa5 b/.local/share;relay=x/Veilstrand");
    std::strcpy(settings.relay, "veilstrand-relay-0123456789abcdef0123456789abcdef");
    settings.relay_port4 = 40001;
    // The highest port there is, to show that the field is not narrowed or read as signed on the
    // way.
    settings.relay_port6 = 65535;
    return settings;
}

TEST(HookSettingsTest, RoundTrips) {
    const vs_settings settings = Sample();
    // One escaped byte takes three characters, as in %00, hence the factor of three; the 256
    // leaves space for keys and short values.
    char text[VS_LOG_FILE_MAX * 3 + 256];
    ASSERT_GT(vs_settings_encode(&settings, text, sizeof text), 0u);
    // The separators of the format never appear inside a value.
    EXPECT_EQ(std::string(text).find("a dir"), std::string::npos) << text;
    // Starts from zeroes, so a value found below can only have come from the text.
    vs_settings back{};
    char error[160];
    ASSERT_TRUE(vs_settings_decode(text, &back, error, sizeof error)) << error << "\n" << text;
    EXPECT_EQ(back.version, 5);
    EXPECT_STREQ(back.server, "2001:db8::7");
    EXPECT_EQ(back.port, 1080);
    EXPECT_EQ(back.resolve_dns, 1);
    EXPECT_EQ(back.log_enabled, 1);
    EXPECT_EQ(back.log_level, 2);
    EXPECT_EQ(back.log_traffic, 1);
    // Compared with the source structure rather than a second literal, since the whole path must
    // return byte for byte.
    EXPECT_STREQ(back.log_file, settings.log_file);
    EXPECT_STREQ(back.names_file, settings.names_file);
    EXPECT_STREQ(back.browser_profiles, settings.browser_profiles);
    EXPECT_STREQ(back.relay, settings.relay);
    EXPECT_EQ(back.relay_port4, 40001);
    EXPECT_EQ(back.relay_port6, 65535);
}

// The relay name alone has 49 characters, so 40 bytes can never hold the text. The encoder must
// then leave an empty string and not the part that did fit: a text cut between two fields could
// still decode, with the later settings silently lost.
TEST(HookSettingsTest, RefusesTooSmallABuffer) {
    const vs_settings settings = Sample();
    char text[40];
    EXPECT_EQ(vs_settings_encode(&settings, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
}

// The launcher tells the hook where the anonymous browser profiles live: as the program's
// configuration names it, else the user's data directory as the program finds it.
TEST(HookSettingsTest, TheLauncherNamesWhereTheBrowserProfilesLive) {
    const std::string text = socks_test::ConfigText({.server = "127.0.1.1", .port = 1080});
    const std::string main = "<Main>\r\n";
    // Puts the parameter directly behind the opening Main tag. The search includes the carriage
    // return and line feed, so it depends on ConfigText writing that line ending.
    const auto with = [&](const std::string& profiles) {
        std::string changed = text;
        changed.insert(changed.find(main) + main.size(),
                       "<param name='BrowserProfiles' value='" + profiles + "'/>\r\n");
        return changed;
    };
    vs_settings settings{};
    std::string error;
    // The XML entity has to be resolved before the path is stored: &amp; becomes a single
    // ampersand.
    ASSERT_TRUE(vss::ParseLauncherConfig(with("/data/V &amp; s"), settings, error)) << error;
    EXPECT_STREQ(settings.browser_profiles, "/data/V & s");
    // The same structure is passed again on purpose. The path from the parse before must be
    // cleared when the parameter is absent.
    ASSERT_TRUE(vss::ParseLauncherConfig(text, settings, error)) << error;
    EXPECT_STREQ(settings.browser_profiles, "");
    // A relative path is refused, and the message has to name the parameter so that the user can
    // find it.
    EXPECT_FALSE(vss::ParseLauncherConfig(with("relative/profiles"), settings, error));
    EXPECT_NE(error.find("BrowserProfiles"), std::string::npos) << error;

    // Without the param, every hooked launch still names the place: the user's.
    test::TempHome home;
    const std::string path = home.root() + "/launch.xml";
    test::WriteFile(path, text);
    // Parsing alone left the field empty; loading from a file is the step that fills in the
    // default.
    ASSERT_TRUE(vss::LoadLauncherConfig(path, settings, error)) << error;
    EXPECT_EQ(std::string(settings.browser_profiles), home.data() + "/Veilstrand/browser-profiles");

    // The account database is the last resort, looked up by effective user id. getpwuid returns
    // storage that a later call may overwrite, so the directory is copied into a string at once.
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const std::string database = std::string(entry->pw_dir) + "/.local/share";
    // The order of choice is an absolute data directory, then an absolute home with /.local/share
    // added, then the database. Null, empty and relative values all count as not given: "relative"
    // with /x/home yields /x/home/.local/share.
    const struct {
        const char* dataHome;
        const char* home;
        std::string data;
    } cases[] = {
        {"/x/data", "/x/home", "/x/data"},
        {nullptr, "/x/home", "/x/home/.local/share"},
        {"relative", "/x/home", "/x/home/.local/share"},
        {"", "", database},
        {nullptr, "relative", database},
    };
    for (const auto& row : cases) {
        // Null pointers are replaced by a word in the failure message, because streaming a null
        // char pointer is undefined.
        EXPECT_EQ(vss::DefaultBrowserProfiles(row.dataHome, row.home),
                  row.data + "/Veilstrand/browser-profiles")
            << (row.dataHome ? row.dataHome : "(none)") << " " << (row.home ? row.home : "(none)");
    }
}

struct DecodeCase {
    const char* name;
    const char* text;
    bool valid;
};

// GoogleTest finds this function by the argument's type and uses it to show a row by name instead
// of as raw bytes.
void PrintTo(const DecodeCase& row, std::ostream* out) {
    *out << row.name;
}

class HookSettingsDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HookSettingsDecodeTest, Decodes) {
    vs_settings settings{};
    // Begins empty, so a non-empty text after a refusal proves that the decoder wrote a reason.
    char error[160] = "";
    EXPECT_EQ(vs_settings_decode(GetParam().text, &settings, error, sizeof error), GetParam().valid)
        << error;
    if (!GetParam().valid) {
        EXPECT_STRNE(error, "");
    }
}

// Rows sit on both sides of each limit: versions 4 and 5 pass and 3 does not, ports run from 1 to
// 65535, and the log level takes the full range of int, so 2147483647 passes and 2147483648 fails.
// Relay ports may be 0, unlike the server's port. An escaped NUL is refused because it would end
// the C string early, turning a%00b into just a.
INSTANTIATE_TEST_SUITE_P(
    Texts, HookSettingsDecodeTest,
    ::testing::Values(
        DecodeCase{"Minimal", "version=4;server=127.0.1.1;port=1080", true},
        DecodeCase{
            "Full",
            "version=5;server=127.0.1.1;port=1;dns=1;log=0;level=0;traffic=0;logfile=", true},
        DecodeCase{"Empty", "", false}, DecodeCase{"NoPort", "version=5;server=127.0.1.1", false},
        DecodeCase{"PortZero", "version=5;server=127.0.1.1;port=0", false},
        DecodeCase{"PortTooBig", "version=5;server=127.0.1.1;port=65536", false},
        DecodeCase{"Version3", "version=3;server=127.0.1.1;port=1080", false},
        DecodeCase{"HostName", "version=5;server=proxy.test;port=1080", false},
        DecodeCase{"UnknownKey", "version=5;server=127.0.1.1;port=1080;colour=1", false},
        DecodeCase{"NoEquals", "version=5;server=127.0.1.1;port=1080;dns", false},
        DecodeCase{"BadEscape", "version=5;server=127.0.1.1;port=1080;logfile=%zz", false},
        DecodeCase{"CutEscape", "version=5;server=127.0.1.1;port=1080;logfile=%4", false},
        DecodeCase{"EscapedNul", "version=5;server=127.0.1.1;port=1080;logfile=a%00b", false},
        DecodeCase{"NotANumber", "version=5;server=127.0.1.1;port=10x", false},
        // Settings of a launcher without the place of the profiles still decode.
        DecodeCase{"NoProfiles", "version=5;server=127.0.1.1;port=1080;profiles=", true},
        DecodeCase{"NoRelay", "version=5;server=127.0.1.1;port=1080;relay=;relay4=0;relay6=0",
                   true},
        DecodeCase{"RelayPortTooBig", "version=5;server=127.0.1.1;port=1080;relay4=65536", false},
        // The launcher's configuration takes any int as the log level.
        DecodeCase{"LevelIntMax", "version=5;server=127.0.1.1;port=1080;level=2147483647", true},
        DecodeCase{"LevelIntMin", "version=5;server=127.0.1.1;port=1080;level=-2147483648", true},
        DecodeCase{"LevelBeyondInt", "version=5;server=127.0.1.1;port=1080;level=2147483648",
                   false}),
    [](const ::testing::TestParamInfo<DecodeCase>& row) { return std::string(row.param.name); });

}  // namespace
