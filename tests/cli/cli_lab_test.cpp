// veilstrand-cli end to end on loopback: the real process against microsocks, danted, tinyproxy
// and the judge, with a listing page of the test's own and a private settings profile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launch/socks_runner.h"
#include "platform/executable_lookup.h"
#include "platform/process.h"
#include "shell/settings.h"
#include "tests/cli/cli_process.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

using test::ListingPage;
using test::Pair;
using test::ScriptedPeer;

// Runs the installed CLI as a real process against proxies, a judge and a listing page started on
// loopback. CliLabTest writes a private settings profile, Use points it at the judge and the page,
// and Cli runs a command and returns its exit code and both output streams. Tests compare those
// with what the peers saw, the stored settings and the trace log. Derived fixtures change the
// scene: no judge that answers, candidates that stay silent, or proxies that drip. Checks may
// finish in any order, so longer output is compared sorted or line by line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A proxy line, "ADDRESS PORT TYPE LEVEL VERIFIED LATENCY EXIT COUNTRY", cut at its first
// seven blanks: the country is the rest and may hold blanks.
std::vector<std::string> Fields(const std::string& line) {
    // With a line such as A 80 HTTP elite unverified 12ms B Great Britain, the loop takes seven
    // fields and leaves Great Britain whole as the eighth. A line with fewer blanks ends the loop
    // early and gives fewer than eight fields, which Essentials reports as a failure.
    std::vector<std::string> fields;
    size_t start = 0;
    for (int i = 0; i < 7; ++i) {
        const size_t blank = line.find(' ', start);
        if (blank == std::string::npos)
            break;
        fields.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// "ADDRESS PORT TYPE COUNTRY" of a proxy line, once the fields between have their form.
std::string Essentials(const std::string& line) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() != 8) {
        // ASSERT macros need a void function, so the failure is recorded by hand and the raw line
        // goes back to the caller, where a comparison with the expected text fails as well.
        ADD_FAILURE() << "not a proxy line: " << line;
        return line;
    }
    EXPECT_TRUE(std::regex_match(f[3], std::regex("transparent|anonymous|elite|unknown"))) << line;
    EXPECT_TRUE(f[4] == "verified" || f[4] == "unverified") << line;
    EXPECT_TRUE(std::regex_match(f[5], std::regex("[0-9]+ms|-"))) << line;
    EXPECT_FALSE(f[6].empty()) << line;
    return f[0] + " " + f[1] + " " + f[2] + " " + f[7];
}

std::vector<std::string> Essentials(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        out.push_back(Essentials(line));
    return out;
}

QJsonObject JsonObject(const std::string& line) {
    // Qt hands back an empty object when the text fails to parse or is not an object, so after a
    // failed check here callers still get something to read, and their own field checks fail
    // instead of the test crashing.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_TRUE(document.isObject()) << line;
    return document.object();
}

std::string JsonText(const QJsonObject& object, const char* key) {
    // A missing key and a value that is not a string both come out as empty text, so comparing
    // with a non-empty expectation also proves that the field is there as a string.
    return object.value(QLatin1String(key)).toString().toStdString();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The constructor writes its values before the first process starts, so no test depends on the
// shipped defaults for them. Fixtures derived from this one run their own constructors afterwards
// and can overwrite single values, as CliDripTest does with NumSuccessChecks and Maxt. A test that
// needs a judge and a search calls Use before Cli, because the settings profile is how the child
// process learns of both.
class CliLabTest : public ::testing::Test {
protected:
    CliLabTest() : cli(test::InstallCli(home.root() + "/bin")) {
        home.ClearProxyEnvironment();
        // The launched programs reach the judge through the proxy, not directly.
        home.SetEnv("VEILSTRAND_DIRECT", "127.0.0.1/32");
        // The settings generation of this build: the defaults pass keeps these values.
        WriteProfileInt(kSettingsSection, "Version", 51);
        WriteProfileInt(kSettingsSection, "UseVendorProxies", 0);
        WriteProfileInt(kSettingsSection, "UseCustomProxies", 1);
        WriteProfileInt(kSettingsSection, "ProxyRandomization", 0);
        WriteProfileInt(kSettingsSection, "Port1080Only", 0);
        WriteProfileInt(kSettingsSection, "SocksTypeFilter", 0);
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 2000);
        WriteProfileInt(kSettingsSection, "Maxt", 4);
        WriteProfileInt(kSettingsSection, "NumSuccessChecks", 2);
        WriteProfileInt(kSettingsSection, "CheckNewVersions", 0);
        WriteProfileInt(kSettingsSection, "Log", 1);
        WriteProfileInt(kSettingsSection, "DetailedLog", 10);
        // The own validation service of the lab alone: the shipped public judges are never
        // asked from a test. No key is pinned.
        WriteProfileString(kSettingsSection, "ValidationURLs", "");
        WriteProfileString(kSettingsSection, "JudgePublicKey", "");
    }

    // The caller owns both peers and has to keep them running while the CLI does. A second call
    // replaces the listing address, which lets table tests give each row a page of its own.
    void Use(const test::JudgeProcess& judge, const ScriptedPeer& listing) {
        test::PointChecksAt(judge);
        WriteProfileString(kSettingsSection, "ProxyListingURLs",
                           ("http://" + Pair(listing) + "/socks.htm\n").c_str());
    }

    test::CliResult Cli(const std::vector<std::string>& arguments) {
        return test::RunCli(cli, arguments, home.root());
    }

    // The CLI keeps its trace beside itself here, because the bin folder belongs to the user who
    // runs the test.
    std::string TraceLog() const { return test::ReadFile(home.root() + "/bin/veilstrand.log"); }

    // Declared before cli, since the constructor installs the program under this home's root and
    // members are built in order of declaration.
    test::TempHome home;
    std::string cli;
};

