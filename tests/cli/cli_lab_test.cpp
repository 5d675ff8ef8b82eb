// veilstrand-cli end to end on loopback: the real process against microsocks, danted, tinyproxy
// and the judge, with a listing page of the test's own and a private settings profile.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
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

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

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
    }

    void Use(const test::JudgeProcess& judge, const ScriptedPeer& listing) {
        test::PointChecksAt(judge);
        WriteProfileString(kSettingsSection, "ProxyListingURLs",
                           ("http://" + Pair(listing) + "/socks.htm\n").c_str());
    }

    test::CliResult Cli(const std::vector<std::string>& arguments) {
        return test::RunCli(cli, arguments, home.root());
    }

    std::string TraceLog() const { return test::ReadFile(home.root() + "/bin/veilstrand.log"); }

    test::TempHome home;
    std::string cli;
};

TEST_F(CliLabTest, FindPrintsEachVerifiedProxyOnceAndExitsZero) {
    test::Danted danted(test::RandomLoopbackAddress());
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::RefusingPort refusing;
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
    EXPECT_EQ(Sorted(Lines(result.out)),
              Sorted({d + " SOCKS4 Sweden", d + " SOCKS5 Sweden", m + " SOCKS5 Germany"}));
    // Not a terminal: plain progress lines, the last one with the final numbers.
    EXPECT_NE(result.err.find("verified 3, "), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST_F(CliLabTest, FindStopsAfterTheCountAndJoinsTheEngine) {
    test::Microsocks first(test::RandomLoopbackAddress());
    test::Microsocks second(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{first.outgoing(), "NL"}, {second.outgoing(), "NL"}}});
    const auto listing = ListingPage({first.endpoint().text(), second.endpoint().text()});
    Use(judge, *listing);

    const test::CliResult result = Cli({"find", "--count", "1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_TRUE(lines[0].ends_with(" 1080 SOCKS5 Netherlands") ||
                lines[0].ends_with(" SOCKS5 Netherlands"))
        << lines[0];
    EXPECT_NE(TraceLog().find("JoinCheckerThreads: finished"), std::string::npos);
}

TEST_F(CliLabTest, FindWithNothingUsableExitsOne) {
    test::RefusingPort refusing;
    test::JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    const auto listing = ListingPage({refusing.address() + ":" + std::to_string(refusing.port())});
    Use(judge, *listing);

    const test::CliResult result = Cli({"find"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("veilstrand-cli: no proxy found"), std::string::npos) << result.err;
}

TEST_F(CliLabTest, FindKeepsToTheCountryFilter) {
    test::Microsocks german(test::RandomLoopbackAddress());
    test::Microsocks american(test::RandomLoopbackAddress());
    test::JudgeProcess judge(
        {.countries = {{german.outgoing(), "DE"}, {american.outgoing(), "US"}}});
    const auto listing = ListingPage({german.endpoint().text(), american.endpoint().text()});
    Use(judge, *listing);
    WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 1);
    WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "DE\n");

    const test::CliResult result = Cli({"find"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.out), (std::vector<std::string>{german.endpoint().address + " " +
                                                           std::to_string(german.endpoint().port) +
                                                           " SOCKS5 Germany"}));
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
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 5000);
    }

    test::JudgeProcess judge{{.countries = {{"127.0.0.1", "US"}}}};
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    std::unique_ptr<ScriptedPeer> listing;
};

TEST_F(CliSearchInterruptTest, CtrlCCancelsTheSearchJoinsEveryThreadAndExits130) {
    test::CliProcess process(cli, {"find"}, home.root());
    // A plain progress line names the candidates as soon as checks are under way.
    ASSERT_TRUE(test::WaitUntilFileHas(process.errPath(), "checked 3 of 3")) << process.Err();
    process.Signal(SIGINT);
    EXPECT_EQ(process.Wait(), 130) << process.Err();
    EXPECT_EQ(process.Out(), "");

    const std::string trace = TraceLog();
    const size_t cancelled = trace.find("Search cancelled by signal 2");
    ASSERT_NE(cancelled, std::string::npos);
    EXPECT_NE(trace.find("JoinCheckerThreads: finished", cancelled), std::string::npos);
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
    const char* printed;  // after "ADDRESS PORT ", or "" for nothing on standard output
    const char* stderrHas;
};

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
    std::vector<std::string> arguments = {"check", endpoint};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    const test::CliResult result = Cli(arguments);

    EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
    std::string expected;
    if (*row.printed != '\0') {
        std::string line = endpoint;
        line[line.rfind(':')] = ' ';
        expected = line + " " + row.printed + "\n";
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_NE(result.err.find(row.stderrHas), std::string::npos) << result.err;
}

