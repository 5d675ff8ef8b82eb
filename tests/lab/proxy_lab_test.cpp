// The acceptance check of the lab: real proxies between curl and the judge. A proxy that
// hides its client is reported with the address and country of its own outgoing side; one
// that gives the client away is reported as not anonymous.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"

namespace {

using test::JudgeProcess;

constexpr std::size_t npos = std::string::npos;
constexpr char kNotAnonymous[] = "5EC7A1D3:0:\r\n";

std::string AnonymousLine(const std::string& ip, const std::string& code, const std::string& name) {
    return "5EC7A1D3:1:" + ip + ":" + code + ":" + name + ":\r\n";
}

TEST(ProxyLabTest, SocksProxiesShowTheirOwnAddressAndCountry) {
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    test::Danted danted(test::RandomLoopbackAddress());
    // 127.0.0.1, where curl's own connections come from, has a country of its own, so that
    // an answer about the client rather than the proxy shows.
    JudgeProcess judge(
        {.countries = {
             {"127.0.0.1", "US"}, {microsocks.outgoing(), "DE"}, {danted.external(), "NL"}}});
    const std::string url = judge.Url("/showip.php?sk=");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string body;
    } cases[] = {
        {"microsocks SOCKS5",
         {"--socks5", microsocks.endpoint().text(), url},
         AnonymousLine(microsocks.outgoing(), "DE", "Germany")},
        {"danted SOCKS4",
         {"--socks4", danted.endpoint().text(), url},
         AnonymousLine(danted.external(), "NL", "Netherlands")},
        {"danted SOCKS5",
         {"--socks5", danted.endpoint().text(), url},
         AnonymousLine(danted.external(), "NL", "Netherlands")},
    };
    for (const auto& row : cases) {
        const test::CurlResult result = test::RunCurl(row.arguments);
        ASSERT_TRUE(result.ok) << row.name << ": " << result.error << "\n"
                               << "proxy output:\n"
                               << microsocks.Output() << danted.Output();
        EXPECT_EQ(result.httpCode, 200) << row.name;
        EXPECT_EQ(result.body, row.body) << row.name;
    }
    const std::string log = judge.AccessLog();
    EXPECT_NE(log.find(" " + microsocks.outgoing() + " \"GET /showip.php?sk= HTTP/1.1\" 200 1 DE"),
              npos)
        << log;
    EXPECT_EQ(log.find(" 127.0.0.1 "), npos) << log;
}

struct TinyproxyCase {
    const char* name;
    test::TinyproxyOptions options;
    std::vector<std::string> curlArguments;
    bool anonymous;
};

void PrintTo(const TinyproxyCase& row, std::ostream* out) {
    *out << row.name;
}

class TinyproxyLabTest : public ::testing::TestWithParam<TinyproxyCase> {};

TEST_P(TinyproxyLabTest, ForwardsOrRevealsTheClient) {
    const TinyproxyCase& row = GetParam();
    test::Tinyproxy tinyproxy(test::RandomLoopbackAddress(), row.options);
    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}, {tinyproxy.outgoing(), "SE"}}});

    std::vector<std::string> arguments = {"-x", "http://" + tinyproxy.endpoint().text()};
    arguments.insert(arguments.end(), row.curlArguments.begin(), row.curlArguments.end());
    arguments.push_back(judge.Url("/showip.php?sk="));
    const test::CurlResult result = test::RunCurl(arguments);
    ASSERT_TRUE(result.ok) << result.error << "\ntinyproxy output:\n" << tinyproxy.Output();
    EXPECT_EQ(result.httpCode, 200);
    EXPECT_EQ(result.body,
              row.anonymous ? AnonymousLine(tinyproxy.outgoing(), "SE", "Sweden") : kNotAnonymous);
    // Whatever it decided, the judge saw the proxy, not curl.
    EXPECT_NE(judge.AccessLog().find(" " + tinyproxy.outgoing() + " \"GET /showip.php?sk= "), npos)
        << judge.AccessLog();
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, TinyproxyLabTest,
    ::testing::Values(
        // By default it adds only Via, which names no address.
        TinyproxyCase{"Default", {}, {}, true},
        TinyproxyCase{"XTinyproxyNamesTheClient", {.xTinyproxy = true}, {}, false},
        TinyproxyCase{
            "ClientsForwardedForPassesThrough", {}, {"-H", "X-Forwarded-For: 10.9.8.7"}, false},
        // Anonymous mode passes only the listed headers, so the client's one is dropped.
        TinyproxyCase{"AnonymousModeDropsIt",
                      {.disableVia = true, .anonymous = {"Host", "User-Agent"}},
                      {"-H", "X-Forwarded-For: 10.9.8.7"},
                      true}),
    [](const ::testing::TestParamInfo<TinyproxyCase>& row) { return std::string(row.param.name); });

}  // namespace
