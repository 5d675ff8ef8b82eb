/*
 * Runs CheckProxy against scripted local peers that play an HTTP or SOCKS proxy, then compares the
 * result, the country text left with the caller and the trace lines. Each test gets a fresh home
 * directory with its own settings and trace file, while the country list is loaded once for the
 * whole suite. The settings have to be written before CheckProxy runs, because the request sent
 * through the proxy is built from them.
 */
#include "verify/proxy_check.h"

#include <gtest/gtest.h>

#include "shell/settings.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"
#include "verify/country_list.h"

namespace {

using test::ScriptedPeer;

class ProxyCheckTest : public ::testing::Test {
protected:
    // Runs once before the first test. The temporary home is gone when this returns, but the
    // global list stays filled for the tests, which take country names such as Germany from it.
    static void SetUpTestSuite() {
        test::TempHome home;
        ASSERT_TRUE(countryList.LoadCountryList(nullptr, home.root() + "/ccodes.txt"));
    }

    // The trace file lies inside the home directory, so home must be declared before trace:
    // members are initialised in the order of their declaration.
    ProxyCheckTest() : trace(home.root() + "/trace.log") {
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 2000);
        WriteProfileString(kSettingsSection, "ShowIPRequestURL",
                           "GET http://127.9.9.9/showip.php?sk=%s HTTP/1.0\r\n\r\n");
    }

    // An HTTP proxy that answers the validation request with `body`.
    static std::vector<ScriptedPeer::Step> HttpProxyAnswering(const std::string& body) {
        return {ScriptedPeer::ReadUntil("\r\n\r\n"),
                ScriptedPeer::Send("HTTP/1.0 200 OK\r\n\r\n" + body)};
    }

    // The filter is handed on as a pointer and stays with the caller, who has to keep it alive
    // during the check; nullptr means that no filter applies.
    static ValidationRules Rules(std::string sk, const CountryFilter* filter = nullptr,
                                 std::string userAddress = {}) {
        return {std::move(sk), filter, std::move(userAddress)};
    }

    test::TempHome home;
    test::TraceCapture trace;
};

// The country name given to the caller comes from the code in the reply: DE gives Germany although
// the reply says Deutschland, which appears in the trace alone. On each refusal the caller's text
// keeps its old value. A token counts only in its own field behind the country name, so quoting it
// earlier on the page does not help.
TEST_F(ProxyCheckTest, HttpProxyIsJudgedOnTheBodyItForwards) {
    const CountryFilter usOnly{"US"};
    const struct {
        const char* name;
        std::string body;
        const CountryFilter* filter;
        bool result;
        const char* country;  // what the caller's text holds afterwards
        std::vector<std::string> lines;
        std::string userAddress = {};
    } cases[] = {
        {"anonymous",
         "5EC7A1D3:1:10.0.0.1:DE:Deutschland:s1:",
         nullptr,
         true,
         "Germany",
         {"CheckProxy(HTTP): proxy response: IP=10.0.0.1, code=DE, name=Deutschland, status=1"}},
        {"a line forged without the check's token",
         "5EC7A1D3:1:10.0.0.1:DE:Deutschland:",
         nullptr,
         false,
         "before",
         {"CheckProxy(HTTP): reply without this check's token, skipping it"}},
        {"the token quoted elsewhere on the page",
         "GET /showip.php?sk=s1: 5EC7A1D3:1:10.0.0.1:DE:Deutschland:",
         nullptr,
         false,
         "before",
         {"CheckProxy(HTTP): reply without this check's token, skipping it"}},
        {"an exit from the user's own address",
         "5EC7A1D3:1:10.0.0.9:DE:Deutschland:s1:",
         nullptr,
         false,
         "before",
         {"CheckProxy(HTTP): proxy leaves from the user's own address (10.0.0.9), skipping it"},
         "10.0.0.9"},
        {"the proxy's own error page",
         "<html>Access denied</html>",
         nullptr,
         false,
         "before",
         {"invalid reply"}},
        {"not anonymous",
         "5EC7A1D3:0:",
         nullptr,
         false,
         "before",
         {"CheckProxy(HTTP): proxy response: IP=, code=, name=, status=0"}},
        {"country outside the filter",
         "5EC7A1D3:1:10.0.0.1:DE:Deutschland:s1:",
         &usOnly,
         false,
         "before",
         {"country not accespted by filter, skipping"}},
    };
    for (const auto& row : cases) {
        // A new peer for each row, so received() holds the bytes of this check alone.
        ScriptedPeer proxy(HttpProxyAnswering(row.body));
        std::string country = "before";
        EXPECT_EQ(CheckProxy(proxy.address().c_str(), proxy.port(), 1,
                             Rules("s1", row.filter, row.userAddress), country),
                  row.result)
            << row.name;
        EXPECT_EQ(country, row.country) << row.name;
        for (const std::string& line : row.lines)
            EXPECT_TRUE(trace.Has(line)) << row.name << ": " << line;
        // The token s1 has taken the place of %s in the configured request, and nothing else was
        // sent.
        EXPECT_EQ(proxy.received(), "GET http://127.9.9.9/showip.php?sk=s1 HTTP/1.0\r\n\r\n");
    }
}