const CheckRow kCheckRows[] = {
    {"SocksFourFirst", "danted", {}, 0, "SOCKS4 Sweden", ""},
    {"SocksFiveAsked", "danted", {"--type", "socks5"}, 0, "SOCKS5 Sweden", ""},
    {"FallsBackToSocksFive", "microsocks", {}, 0, "SOCKS5 Germany", ""},
    {"WrongTypeAsked", "microsocks", {"--type=socks4"}, 1, "", "is not usable as SOCKS4"},
    {"Http", "tinyproxy", {"--type", "HTTP"}, 0, "HTTP Great Britain", ""},
    {"NothingListens", "refusing", {}, 1, "", "is not usable as SOCKS4 or SOCKS5"},
};

INSTANTIATE_TEST_SUITE_P(Rows, CliCheckTest, ::testing::ValuesIn(kCheckRows),
                         [](const auto& row) { return std::string(row.param.name); });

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

    const test::CliResult result = Cli({"run", "--", "curl", "-s", judge.Url("/")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(microsocks.outgoing() + " NL")) << result.out;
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

TEST_P(CliRunStatusTest, PassesTheProgramsStatusThrough) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    std::vector<std::string> arguments = {"run", "--proxy", microsocks.endpoint().text(), "--"};
    arguments.insert(arguments.end(), GetParam().program.begin(), GetParam().program.end());
    EXPECT_EQ(Cli(arguments).exitCode, GetParam().exitCode);
}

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
    const bool firstUsed = before.out.starts_with(first->outgoing() + " ");
    ASSERT_TRUE(firstUsed || before.out.starts_with(second->outgoing() + " ")) << before.out;
    std::unique_ptr<test::Microsocks>& used = firstUsed ? first : second;
    const std::unique_ptr<test::Microsocks>& other = firstUsed ? second : first;
    const std::string usedAddress = used->endpoint().address;
    used.reset();

    const test::CliResult after = Cli({"run", "--", "curl", "-s", judge.Url("/")});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_NE(after.err.find("the stored proxy " + usedAddress), std::string::npos) << after.err;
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
    ASSERT_EQ(found.out, microsocks->endpoint().address + " " +
                             std::to_string(microsocks->endpoint().port) + " SOCKS5 Germany\n");
    microsocks.reset();

    const test::CliResult run =
        Cli({"run", "--proxy", endpoint, "--", "curl", "-s", "-S", judge.Url("/")});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(run.out, "");  // the judge never saw the request
    EXPECT_EQ(judge.AccessLog().find("GET / "), std::string::npos) << judge.AccessLog();
}

TEST_F(CliLabTest, ManualModeUsesTheStoredProxyUnchecked) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{microsocks.outgoing(), "DE"}}});
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    WriteProfileString(kSettingsSection, "ActiveSOCKSAddress",
                       microsocks.endpoint().address.c_str());
    WriteProfileInt(kSettingsSection, "ActiveSOCKSPort", microsocks.endpoint().port);
    WriteProfileInt(kSettingsSection, "ActiveSOCKSType", 5);

    const test::CliResult result = Cli({"run", "--", "curl", "-s", judge.Url("/")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(microsocks.outgoing() + " DE")) << result.out;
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
        for (int i = 0; i < 1000 && drip->received().find("\r\n\r\n") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(drip->received().find("\r\n\r\n"), std::string::npos) << row.name;
        const auto start = std::chrono::steady_clock::now();
        process.Signal(SIGINT);
        EXPECT_EQ(process.Wait(), 130) << row.name << "\n" << process.Err();
        const double timeouts = TimeoutsSince(start, kTimeoutMs);
        EXPECT_LT(timeouts, 0.25) << row.name << " took " << timeouts << " NetworkTimeouts";
        EXPECT_EQ(process.Out(), "") << row.name;
        EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), drip->address()) << "nothing stored";
    }
    EXPECT_EQ(TraceLog().find("Running application"), std::string::npos);
}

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
    ASSERT_TRUE(window.Run(microsocks.endpoint().address, microsocks.endpoint().port, 5,
                           platform::FindInPath("curl"), "-s -o " + page + " " + judge.Url("/"),
                           nullptr));
    EXPECT_TRUE(test::WaitUntilFileHas(page, microsocks.outgoing() + " SE"));
    for (int i = 0; i < 600 && platform::IsAnythingMappedUnder(window.Directory()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(window.TerminateSocksRunner());
}

}  // namespace
