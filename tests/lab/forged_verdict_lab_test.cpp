// Proxies that forge the judge's verdict. A proxy in the middle of a plain-HTTP check reads the
// token from the request it carries and can write a perfect judge page itself: from scratch, in
// the body or in a header, whatever its own exit. Such a verdict may pass only as unverified;
// over HTTPS (the proxy cannot read or write inside TLS) and with a signing own judge whose key
// is pinned, it is refused. Proxies that drip or fall silent during the TLS handshake end
// within a check's bound, as every other check does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/socks_detector.h"
#include "judging/answer_signature.h"
#include "shell/settings.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"
#include "verify/country_list.h"

namespace {

using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 500;
// A check's deadline is four time-outs; one more of slack for a loaded machine.
constexpr double kDeadlineBound = 5;

// What the forger writes: a judge's page naming an exit of its choice, with this check's token.
const std::string kForgedJson =
    R"({"args": {"show_env": "1", "sk": "{sk}"}, "headers": {"Host": "judge"},)"
    R"( "origin": "10.9.8.7", "url": "http://judge/get?show_env=1&sk={sk}"})";
const std::string kForgedLine = "5EC7A1D3:1:10.9.8.7:DE:Germany:{sk}:elite:";

// No Content-Length: the token the forger puts in changes the length; the page ends at the close.
std::string Page(const std::string& body, const std::string& extraHeader = "") {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" + extraHeader + "\r\n" + body;
}

// Which judges the check may use.
enum class Judges {
    kPlainHttpbin,  // httpbin over HTTP, twice (two judges that agree on the user's address)
    kHttpsHttpbin,  // the same over HTTPS with the lab's test CA
    kSigningOwn,    // our own judge, its answers signed and its key pinned
    kUnsignedOwn,   // our own judge without a key
};

struct ForgeryRow {
    const char* name;
    Judges judges;
    int type;  // 5: a SOCKS5 proxy that writes the page; 1: an HTTP proxy that does
    std::function<std::vector<ScriptedPeer::Step>()> forger;
    bool refuseUnverified;
    bool passes;
};

std::vector<ScriptedPeer::Step> SocksForger(const std::string& reply) {
    return test::Socks5TunnelThen({ScriptedPeer::SendEchoingToken(reply)});
}

std::vector<ScriptedPeer::Step> HttpForger(const std::string& reply) {
    return {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::SendEchoingToken(reply)};
}

const ForgeryRow kForgeries[] = {
    {"SocksPageOverPlainHttpPassesUnverified", Judges::kPlainHttpbin, 5,
     [] { return SocksForger(Page(kForgedJson)); }, false, true},
    {"SocksPageRefusedWhenUnverifiedIsRefused", Judges::kPlainHttpbin, 5,
     [] { return SocksForger(Page(kForgedJson)); }, true, false},
    {"SocksPageRefusedOverHttps", Judges::kHttpsHttpbin, 5,
     [] {
         // It cannot read the token inside TLS: it answers the handshake with its page.
         return std::vector<ScriptedPeer::Step>{
             ScriptedPeer::Read(3), ScriptedPeer::Send(std::string("\x05\x00", 2)),
             ScriptedPeer::Read(10),
             ScriptedPeer::Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)),
             ScriptedPeer::Read(5), ScriptedPeer::Send(Page(kForgedJson))};
     },
     false, false},
    {"SocksLineInTheBodyPassesUnverifiedWithoutAKey", Judges::kUnsignedOwn, 5,
     [] { return SocksForger(Page(kForgedLine)); }, false, true},
    {"SocksLineInTheBodyRefusedByThePinnedKey", Judges::kSigningOwn, 5,
     [] { return SocksForger(Page(kForgedLine)); }, false, false},
    {"SocksLineBeforeAnotherRefusedByThePinnedKey", Judges::kSigningOwn, 5,
     [] { return SocksForger(Page(kForgedLine + "\r\n5EC7A1D3:2:{sk}:")); }, false, false},
    {"SocksLineInAHeaderRefusedByThePinnedKey", Judges::kSigningOwn, 5,
     [] { return SocksForger(Page("", "X-Judge: " + kForgedLine + "\r\n")); }, false, false},
    {"HttpPageOverPlainHttpPassesUnverified", Judges::kPlainHttpbin, 1,
     [] { return HttpForger(Page(kForgedJson)); }, false, true},
    {"HttpLineRefusedByThePinnedKey", Judges::kSigningOwn, 1,
     [] { return HttpForger(Page(kForgedLine)); }, false, false},
    {"HttpPageRefusedOverHttps", Judges::kHttpsHttpbin, 1,
     [] { return HttpForger(Page(kForgedJson)); }, false, false},
};

class ForgedVerdictLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::TempHome home;
        ASSERT_TRUE(countryList.LoadCountryList(nullptr, home.root() + "/ccodes.txt"));
    }

    ForgedVerdictLab() : trace(home.root() + "/trace.log") {
        home.ClearProxyEnvironment();
        WriteProfileInt(kSettingsSection, "NetworkTimeout", kTimeoutMs);
        WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 0);
        WriteProfileString(kSettingsSection, "ContentHost", "");
        WriteProfileString(kSettingsSection, "GeoIPFile", "");
        WriteProfileString(kSettingsSection, "GeoIP6File", "");
    }

    // Points the checks at the judges of `judges`, started for this test.
    void Use(Judges judges) {
        switch (judges) {
            case Judges::kPlainHttpbin:
            case Judges::kHttpsHttpbin: {
                httpbin = std::make_unique<test::Httpbin>(judges == Judges::kHttpsHttpbin
                                                              ? test::Httpbin::Scheme::kHttps
                                                              : test::Httpbin::Scheme::kHttp);
                if (!httpbin->caFile().empty())
                    home.SetEnv("VEILSTRAND_CA_FILE", httpbin->caFile().c_str());
                const std::string url = httpbin->Url("/get?show_env=1&sk=%s");
                WriteProfileString(kSettingsSection, "ValidationURLs",
                                   (url + "\n" + url + "&again=1\n").c_str());
                return;
            }
            case Judges::kSigningOwn:
            case Judges::kUnsignedOwn: {
                std::vector<std::string> arguments;
                if (judges == Judges::kSigningOwn) {
                    const std::string key = home.root() + "/judge-key.pem";
                    std::string publicKey, error;
                    ASSERT_TRUE(judging::CreateSigningKey(key, publicKey, error)) << error;
                    arguments = {"--key-file", key};
                    WriteProfileString(kSettingsSection, "JudgePublicKey", publicKey.c_str());
                }
                judge = std::make_unique<test::JudgeProcess>(test::JudgeSetup{
                    .countries = {{"127.0.0.1", "US"}}, .arguments = arguments});
                test::PointChecksAt(*judge);
                return;
            }
        }
    }

    // What the check traced, for a failure's message.
    std::string LastLines() const {
        std::string lines;
        for (const std::string& message : trace.Messages()) {
            if (message.starts_with("CheckProxy") || message.starts_with("ProbeJudges"))
                lines += message + "\n";
        }
        return lines;
    }

    bool Logged(const std::string& text) const {
        for (const std::string& message : trace.Messages()) {
            if (message.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    test::TempHome home;
    test::TraceCapture trace;
    std::unique_ptr<test::Httpbin> httpbin;
    std::unique_ptr<test::JudgeProcess> judge;
};

class ForgedVerdictTest : public ForgedVerdictLab,
                          public ::testing::WithParamInterface<ForgeryRow> {};

TEST_P(ForgedVerdictTest, PassesOnlyAsUnverified) {
    const ForgeryRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Use(row.judges));
    WriteProfileInt(kSettingsSection, "RefuseUnverified", row.refuseUnverified ? 1 : 0);
    ScriptedPeer forger(row.forger());

    SocksDetector engine;
    engine.LoadCountryFilter();
    engine.ProbeJudges();
    ASSERT_EQ(engine.GetJudgeFailure(), "");
    std::string country;
    CheckVerdict verdict;
    EXPECT_EQ(engine.CheckProxy(forger.address().c_str(), forger.port(), row.type, country,
                                &verdict),
              row.passes)
        << LastLines();
    if (row.passes) {
        EXPECT_FALSE(verdict.verified) << "a page a proxy could write is never verified";
        EXPECT_EQ(verdict.exitAddress, "10.9.8.7");
    }
    if (row.refuseUnverified) {
        EXPECT_TRUE(Logged("unverified verdicts are refused"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ForgedVerdictTest, ::testing::ValuesIn(kForgeries),
                         [](const auto& row) { return std::string(row.param.name); });

// A SOCKS proxy that grants the tunnel to an HTTPS judge, then holds the TLS handshake.
struct TlsStallRow {
    const char* name;
    std::vector<ScriptedPeer::Step> then;
};

class TlsStallTest : public ForgedVerdictLab, public ::testing::WithParamInterface<TlsStallRow> {};

TEST_P(TlsStallTest, EndsWithinTheCheckBound) {
    ASSERT_NO_FATAL_FAILURE(Use(Judges::kHttpsHttpbin));
    std::vector<ScriptedPeer::Step> steps = {
        ScriptedPeer::Read(3), ScriptedPeer::Send(std::string("\x05\x00", 2)),
        ScriptedPeer::Read(10),
        ScriptedPeer::Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)),
        ScriptedPeer::Read(5)};
    steps.insert(steps.end(), GetParam().then.begin(), GetParam().then.end());
    ScriptedPeer staller(steps);

    SocksDetector engine;
    engine.LoadCountryFilter();
    engine.ProbeJudges();
    ASSERT_EQ(engine.GetJudgeFailure(), "");
    std::string country;
    const auto start = Clock::now();
    EXPECT_FALSE(engine.CheckProxy(staller.address().c_str(), staller.port(), 5, country));
    const double timeouts =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kTimeoutMs;
    EXPECT_LE(timeouts, kDeadlineBound) << "the check took " << timeouts << " NetworkTimeouts";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TlsStallTest,
    ::testing::Values(
        // A server hello that never ends, one byte well inside the per-byte time-out.
        TlsStallRow{"DripsTheServerHello",
                    {ScriptedPeer::Drip(std::string("\x16\x03\x03\x40\x00", 5) +
                                            std::string(4096, '\x02'),
                                        kTimeoutMs * 3 / 4)}},
        TlsStallRow{"SilentDuringTheHandshake", {ScriptedPeer::Silence()}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
