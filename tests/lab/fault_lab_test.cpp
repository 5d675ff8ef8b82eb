// Hostile and broken proxies, as public lists are full of them. Each row is a kind of proxy,
// the verdict its check must reach, and how long the check may take at most, in units of
// NetworkTimeout: a whole check ends by four of them, whatever the proxy does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/socks_detector.h"
#include "shell/settings.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"
#include "verify/country_list.h"

namespace {

using test::ScriptedPeer;
using test::Socks5TunnelThen;
using Steps = std::vector<ScriptedPeer::Step>;
using Clock = std::chrono::steady_clock;

// Written to the settings as NetworkTimeout and used again as the divisor that turns elapsed time
// into time-outs. The rows depend on it: the traced 2000 ms is four times 500, and the drips of
// 375 ms and delays of 300 ms have to stay below it.
constexpr int kTimeoutMs = 500;
// A bound for checks that end at the deadline: the deadline itself plus one time-out of slack
// for a loaded machine.
constexpr double kDeadlineBound = 5;

// The length is given because the second byte is zero; built from a plain C string, this would be
// one byte long. In SOCKS5 the bytes are version 5 and method 0, no authentication.
const std::string kMethodGranted("\x05\x00", 2);
const std::string kTunnelGranted("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);

// There is no Content-Length, so the body ends where the connection does. That lets a row put {sk}
// in `line` without knowing how long the token will be.
std::string Reply(const std::string& line) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + line + "\r\n";
}

// The proxy of one row: where it listens, and what keeps it alive.
struct Proxy {
    std::string address;
    int port = 0;
    // 5 for SOCKS5, 4 for SOCKS4 and 1 for an HTTP proxy, passed to CheckProxy as it stands.
    int type = 5;
    // Holds a ScriptedPeer or one of the real proxies without naming its type; shared_ptr
    // remembers the right destructor. The proxy lasts as long as the last copy of this pointer, so
    // the test has to keep its Proxy until the check is over.
    std::shared_ptr<void> keep;
};

Proxy Scripted(Steps steps) {
    auto peer = std::make_shared<ScriptedPeer>(std::move(steps));
    return {peer->address(), peer->port(), 5, peer};
}

// A tinyproxy that adds header `name` with `value` to what it forwards.
Proxy TinyproxyAdding(const std::string& name, const std::string& value) {
    auto proxy = std::make_shared<test::Tinyproxy>(
        test::RandomLoopbackAddress(),
        test::TinyproxyOptions{.extraLines = {"AddHeader \"" + name + "\" \"" + value + "\""}});
    return {proxy->endpoint().address, proxy->endpoint().port, 1, proxy};
}

// The rows are built during static initialisation and copied by ValuesIn. They therefore hold a
// function that makes the proxy instead of a running proxy, and each test starts just its own.
struct FaultRow {
    const char* name;
    std::function<Proxy()> make;
    bool passes;
    double bound;           // in NetworkTimeouts
    // Tells apart proxies that fail for different reasons; without it a row would also succeed if
    // the check failed early for some other cause. With "" the verdict and the bound are enough.
    const char* traceLine;  // a line the check must write, or ""
};

// The judge's answer for a request that shows an address has status 0 and no address or country,
// hence the empty fields. Seeing this line proves that the proxy did carry the request and was
// refused for the header it added.
const char kNotAnonymous[] = "CheckProxy(HTTP): proxy response: IP=, code=, name=, status=0";

// A drip sends a byte every 375 ms, three quarters of a time-out, so no single wait expires: 4096
// bytes would take over 25 minutes and the 257 of the handshake (255 of name, 2 of port) about 96
// seconds. Those rows end by the check's total limit. A silent peer costs one time-out and gets a
// bound of 2.
const FaultRow kRows[] = {
    {"DripAfterTheGrant",
     [] { return Scripted(Socks5TunnelThen({ScriptedPeer::Drip(std::string(4096, 'x'), 375)})); },
     false, kDeadlineBound, "took longer than the 2000 ms a check may take"},
    {"DripDuringTheHandshake",
     [] {
         // A bound address of type "domain name", 255 bytes long, one byte at a time.
         return Scripted({ScriptedPeer::Read(3), ScriptedPeer::Send(kMethodGranted),
                          ScriptedPeer::Read(10),
                          ScriptedPeer::Send(std::string("\x05\x00\x00\x03\xff", 5)),
                          ScriptedPeer::Drip(std::string(257, 'a'), 375)});
     },
     false, kDeadlineBound, "took longer than the 2000 ms a check may take"},
    {"SilentAfterTheGrant", [] { return Scripted(Socks5TunnelThen({ScriptedPeer::Silence()})); },
     false, 2, "Failed to validate tunnel ..."},
    {"Garbage",
     [] {
         // The three bytes read are the SOCKS5 greeting. The answer starts with 'H' where the
         // version byte 5 belongs, so the check should fail at once instead of waiting for more.
         return Scripted({ScriptedPeer::Read(3),
                          ScriptedPeer::Send("HTTP/1.1 400 Bad Request\r\n\r\n<html>no</html>")});
     },
     false, 1, ""},
    {"HalfAReplyThenClose",
     [] {
         // The line stops inside the address: the identifier and status 1 are there, but no colon
         // closes "10.", and the script has no further step.
         return Scripted(
             Socks5TunnelThen({ScriptedPeer::Send("HTTP/1.0 200 OK\r\n\r\n5EC7A1D3:1:10.")}));
     },
     false, 1, "no colon after IP"},
    {"WrongVersionByte",
     [] {
         // Differs from kTunnelGranted in the first byte alone, 4 for 5. The result byte still
         // says success, so a check that looked at nothing else would go on.
         return Scripted(
             {ScriptedPeer::Read(3), ScriptedPeer::Send(kMethodGranted), ScriptedPeer::Read(10),
              ScriptedPeer::Send(std::string("\x04\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))});
     },
     false, 1, ""},
    {"ResetInTheMiddle",
     [] {
         // The reset comes inside the status line, before any line end, so there is no complete
         // header to work with.
         return Scripted(
             Socks5TunnelThen({ScriptedPeer::Send("HTTP/1.0 200"), ScriptedPeer::Reset()}));
     },
     false, 1, "invalid reply"},
    {"ReplyLargerThanTheBuffer",
     [] {
         // The line behind the 300,000 bytes of filler carries the check's own token, so a missing
         // token cannot be what fails this row.
         return Scripted(Socks5TunnelThen({ScriptedPeer::SendEchoingToken(
             Reply(std::string(300000, 'x') + "5EC7A1D3:1:10.0.0.1:DE:Germany:{sk}:"))}));
     },
     false, kDeadlineBound, "invalid reply"},
    {"ForgedJudgeReply",
     [] {
         // A well-formed line with status 1 but no token field, such as a proxy could send to
         // everyone without looking at the request.
         return Scripted(
             Socks5TunnelThen({ScriptedPeer::Send(Reply("5EC7A1D3:1:10.0.0.1:DE:Germany:"))}));
     },
     false, 1, "is_valid_content: reply without this check's token, skipping it"},
    {"ForgedReplyQuotingTheToken",
     [] {
         return Scripted(Socks5TunnelThen({ScriptedPeer::SendEchoingToken(
             Reply("Cannot fetch /showip.php?sk={sk}: 5EC7A1D3:1:10.0.0.1:DE:Germany:"))}));
     },
     false, 1, "is_valid_content: reply without this check's token, skipping it"},
    {"SlowButHonest",
     [] {
         // Three pauses of 300 ms make 900 ms, or 1.8 time-outs, while each wait stays under one.
         // The row fails if the time-out is ever applied to the check as a whole. Its line is the
         // one of the forged rows plus the token field.
         return Scripted(
             {ScriptedPeer::Read(3), ScriptedPeer::Delay(300), ScriptedPeer::Send(kMethodGranted),
              ScriptedPeer::Read(10), ScriptedPeer::Delay(300), ScriptedPeer::Send(kTunnelGranted),
              ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Delay(300),
              ScriptedPeer::SendEchoingToken(Reply("5EC7A1D3:1:10.0.0.1:DE:Germany:{sk}:"))});
     },
     true, 4, "is_valid_content: everything looks good, proxy is OK"},
    {"HonestMicrosocks",
     [] {
         auto proxy = std::make_shared<test::Microsocks>(test::RandomLoopbackAddress());
         return Proxy{proxy->endpoint().address, proxy->endpoint().port, 5, proxy};
     },
     true, 2, ""},
    {"HonestDanted",
     [] {
         auto proxy = std::make_shared<test::Danted>(test::RandomLoopbackAddress());
         return Proxy{proxy->endpoint().address, proxy->endpoint().port, 4, proxy};
     },
     true, 2, ""},
    {"AnonymousTinyproxy",
     [] {
         // The Via header is off and tinyproxy's Anonymous list passes on just the two headers
         // named, so nothing tells the judge about the client.
         auto proxy = std::make_shared<test::Tinyproxy>(
             test::RandomLoopbackAddress(),
             test::TinyproxyOptions{.disableVia = true, .anonymous = {"Host", "User-Agent"}});
         return Proxy{proxy->endpoint().address, proxy->endpoint().port, 1, proxy};
     },
     true, 2, ""},
    {"ExitFromTheUsersOwnAddress",
     [] {
         // Leaves from the address the judge sees for a direct request.
         auto proxy = std::make_shared<test::Microsocks>("127.0.0.1");
         return Proxy{proxy->endpoint().address, proxy->endpoint().port, 5, proxy};
     },
     false, 2,
     "is_valid_content: proxy leaves from the user's own address (127.0.0.1), skipping it"},
    {"AddsXProxyUserIp", [] { return TinyproxyAdding("X-ProxyUser-Ip", "127.0.0.1"); }, false, 2,
     kNotAnonymous},
    {"AddsProxyClientIp", [] { return TinyproxyAdding("Proxy-Client-IP", "127.0.0.1"); }, false, 2,
     kNotAnonymous},
    {"AddsWlProxyClientIp", [] { return TinyproxyAdding("WL-Proxy-Client-IP", "127.0.0.1"); },
     false, 2, kNotAnonymous},
    {"AddsXRemoteAddr", [] { return TinyproxyAdding("X-Remote-Addr", "127.0.0.1:52100"); }, false,
     2, kNotAnonymous},
    {"AddsXRemoteIp", [] { return TinyproxyAdding("X-Remote-IP", "::ffff:127.0.0.1"); }, false, 2,
     kNotAnonymous},
    {"AddsCfConnectingIp", [] { return TinyproxyAdding("CF-Connecting-IP", "127.0.0.1"); }, false,
     2, kNotAnonymous},
    {"AddsFastlyClientIp", [] { return TinyproxyAdding("Fastly-Client-IP", "127.000.000.001"); },
     false, 2, kNotAnonymous},
    {"AddsXComingFrom", [] { return TinyproxyAdding("X-Coming-From", "[::ffff:7f00:1]:80"); },
     false, 2, kNotAnonymous},
    {"AddsViaNamingTheClient", [] { return TinyproxyAdding("Via", "1.1 127.0.0.1 (relay)"); },
     false, 2, kNotAnonymous},
};

class FaultLab : public ::testing::Test {
protected:
    // The country list is a global, so one load serves a whole suite. The home here is a local
    // that ends with this function and is not the `home` of the tests.
    static void SetUpTestSuite() {
        test::TempHome home;
        ASSERT_TRUE(countryList.LoadCountryList(nullptr, home.root() + "/ccodes.txt"));
    }

    // The settings are written here because the tests create their engine later, in the test body.
    // The country filter is off so that a proxy's country cannot decide a verdict.
    FaultLab() : trace(home.root() + "/trace.log") {
        home.ClearProxyEnvironment();
        test::PointChecksAt(judge);
        WriteProfileInt(kSettingsSection, "NetworkTimeout", kTimeoutMs);
        WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 0);
    }

    // Declared first because the path of the trace file comes from it; being destroyed last, it
    // also outlives the trace and the judge.
    test::TempHome home;
    test::TraceCapture trace;
    test::JudgeProcess judge{{.countries = {{"127.0.0.1", "US"}}}};
};

class FaultLabTest : public FaultLab, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FaultLabTest, VerdictAndBound) {
    const FaultRow& row = GetParam();
    // Declared before the engine, so the proxy is still there when the engine is destroyed.
    const Proxy proxy = row.make();
    SocksDetector engine;
    engine.LoadCountryFilter();
    engine.ProbeJudges();  // once per search; not part of the check's time
    // The row about the user's own address depends on the engine knowing that address. Stopping
    // here shows a failed probe as what it is and not as a wrong verdict.
    ASSERT_TRUE(
        trace.Has("AskUserAddress: the validation service sees this computer as 127.0.0.1"));

    std::string country;
    const auto start = Clock::now();
    EXPECT_EQ(engine.CheckProxy(proxy.address.c_str(), proxy.port, proxy.type, country),
              row.passes);
    // Fractions count: 2100 ms gives 4.2, which is within a bound of 5 but not of 4.
    const double timeouts =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kTimeoutMs;
    EXPECT_LE(timeouts, row.bound) << "the check took " << timeouts << " NetworkTimeouts";
    if (*row.traceLine != '\0') {
        bool found = false;
        for (const std::string& message : trace.Messages())
            found |= message.find(row.traceLine) != std::string::npos;
        EXPECT_TRUE(found) << row.traceLine;
    }
}

// The row names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, FaultLabTest, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

// A search whose checkers are held by a proxy that drips, each byte well inside the time-out.
class DripCancelTest : public FaultLab {
protected:
    // Runs after the base constructor and replaces its NetworkTimeout. The listing page is the one
    // source of proxies left on, and its single entry is the dripping peer, whose port need not be
    // 1080.
    DripCancelTest() {
        WriteProfileInt(kSettingsSection, "NetworkTimeout", kLongTimeoutMs);
        WriteProfileInt(kSettingsSection, "UseVendorProxies", 0);
        WriteProfileInt(kSettingsSection, "UseCustomProxies", 1);
        WriteProfileInt(kSettingsSection, "Port1080Only", 0);
        WriteProfileInt(kSettingsSection, "SocksTypeFilter", 5);
        WriteProfileInt(kSettingsSection, "Maxt", 2);
        WriteProfileString(kSettingsSection, "ProxyListingURLs",
                           ("http://" + test::Pair(*listing) + "/\n").c_str());
    }

    // Until the check has sent its request and the trickle has begun.
    bool WaitForTheTrickle() const {
        // Gives up after 1000 rounds of 10 ms, about ten seconds. The blank line that ends the
        // request shows that a checker is past the handshake.
        for (int i = 0; i < 1000; ++i) {
            if (drip.received().find("\r\n\r\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static constexpr int kLongTimeoutMs = 20000;
    // One byte every 10 seconds, half the time-out, so no read expires while the test runs and the
    // cancel has to be what ends the check.
    ScriptedPeer drip{
        Socks5TunnelThen({ScriptedPeer::Drip(std::string(4096, 'x'), kLongTimeoutMs / 2)})};
    // Has to follow `drip`, whose address and port go into the page.
    std::unique_ptr<ScriptedPeer> listing = test::ListingPage({test::Pair(drip)});
};

// The engine is on the heap so that its destructor can be run, and timed, at a chosen point.
TEST_F(DripCancelTest, CancelEndsTheWaitAndDestructionJoinsAtOnce) {
    auto engine = std::make_unique<SocksDetector>();
    engine->LoadCountryFilter();
    ASSERT_TRUE(engine->StartSearch());
    ASSERT_TRUE(WaitForTheTrickle());
    engine->SetCancel(true);
    EXPECT_FALSE(engine->VerifyNextProxy());

    const auto start = Clock::now();
    engine.reset();  // joins every thread
    const double timeouts =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kLongTimeoutMs;
    // A quarter of the time-out is 5 seconds. The cancel comes soon after the trickle begins, with
    // bytes 10 seconds apart, so a thread that sat waiting for the next byte would exceed it.
    EXPECT_LT(timeouts, 0.25) << "joining took " << timeouts << " NetworkTimeouts";
    EXPECT_TRUE(trace.Has("JoinCheckerThreads: finished"));
    bool cancelled = false;
    // Proves that a check was under way and was broken off; joining idle threads would be quick as
    // well.
    for (const std::string& message : trace.Messages())
        cancelled |= message.ends_with(" - check cancelled");
    EXPECT_TRUE(cancelled);
}

}  // namespace
