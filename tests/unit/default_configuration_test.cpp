/*
 * Checks how InitDefaultConfiguration fills the settings store, how ResetSettingToDefault restores
 * one key and how DumpConfiguration writes the values to the trace. AllKeys is the table of
 * expected values, and Read, Write, UserValue and Show let the loops treat numbers and strings
 * alike. A new store gets every key, with a few values of its own; a store of an older generation
 * has the marked keys reset; a current or newer one only has missing keys filled in. Tests that go
 * through several stores make a fresh TempHome for each round, and SetUp supplies the browser the
 * defaults find.
 */
#include "shell/default_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "shell/browser_location.h"
#include "shell/data_paths.h"
#include "shell/module_paths.h"
#include "shell/public_sources.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;
using Value = std::variant<int, std::string>;

struct Key {
    const char* name;
    // The type held here also decides how the key is read and written, so it must match the type
    // the program uses for the key.
    Value installDefault;
    bool reset;  // replaced by its install default on an upgrade
};

// Every key the defaults pass knows, with its install default.
std::vector<Key> AllKeys() {
    // The table is built at each call because several defaults, such as the browser and the log
    // file path, depend on the environment that SetUp and the current TempHome put in place.
    const std::string judge = "judge.veilstrand.example";
    const std::string userAgent =
        "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1;)\r\n";
    // Version and InstallPath are marked false although an upgrade does set them. The loops over
    // stored values pass over both for that reason.
    return {
        {"Version", 51, false},
        {"InstallPath", GetModuleDirectory(), false},
        {"ActiveSOCKSAddress", std::string(), false},
        {"ActiveSOCKSPort", 1080, false},
        {"ActiveSOCKSType", 5, false},
        {"ProxySelectionType", 1, false},
        {"ProxyListingURLs", DefaultProxyListingURLs(), true},
        {"URLListPosition", 0, false},
        {"ProxyEntryPosition", 0, false},
        {"StartFromFirst", 0, false},
        {"CountryFilterAdvanced", std::string(), false},
        {"SocksifierLogEnabled", 0, false},
        {"SocksifierLogFile", WritableFilePath("socksifier.log"), false},
        {"SocksifierLogLevel", 14, false},
        {"ResolveDNS", 1, true},
        {"LogTraffic", 0, false},
        {"AddToCaptionText", 0, false},
        {"ShowMessages", 0, false},
        {"CountryFilterEnabled", 0, false},
        {"SocksifierSelection", 0, false},
        {"NetworkTimeout", 5000, false},
        {"Maxt", 13, false},
        {"Log", 1, true},
        {"ContentHost", judge, true},
        {"ContentPort", 80, false},
        {"NumSuccessChecks", 3, false},
        {"AppCmdLine", std::string("http://check.veilstrand.example/ip_check.php"), true},
        {"SocksTypeFilter", 5, false},
        {"WebBrowserPath", GetIELocation(), false},
        {"Port1080Only", 1, false},
        {"CheckNewVersions", 1, false},
        {"DetailedLog", 20, false},
        {"ProxyRandomization", 1, false},
        {"WarnAboutFirewall", 1, false},
        {"ShowIPRequestURL",
         "GET http://" + judge + "/showip.php?sk=%s HTTP/1.0\r\n" + userAgent + "Host: " + judge +
             "\r\n\r\n",
         true},
        {"UseFastHttpProxy", 1, true},
        {"FastHttpProxyRequest",
         "GET /pr/getp.php HTTP/1.0\r\n" + userAgent + "Host: fastproxy.veilstrand.example\r\n\r\n",
         true},
        {"FastHttpProxyRequestCountry",
         "GET /pr/getp.php?cc=%s HTTP/1.0\r\n" + userAgent +
             "Host: fastproxy.veilstrand.example\r\n\r\n",
         true},
        {"FastHttpProxyHost", std::string("fastproxy.veilstrand.example"), true},
        {"FastHttpProxyPortFilterEnabled", 0, true},
        {"FastHttpProxyPortFilter", std::string("80"), true},
        {"RequireHttpSslProxy", 0, true},
        {"UseVendorProxies", 1, true},
        {"UseCustomProxies", 1, true},
        {"VendorHTTPListRequest",
         std::string("http://check.veilstrand.example/customers/http-proxies.html%s"), true},
        {"VendorSOCKSListRequest",
         std::string("http://check.veilstrand.example/customers/socks-proxies.html%s"), true},
    };
}