// Four listed entries give three lines. The danted proxy passes as SOCKS4 and as SOCKS5 and is
// printed once for each type, the microsocks one passes as SOCKS5 and is printed once although
// listed twice, and the refusing port prints nothing.
TEST_F(CliLabTest, FindPrintsEachVerifiedProxyOnceAndExitsZero) {
    test::Danted danted(test::RandomLoopbackAddress());
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::RefusingPort refusing;
    // Keyed by the address a proxy connects out from, which is the one the judge sees, not by the
    // one it listens on.
    test::JudgeProcess judge(
        {.countries = {{danted.external(), "SE"}, {microsocks.outgoing(), "DE"}}});
    // Listed twice: printed once.
    const auto listing = ListingPage({danted.endpoint().text(), microsocks.endpoint().text(),
                                      microsocks.endpoint().text(),
                                      refusing.address() + ":" + std::to_string(refusing.port())});
    Use(judge, *listing);

    const test::CliResult result = Cli({"find"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string d = danted.endpoint().address + " " + std::to_string(danted.endpoint().port);
    const std::string m =
        microsocks.endpoint().address + " " + std::to_string(microsocks.endpoint().port);
    EXPECT_EQ(Sorted(Essentials(Lines(result.out))),
              Sorted({d + " SOCKS4 Sweden", d + " SOCKS5 Sweden", m + " SOCKS5 Germany"}));
    // Not a terminal: plain progress lines, the last one with the final numbers.
    EXPECT_NE(result.err.find("verified 3, "), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST_F(CliLabTest, FindStopsAfterTheCountAndJoinsTheEngine) {
    test::Microsocks first(test::RandomLoopbackAddress());
    test::Microsocks second(test::RandomLoopbackAddress());
    // Either proxy may be verified first, so both leave through the same country and the test can
    // expect Netherlands without knowing which one was printed.
    test::JudgeProcess judge({.countries = {{first.outgoing(), "NL"}, {second.outgoing(), "NL"}}});
    const auto listing = ListingPage({first.endpoint().text(), second.endpoint().text()});
    Use(judge, *listing);

    const test::CliResult result = Cli({"find", "--count", "1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_TRUE(Essentials(lines[0]).ends_with(" SOCKS5 Netherlands")) << lines[0];
    // The trace shows that reaching the count still ends with the checker threads joined, not with
    // a process that exits around them.
    EXPECT_NE(TraceLog().find("JoinCheckerThreads: finished"), std::string::npos);
}

TEST_F(CliLabTest, FindWithNothingUsableExitsOne) {
    test::RefusingPort refusing;
    // The judge has to answer, or the search would stop for want of a judge with exit code 3, as
    // in CliNoJudgeTest, and not with 1 for finding nothing.
    test::JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    const auto listing = ListingPage({refusing.address() + ":" + std::to_string(refusing.port())});
    Use(judge, *listing);

    const test::CliResult result = Cli({"find"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("veilstrand-cli: no proxy found"), std::string::npos) << result.err;
}

// A fruitless search says which step failed, and its advice names only what was on.
TEST_F(CliLabTest, FindAndRunSayWhyNothingWasFound) {
    test::RefusingPort refusing;
    test::Microsocks american(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{american.outgoing(), "US"}}});
    const auto deadProxy = ListingPage({refusing.address() + ":" + std::to_string(refusing.port())});
    const auto americanOnly = ListingPage({american.endpoint().text()});
    const std::string deadList = "http://" + refusing.address() + ":" +
                                 std::to_string(refusing.port()) + "/socks.htm\n";
    // The rows make the search fail at its check, its country filter or its listing page, and name
    // texts that must and must not appear. In the filter row the proxy itself works but leaves
    // through US while DE alone is allowed, so the advice has to name the filter and not the list.
    // The fragment countr catches both country and countries.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const ScriptedPeer* listing;  // null: the list's address refuses connections
        bool germanOnly;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } rows[] = {
        {"none passed", {"find"}, deadProxy.get(), false,
         {"no proxy found: 1 proxy was checked and none passed", "ProxyListingURLs"},
         {"countr", "Options"}},
        {"none passed, run", {"run", "--", "/bin/true"}, deadProxy.get(), false,
         {"no proxy found: 1 proxy was checked and none passed"},
         {"countr"}},
        {"refused by the country filter", {"find"}, americanOnly.get(), true,
         {"1 proxy was checked and none passed", "the country filter (DE)",
          "config set CountryFilterEnabled 0"},
         {"ProxyListingURLs", "Options"}},
        {"no list read", {"find"}, nullptr, false,
         {"no proxy found: The proxy list could not be read"},
         {"none passed", "countr"}},
    };
    for (const auto& row : rows) {
        if (row.listing)
            Use(judge, *row.listing);
        else
            WriteProfileString(kSettingsSection, "ProxyListingURLs", deadList.c_str());
        // These are written for each row, so none inherits the filter of the row before. Clearing
        // the stored address below sends the run row into a search instead of a check of a stored
        // proxy.
        WriteProfileInt(kSettingsSection, "CountryFilterEnabled", row.germanOnly ? 1 : 0);
        WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "DE\n");
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", "");

        const test::CliResult result = Cli(row.arguments);
        EXPECT_EQ(result.exitCode, 1) << row.name << "\n" << result.err;
        EXPECT_EQ(result.out, "") << row.name;
        for (const std::string& part : row.present)
            EXPECT_NE(result.err.find(part), std::string::npos)
                << row.name << ": missing \"" << part << "\"\n" << result.err;
        for (const std::string& part : row.absent)
            EXPECT_EQ(result.err.find(part), std::string::npos)
                << row.name << ": unwanted \"" << part << "\"\n" << result.err;
    }
    EXPECT_EQ(TraceLog().find("Running application"), std::string::npos);
}

TEST_F(CliLabTest, FindKeepsToTheCountryFilter) {
    test::Microsocks german(test::RandomLoopbackAddress());
    test::Microsocks american(test::RandomLoopbackAddress());
    test::JudgeProcess judge(
        {.countries = {{german.outgoing(), "DE"}, {american.outgoing(), "US"}}});
    const auto listing = ListingPage({german.endpoint().text(), american.endpoint().text()});
    Use(judge, *listing);
    // The switch and the list are separate settings: the list holds one country code per line and
    // applies while the switch is 1.
    WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 1);
    WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "DE\n");

    const test::CliResult result = Cli({"find"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(
        Essentials(Lines(result.out)),
        (std::vector<std::string>{german.endpoint().address + " " +
                                  std::to_string(german.endpoint().port) + " SOCKS5 Germany"}));
}

// --json: one object per verified proxy and line, with what its check learned; progress stays
// on standard error. check --json prints the same object.
TEST_F(CliLabTest, JsonCarriesWhatEachCheckLearned) {
    test::Danted danted(test::RandomLoopbackAddress());
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::JudgeProcess judge(
        {.countries = {{danted.external(), "SE"}, {microsocks.outgoing(), "DE"}}});
    const auto listing = ListingPage({danted.endpoint().text(), microsocks.endpoint().text()});
    Use(judge, *listing);
    const struct {
        test::Endpoint endpoint;
        std::string exit;
        const char* country;
        const char* code;
    } proxies[] = {{danted.endpoint(), danted.external(), "Sweden", "SE"},
                   {microsocks.endpoint(), microsocks.outgoing(), "Germany", "DE"}};

    const test::CliResult found = Cli({"find", "--json"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_NE(found.err.find("verified 3, "), std::string::npos) << found.err;
    std::vector<std::string> seen;
    for (const std::string& line : Lines(found.out)) {
        const QJsonObject object = JsonObject(line);
        const std::string address = JsonText(object, "address");
        // A port that is missing or not a number becomes -1, which matches no peer and spoils the
        // comparison of seen below.
        const int port = object.value(QLatin1String("port")).toInt(-1);
        seen.push_back(address + ":" + std::to_string(port) + " " + JsonText(object, "type"));
        for (const auto& proxy : proxies) {
            if (proxy.endpoint.address != address || proxy.endpoint.port != port)
                continue;
            EXPECT_EQ(JsonText(object, "exit"), proxy.exit) << line;
            EXPECT_EQ(JsonText(object, "country"), proxy.country) << line;
            EXPECT_EQ(JsonText(object, "country_code"), proxy.code) << line;
            EXPECT_EQ(JsonText(object, "level"), "elite") << line;
            // toBool answers false for a missing field too, so the type is tested first; otherwise
            // the expectation of false would pass without the field.
            ASSERT_TRUE(object.value(QLatin1String("verified")).isBool()) << line;
            EXPECT_FALSE(object.value(QLatin1String("verified")).toBool()) << line;
            ASSERT_TRUE(object.value(QLatin1String("latency_ms")).isDouble()) << line;
            EXPECT_GE(object.value(QLatin1String("latency_ms")).toInt(-1), 0) << line;
        }
    }
    // The loop above skips an object whose address and port fit neither proxy, so this comparison
    // is what catches an extra, missing or repeated one.
    EXPECT_EQ(Sorted(seen),
              Sorted({danted.endpoint().text() + " SOCKS4", danted.endpoint().text() + " SOCKS5",
                      microsocks.endpoint().text() + " SOCKS5"}));

    // No type is asked for, so the check has to get past SOCKS4, which microsocks does not speak,
    // before it prints SOCKS5.
    const test::CliResult checked = Cli({"check", microsocks.endpoint().text(), "--json"});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    const std::vector<std::string> lines = Lines(checked.out);
    ASSERT_EQ(lines.size(), 1u) << checked.out;
    const QJsonObject object = JsonObject(lines[0]);
    EXPECT_EQ(JsonText(object, "address"), microsocks.endpoint().address);
    EXPECT_EQ(object.value(QLatin1String("port")).toInt(-1), microsocks.endpoint().port);
    EXPECT_EQ(JsonText(object, "type"), "SOCKS5");
    EXPECT_EQ(JsonText(object, "exit"), microsocks.outgoing());
    EXPECT_EQ(JsonText(object, "country_code"), "DE");
}

// No validation service answers: the one judge named is a dead loopback URL, and there is no
// own validation service. The proxy and its listing are sound; nothing can be checked.
// A new profile as a user makes it: the first start writes the defaults, then only the URLs
// of the judges, the list and the country table are pointed at the lab. Public judges alone
// (httpbin over HTTPS and HTTP, and a dead one), no own judge.
class CliPublicWorldTest : public ::testing::Test {
protected:
    // Writes no settings, unlike CliLabTest: the test of this fixture begins with an empty
    // profile, and the first start of the CLI has to fill it.
    CliPublicWorldTest() : cli(test::InstallCli(home.root() + "/bin")) {
        home.ClearProxyEnvironment();
    }

    test::CliResult Cli(const std::vector<std::string>& arguments) {
        return test::RunCli(cli, arguments, home.root());
    }

    test::TempHome home;
    std::string cli;
};

TEST_F(CliPublicWorldTest, ANewProfileFindsProxiesWithLevelCountryAndExit) {
    const std::vector<std::pair<const char*, const char*>> countries = {
        {"DE", "Germany"}, {"NL", "Netherlands"}, {"SE", "Sweden"}};
    std::vector<std::unique_ptr<test::Microsocks>> proxies;
    std::vector<std::string> listed;
    std::string geoip = "# lab\n";
    for (const auto& [code, name] : countries) {
        proxies.push_back(std::make_unique<test::Microsocks>(test::RandomLoopbackAddress()));
        listed.push_back(proxies.back()->endpoint().text());
        in_addr exit{};
        ASSERT_EQ(::inet_pton(AF_INET, proxies.back()->outgoing().c_str(), &exit), 1);
        // The address goes into the table as a plain number in host order, and a range with the
        // same start and end covers one address. The bytes 127, 0, 0 and 2 give 127 * 16777216 +
        // 2, which is 2130706434.
        const std::string number = std::to_string(ntohl(exit.s_addr));
        geoip += number + "," + number + "," + code + "\n";
    }
    test::WriteFile(home.root() + "/geoip", geoip);
    test::Httpbin https(test::Httpbin::Scheme::kHttps);
    test::Httpbin http;
    test::RefusingPort dead;
    // Child processes inherit the environment, so this has to be set before the search below
    // starts; it names the certificate file that comes with the lab's HTTPS judge.
    home.SetEnv("VEILSTRAND_CA_FILE", https.caFile().c_str());
    const auto listing = ListingPage(listed);

    ASSERT_EQ(Cli({"config", "list"}).exitCode, 0) << "the first start makes the profile";
    const std::string deadJudge = "http://" + dead.address() + ":" +
                                  std::to_string(dead.port()) + "/azenv.php?sk=%s";
    // The defaults have to be stored before these replace them. The values pass through config
    // set, which turns the typed pair of backslash and n into a line end, so the three judge
    // addresses end up on lines of their own.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"ValidationURLs", https.Url("/get?show_env=1&sk=%s") + "\\n" +
                                    http.Url("/get?show_env=1&sk=%s") + "\\n" + deadJudge +
                                    "\\n"},
             {"ProxyListingURLs", "socks5 http://" + Pair(*listing) + "/socks5.txt\\n"},
             {"GeoIPFile", home.root() + "/geoip"}}) {
        const test::CliResult set = Cli({"config", "set", key, value});
        ASSERT_EQ(set.exitCode, 0) << key << ": " << set.err;
    }

    const test::CliResult result = Cli({"find", "--count", "3"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    // Lines may come in any order, so each proxy is looked for by the start and end of its line.
    // The part between, whether the result is verified and how long it took, is left open.
    for (size_t i = 0; i < proxies.size(); ++i) {
        const std::string start =
            proxies[i]->endpoint().address + " " + std::to_string(proxies[i]->endpoint().port) +
            " SOCKS5 elite ";
        const std::string end = " " + proxies[i]->outgoing() + " " + countries[i].second;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.starts_with(start) && line.ends_with(end);
                                }),
                  1)
            << start << "..." << end << " in\n" << result.out;
    }
    const std::string trace = test::ReadFile(home.root() + "/bin/veilstrand.log");
    EXPECT_NE(trace.find("ProbeJudges: judge " + deadJudge + " not used"), std::string::npos);
}

// CliLabTest's constructor has run by the time this one's body does, so the empty ValidationURLs
// it wrote is replaced by one address that refuses connections. The proxy and the listing page
// stay alive, which leaves the judge as the sole cause of each failure.
class CliNoJudgeTest : public CliLabTest {
protected:
    CliNoJudgeTest() {
        const std::string listed = "http://" + Pair(*listing) + "/socks.htm\n";
        WriteProfileString(kSettingsSection, "ProxyListingURLs", listed.c_str());
        WriteProfileString(kSettingsSection, "ValidationURLs",
                           ("http://" + deadJudge + "/get?show_env=1&sk=%s\n").c_str());
        WriteProfileString(kSettingsSection, "ContentHost", "");
    }

    // The order of these four matters: deadJudge is built from refusing, and listing from the
    // endpoint of microsocks.
    test::RefusingPort refusing;
    const std::string deadJudge = refusing.address() + ":" + std::to_string(refusing.port());
    test::Microsocks microsocks{test::RandomLoopbackAddress()};
    const std::unique_ptr<ScriptedPeer> listing = ListingPage({microsocks.endpoint().text()});
};

TEST_F(CliNoJudgeTest, EveryCommandNamesTheJudgesTriedAndExitsThree) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;  // "PROXY" stands for the sound proxy
        bool storedProxy;                    // run starts from the sound proxy, stored
    } cases[] = {
        {"find", {"find"}, false},
        {"find --json", {"find", "--json", "--count", "1"}, false},
        {"check", {"check", "PROXY"}, false},
        {"check --json", {"check", "PROXY", "--type", "socks5", "--json"}, false},
        {"run, searching", {"run", "--", "/bin/true"}, false},
        // The stored proxy's check already tells: no search follows.
        {"run, checking the stored proxy", {"run", "--", "/bin/true"}, true},
    };
    for (const auto& row : cases) {
        // Port and type are written for each row, but the address decides: with an empty one no
        // proxy is stored and run has to search.
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress",
                           row.storedProxy ? microsocks.endpoint().address.c_str() : "");
        WriteProfileInt(kSettingsSection, "ActiveSOCKSPort", microsocks.endpoint().port);
        WriteProfileInt(kSettingsSection, "ActiveSOCKSType", 5);
        // The page is shared by all rows, so its count of connections grows; the reading before
        // the start is what shows whether this row fetched it.
        const int listingReads = listing->connections();
        std::vector<std::string> arguments = row.arguments;
        std::replace(arguments.begin(), arguments.end(), std::string("PROXY"),
                     microsocks.endpoint().text());

        const test::CliResult result = Cli(arguments);
        EXPECT_EQ(result.exitCode, 3) << row.name << "\n" << result.err;
        EXPECT_EQ(result.out, "") << row.name;
        EXPECT_NE(result.err.find("veilstrand-cli: "), std::string::npos) << row.name;
        EXPECT_NE(result.err.find(deadJudge), std::string::npos)
            << row.name << ": the message names the judge tried\n"
            << result.err;
        EXPECT_EQ(result.err.find("no proxy found"), std::string::npos) << row.name;
        EXPECT_EQ(result.err.find("is not usable"), std::string::npos) << row.name;
        if (row.storedProxy) {
            EXPECT_EQ(listing->connections(), listingReads) << row.name << ": no search";
        }
    }
    EXPECT_EQ(TraceLog().find("Running application"), std::string::npos);
    // The last row is the one with a stored proxy. Its address must survive, because a check that
    // could not be made is no ground to replace it.
    EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), microsocks.endpoint().address);
}

