// Our verification against real proxies on loopback: the SOCKS tunnel tests through
// microsocks and danted, and the HTTP path through tinyproxy, each reaching veilstrand-judge,
// which must see the proxy's own address.
#include <gtest/gtest.h>

#include "shell/settings.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "verify/country_list.h"
#include "verify/proxy_check.h"
#include "verify/socks_test.h"

namespace {

using test::JudgeProcess;

// Runs real proxies and a real judge on loopback and compares the verdict of our check with what
// the judge saw. The tests keep one order: proxies first, because the judge's country table is
// keyed by their outgoing addresses, then the judge, then UseJudge, and only then a check. The
// country list is shared by the whole suite, while the home directory is new for each test.
class VerificationLabTest : public ::testing::Test {
protected:
    // This home lives only for the load. The checks take the names from countryList afterwards,
    // which is how the judge's DE comes out as Germany.
    static void SetUpTestSuite() {
        test::TempHome home;
        ASSERT_TRUE(countryList.LoadCountryList(nullptr, home.root() + "/ccodes.txt"));
    }

    void UseJudge(const JudgeProcess& judge) {
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 5000);
        test::PointChecksAt(judge);
    }

    test::TempHome home;
};

TEST_F(VerificationLabTest, SocksTunnelsThroughRealServersReachTheJudge) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::Danted danted(test::RandomLoopbackAddress());
    JudgeProcess judge(
        {.countries = {
             {"127.0.0.1", "US"}, {microsocks.outgoing(), "DE"}, {danted.external(), "NL"}}});
    UseJudge(judge);
    const struct {
        const char* name;
        test::Endpoint proxy;
        int type;
        bool result;
        const char* country;
    } cases[] = {
        {"microsocks SOCKS5", microsocks.endpoint(), 5, true, "Germany"},
        {"microsocks has no SOCKS4", microsocks.endpoint(), 4, false, "Unknown"},
        {"danted SOCKS4", danted.endpoint(), 4, true, "Netherlands"},
        {"danted SOCKS5", danted.endpoint(), 5, true, "Netherlands"},
    };
    for (const auto& row : cases) {
        // Starts empty, so the Unknown expected of the refused SOCKS4 row has to be written by
        // CheckProxy.
        std::string country;
        // The real judge echoes the token; a reply without it would fail.
        EXPECT_EQ(CheckProxy(row.proxy.address.c_str(), row.proxy.port, row.type,
                             {"lab-token", nullptr, {}}, country),
                  row.result)
            << row.name << "\n"
            << microsocks.Output() << danted.Output();
        EXPECT_EQ(country, row.country) << row.name;
    }
    const std::string log = judge.AccessLog();
    EXPECT_NE(log.find(" " + microsocks.outgoing() + " \"GET http://"), std::string::npos) << log;
    EXPECT_NE(log.find(" " + danted.external() + " \"GET http://"), std::string::npos) << log;
    EXPECT_EQ(log.find(" 127.0.0.1 "), std::string::npos) << "no check went around a proxy";
}

TEST_F(VerificationLabTest, CountryFilterAppliesToWhatTheJudgeSaw) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    JudgeProcess judge({.countries = {{microsocks.outgoing(), "DE"}}});
    UseJudge(judge);
    const CountryFilter netherlands{"NL"}, germany{"DE"};
    std::string name, code;
    EXPECT_FALSE(test_socks_proxy(microsocks.endpoint().address.c_str(), microsocks.endpoint().port,
                                  5, {"", &netherlands, {}}, name, code));
    // The code is filled in although the filter said no. This proves the proxy worked and DE was
    // merely not accepted; a dead proxy could not pass here.
    EXPECT_EQ(code, "DE");
    EXPECT_TRUE(test_socks_proxy(microsocks.endpoint().address.c_str(), microsocks.endpoint().port,
                                 5, {"", &germany, {}}, name, code));
}

struct HttpProxyCase {
    const char* name;
    test::TinyproxyOptions options;
    // The result CheckProxy must give. A proxy can forward requests perfectly well and still be
    // expected to fail.
    bool anonymous;
};

// SetUpTestSuite is inherited too, so the country list is loaded for this suite as well.
class HttpProxyLabTest : public VerificationLabTest,
                         public ::testing::WithParamInterface<HttpProxyCase> {};

TEST_P(HttpProxyLabTest, JudgedThroughTheLowLevelReader) {
    const HttpProxyCase& row = GetParam();
    test::Tinyproxy tinyproxy(test::RandomLoopbackAddress(), row.options);
    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}, {tinyproxy.outgoing(), "SE"}}});
    UseJudge(judge);
    // A marker: a refused HTTP proxy must leave the caller's country untouched, unlike the refused
    // SOCKS4 row above, which gets Unknown.
    std::string country = "as before";
    EXPECT_EQ(CheckProxy(tinyproxy.endpoint().address.c_str(), tinyproxy.endpoint().port, 1,
                         {"t0k3n", nullptr, {}}, country),
              row.anonymous)
        << tinyproxy.Output();
    EXPECT_EQ(country, row.anonymous ? "Sweden" : "as before");
    // Holds for refused rows too: the request did arrive through the proxy, so the refusal is not
    // just a failed connection.
    EXPECT_NE(judge.AccessLog().find(" " + tinyproxy.outgoing() + " \"GET "), std::string::npos);
}

// The names become the last part of the test names, so they must be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(
    , HttpProxyLabTest,
    ::testing::Values(HttpProxyCase{"Default", {}, true},
                      HttpProxyCase{"AddsForwardedFor",
                                    {.extraLines = {"AddHeader \"X-Forwarded-For\" \"127.0.0.1\""}},
                                    false},
                      HttpProxyCase{"NamesTheClient", {.xTinyproxy = true}, false},
                      HttpProxyCase{"AddsProxyUserIp",
                                    {.extraLines = {"AddHeader \"X-ProxyUser-Ip\" \"127.0.0.1\""}},
                                    false},
                      HttpProxyCase{"Anonymous",
                                    {.disableVia = true, .anonymous = {"Host", "User-Agent"}},
                                    true}),
    [](const ::testing::TestParamInfo<HttpProxyCase>& row) { return std::string(row.param.name); });

}  // namespace