bool Stored(const char* key) {
    // The fallback begins with a control character so that it won't be mistaken for a real value.
    // A key stored with an empty value counts as stored.
    return GetSettingString(key, "\x01missing") != "\x01missing";
}

Value Read(const Key& key) {
    // Neither fallback equals a default or a value from UserValue, so a missing key fails the
    // comparison instead of slipping through.
    if (std::holds_alternative<int>(key.installDefault))
        return GetProfileInt(kSettingsSection, key.name, -12345);
    return GetSettingString(key.name, "\x01missing");
}

// A value of the same type as the key's default that differs from it.
Value UserValue(const Key& key) {
    // For example 1080 becomes 2080, and an empty string becomes ` (mine)`, whose leading blank
    // the store has to keep.
    if (const int* number = std::get_if<int>(&key.installDefault))
        return *number + 1000;
    return std::get<std::string>(key.installDefault) + " (mine)";
}

void Write(const char* name, const Value& value) {
    // An empty string is written as an empty value here. Only a null pointer, which c_str() never
    // gives, deletes a key.
    if (const int* number = std::get_if<int>(&value))
        WriteProfileInt(kSettingsSection, name, *number);
    else
        WriteProfileString(kSettingsSection, name, std::get<std::string>(value).c_str());
}

// Gives failures a readable text. A number and its digits as a string would look equal, but both
// sides of each comparison take their type from the same key.
std::string Show(const Value& value) {
    return std::holds_alternative<int>(value) ? std::to_string(std::get<int>(value))
                                              : std::get<std::string>(value);
}

// The browser the defaults pass finds is ours: the machine's browsers and desktop settings may
// change while the tests run.
class DefaultConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bin = home.root() + "/bin";
        fs::create_directory(bin);
        test::WriteFile(bin + "/x-www-browser", "#!/bin/sh\n");
        fs::permissions(bin + "/x-www-browser", fs::perms::owner_all);
        // With only this folder on the PATH, no browser or desktop tool of the machine can be
        // found through it.
        home.SetEnv("PATH", bin.c_str());
        home.SetEnv("XDG_DATA_DIRS", home.data().c_str());
        home.SetEnv("XDG_CONFIG_DIRS", home.config().c_str());
        // Stops the test early if some other browser is still found, since the WebBrowserPath
        // default would then depend on the machine.
        ASSERT_EQ(GetIELocation(), bin + "/x-www-browser");
    }

    test::TempHome home;
};

// What a new profile starts with where it differs from what an upgrade resets: it relies on
// public judges and lists, so it has no own judge, no vendor lists and no port or type limit.
Value NewProfileDefault(const Key& key) {
    // The replacements keep the type of the key: an empty string for ContentHost and 0 for the
    // three numbers, which are 5, 1 and 1 in the table.
    const std::string name = key.name;
    if (name == "ContentHost")
        return std::string();
    if (name == "SocksTypeFilter" || name == "Port1080Only" || name == "UseVendorProxies")
        return 0;
    return key.installDefault;
}