// Candidates that accept and never answer keep the checkers busy until the signal comes.
class CliSearchInterruptTest : public CliLabTest {
protected:
    CliSearchInterruptTest() {
        for (int i = 0; i < 3; ++i)
            silent.push_back(std::make_unique<ScriptedPeer>(
                std::vector<ScriptedPeer::Step>{ScriptedPeer::Silence()}));
        std::vector<std::string> pairs;
        for (const auto& peer : silent)
            pairs.push_back(Pair(*peer));
        listing = ListingPage(pairs);
        Use(judge, *listing);
        // More than CliLabTest's 2000, so that the silent candidates are still holding their
        // checkers when the signal or the time limit of 1 s arrives.
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 5000);
    }

    test::JudgeProcess judge{{.countries = {{"127.0.0.1", "US"}}}};
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    std::unique_ptr<ScriptedPeer> listing;
};

TEST_F(CliSearchInterruptTest, CtrlCCancelsTheSearchJoinsEveryThreadAndExits130) {
    test::CliProcess process(cli, {"find"}, home.root());
    // A plain progress line names the candidates as soon as checkers take them; their checks
    // reach the proxies once the judges have answered the search's first question.
    ASSERT_TRUE(test::WaitUntilFileHas(process.errPath(), "checked 3 of 3")) << process.Err();
    const auto allReached = [&] {
        return std::all_of(silent.begin(), silent.end(),
                           [](const auto& peer) { return peer->connections() > 0; });
    };
    // Polls at most 1000 times with 10 ms between, so a search that never reaches the candidates
    // fails after about 10 s instead of hanging.
    for (int i = 0; i < 1000 && !allReached(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(allReached()) << TraceLog();
    process.Signal(SIGINT);
    // 128 plus 2, the number of SIGINT: the status a shell reports for a program ended by that
    // signal.
    EXPECT_EQ(process.Wait(), 130) << process.Err();
    EXPECT_EQ(process.Out(), "");

    const std::string trace = TraceLog();
    const size_t cancelled = trace.find("Search cancelled by signal 2");
    ASSERT_NE(cancelled, std::string::npos);
    // Searching on from the cancel message proves the order: the join came after the signal and
    // not from some earlier step.
    EXPECT_NE(trace.find("JoinCheckerThreads: finished", cancelled), std::string::npos);
    // Equal counts mean that each thread that reported a start also reported its end, so none was
    // left behind when the process exited.
    EXPECT_EQ(Count(trace, "ProxyCheckerThread started"),
              Count(trace, "ProxyCheckerThread: finishing"));
    EXPECT_EQ(Count(trace, "URLLoaderThread started"), Count(trace, "URLLoaderThread: done"));
    // Cancelled in their SOCKS4 checks, the checkers never went on to try SOCKS5.
    for (const auto& peer : silent)
        EXPECT_EQ(peer->connections(), 1);
}

TEST_F(CliSearchInterruptTest, CtrlCDuringRunsSearchStoresNothingAndStartsNothing) {
    test::CliProcess process(cli, {"run", "--", "/bin/true"}, home.root());
    ASSERT_TRUE(test::WaitUntilFileHas(process.errPath(), "checked 3 of 3")) << process.Err();
    process.Signal(SIGINT);
    EXPECT_EQ(process.Wait(), 130) << process.Err();
    EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), "");
    EXPECT_EQ(TraceLog().find("Running application"), std::string::npos);
}

