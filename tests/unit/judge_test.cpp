// The validation service's decisions: request parsing, replies, the country names and the
// command line. The rules it judges by and its country ranges are judging/'s, tested there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QStringList>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/unit/scratch_dir.h"
#include "judge/access_log.h"
#include "judge/country_names.h"
#include "judge/http_request.h"
#include "judge/judge_options.h"
#include "judge/judge_reply.h"
#include "judging/anonymity_level.h"
#include "judging/answer_signature.h"
#include "judging/geo_table.h"
#include "judging/ip_address.h"

namespace {

using namespace judge;
using namespace std::string_literals;
using judging::AnonymityLevel;
using judging::CGeoTable;
using judging::IpAddress;
using judging::ParseIpAddress;

// Shared by two kinds of check: FindHeadEnd returns this value when the head is still incomplete,
// and the command-line tests compare std::string::find results with it.
constexpr std::size_t npos = std::string::npos;

// Turns literal test addresses into IpAddress values. It uses EXPECT_TRUE because ASSERT macros
// can't be used in a function that returns a value. A text that doesn't parse therefore records a
// failure and the test goes on with a default-constructed address, so later mismatches in the same
// test may only follow from that first one.
IpAddress Ip(const char* text) {
    const auto address = ParseIpAddress(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(IpAddress{});
}

using test::ScratchDir;

// ---------------------------------------------------------------------------------------------
// Request head

TEST(JudgeHeadEndTest, FindsTheEmptyLineAfterTheHead) {
    // The expected end is the offset just past the empty line, so it is also the length of the
    // head. "GET / HTTP/1.0" has 14 characters, and two CR LF pairs make 18. With "Host: a" the
    // sum is 14+2+7+2+2 = 27, which leaves "body" outside. CR LF and bare LF may be mixed within
    // one head. Empty lines in front count towards the offset (4+18 = 22), but empty lines alone
    // are not a head and give npos.
    const struct {
        std::string data;
        std::size_t end;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", 18},
        {"GET / HTTP/1.0\n\n", 16},
        {"GET / HTTP/1.0\r\nHost: a\r\n\r\nbody", 27},
        {"GET / HTTP/1.0\nHost: a\r\n\n", 25},
        {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", 22},  // empty lines before the request line
        {"GET / HTTP/1.0\r\nHost: a\r\n", npos},
        {"GET / HTTP/1.0\r\n\r", npos},
        {"GET / HTTP/1.0", npos},
        {"\r\n\r\n", npos},
        {"", npos},
    };
    for (const auto& row : cases)
        EXPECT_EQ(FindHeadEnd(row.data), row.end) << "'" << row.data << "'";
}

// One request head with the parse result expected for it. The two validity flags are separate
// because a bad header leaves the request line valid, and the other way round. The method and path
// are expected even for invalid lines, since the reply to a malformed request still depends on the
// path and the token found in it.
struct HeadCase {
    const char* name;
    std::string head;
    bool lineValid;
    bool headersValid;
    std::string method;
    std::string path;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of HeadCase. Without it a failing case would be printed as the raw bytes of the struct instead
// of by its name.
void PrintTo(const HeadCase& row, std::ostream* out) {
    *out << row.name;
}

// Holds no state of its own; TEST_P needs it for the parameter type.
class JudgeRequestTest : public ::testing::TestWithParam<HeadCase> {};

// All four results are compared for each head, malformed ones included. A parser that gave up at
// the first error and left the method or path empty would fail here.
TEST_P(JudgeRequestTest, ParsesLineAndHeaders) {
    const HeadCase& row = GetParam();
    const HttpRequest request = ParseRequestHead(row.head);
    EXPECT_EQ(request.requestLineValid, row.lineValid);
    EXPECT_EQ(request.headersValid, row.headersValid);
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.path, row.path);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, JudgeRequestTest,
    ::testing::Values(
        HeadCase{"OriginForm", "GET /showip.php?sk=x HTTP/1.0\r\nHost: j\r\n\r\n", true, true,
                 "GET", "/showip.php"},
        HeadCase{"AbsoluteForm", "GET http://any-host/showip.php?sk=x HTTP/1.1\r\n\r\n", true, true,
                 "GET", "/showip.php"},
        HeadCase{"AbsoluteFormWithPortAndUpperCaseScheme",
                 "GET HTTP://Judge.example:8080/showip.php?sk= HTTP/1.0\r\n\r\n", true, true, "GET",
                 "/showip.php"},
        HeadCase{"AbsoluteFormWithoutPath", "GET http://host?x HTTP/1.0\r\n\r\n", true, true, "GET",
                 "/"},
        HeadCase{"Fragment", "GET /showip.php#top HTTP/1.0\r\n\r\n", true, true, "GET",
                 "/showip.php"},
        HeadCase{"BareLineFeeds", "GET /showip.php HTTP/1.0\nUser-Agent: x\n\n", true, true, "GET",
                 "/showip.php"},
        HeadCase{"EmptyLinesBefore", "\r\nGET /ip HTTP/1.1\r\n\r\n", true, true, "GET", "/ip"},
        HeadCase{"HeadWithoutEmptyLine", "GET /showip.php HTTP/1.0\r\nHost: j", true, true, "GET",
                 "/showip.php"},
        HeadCase{"EmptyHeaderValue", "GET / HTTP/1.0\r\nX-Empty:\r\n\r\n", true, true, "GET", "/"},
        HeadCase{"OtherMethod", "POST /showip.php HTTP/1.0\r\n\r\n", true, true, "POST",
                 "/showip.php"},
        HeadCase{"NoVersion", "GET /showip.php?sk=x\r\n\r\n", false, true, "GET", "/showip.php"},
        HeadCase{"TwoBlanks", "GET  /showip.php HTTP/1.0\r\n\r\n", false, true, "GET",
                 "/showip.php"},
        HeadCase{"TrailingBlank", "GET /showip.php HTTP/1.0 \r\n\r\n", false, true, "GET",
                 "/showip.php"},
        HeadCase{"FourWords", "GET /showip.php HTTP/1.0 extra\r\n\r\n", false, true, "GET",
                 "/showip.php"},
        HeadCase{"UnknownVersion", "GET /showip.php HTTP/2.0\r\n\r\n", false, true, "GET",
                 "/showip.php"},
        HeadCase{"LowerCaseVersion", "GET /showip.php http/1.0\r\n\r\n", false, true, "GET",
                 "/showip.php"},
        HeadCase{"MethodNotAToken", "G(T /showip.php HTTP/1.0\r\n\r\n", false, true, "G(T",
                 "/showip.php"},
        HeadCase{"ControlInTarget", std::string("GET /showip.php\x01 HTTP/1.0\r\n\r\n"), false,
                 true, "GET", "/showip.php\x01"},
        HeadCase{"CrInsideRequestLine", "GET /showip.php\rX HTTP/1.0\r\n\r\n", false, false, "GET",
                 "/showip.php"},
        HeadCase{"HeaderWithoutColon", "GET /showip.php HTTP/1.0\r\nBad header\r\n\r\n", true,
                 false, "GET", "/showip.php"},
        HeadCase{"BlankBeforeColon",
                 "GET /showip.php HTTP/1.0\r\nX-Forwarded-For : 10.1.2.3\r\n\r\n", true, false,
                 "GET", "/showip.php"},
        HeadCase{"FoldedHeader",
                 "GET /showip.php HTTP/1.0\r\nX-Forwarded-For:\r\n 10.1.2.3\r\n\r\n", true, false,
                 "GET", "/showip.php"},
        HeadCase{"EmptyHeaderName", "GET /showip.php HTTP/1.0\r\n: x\r\n\r\n", true, false, "GET",
                 "/showip.php"},
        HeadCase{"ControlInValue", "GET /showip.php HTTP/1.0\r\nA: b\x00c\r\n\r\n"s, true, false,
                 "GET", "/showip.php"},
        HeadCase{"CrInsideHeader", "GET /showip.php HTTP/1.0\r\nA: b\rc\r\n\r\n", true, false,
                 "GET", "/showip.php"},
        HeadCase{"BinaryGarbage", "\x16\x03\x01\x02\x00\x01\xfc\x03 x"s, false, true,
                 "\x16\x03\x01\x02\x00\x01\xfc\x03"s, ""},
        HeadCase{"Empty", "", false, true, "", ""}),
    [](const ::testing::TestParamInfo<HeadCase>& row) { return std::string(row.param.name); });

TEST(JudgeRequestHeadersTest, KeepsNamesAndTrimmedValues) {
    // The text after the empty line looks like a header on purpose: if parsing ran on into the
    // body, there would be four headers instead of three. The x-forwarded-for value has a blank
    // and a tab before it and a blank after it, and these must go while the blank after its inner
    // comma stays.
    const HttpRequest request = ParseRequestHead(
        "GET /showip.php HTTP/1.0\r\nHost: judge\r\nx-forwarded-for: \t10.1.2.3, 10.0.0.1 \r\n"
        "X-Empty:\r\n\r\nignored: body\r\n");
    ASSERT_TRUE(request.valid());
    EXPECT_EQ(request.requestLine, "GET /showip.php HTTP/1.0");
    EXPECT_EQ(request.target, "/showip.php");
    EXPECT_EQ(request.version, "HTTP/1.0");
    // A fatal check, because the lines below index the list and would read past its end if a
    // header were missing.
    ASSERT_EQ(request.headers.size(), 3u);
    // Names keep the spelling in which they were sent, so "Host" and "x-forwarded-for" come back
    // with their case unchanged.
    EXPECT_EQ(request.headers[0].name, "Host");
    EXPECT_EQ(request.headers[0].value, "judge");
    EXPECT_EQ(request.headers[1].name, "x-forwarded-for");
    EXPECT_EQ(request.headers[1].value, "10.1.2.3, 10.0.0.1");
    // A header with nothing after its colon is kept with an empty value, not dropped.
    EXPECT_EQ(request.headers[2].value, "");
}

// ---------------------------------------------------------------------------------------------
// Replies

TEST(JudgeReplyTest, BuildsTheReplyLine) {
    constexpr auto kNone = std::nullopt;
    constexpr auto kTransparent = AnonymityLevel::kTransparent;
    constexpr auto kAnonymous = AnonymityLevel::kAnonymous;
    constexpr auto kElite = AnonymityLevel::kElite;
    // Colons separate the fields and CR LF ends the line, so those characters are removed from
    // values before they are written: "Virgin: Islands\r\n" becomes "Virgin Islands" and the token
    // "a:b\r\nc" becomes "abc". Status 1 keeps its address and name fields even when they are
    // empty, which gives "1::DE::". Statuses 0 and 2 leave out address, code and name altogether,
    // whatever was passed in. An empty token adds no field at all.
    const struct {
        char status;
        const char* ip;
        const char* name;
        const char* token;
        std::optional<AnonymityLevel> level;
        const char* line;
    } cases[] = {
        {'1', "127.0.1.11", "Germany", "", kNone, "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n"},
        {'1', "127.0.1.11", "Germany", "abc123", kNone,
         "5EC7A1D3:1:127.0.1.11:DE:Germany:abc123:\r\n"},
        {'1', "1.2.3.4", "Virgin: Islands\r\n", "", kNone,
         "5EC7A1D3:1:1.2.3.4:DE:Virgin Islands:\r\n"},
        {'1', "", "", "", kNone, "5EC7A1D3:1::DE::\r\n"},
        {'1', "", "", "t", kNone, "5EC7A1D3:1::DE::t:\r\n"},
        {'0', "x", "y", "", kNone, "5EC7A1D3:0:\r\n"},
        {'0', "x", "y", "Zq-9._~", kNone, "5EC7A1D3:0:Zq-9._~:\r\n"},
        {'2', "x", "y", "", kNone, "5EC7A1D3:2:\r\n"},
        {'2', "x", "y", "abc123", kNone, "5EC7A1D3:2:abc123:\r\n"},
        {'0', "", "", "a:b\r\nc", kNone, "5EC7A1D3:0:abc:\r\n"},
        // The level follows the token on status-1 lines; without a token the line is as before.
        {'1', "127.0.1.11", "Germany", "abc123", kAnonymous,
         "5EC7A1D3:1:127.0.1.11:DE:Germany:abc123:anonymous:\r\n"},
        {'1', "127.0.1.11", "Germany", "abc123", kElite,
         "5EC7A1D3:1:127.0.1.11:DE:Germany:abc123:elite:\r\n"},
        {'1', "127.0.1.11", "Germany", "", kElite, "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n"},
        {'1', "", "", "a:b", kAnonymous, "5EC7A1D3:1::DE::ab:anonymous:\r\n"},
        {'0', "x", "y", "abc123", kTransparent, "5EC7A1D3:0:abc123:\r\n"},
        {'0', "x", "y", "", kTransparent, "5EC7A1D3:0:\r\n"},
        {'2', "x", "y", "abc123", kElite, "5EC7A1D3:2:abc123:\r\n"},
    };
    for (const auto& row : cases) {
        // The identifier and the country code are the same for each row, which is why "DE" appears
        // even in lines whose address and name are empty. No key is passed, so the result can be
        // compared as a whole.
        EXPECT_EQ(BuildValidationLine("5EC7A1D3", row.status, row.ip, "DE", row.name, row.token,
                                      row.level),
                  row.line);
    }
    // An IPv6 address would break the colon-separated line, so its colons are turned into dashes
    // and "::" becomes "--". An IPv4-mapped address is written in its dotted IPv4 form and needs
    // no such change.
    EXPECT_EQ(AddressForReplyLine(Ip("2001:db8::1")), "2001-db8--1");
    EXPECT_EQ(AddressForReplyLine(Ip("::ffff:10.0.0.1")), "10.0.0.1");
}

TEST(JudgeReplyTest, TakesTheTokenFromTheFirstSkParameter) {
    // The greatest accepted token length. The same text with one more "a", 129 characters, must
    // give an empty token rather than a shortened one.
    const std::string longest(128, 'a');
    // The first parameter named exactly "sk" decides, even when it is empty or unacceptable:
    // "sk=&sk=late" gives no token, and "ask" or "skx" don't count. Percent signs and plus signs
    // are not decoded; they make the token unacceptable, so an encoded line end can't reach the
    // reply. A "#" ends the query, so an sk parameter behind it is ignored.
    const struct {
        std::string target;
        std::string token;
    } cases[] = {
        {"/showip.php?sk=abc123", "abc123"},
        {"http://judge.host/showip.php?sk=abc123", "abc123"},
        {"/showip.php?a=1&sk=Zq-9._~&b=2", "Zq-9._~"},
        {"/showip.php?sk=first&sk=second", "first"},
        {"/showip.php?sk=" + longest, longest},
        {"/showip.php?sk=abc#top", "abc"},
        {"/showip.php?sk=" + longest + "a", ""},
        {"/showip.php?sk=a:b", ""},
        {"/showip.php?sk=abc%0d%0aX-Injected:1", ""},
        {"/showip.php?sk=a+b", ""},
        {"/showip.php?sk=&sk=late", ""},
        {"/showip.php?sk", ""},
        {"/showip.php?ask=abc&skx=abc", ""},
        {"/showip.php#?sk=abc", ""},
        {"/showip.php?x=1#&sk=abc", ""},
        {"/showip.php", ""},
        {"", ""},
    };
    for (const auto& row : cases)
        EXPECT_EQ(CheckTokenOf(row.target), row.token) << row.target;
}

TEST(JudgeReplyTest, SerializesAPlainHttp10Answer) {
    // The length of 19 is the 18 characters of "Method Not Allowed" plus the line feed. Extra
    // headers follow the fixed ones and must come before the empty line, or they would be read as
    // part of the body.
    JudgeResponse response = ErrorResponse(405);
    response.extraHeaders.push_back("Allow: GET");
    EXPECT_EQ(SerializeResponse(response),
              "HTTP/1.0 405 Method Not Allowed\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Length: 19\r\n"
              "Connection: close\r\n"
              "Cache-Control: no-store\r\n"
              "Allow: GET\r\n"
              "\r\n"
              "Method Not Allowed\n");
}

// A request head, the address it arrives from, and the expected answer. The status is the
// character '1', '0' or '2' when the body is a validation line, and the number 0, not the
// character '0', for address pages and plain error replies.
struct RespondCase {
    const char* name;
    std::string head;
    const char* source;
    int httpCode;
    std::string body;
    char status;
};

// Prints the case by name in failure messages, as the overload for HeadCase does.
void PrintTo(const RespondCase& row, std::ostream* out) {
    *out << row.name;
}

// Runs a request through parsing, the judgement of its headers, the country lookup and the
// building of the body, without any socket. The source address comes from the case instead of a
// connection.
class JudgeRespondTest : public ::testing::TestWithParam<RespondCase> {
protected:
    static CGeoTable Geo() {
        CGeoTable geo;
        std::string error;
        EXPECT_TRUE(
            geo.Load("2130706433,2130706433,US\n"   // 127.0.0.1
                     "2130706699,2130706699,DE\n"   // 127.0.1.11
                     "2130706700,2130706700,XX\n",  // 127.0.1.12: a code without name
                     error))
            << error;
        EXPECT_TRUE(geo.LoadV6("2001:db8::11,2001:db8::11,DE\n", error)) << error;
        return geo;
    }
};

TEST_P(JudgeRespondTest, AnswersTheRequest) {
    const RespondCase& row = GetParam();
    const CGeoTable geo = Geo();
    const CCountryNames names("Germany:DE\r\nUnited States:US\r\n");
    // No signing key is given, so validation lines carry no signature and the whole body can be
    // compared as text.
    const JudgeTables tables{"5EC7A1D3", geo, names};
    const JudgeResponse response = Respond(ParseRequestHead(row.head), Ip(row.source), tables);
    EXPECT_EQ(response.httpCode, row.httpCode);
    EXPECT_EQ(response.body, row.body);
    // The status is checked apart from the body because the access log prints it as its own field.
    EXPECT_EQ(response.status, row.status);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, JudgeRespondTest,
    ::testing::Values(
        RespondCase{"OriginForm", "GET /showip.php?sk=x HTTP/1.0\r\n\r\n", "127.0.1.11", 200,
                    "5EC7A1D3:1:127.0.1.11:DE:Germany:x:elite:\r\n", '1'},
        RespondCase{"AbsoluteForm11",
                    "GET http://any-host/showip.php?sk=x HTTP/1.1\r\nHost: any-host\r\n\r\n",
                    "127.0.0.1", 200, "5EC7A1D3:1:127.0.0.1:US:United States:x:elite:\r\n", '1'},
        RespondCase{"ClientsOwnRequest",
                    "GET http://judge.host/showip.php?sk=abc123 HTTP/1.0\r\n"
                    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1;)\r\n"
                    "Host: judge.host\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:1:127.0.1.11:DE:Germany:abc123:elite:\r\n", '1'},
        RespondCase{"OrdinaryHeadersThroughAProxy",
                    "GET /showip.php?sk=abc123 HTTP/1.1\r\nHost: 127.0.2.1:8080\r\n"
                    "User-Agent: Mozilla/5.0 Chrome/120.0.0.0 Safari/537.36\r\nAccept: */*\r\n"
                    "Via: 1.1 proxyhost (tinyproxy/1.11.1)\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:1:127.0.1.11:DE:Germany:abc123:anonymous:\r\n",
                    '1'},
        RespondCase{"ProxyHeaderWithoutAddress",
                    "GET /showip.php?sk=t HTTP/1.0\r\nX-Forwarded-For: unknown\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:1:127.0.1.11:DE:Germany:t:anonymous:\r\n", '1'},
        RespondCase{"AnonymousWithoutToken",
                    "GET /showip.php HTTP/1.0\r\nVia: 1.0 proxyhost\r\n\r\n", "127.0.1.11", 200,
                    "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n", '1'},
        RespondCase{"ProxyConnectionIsTheClients",
                    "GET /showip.php?sk=t HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:1:127.0.1.11:DE:Germany:t:elite:\r\n", '1'},
        RespondCase{"MadeUpHeaderNamingTheSource",
                    "GET /showip.php?sk=t HTTP/1.0\r\nX-Whatever: 127.0.1.11\r\n\r\n", "127.0.1.11",
                    200, "5EC7A1D3:1:127.0.1.11:DE:Germany:t:elite:\r\n", '1'},
        RespondCase{"NoQuery", "GET /showip.php HTTP/1.0\r\n\r\n", "127.0.1.11", 200,
                    "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n", '1'},
        RespondCase{"TokenTooLong",
                    "GET /showip.php?sk=" + std::string(129, 'a') + " HTTP/1.0\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n", '1'},
        RespondCase{"TokenWithColon", "GET /showip.php?sk=a:b HTTP/1.0\r\n\r\n", "127.0.1.11", 200,
                    "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n", '1'},
        RespondCase{"TokenWithEncodedLineEnd", "GET /showip.php?sk=abc%0d%0a HTTP/1.0\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n", '1'},
        RespondCase{"UnknownAddress", "GET /showip.php?sk= HTTP/1.0\r\n\r\n", "127.0.9.9", 200,
                    "5EC7A1D3:1:127.0.9.9:??:Unknown:\r\n", '1'},
        RespondCase{"CodeWithoutName", "GET /showip.php?sk= HTTP/1.0\r\n\r\n", "127.0.1.12", 200,
                    "5EC7A1D3:1:127.0.1.12:XX:Unknown:\r\n", '1'},
        RespondCase{"Ipv6Source", "GET /showip.php?sk= HTTP/1.0\r\n\r\n", "::1", 200,
                    "5EC7A1D3:1:--1:??:Unknown:\r\n", '1'},
        RespondCase{"Ipv6SourceInTheTable", "GET /showip.php?sk=t HTTP/1.0\r\n\r\n", "2001:db8::11",
                    200, "5EC7A1D3:1:2001-db8--11:DE:Germany:t:elite:\r\n", '1'},
        RespondCase{"PercentEncodedAddressInForwarded",
                    "GET /showip.php?sk=t HTTP/1.0\r\nForwarded: for=\"127%2E0%2E1%2E12\"\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:0:t:\r\n", '0'},
        RespondCase{"ForwardedFor",
                    "GET /showip.php?sk=x HTTP/1.0\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:0:x:\r\n", '0'},
        RespondCase{"ProxyUserIp",
                    "GET /showip.php?sk=abc123 HTTP/1.0\r\nX-ProxyUser-Ip: 203.0.113.9\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:0:abc123:\r\n", '0'},
        RespondCase{"RevealedWithoutToken",
                    "GET /showip.php HTTP/1.0\r\nX-Whatever: 0xcb.0.0x71.011\r\n\r\n", "127.0.1.11",
                    200, "5EC7A1D3:0:\r\n", '0'},
        RespondCase{"ForwardedForItself",
                    "GET /showip.php?sk=x HTTP/1.0\r\nX-Forwarded-For: 127.0.1.11\r\n\r\n",
                    "127.0.1.11", 200, "5EC7A1D3:1:127.0.1.11:DE:Germany:x:anonymous:\r\n", '1'},
        RespondCase{"MalformedHeader", "GET /showip.php?sk=x HTTP/1.0\r\nno colon\r\n\r\n",
                    "127.0.1.11", 400, "5EC7A1D3:2:x:\r\n", '2'},
        RespondCase{"MalformedLine", "GET http://j/showip.php?sk=x\r\n\r\n", "127.0.1.11", 400,
                    "5EC7A1D3:2:x:\r\n", '2'},
        RespondCase{"MalformedWithoutToken", "GET /showip.php HTTP/1.0\r\nno colon\r\n\r\n",
                    "127.0.1.11", 400, "5EC7A1D3:2:\r\n", '2'},
        RespondCase{"OtherMethod", "POST /showip.php?sk=x HTTP/1.0\r\n\r\n", "127.0.1.11", 405,
                    "Method Not Allowed\n", 0},
        RespondCase{"HeadMethod", "HEAD / HTTP/1.0\r\n\r\n", "127.0.1.11", 405,
                    "Method Not Allowed\n", 0},
        RespondCase{"OtherPath", "GET /showip.php.bak HTTP/1.0\r\n\r\n", "127.0.1.11", 404,
                    "Not Found\n", 0},
        RespondCase{"AddressPage", "GET / HTTP/1.1\r\nHost: j\r\n\r\n", "127.0.1.11", 200,
                    "127.0.1.11 DE Germany\n", 0},
        RespondCase{"AddressPageIp", "GET /ip HTTP/1.0\r\n\r\n", "127.0.9.9", 200,
                    "127.0.9.9 ?? Unknown\n", 0},
        RespondCase{"Garbage", std::string("\x01\x02\xff\r\n\r\n"), "127.0.1.11", 400,
                    "Bad Request\n", 0}),
    [](const ::testing::TestParamInfo<RespondCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Signed answers

// A key of its own, made as `veilstrand-judge --new-key` makes one.
class JudgeSignedReplyTest : public ::testing::Test {
protected:
    // Creating the key writes the file and yields the public half; loading then reads the private
    // half back from the same path, so the order can't be changed. A failed ASSERT in SetUp keeps
    // the test body from running, which is why the tests can dereference key_ without checking it.
    void SetUp() override {
        std::string error;
        const std::string path = dir_.path() + "/judge.pem";
        ASSERT_TRUE(judging::CreateSigningKey(path, publicKey_, error)) << error;
        key_ = judging::LoadSigningKey(path, error);
        ASSERT_TRUE(key_) << error;
    }

    // The line with its signature split off: what was signed and the signature, when `line`
    // ends in a SIG field as the judge writes it; else empty.
    static std::pair<std::string, std::string> SplitSignature(const std::string& line) {
        // The signature has 88 characters, so the tail has 91. For "5EC7A1D3:2:t4:" with its
        // signature the line has 14+91 = 105 characters, and the split falls at 105-91 = 14, just
        // after the colon that follows the token.
        constexpr std::size_t kTail = 88 + 3;  // SIG ':' CR LF
        // The length has to be tested first: size() is unsigned, and subtracting from a shorter
        // line would wrap round to a huge position. This checks the shape alone, so a long
        // unsigned line could pass it; the callers verify the signature afterwards. For a line
        // that doesn't fit, the empty pair makes their comparison of the signed text fail.
        if (line.size() < kTail || line.compare(line.size() - 3, 3, ":\r\n") != 0)
            return {};
        const std::size_t at = line.size() - kTail;
        return {line.substr(0, at), line.substr(at, 88)};
    }

    // Holds the key file. SetUp asks it for a path, so the directory has to exist before the key
    // is made.
    ScratchDir dir_;
    std::string publicKey_;
    // Empty until SetUp has loaded the key. The tests pass a pointer to the contained key, so it
    // must stay in place while lines are being built.
    std::optional<judging::CSigningKey> key_;
};

TEST_F(JudgeSignedReplyTest, SignsEveryLineThatCarriesATokenAndNoOther) {
    const struct {
        char status;
        const char* token;
        std::optional<AnonymityLevel> level;
        // The line as it would read without a key. The test derives both the expected signed text
        // and the expected output for empty tokens from it.
        const char* unsignedLine;
    } cases[] = {
        {'1', "abc123", AnonymityLevel::kElite,
         "5EC7A1D3:1:127.0.1.11:DE:Germany:abc123:elite:\r\n"},
        {'1', "abc123", AnonymityLevel::kAnonymous,
         "5EC7A1D3:1:127.0.1.11:DE:Germany:abc123:anonymous:\r\n"},
        {'1', "abc123", std::nullopt, "5EC7A1D3:1:127.0.1.11:DE:Germany:abc123:\r\n"},
        {'0', "abc123", AnonymityLevel::kTransparent, "5EC7A1D3:0:abc123:\r\n"},
        {'2', "a:b", std::nullopt, "5EC7A1D3:2:ab:\r\n"},
        // Nothing fresh to bind a signature to: these stay as they were.
        {'1', "", AnonymityLevel::kElite, "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n"},
        {'0', "", std::nullopt, "5EC7A1D3:0:\r\n"},
        {'2', "", std::nullopt, "5EC7A1D3:2:\r\n"},
    };
    for (const auto& row : cases) {
        const std::string line = BuildValidationLine("5EC7A1D3", row.status, "127.0.1.11", "DE",
                                                     "Germany", row.token, row.level, &*key_);
        const std::string plain(row.unsignedLine);
        // With an empty token the key must change nothing, so the full line is compared and there
        // is no signature to split off.
        if (*row.token == '\0') {
            EXPECT_EQ(line, plain);
            continue;
        }
        // SIG covers exactly the unsigned line up to its last colon, and follows it.
        const auto [signedText, signature] = SplitSignature(line);
        // Dropping two characters removes CR LF and keeps the last colon: "5EC7A1D3:2:ab:\r\n" has
        // 16 characters, of which 14 are signed. That row's token was given as "a:b", so the
        // signature covers the cleaned token that is really sent, not the one passed in.
        EXPECT_EQ(signedText, plain.substr(0, plain.size() - 2)) << line;
        // Checks with the public key text alone, as a receiver of the line would. Comparing with a
        // stored signature isn't possible, because the key is made anew for each test.
        EXPECT_TRUE(judging::VerifyAnswer(publicKey_, signedText, signature)) << line;
    }
}

TEST_F(JudgeSignedReplyTest, RespondsWithSignedLinesAndShowsThePublicKey) {
    CGeoTable geo;
    std::string error;
    ASSERT_TRUE(geo.Load("2130706699,2130706699,DE\n", error)) << error;  // 127.0.1.11
    const CCountryNames names("Germany:DE\r\n");
    // The fourth member is the key. It changes two things in the answers: lines with a token are
    // signed, and the page at "/" gains a line with the public key. The page at "/ip" stays a
    // single line.
    const JudgeTables tables{"5EC7A1D3", geo, names, &*key_};
    const struct {
        std::string head;
        // Each request has a token of its own, so a signed line can be matched to its request. The
        // malformed request is signed too, which lets status 2 be verified like the other results.
        std::string signedText;  // empty: the body is `body`, unsigned
        std::string body;
    } cases[] = {
        {"GET /showip.php?sk=t1 HTTP/1.0\r\n\r\n",
         "5EC7A1D3:1:127.0.1.11:DE:Germany:t1:elite:", ""},
        {"GET /showip.php?sk=t2 HTTP/1.0\r\nVia: 1.1 proxyhost\r\n\r\n",
         "5EC7A1D3:1:127.0.1.11:DE:Germany:t2:anonymous:", ""},
        {"GET /showip.php?sk=t3 HTTP/1.0\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n",
         "5EC7A1D3:0:t3:", ""},
        {"GET /showip.php?sk=t4 HTTP/1.0\r\nno colon\r\n\r\n", "5EC7A1D3:2:t4:", ""},
        {"GET /showip.php HTTP/1.0\r\n\r\n", "", "5EC7A1D3:1:127.0.1.11:DE:Germany:\r\n"},
        {"GET / HTTP/1.0\r\n\r\n", "", "127.0.1.11 DE Germany\npublic key " + publicKey_ + "\n"},
        {"GET /ip HTTP/1.0\r\n\r\n", "", "127.0.1.11 DE Germany\n"},
    };
    for (const auto& row : cases) {
        const JudgeResponse response =
            Respond(ParseRequestHead(row.head), Ip("127.0.1.11"), tables);
        // Rows without signed text are compared as whole bodies, so a signature added to a line
        // without a token would show up as a difference.
        if (row.signedText.empty()) {
            EXPECT_EQ(response.body, row.body) << row.head;
            continue;
        }
        const auto [signedText, signature] = SplitSignature(response.body);
        EXPECT_EQ(signedText, row.signedText) << response.body;
        EXPECT_TRUE(judging::VerifyAnswer(publicKey_, signedText, signature)) << response.body;
    }
}

// ---------------------------------------------------------------------------------------------
// Country names

TEST(JudgeCountryNamesTest, ReadsNameAndCodeAtTheLastColon) {
    // The last colon separates name and code, so "Odd: name:ON" gives the code ON, and the colon
    // left in the name is removed, giving "Odd name". Blanks around both parts are trimmed. For a
    // repeated code the first entry wins, so DE stays "Germany". Lines that start with "#", have
    // no colon or are empty are skipped, and the last line counts even without a line end.
    const CCountryNames names(
        "# Veilstrand country database\r\n"
        "#Commented:CC\r\n"
        "Germany:DE\r\n"
        "Virgin Islands, U.S.:VI\r\n"
        "Odd: name:ON\r\n"
        "Second Germany:DE\r\n"
        "no colon here\r\n"
        "\r\n"
        "  Spaced  : SP \n"
        "Last:LA");
    // Codes are matched by exact case, so "de" finds nothing. A missing code gives an empty name
    // here; the word "Unknown" is put in when the reply is made.
    const struct {
        const char* code;
        const char* name;
    } cases[] = {
        {"DE", "Germany"},  {"VI", "Virgin Islands, U.S."},
        {"ON", "Odd name"}, {"SP", "Spaced"},
        {"LA", "Last"},     {"CC", ""},
        {"de", ""},         {"", ""},
    };
    for (const auto& row : cases)
        EXPECT_EQ(names.NameOf(row.code), row.name) << row.code;
    // DE, VI, ON, SP and LA. The second DE line is not counted, nor are the skipped lines.
    EXPECT_EQ(names.size(), 5u);
}

TEST(JudgeCountryNamesTest, TheProgramsDatabaseIsBuiltIn) {
    const CCountryNames names = CCountryNames::FromProgramResources();
    // A lower bound rather than an exact number, so adding countries to the database doesn't break
    // the test.
    EXPECT_GT(names.size(), 200u);
    EXPECT_EQ(names.NameOf("DE"), "Germany");
    EXPECT_EQ(names.NameOf("US"), "United States");
    EXPECT_EQ(names.NameOf("ZW"), "Zimbabwe");  // the last line has no line end
}

// ---------------------------------------------------------------------------------------------
// Access log

TEST(JudgeAccessLogTest, WritesOneSafeLinePerRequest) {
    EXPECT_EQ(FormatAccessLine("2026-05-01T12:00:00+0200", "127.0.1.11",
                               "GET /showip.php?sk=x HTTP/1.0", 200, '1', "DE"),
              "2026-05-01T12:00:00+0200 127.0.1.11 \"GET /showip.php?sk=x HTTP/1.0\" 200 1 DE\n");
    // Missing parts become "-" so that the number of fields stays the same: an empty request line
    // is written as a quoted dash, and status 0 and an empty country as bare dashes. Here 408 is
    // the HTTP code for a request timeout, where no request line may have arrived.
    EXPECT_EQ(FormatAccessLine("t", "::1", "", 408, 0, ""), "t ::1 \"-\" 408 - -\n");

    // Control characters, DEL and bytes such as 0xff are written as \xNN, so a request can't start
    // a new log line or send escape sequences to a terminal. The double quote is escaped because
    // the log puts the request line in quotes, and the backslash because it introduces the
    // escapes. Text over the limit is cut and marked: "abcdef" with limit 3 gives "abc...", so the
    // dots come on top of the limit.
    const struct {
        std::string text;
        std::size_t limit;
        const char* safe;
    } cases[] = {
        {"GET / HTTP/1.0", 512, "GET / HTTP/1.0"},
        {"a\x00\r\n\x1b[31m\x7f\xff"s, 512, "a\\x00\\x0d\\x0a\\x1b[31m\\x7f\\xff"},
        {"say \"hi\" \\", 512, "say \\x22hi\\x22 \\x5c"},
        {"abcdef", 3, "abc..."},
    };
    for (const auto& row : cases)
        EXPECT_EQ(SanitizeForLog(row.text, row.limit), row.safe) << row.text;
}

// ---------------------------------------------------------------------------------------------
// Command line

TEST(JudgeOptionsTest, ParsesListenEndpoints) {
    // An IPv6 address needs brackets, because in "::1:80" the port can't be told from the address;
    // an IPv4 address must not have them. Host names are refused, as no name lookup is done. The
    // port must be a whole number from 0 to 65535 with nothing after it, so 65536, -1 and 80x
    // fail, while 0 is accepted.
    const struct {
        const char* text;
        bool valid;
        const char* address;
        std::uint16_t port;
    } cases[] = {
        {"127.0.2.1:8080", true, "127.0.2.1", 8080},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:65535", true, "::1", 65535},
        {"[::]:80", true, "::", 80},
        {"::1:80", false, "", 0},
        {"127.0.2.1", false, "", 0},
        {"127.0.2.1:", false, "", 0},
        {"127.0.2.1:65536", false, "", 0},
        {"127.0.2.1:-1", false, "", 0},
        {"127.0.2.1:80x", false, "", 0},
        {"localhost:80", false, "", 0},
        {"[127.0.2.1]:80", false, "", 0},
        {":80", false, "", 0},
    };
    for (const auto& row : cases) {
        ListenEndpoint endpoint;
        ASSERT_EQ(ParseListenEndpoint(row.text, endpoint), row.valid) << row.text;
        // After a refused text the contents of the endpoint are not checked, so callers shouldn't
        // rely on them.
        if (!row.valid)
            continue;
        EXPECT_EQ(endpoint.address, row.address) << row.text;
        EXPECT_EQ(endpoint.port, row.port) << row.text;
        // Formatting must give back the exact input, which includes putting the brackets around
        // IPv6 addresses again.
        EXPECT_EQ(FormatEndpoint(endpoint.address, endpoint.port), row.text);
    }
}

TEST(JudgeOptionsTest, ReadsAFullCommandLine) {
    JudgeOptions options;
    std::string message;
    // The first element is the program name, as in argv, and is not read as an option. Repeating
    // --listen adds endpoints in the order given instead of replacing the earlier one.
    ASSERT_EQ(ParseJudgeArguments({"veilstrand-judge", "--listen", "127.0.2.1:8080", "--listen",
                                   "[::1]:0", "--geoip", "/g", "--countries", "/c", "--guid",
                                   "00ff00aa", "--access-log", "/log", "--timeout", "3"},
                                  options, message),
              ArgumentsOutcome::kRun)
        << message;
    ASSERT_EQ(options.listen.size(), 2u);
    EXPECT_EQ(options.listen[1].address, "::1");
    EXPECT_EQ(options.geoipPath, "/g");
    EXPECT_EQ(options.countriesPath, "/c");
    // The identifier was given in lower case and is stored in upper case, so replies use one
    // spelling.
    EXPECT_EQ(options.guid, "00FF00AA");
    EXPECT_EQ(options.accessLogPath, "/log");
    EXPECT_EQ(options.timeoutSeconds, 3);

    // The smallest set of options that starts the server, written in the --name=value form. A
    // fresh object is used so that values left from the first parse can't pass for defaults.
    JudgeOptions defaults;
    ASSERT_EQ(ParseJudgeArguments({"j", "--listen=127.0.0.1:0", "--geoip=/g"}, defaults, message),
              ArgumentsOutcome::kRun)
        << message;
    EXPECT_EQ(defaults.guid, "5EC7A1D3");
    // An empty path isn't an error here: LoadJudgeTables then takes the country names built into
    // the program.
    EXPECT_EQ(defaults.countriesPath, "");
    EXPECT_EQ(defaults.accessLogPath, "");
    EXPECT_EQ(defaults.timeoutSeconds, 10);
}

TEST(JudgeOptionsTest, NamesTheBadValue) {
    // Each row has one mistake, and the message must contain the given text. Bad values are looked
    // for in quotes, missing or misused options by their name. An identifier needs eight
    // hexadecimal digits, so "5EC7A1D" with seven and "5EC7A1DZ" with a Z both fail. A timeout of
    // 0 is refused like a word. An option written with "=" and nothing after it is an error, not a
    // way to ask for the default.
    const struct {
        QStringList arguments;
        const char* named;
    } cases[] = {
        {{"j", "--listen", "127.0.2.1:99999", "--geoip", "/g"}, "'127.0.2.1:99999'"},
        {{"j", "--listen", "host:80", "--geoip", "/g"}, "'host:80'"},
        {{"j", "--geoip", "/g"}, "--listen"},
        {{"j", "--listen", "127.0.2.1:80"}, "--geoip"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip"}, "--geoip"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "--guid", "5EC7A1D"}, "'5EC7A1D'"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "--guid", "5EC7A1DZ"}, "'5EC7A1DZ'"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "--timeout", "0"}, "'0'"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "--timeout", "ten"}, "'ten'"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "--access-log="}, "--access-log"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "--bogus"}, "bogus"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "stray"}, "'stray'"},
        {{"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "--key-file="}, "--key-file"},
        {{"j", "--new-key", "/k", "--listen", "127.0.2.1:80", "--geoip", "/g"}, "--new-key"},
        {{"j", "--new-key="}, "--new-key"},
    };
    for (const auto& row : cases) {
        JudgeOptions options;
        std::string message;
        // Expecting kError exactly also rules out kRun and kNewKey, so a bad command line can
        // neither start the server nor create a key.
        EXPECT_EQ(ParseJudgeArguments(row.arguments, options, message), ArgumentsOutcome::kError)
            << row.arguments.join(' ').toStdString();
        EXPECT_NE(message.find(row.named), npos) << message;
    }
}

TEST(JudgeOptionsTest, ReadsTheKeyOptions) {
    JudgeOptions options;
    std::string message;
    ASSERT_EQ(ParseJudgeArguments({"j", "--listen", "127.0.2.1:80", "--geoip", "/g", "--key-file",
                                   "/etc/judge.pem"},
                                  options, message),
              ArgumentsOutcome::kRun)
        << message;
    EXPECT_EQ(options.keyFilePath, "/etc/judge.pem");
    // Without --new-key this path stays empty; using a key and making one are separate modes, and
    // combining --new-key with the server's options is an error.
    EXPECT_EQ(options.newKeyPath, "");

    // Making a key needs none of the server's options.
    JudgeOptions newKey;
    // The separate outcome tells the caller to write a key instead of serving.
    ASSERT_EQ(ParseJudgeArguments({"j", "--new-key", "/etc/judge.pem"}, newKey, message),
              ArgumentsOutcome::kNewKey)
        << message;
    EXPECT_EQ(newKey.newKeyPath, "/etc/judge.pem");
}

TEST(JudgeOptionsTest, LoadsTheNamedTables) {
    ScratchDir dir;
    JudgeOptions options;
    options.geoipPath = dir.Write("geoip", "2130706690,2130706690,NL\n");
    CGeoTable geo;
    CCountryNames names;
    std::string error;
    ASSERT_TRUE(LoadJudgeTables(options, geo, names, error)) << error;
    EXPECT_EQ(names.NameOf("NL"), "Netherlands");  // the built-in database

    options.countriesPath = dir.Write("countries", "Holland:NL\r\n");
    // The same table objects are loaded a second time, so this also shows that loading replaces
    // the old names. If the new entries were merely added under the rule that the first entry
    // wins, NL would still be "Netherlands".
    ASSERT_TRUE(LoadJudgeTables(options, geo, names, error)) << error;
    EXPECT_EQ(names.NameOf("NL"), "Holland");

    // A file with nothing but comments has no usable entry and counts as a failure. Otherwise a
    // wrong file would go unnoticed and each country would be reported as unknown.
    options.countriesPath = dir.Write("empty", "# nothing\r\n");
    EXPECT_FALSE(LoadJudgeTables(options, geo, names, error));
    EXPECT_NE(error.find(options.countriesPath), npos) << error;

    // Cleared so that the next failure can come from the address table alone and not from the
    // empty country file.
    options.countriesPath.clear();
    // The row has a start and an end but no country code. The message must give both the file and
    // the line number, so that a bad row can be found in a large table.
    options.geoipPath = dir.Write("bad", "1,2\n");
    EXPECT_FALSE(LoadJudgeTables(options, geo, names, error));
    EXPECT_NE(error.find(options.geoipPath), npos) << error;
    EXPECT_NE(error.find("line 1"), npos) << error;
}

}  // namespace