TEST_F(DefaultConfigurationTest, FirstRunCreatesEveryKeyWithItsInstallDefault) {
    // Opened before the pass so that the log holds all of its messages.
    test::TraceCapture trace(home.root() + "/trace.log");
    InitDefaultConfiguration();
    for (const Key& key : AllKeys())
        EXPECT_EQ(Show(Read(key)), Show(NewProfileDefault(key))) << key.name;
    // These keys are not in AllKeys, so the loop above does not cover them.
    EXPECT_EQ(GetSettingString("ValidationURLs", ""), DefaultValidationURLs());
    EXPECT_EQ(GetSettingString("MinimumAnonymity", ""), "anonymous");
    EXPECT_EQ(GetProfileInt(kSettingsSection, "RefuseUnverified", -1), 0);
    EXPECT_EQ(GetSettingString("GeoIPFile", ""), "/usr/share/tor/geoip");
    // The fallback differs from the expected value, so this shows that the key is stored and
    // empty, not missing.
    EXPECT_EQ(GetSettingString("JudgePublicKey", "?"), "");
    EXPECT_FALSE(Stored("RecentAppsList"));
    EXPECT_FALSE(Stored("RecentAppsMaxCount"));
    // A store without a Version goes through the upgrade branch as well, so a first run logs the
    // same single message.
    EXPECT_EQ(trace.Messages(), std::vector<std::string>{"Upgrading installation"});
}

TEST_F(DefaultConfigurationTest, UpgradeFromAnOlderGenerationResetsOnlyTheResetKeys) {
    for (int generation : {0, 50}) {
        test::TempHome store;
        for (const Key& key : AllKeys())
            Write(key.name, UserValue(key));
        // Must follow the loop, which has just written 1051 as the Version; with that value the
        // pass would see a newer store and reset nothing.
        WriteProfileInt(kSettingsSection, "Version", generation);

        InitDefaultConfiguration();

        int resets = 0;
        for (const Key& key : AllKeys()) {
            if (std::string(key.name) == "Version" || std::string(key.name) == "InstallPath")
                continue;
            // An upgrade uses the table's defaults and not those of a new profile: ContentHost
            // becomes the judge's host name here, while a first run leaves it empty.
            const Value expected = key.reset ? key.installDefault : UserValue(key);
            EXPECT_EQ(Show(Read(key)), Show(expected)) << key.name << " from " << generation;
            resets += key.reset;
        }
        // Guards the table itself: a reset mark added or dropped in AllKeys changes this count, so
        // the set of overwritten keys cannot change unnoticed.
        EXPECT_EQ(resets, 17);
        EXPECT_EQ(GetProfileInt(kSettingsSection, "Version", 0), 51);
        EXPECT_EQ(GetSettingString("InstallPath", ""), GetModuleDirectory());
    }
}

TEST_F(DefaultConfigurationTest, CurrentOrNewerGenerationKeepsEveryValue) {
    for (int generation : {51, 52}) {
        test::TempHome store;
        for (const Key& key : AllKeys())
            Write(key.name, UserValue(key));
        // Written after the loop for the same reason as in the upgrade test: the loop stores a
        // Version of its own.
        WriteProfileInt(kSettingsSection, "Version", generation);
        test::TraceCapture trace(store.root() + "/trace.log");

        InitDefaultConfiguration();

        for (const Key& key : AllKeys()) {
            if (std::string(key.name) == "Version" || std::string(key.name) == "InstallPath")
                continue;
            EXPECT_EQ(Show(Read(key)), Show(UserValue(key))) << key.name << " at " << generation;
        }
        // A newer generation is set back to 51, yet none of the values checked above are reset on
        // the way.
        EXPECT_EQ(GetProfileInt(kSettingsSection, "Version", 0), 51);
        EXPECT_TRUE(trace.Messages().empty()) << "no upgrade";
    }
}

TEST_F(DefaultConfigurationTest, DeletedKeysComeBackWithoutAnUpgrade) {
    InitDefaultConfiguration();
    // A value of the user's that the second pass has to leave alone while it fills the gaps around
    // it.
    WriteProfileInt(kSettingsSection, "Maxt", 4);
    for (const char* name : {"NetworkTimeout", "ContentHost", "AppCmdLine"})
        WriteProfileString(kSettingsSection, name, nullptr);

    InitDefaultConfiguration();

    EXPECT_EQ(GetProfileInt(kSettingsSection, "NetworkTimeout", 0), 5000);
    // The first pass stored an empty host as for a new profile. The store is no longer new, so the
    // deleted key comes back with the table's default.
    EXPECT_EQ(GetSettingString("ContentHost", ""), "judge.veilstrand.example");
    EXPECT_EQ(GetSettingString("AppCmdLine", ""), DefaultAppCmdLine());
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 0), 4);
}