// The limit of 1 s lies below the time-out of 5000 ms, so it is the limit that ends the search.
// Running out of time counts as finding nothing and exits with 1, not with the 130 of a signal.
TEST_F(CliSearchInterruptTest, TheTimeLimitEndsAFruitlessSearchWithOne) {
    const test::CliResult result = Cli({"find", "--time-limit", "1"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("time limit of 1 s reached"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

struct CheckRow {
    const char* name;
    const char* proxy;  // "danted", "microsocks", "tinyproxy", "refusing"
    std::vector<std::string> options;
    int exitCode;
    const char* printed;  // "TYPE COUNTRY" of the line, or "" for nothing on standard output
    const char* level;    // what the proxy hides from the judge
    const char* stderrHas;
};

// CliLabTest is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class CliCheckTest : public CliLabTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(CliCheckTest, PrintsTheResultAndTheCountry) {
    const CheckRow& row = GetParam();
    test::Danted danted(test::RandomLoopbackAddress());
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::Tinyproxy tinyproxy(test::RandomLoopbackAddress());
    test::RefusingPort refusing;
    test::JudgeProcess judge({.countries = {{danted.external(), "SE"},
                                            {microsocks.outgoing(), "DE"},
                                            {tinyproxy.outgoing(), "GB"}}});
    test::PointChecksAt(judge);

    const std::string name = row.proxy;
    const std::string endpoint = name == "danted"       ? danted.endpoint().text()
                                 : name == "microsocks" ? microsocks.endpoint().text()
                                 : name == "tinyproxy"
                                     ? tinyproxy.endpoint().text()
                                     : refusing.address() + ":" + std::to_string(refusing.port());
    const std::string exit = name == "danted"       ? danted.external()
                             : name == "microsocks" ? microsocks.outgoing()
                                                    : tinyproxy.outgoing();
    std::vector<std::string> arguments = {"check", endpoint};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    const test::CliResult result = Cli(arguments);

    EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
    if (*row.printed == '\0') {
        EXPECT_EQ(result.out, "");
    } else {
        // Output separates address and port by a blank, so the last colon is replaced: host:1080
        // becomes host 1080. The last one is taken because an IPv6 address has colons of its own.
        std::string where = endpoint;
        where[where.rfind(':')] = ' ';
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_EQ(lines.size(), 1u) << result.out;
        EXPECT_EQ(Essentials(lines[0]), where + " " + row.printed);
        const std::vector<std::string> fields = Fields(lines[0]);
        EXPECT_EQ(fields[3], row.level) << lines[0];
        // Plain HTTP to a judge whose key nobody pinned: a proxy could have written it.
        EXPECT_EQ(fields[4], "unverified") << lines[0];
        EXPECT_EQ(fields[6], exit) << lines[0];
    }
    EXPECT_NE(result.err.find(row.stderrHas), std::string::npos) << result.err;
}

// Without a type the check tries SOCKS4 and then SOCKS5, so danted, which speaks both, comes out
// as SOCKS4 and microsocks as SOCKS5. HTTP is not part of that sequence, so the tinyproxy row has
// to ask for it. The options cover both spellings, --type socks5 and --type=socks4, and the type
// in capitals.
const CheckRow kCheckRows[] = {
    {"SocksFourFirst", "danted", {}, 0, "SOCKS4 Sweden", "elite", ""},
    {"SocksFiveAsked", "danted", {"--type", "socks5"}, 0, "SOCKS5 Sweden", "elite", ""},
    {"FallsBackToSocksFive", "microsocks", {}, 0, "SOCKS5 Germany", "elite", ""},
    {"WrongTypeAsked", "microsocks", {"--type=socks4"}, 1, "", "", "is not usable as SOCKS4"},
    // tinyproxy adds a Via header.
    {"Http", "tinyproxy", {"--type", "HTTP"}, 0, "HTTP Great Britain", "anonymous", ""},
    {"NothingListens", "refusing", {}, 1, "", "", "is not usable as SOCKS4 or SOCKS5"},
};

INSTANTIATE_TEST_SUITE_P(Rows, CliCheckTest, ::testing::ValuesIn(kCheckRows),
                         [](const auto& row) { return std::string(row.param.name); });

// The proxy works; it is refused because it leaves through US while the filter allows DE. The
// message has to tell this apart from a dead proxy by naming the country it found.
TEST_F(CliLabTest, CheckSaysWhichCountryTheFilterRefused) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{microsocks.outgoing(), "US"}}});
    test::PointChecksAt(judge);
    WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 1);
    WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "DE\n");

    const test::CliResult result = Cli({"check", microsocks.endpoint().text(), "--type", "socks5"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("(country: United States)"), std::string::npos) << result.err;
}