TEST_F(ProxyCheckTest, UnresolvableHttpProxyKeepsTheCallersCountry) {
    std::string country = "before";
    // The empty label between the two dots makes this an invalid host name, so the lookup fails
    // without depending on the network.
    EXPECT_FALSE(CheckProxy("no..such", 8080, 1, Rules(""), country));
    EXPECT_EQ(country, "before");
    bool traced = false;
    // Only the start of the message is compared, since the rest describes the particular error.
    for (const std::string& message : trace.Messages())
        traced |= message.starts_with("CheckProxy(HTTP): HTTP error: ");
    EXPECT_TRUE(traced);
    EXPECT_TRUE(
        trace.Has("CheckProxy: finished checking no..such : 8080, 1 (country: before). Result: 0"));
}

TEST_F(ProxyCheckTest, SocksProxyThatRefusesIsOfUnknownCountry) {
    ScriptedPeer closed({});  // accepts and closes at once
    const std::string address = closed.address();
    for (int type : {2, 3, 4}) {
        std::string country = "before";
        EXPECT_FALSE(CheckProxy(address.c_str(), closed.port(), type, Rules(""), country));
        // Unlike a failed HTTP check, a failed SOCKS check overwrites the caller's text.
        EXPECT_EQ(country, "Unknown") << type;
        const std::string proxy = address + " : " + std::to_string(closed.port());
        EXPECT_TRUE(trace.Has("CheckProxy: finished checking " + proxy + ", " +
                              std::to_string(type) + " (country: Unknown). Result: 0"));
    }
    const std::vector<std::string> messages = trace.Messages();
    const auto finished = std::find(messages.begin(), messages.end(),
                                    "Socks4 proxy test FINISHED against " + address + ":" +
                                        std::to_string(closed.port()) + " tcp, result - 0");
    ASSERT_NE(finished, messages.end());
    // Pins the order of the trace: the summary of the whole check comes directly after the result
    // of the SOCKS4 test.
    EXPECT_TRUE((finished + 1)->starts_with("CheckProxy: finished checking")) << *(finished + 1);
}

TEST_F(ProxyCheckTest, SocksCountryNameComesFromTheCountryList) {
    // Plays a SOCKS5 server. It takes the 3-byte greeting and picks method 0, no authentication,
    // then takes a connect request of 4 + 4 + 2 = 10 bytes, as one with an IPv4 address has, and
    // reports success. Only then does the page request arrive. The replies contain zero bytes, so
    // their lengths are given explicitly; without them the strings would end at the first zero.
    ScriptedPeer proxy(
        {ScriptedPeer::Read(3), ScriptedPeer::Send(std::string("\x05\x00", 2)),
         ScriptedPeer::Read(10),
         ScriptedPeer::Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)),
         ScriptedPeer::ReadUntil("\r\n\r\n"),
         ScriptedPeer::Send("5EC7A1D3:1:10.0.0.1:NL:Holland:")});
    WriteProfileString(kSettingsSection, "ContentHost", "127.9.9.9");
    std::string country;
    EXPECT_TRUE(CheckProxy(proxy.address().c_str(), proxy.port(), 5, Rules(""), country));
    // The list's name for NL wins over the Holland of the reply.
    EXPECT_EQ(country, "Netherlands");
}

}  // namespace