// The old default's "-new" would reach a Linux browser as a page to open; the user's own
// parameters stay, also when they resemble it.
TEST_F(DefaultConfigurationTest, TheOldBrowserParametersDefaultIsReplaced) {
    // An empty `after` means that the stored value stays. Only the exact old default is replaced:
    // the second row differs from it by one trailing blank and is kept.
    const struct {
        std::string stored, after;
    } rows[] = {
        {"-new http://check.veilstrand.example/ip_check.php", DefaultAppCmdLine()},
        {"-new http://check.veilstrand.example/ip_check.php ", ""},
        {"-new http://start.example/", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        test::TempHome store;
        InitDefaultConfiguration();
        WriteProfileString(kSettingsSection, "AppCmdLine", row.stored.c_str());
        InitDefaultConfiguration();
        // The `?` fallback makes the last row meaningful: the empty value must still be stored,
        // not deleted.
        EXPECT_EQ(GetSettingString("AppCmdLine", "?"), row.after.empty() ? row.stored : row.after)
            << row.stored;
    }
}

TEST_F(DefaultConfigurationTest, PublicSourcesGiveJudgesHttpsFirstAndListsPerProtocol) {
    const std::string judges = DefaultValidationURLs();
    EXPECT_TRUE(judges.starts_with("https://")) << judges;
    EXPECT_TRUE(judges.ends_with("\n"));
    EXPECT_LT(judges.find("https://"), judges.find("http://"));
    const std::string lists = DefaultProxyListingURLs();
    EXPECT_TRUE(lists.starts_with("socks5 https://")) << lists;
    for (const std::string& line : SplitSkippingEmpty(lists, "\n"))
        EXPECT_TRUE(line.starts_with("socks5 ") || line.starts_with("socks4 ") ||
                    line.starts_with("http "))
            << line;

    // The file's own form: sections, comments, blank lines and blanks around a line.
    const PublicSources parsed = ParsePublicSources(
        "# top\nstray\n[judges]\n  https://a/?sk=%s \n\n# c\n[lists]\nsocks5 "
        "https://b/\n[x]\nno\n");
    // `stray` comes before any section and `no` stands in an unknown one, so both are dropped. The
    // blanks around the judge's line are trimmed, but the one inside the list's line stays because
    // it separates protocol and address.
    EXPECT_EQ(parsed.judges, std::vector<std::string>{"https://a/?sk=%s"});
    EXPECT_EQ(parsed.lists, std::vector<std::string>{"socks5 https://b/"});
}

TEST_F(DefaultConfigurationTest, ResetGivesOneKeyItsNewProfileValue) {
    InitDefaultConfiguration();
    WriteProfileString(kSettingsSection, "ValidationURLs", "https://mine.example/?sk=%s\n");
    WriteProfileInt(kSettingsSection, "Maxt", 4);
    // The reset overwrites a value the user has set, which a pass over a current store would leave
    // as it is.
    EXPECT_EQ(ResetSettingToDefault("ValidationURLs"), ResetResult::kDone);
    EXPECT_EQ(GetSettingString("ValidationURLs", ""), DefaultValidationURLs());
    EXPECT_EQ(GetProfileInt(kSettingsSection, "Maxt", 0), 4) << "only the one key";
    EXPECT_EQ(ResetSettingToDefault("ContentHost"), ResetResult::kDone);
    // The reset gives the empty value of a new profile, not the host name that an upgrade or a
    // refill would store.
    EXPECT_EQ(GetSettingString("ContentHost", "?"), "");
    // Version exists in the store but cannot be reset; the answer is the same as for a name that
    // does not exist.
    EXPECT_EQ(ResetSettingToDefault("Version"), ResetResult::kUnknownKey);
    EXPECT_EQ(ResetSettingToDefault("NoSuchKey"), ResetResult::kUnknownKey);
}

// A new profile launches sealed where it can; a stored profile keeps the hooked launch it had
// (no key is written into it, at any generation), until the user chooses or resets.
TEST_F(DefaultConfigurationTest, LaunchIsolationIsANewProfilesAlone) {
    InitDefaultConfiguration();
    EXPECT_EQ(GetSettingString("LaunchIsolation", "<none>"), "auto");

    for (const int generation : {0, 50, 51}) {
        test::TempHome stored;
        // This one key is enough to make the store count as an existing profile, even with
        // generation 0.
        WriteProfileInt(kSettingsSection, "Version", generation);
        InitDefaultConfiguration();
        EXPECT_EQ(GetSettingString("LaunchIsolation", "<none>"), "<none>") << generation;
        // The first pass has raised the older generations to 51 by now. A second one shows that
        // the key is not added later as an ordinary missing key.
        InitDefaultConfiguration();
        EXPECT_EQ(GetSettingString("LaunchIsolation", "<none>"), "<none>") << generation;
        EXPECT_EQ(ResetSettingToDefault("LaunchIsolation"), ResetResult::kDone);
        EXPECT_EQ(GetSettingString("LaunchIsolation", "<none>"), "auto") << generation;
    }
}

TEST_F(DefaultConfigurationTest, DumpWritesTheStoredValuesInItsOrder) {
    InitDefaultConfiguration();
    WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", "10.1.2.3");
    WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "US\nDE\n");
    WriteProfileString(kSettingsSection, "FastHttpProxyPortFilter", "80,8080");
    WriteProfileString(kSettingsSection, "Maxt", nullptr);  // deleted by hand: dumped as 0
    // Opened only after the defaults pass, so the upgrade message of that pass is not in this log.
    test::TraceCapture trace(home.root() + "/trace.log");

    DumpConfiguration();

    // The values are those of a new profile, hence the empty content host and the 0 for port 1080,
    // apart from the four keys changed above.
    const std::vector<std::string> expected = {
        "Dumping current configuration",
        "Proxy: 10.1.2.3",
        "Proxy port: 1080",
        "Proxy type: 5",
        "Proxy selection mode: 1",
        "URL list: " + DefaultProxyListingURLs(),
        "URL list position: 0",
        "Proxy entry position: 0",
        "Start from first: 0",
        "Country filter (advanced): US\nDE\n",
        "Country filter enabled: 0",
        "Socks log enabled: 0",
        "Socks log file: " + WritableFilePath("socksifier.log"),
        "Socks log level: 14",
        "Socks DNS setting: 1",
        "Socks log traffic: 0",
        "Socks log caption: 0",
        "Socks messages: 0",
        "Socks component type: 0",
        "Network timeout: 5000",
        "Checker threads: 0",
        "Logging: 1",
        "Content host: ",
        "Showip request URL: " + DefaultShowIPRequestURL(),
        "Content port: 80",
        "Port 1080 only: 0",
        "Use HTTP proxy for IE: 1",
        "HTTP proxy request URL: " + GetSettingString("FastHttpProxyRequest", ""),
        "HTTP proxy request URL country: " + GetSettingString("FastHttpProxyRequestCountry", ""),
        "HTTP proxy request host: fastproxy.veilstrand.example",
        "HTTP proxy port filter enabled: 0",
        "HTTP ptoxy filter: 80,8080",
    };
    // Values holding CR LF span several lines of the file, so look for each record in order.
    const std::string contents = test::ReadFile(home.root() + "/trace.log");
    size_t position = 0;
    for (const std::string& line : expected) {
        // The separator in front and the CR LF behind make the match cover a whole record, so
        // `Proxy type: 5` would not be found in `Proxy type: 50`.
        const size_t found = contents.find("  |  " + line + "\r\n", position);
        ASSERT_NE(found, std::string::npos) << line;
        // Moves past the start of the record just found, so the next search cannot match it again
        // and records out of order fail. The separator's five characters are not counted, which
        // leaves the position a little before the record's end.
        position = found + line.size();
    }
}

}  // namespace