TEST_F(CliLabTest, RunFindsAProxyStoresItAndTheProgramSeesTheProxysAddress) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{microsocks.outgoing(), "NL"}}});
    const auto listing = ListingPage({microsocks.endpoint().text()});
    Use(judge, *listing);

    // The judge's root page answers with the address it was called from and its country, so the
    // output of curl shows which way the request went.
    const test::CliResult result = Cli({"run", "--", "curl", "-s", judge.Url("/")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(microsocks.outgoing() + " NL")) << result.out;
    // The proxy found is named as find names it.
    const std::string using_ = "veilstrand-cli: using ";
    const size_t at = result.err.find(using_);
    ASSERT_NE(at, std::string::npos) << result.err;
    // Takes the text between the prefix and the line end. With the prefix at 0 and 22 characters
    // long and the line end at 70, the length is 70 - 0 - 22 = 48.
    const std::string line =
        result.err.substr(at + using_.size(), result.err.find('\n', at) - at - using_.size());
    EXPECT_EQ(Essentials(line), microsocks.endpoint().address + " " +
                                    std::to_string(microsocks.endpoint().port) +
                                    " SOCKS5 Netherlands");
    EXPECT_EQ(Fields(line)[6], microsocks.outgoing()) << line;
    EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), microsocks.endpoint().address);
    EXPECT_EQ(GetProfileInt(kSettingsSection, "ActiveSOCKSPort", 0), microsocks.endpoint().port);
    EXPECT_EQ(GetProfileInt(kSettingsSection, "ActiveSOCKSType", 0), 5);
}

struct StatusRow {
    const char* name;
    std::vector<std::string> program;
    int exitCode;
};

class CliRunStatusTest : public CliLabTest, public ::testing::WithParamInterface<StatusRow> {};

// A proxy given by --proxy is used without a search or check, so no judge or listing page is
// needed; what the program returns is the whole result.
TEST_P(CliRunStatusTest, PassesTheProgramsStatusThrough) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    std::vector<std::string> arguments = {"run", "--proxy", microsocks.endpoint().text(), "--"};
    arguments.insert(arguments.end(), GetParam().program.begin(), GetParam().program.end());
    EXPECT_EQ(Cli(arguments).exitCode, GetParam().exitCode);
}

// 255 is the largest status a process can return. In the last row the shell kills itself, and
// since a signal leaves no exit code, the CLI has to report 128 + 15 = 143.
const StatusRow kStatusRows[] = {
    {"Success", {"/bin/sh", "-c", "exit 0"}, 0},
    {"Seven", {"sh", "-c", "exit 7"}, 7},
    {"Largest", {"sh", "-c", "exit 255"}, 255},
    {"KilledBySignal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Rows, CliRunStatusTest, ::testing::ValuesIn(kStatusRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CliLabTest, RunReplacesAStoredProxyThatDiedSinceTheLastRun) {
    auto first = std::make_unique<test::Microsocks>(test::RandomLoopbackAddress());
    auto second = std::make_unique<test::Microsocks>(test::RandomLoopbackAddress());
    test::JudgeProcess judge(
        {.countries = {{first->outgoing(), "DE"}, {second->outgoing(), "SE"}}});
    const auto listing = ListingPage({first->endpoint().text(), second->endpoint().text()});
    Use(judge, *listing);

    const test::CliResult before = Cli({"run", "--", "curl", "-s", judge.Url("/")});
    ASSERT_EQ(before.exitCode, 0) << before.err;
    // The search may settle on either proxy, so the judge's answer tells which one it was. The
    // blank after the address matters: an address ending in 1 would otherwise match one ending in
    // 12.
    const bool firstUsed = before.out.starts_with(first->outgoing() + " ");
    ASSERT_TRUE(firstUsed || before.out.starts_with(second->outgoing() + " ")) << before.out;
    std::unique_ptr<test::Microsocks>& used = firstUsed ? first : second;
    const std::unique_ptr<test::Microsocks>& other = firstUsed ? second : first;
    const std::string usedAddress = used->endpoint().address;
    used.reset();

    const test::CliResult after = Cli({"run", "--", "curl", "-s", judge.Url("/")});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_NE(after.err.find("the stored proxy " + usedAddress), std::string::npos) << after.err;
    // The second run checks the stored proxy, finds it dead, searches the same page again and
    // stores the survivor, so both the request and the profile have to show the other one.
    EXPECT_TRUE(after.out.starts_with(other->outgoing() + " ")) << after.out;
    EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), other->endpoint().address);
}

TEST_F(CliLabTest, AFoundProxyThatDiesBeforeTheRunFailsTheProgramNeverDirect) {
    auto microsocks = std::make_unique<test::Microsocks>(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{microsocks->outgoing(), "DE"}}});
    const auto listing = ListingPage({microsocks->endpoint().text()});
    Use(judge, *listing);

    const test::CliResult found = Cli({"find", "--count", "1"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    const std::string endpoint = microsocks->endpoint().text();
    ASSERT_EQ(
        Essentials(Lines(found.out)),
        std::vector<std::string>{microsocks->endpoint().address + " " +
                                 std::to_string(microsocks->endpoint().port) + " SOCKS5 Germany"});
    microsocks.reset();

    // The endpoint is passed by hand, so run goes ahead without a check and it is curl that meets
    // the dead proxy.
    const test::CliResult run =
        Cli({"run", "--proxy", endpoint, "--", "curl", "-s", "-S", judge.Url("/")});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(run.out, "");  // the judge never saw the request
    // The check made by find asks for another path, so a request for the root page could come only
    // from curl going out directly.
    EXPECT_EQ(judge.AccessLog().find("GET / "), std::string::npos) << judge.AccessLog();
}

TEST_F(CliLabTest, ManualModeUsesTheStoredProxyUnchecked) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{microsocks.outgoing(), "DE"}}});
    // 0 selects manual mode. Use is not called, so there is no listing page to search, and the
    // address, port and type below are the whole choice of proxy.
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    WriteProfileString(kSettingsSection, "ActiveSOCKSAddress",
                       microsocks.endpoint().address.c_str());
    WriteProfileInt(kSettingsSection, "ActiveSOCKSPort", microsocks.endpoint().port);
    WriteProfileInt(kSettingsSection, "ActiveSOCKSType", 5);

    const test::CliResult result = Cli({"run", "--", "curl", "-s", judge.Url("/")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(microsocks.outgoing() + " DE")) << result.out;
    // Checks ask the judge for showip, so its absence from the access log proves that the proxy
    // was taken as stored.
    EXPECT_EQ(judge.AccessLog().find("showip"), std::string::npos);  // no check was made
}

TEST_F(CliLabTest, ManualModeWithoutAStoredProxyIsABadSetting) {
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", "");

    const test::CliResult result = Cli({"run", "--", "/bin/true"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("no proxy is stored"), std::string::npos) << result.err;
}

// Proxies that grant the tunnel and then drip their reply, each byte inside the time-out: every
// command still ends within its bound in NetworkTimeouts, and Ctrl-C ends it at once.
class CliDripTest : public CliLabTest {
protected:
    CliDripTest() {
        WriteProfileInt(kSettingsSection, "NumSuccessChecks", 1);
        WriteProfileInt(kSettingsSection, "Maxt", 2);
    }

    // SOCKS4, as the stored proxy and the first type tried.
    static std::unique_ptr<ScriptedPeer> DripProxy(int intervalMs) {
        // A SOCKS4 request with an empty user name is 9 bytes: version, command, 2 of port, 4 of
        // address and the ending zero. The reply is 8 bytes with 0x5a for granted, and its length
        // is given because the text begins with a zero byte. The proxy then reads the HTTP request
        // up to its blank line and drips 4096 bytes one at a time.
        return std::make_unique<ScriptedPeer>(std::vector<ScriptedPeer::Step>{
            ScriptedPeer::Read(9), ScriptedPeer::Send(std::string("\x00\x5a\0\0\0\0\0\0", 8)),
            ScriptedPeer::ReadUntil("\r\n\r\n"),
            ScriptedPeer::Drip(std::string(4096, 'x'), intervalMs)});
    }

    void StoreProxy(const ScriptedPeer& proxy) {
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", proxy.address().c_str());
        WriteProfileInt(kSettingsSection, "ActiveSOCKSPort", proxy.port());
        WriteProfileInt(kSettingsSection, "ActiveSOCKSType", 4);
    }

    // Expresses the elapsed time in multiples of the time-out: 2500 ms at a time-out of 1000 gives
    // 2.5. The bounds then keep their meaning if a test changes its time-out.
    static double TimeoutsSince(std::chrono::steady_clock::time_point start, int timeoutMs) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count() /
               timeoutMs;
    }

    test::Microsocks honest{test::RandomLoopbackAddress()};
    test::JudgeProcess judge{{.countries = {{"127.0.0.1", "US"}, {honest.outgoing(), "DE"}}}};
};

TEST_F(CliDripTest, EveryCommandEndsWithinItsBound) {
    constexpr int kTimeoutMs = 1000;
    WriteProfileInt(kSettingsSection, "NetworkTimeout", kTimeoutMs);
    const struct {
        const char* name;
        std::vector<std::string> arguments;  // "DRIP" stands for the dripping proxy
        bool listHonest;                     // the listing page names the honest proxy too
        int exitCode;
        // The bound of 3 for find --count 1 is below the four that a full check may take, so that
        // row passes only if the dripping check is broken off.
        double bound;  // NetworkTimeouts: four per check, plus start-up and the other checks
    } cases[] = {
        // SOCKS4 drips to the check's deadline; SOCKS5 then waits one time-out for a reply.
        {"check", {"check", "DRIP"}, false, 1, 8},
        {"find", {"find"}, false, 1, 8},
        // Printed as soon as the honest proxy is verified; the dripping check is interrupted.
        {"find --count 1", {"find", "--count", "1"}, true, 0, 3},
        // The stored proxy drips through its check; the search then finds the honest one.
        {"run", {"run", "--", "/bin/true"}, true, 0, 8},
    };
    for (const auto& row : cases) {
        // One byte each 750 ms keeps every single wait below the 1000 ms time-out, and 4096 of
        // them would last about 51 minutes. A limit on each read alone would thus not end the
        // check; it takes a deadline for the whole.
        const auto drip = DripProxy(kTimeoutMs * 3 / 4);
        std::vector<std::string> listed = {Pair(*drip)};
        if (row.listHonest)
            listed.push_back(honest.endpoint().text());
        const auto listing = ListingPage(listed);
        Use(judge, *listing);
        StoreProxy(*drip);
        std::vector<std::string> arguments = row.arguments;
        std::replace(arguments.begin(), arguments.end(), std::string("DRIP"), Pair(*drip));

        const auto start = std::chrono::steady_clock::now();
        const test::CliResult result = Cli(arguments);
        const double timeouts = TimeoutsSince(start, kTimeoutMs);
        EXPECT_EQ(result.exitCode, row.exitCode) << row.name << "\n" << result.err;
        EXPECT_LE(timeouts, row.bound) << row.name << " took " << timeouts << " NetworkTimeouts";
    }
}

TEST_F(CliDripTest, CtrlCEndsACheckInFlightAtOnce) {
    constexpr int kTimeoutMs = 20000;
    WriteProfileInt(kSettingsSection, "NetworkTimeout", kTimeoutMs);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"check", {"check", "DRIP"}},
        {"find", {"find"}},
        {"run, checking the stored proxy", {"run", "--", "/bin/true"}},
    };
    for (const auto& row : cases) {
        const auto drip = DripProxy(kTimeoutMs / 2);
        const auto listing = ListingPage({Pair(*drip)});
        Use(judge, *listing);
        StoreProxy(*drip);
        std::vector<std::string> arguments = row.arguments;
        std::replace(arguments.begin(), arguments.end(), std::string("DRIP"), Pair(*drip));

        test::CliProcess process(cli, arguments, home.root());
        // The signal has to land in the middle of a reply, so the test waits, for about 10 s at
        // most, until the proxy has the complete HTTP request. The clock starts after that, just
        // before the signal.
        for (int i = 0; i < 1000 && drip->received().find("\r\n\r\n") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(drip->received().find("\r\n\r\n"), std::string::npos) << row.name;
        const auto start = std::chrono::steady_clock::now();
        process.Signal(SIGINT);
        EXPECT_EQ(process.Wait(), 130) << row.name << "\n" << process.Err();
        const double timeouts = TimeoutsSince(start, kTimeoutMs);
        // A quarter of 20000 ms is 5 s, less than the 10 s between two dripped bytes, so a command
        // that sat waiting for the next byte or for the time-out would be too slow.
        EXPECT_LT(timeouts, 0.25) << row.name << " took " << timeouts << " NetworkTimeouts";
        EXPECT_EQ(process.Out(), "") << row.name;
        EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), drip->address()) << "nothing stored";
    }
    EXPECT_EQ(TraceLog().find("Running application"), std::string::npos);
}

// printf repeats its format for each argument, so an argument lost on the way shows as a missing
// pair of brackets and a split one as an extra pair.
TEST_F(CliLabTest, RunPassesEmptyArgumentsAtEitherEnd) {
    // The program makes no connection: the proxy is never used.
    const test::CliResult result =
        Cli({"run", "--proxy", "127.0.0.1:9", "--", "printf", "[%s]", "", "a b", ""});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "[][a b][]");
}

TEST_F(CliLabTest, RunTakesANumericProxyOfEitherFamily) {
    // The program makes no connection: the proxy is never used.
    for (const char* proxy : {"127.0.0.1:9", "[::1]:9"}) {
        const test::CliResult result = Cli({"run", "--proxy", proxy, "--", "printf", "ran"});
        EXPECT_EQ(result.exitCode, 0) << proxy << ": " << result.err;
        EXPECT_EQ(result.out, "ran") << proxy;
    }
}

TEST_F(CliLabTest, RunStartsTheProgramInTheCallersDirectory) {
    // The blank in the name also covers the passing of such a path; the file written through a
    // relative name below proves that the program really ran there.
    const std::string here = home.root() + "/work dir";
    std::filesystem::create_directories(here);
    // The program makes no connection: the proxy is never used.
    const test::CliResult result =
        test::RunCli(cli, {"run", "--proxy", "127.0.0.1:9", "--", "sh", "-c", "pwd; echo x > out"},
                     home.root(), here);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, std::filesystem::canonical(here).string() + "\n");
    EXPECT_EQ(test::ReadFile(here + "/out"), "x\n");
}

TEST_F(CliLabTest, RunTellsWhyTheSocksifierRefusedTheProgramAndExits127) {
    const std::string staticProgram = VEILSTRAND_TEST_STATIC_MARKER;
    // The first row names its own proxy and comes before the one that switches the profile to
    // manual mode, which stays in force from then on.
    const struct {
        const char* name;
        const char* storedManualProxy;  // nullptr: none
        std::vector<std::string> arguments;
        std::string reason;
    } cases[] = {
        {"static program",
         nullptr,
         {"run", "--proxy", "127.0.0.1:9", "--", staticProgram, home.root() + "/ran"},
         "vss: refusing to start " + staticProgram + ": it is statically linked"},
        {"stored manual proxy named by a host name",
         "proxy.example",
         {"run", "--", "sh", "-c", "touch ran"},
         "the proxy server must be a numeric IPv4 or IPv6 address"},
    };
    for (const auto& row : cases) {
        if (row.storedManualProxy) {
            WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
            WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", row.storedManualProxy);
        }
        const test::CliResult result = Cli(row.arguments);
        EXPECT_EQ(result.exitCode, 127) << row.name << ": " << result.err;
        EXPECT_TRUE(result.err.starts_with("vss: ")) << row.name << ": " << result.err;
        EXPECT_NE(result.err.find(row.reason), std::string::npos) << row.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << row.name;
        EXPECT_FALSE(std::filesystem::exists(home.root() + "/ran")) << row.name;
    }
}

// The window program's runner lives in this process: a command that runs and closes beside it
// leaves the window's socksifier files alone, and the window keeps launching.
TEST_F(CliLabTest, RunBesideTheWindowsRunnerLeavesItsFilesAlone) {
    home.SetEnv("PATH", std::getenv("PATH"));  // the runner changes it
    test::TraceCapture trace(home.root() + "/window-trace.log");
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{microsocks.outgoing(), "SE"}}});
    CSocksRunner window;
    ASSERT_TRUE(window.CreateInstance());

    const test::CliResult run =
        Cli({"run", "--proxy", microsocks.endpoint().text(), "--", "curl", "-s", judge.Url("/")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(microsocks.outgoing() + " SE")) << run.out;

    const std::string page = home.root() + "/window-page.txt";
    // Run may return before curl is done, so the page goes to a file that is polled for the
    // proxy's address.
    ASSERT_TRUE(window.Run(microsocks.endpoint().address, microsocks.endpoint().port, 5,
                           platform::FindInPath("curl"), "-s -o " + page + " " + judge.Url("/"),
                           nullptr));
    EXPECT_TRUE(test::WaitUntilFileHas(page, microsocks.outgoing() + " SE"));
    // Waits up to 600 times 100 ms, about a minute, until nothing maps a file from the runner's
    // folder, so that the folder is out of use when TerminateSocksRunner is called.
    for (int i = 0; i < 600 && platform::IsAnythingMappedUnder(window.Directory()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(window.TerminateSocksRunner());
}

}  // namespace
