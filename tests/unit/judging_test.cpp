// What a judge saw and what it means: addresses in text, anonymity levels in the judge's view
// and in the client's, and country ranges of both address families.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/scratch_dir.h"
#include "judging/address_finder.h"
#include "judging/anonymity_level.h"
#include "judging/geo_table.h"
#include "judging/header_field.h"
#include "judging/ip_address.h"

namespace {

using namespace judging;

// std::string::find returns this when the text is absent, so EXPECT_NE against it means that an
// error message contains the expected part.
constexpr std::size_t npos = std::string::npos;

// Turns a literal of a test into an address. A text that does not parse is reported as a failure,
// and a default IpAddress is returned so that the calling test can go on. EXPECT is needed here
// because the ASSERT macros return without a value and do not compile in a function that returns
// one.
IpAddress Ip(const char* text) {
    const auto address = ParseIpAddress(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(IpAddress{});
}

// Parses each text through Ip, so a bad literal is reported by its own text. The order of the
// texts is kept.
std::vector<IpAddress> Ips(const std::vector<const char*>& texts) {
    std::vector<IpAddress> addresses;
    for (const char* text : texts)
        addresses.push_back(Ip(text));
    return addresses;
}

using test::ScratchDir;

// ---------------------------------------------------------------------------------------------
// Addresses

TEST(JudgingIpAddressTest, ParsesLiteralsAndFoldsMappedIpv4) {
    // The canonical text and the v6 flag are read for valid rows only; in the other rows they are
    // fillers. A mapped address counts as IPv4, so its row expects v6 to be false and the dotted
    // form as text.
    const struct {
        const char* text;
        bool valid;
        const char* canonical;
        bool v6;
    } cases[] = {
        {"127.0.1.11", true, "127.0.1.11", false},
        {"0.0.0.0", true, "0.0.0.0", false},
        {"255.255.255.255", true, "255.255.255.255", false},
        {"::ffff:127.0.1.11", true, "127.0.1.11", false},
        {"2001:DB8:0:0::1", true, "2001:db8::1", true},
        {"fe80::1%eth0", true, "fe80::1", true},
        {"::1", true, "::1", true},
        {"256.0.0.1", false, "", false},
        {"1.2.3", false, "", false},
        {"01.2.3.4", false, "", false},
        {"1.2.3.4 ", false, "", false},
        {"[::1]", false, "", false},
        {"unknown", false, "", false},
        {"", false, "", false},
    };
    // The rows are strict on purpose: a leading zero, a trailing space or brackets make the whole
    // text invalid here, while AddressesInText accepts such forms inside a longer text.
    for (const auto& row : cases) {
        const auto address = ParseIpAddress(row.text);
        // A row with the wrong validity ends the test at once, so later rows are not run. The text
        // is quoted in the message because some rows differ only by a space or are empty.
        ASSERT_EQ(address.has_value(), row.valid) << "'" << row.text << "'";
        if (!address)
            continue;
        EXPECT_EQ(address->ToString(), row.canonical) << row.text;
        EXPECT_EQ(address->v6, row.v6) << row.text;
    }
    // V4 gives the address as a number with the first part highest: 127 * 16777216 + 0 * 65536 + 1
    // * 256 + 2 = 2130706690. The IPv4 ranges of the geo table are looked up with this number.
    EXPECT_EQ(Ip("127.0.1.2").V4(), 2130706690u);
    // Equality has to hold across both spellings, because the header rules below compare found
    // addresses with the source and must recognise it when it is written as mapped IPv6.
    EXPECT_EQ(Ip("::ffff:127.0.1.2"), Ip("127.0.1.2"));
    // A NUL would end the text that the system's parser reads.
    EXPECT_FALSE(ParseIpAddress(std::string_view("1.2.3.4\0junk", 12)));
    // The explicit length keeps the NUL inside the view: "::1" has three characters and the NUL is
    // the fourth. Built from the plain literal, the view would end before the NUL and the text
    // would be valid.
    EXPECT_FALSE(ParseIpAddress(std::string_view("::1\0", 4)));
}
// ---------------------------------------------------------------------------------------------
// Addresses in text

struct TextCase {
    // Shown in failure messages and used as the suffix of the test's name. GoogleTest accepts only
    // letters, digits and underscores there, and each name must be unique within the
    // instantiation.
    const char* name;
    std::string text;
    // The expected addresses in canonical form and in the order in which they stand in the text.
    // An empty list means that nothing may be found.
    std::vector<std::string> addresses;
};

// GoogleTest finds this overload through the namespace of TextCase, so it has to stay beside the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const TextCase& row, std::ostream* out) {
    *out << row.name;
}

// Holds no state; it only ties the test below to its parameter type.
class JudgingAddressesInTextTest : public ::testing::TestWithParam<TextCase> {};

// Runs once for each TextCase. The found addresses are turned back into text, so octal,
// hexadecimal, mapped and percent-encoded spellings can all be checked against one plain form.
TEST_P(JudgingAddressesInTextTest, FindsEveryAddress) {
    const TextCase& row = GetParam();
    std::vector<std::string> found;
    for (const IpAddress& address : AddressesInText(row.text))
        found.push_back(address.ToString());
    // Comparing whole vectors also checks the order and number of the addresses, so an extra find
    // or a repeated one fails as well.
    EXPECT_EQ(found, row.addresses) << "'" << row.text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Values, JudgingAddressesInTextTest,
    ::testing::Values(
        TextCase{"Single", "192.0.2.5", {"192.0.2.5"}},
        TextCase{"Lists",
                 "10.0.0.1, 10.0.0.2;10.0.0.3 \t10.0.0.4,,",
                 {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
        TextCase{"WithPort", "192.0.2.5:8080", {"192.0.2.5"}},
        TextCase{"LabelledWithColon", "ip:192.0.2.5", {"192.0.2.5"}},
        TextCase{"BracketedIpv6WithPort", "[2001:db8::1]:4711", {"2001:db8::1"}},
        TextCase{"BareIpv6", "2001:DB8:0:0::7", {"2001:db8::7"}},
        TextCase{"Zone", "fe80::1%eth0, fe80::2%25br-lan", {"fe80::1", "fe80::2"}},
        TextCase{"Quoted", "\"192.0.2.5\", '192.0.2.6'", {"192.0.2.5", "192.0.2.6"}},
        TextCase{
            "ForPrefix", "for=192.0.2.5;for=\"[2001:db8::17]:80\"", {"192.0.2.5", "2001:db8::17"}},
        TextCase{"Urls",
                 "http://192.0.2.5:8080/x, https://user@[2001:db8::2]:8443/a?b=c",
                 {"192.0.2.5", "2001:db8::2"}},
        TextCase{"MappedIpv6", "::ffff:192.0.2.5 ::ffff:c000:206", {"192.0.2.5", "192.0.2.6"}},
        TextCase{"Octal", "0300.0000.0002.0005", {"192.0.2.5"}},
        TextCase{"Hex", "0xc0.0x0.0x2.0x5 0XC0.0XA8.0x01.0x00ff", {"192.0.2.5", "192.168.1.255"}},
        TextCase{"ZeroPadded", "192.000.002.005 192.168.001.009", {"192.0.2.5", "192.168.1.9"}},
        TextCase{"MixedBases", "0xc0.0250.1.010", {"192.168.1.8"}},
        TextCase{"ViaWithAddress", "1.1 192.0.2.7 (squid)", {"192.0.2.7"}},
        TextCase{"VersionOfFourParts", "Chrome/120.0.0.0", {"120.0.0.0"}},
        TextCase{"ViaWithName", "1.1 proxyhost (tinyproxy/1.11.1)", {}},
        TextCase{"BareNumbers", "3221225989 4711 0xc0000205", {}},
        TextCase{"FewerParts", "1.1 127.1 10.0.1 HTTP/1.0", {}},
        TextCase{"MoreParts", "1.2.3.4.5 192.0.2.5.6", {}},
        TextCase{"PartsOutOfRange", "256.0.0.1 0x100.0.0.1 0400.0.0.1 1.2.3.-4", {}},
        TextCase{"EmptyParts", "1..2.3 .1.2.3 0x.1.2.3", {}},
        TextCase{
            "TimesAndHardwareAddresses", "Mon, 01 Jan 2024 10:00:00 GMT 00:1a:2b:3c:4d:5e", {}},
        TextCase{"Words", "unknown, _hidden, proxy.example.net, _ga=GA1.2.1234567.1700000000", {}},
        TextCase{"Empty", "", {}},
        // What slipped past before: sentence ends, names joined by - or _, encoded dots.
        TextCase{"TrailingDot",
                 "from 127.0.0.1. Then 2001:db8::1. And 10.0.0.1...",
                 {"127.0.0.1", "2001:db8::1", "10.0.0.1"}},
        TextCase{"JoinedByHyphen", "host-127.0.0.1 127.0.0.2-gw", {"127.0.0.1", "127.0.0.2"}},
        TextCase{"JoinedByUnderscore",
                 "127.0.0.1_x x_2001:db8::1 a_b_10.0.0.3_c",
                 {"127.0.0.1", "2001:db8::1", "10.0.0.3"}},
        TextCase{"JoinedWithPortAndDot", "proxy-192.0.2.5:8080.", {"192.0.2.5"}},
        TextCase{"PercentEncodedDots", "127%2E0%2E0%2E1 10%2e0%2E0%2e2", {"127.0.0.1", "10.0.0.2"}},
        TextCase{"PercentEncodedInAQuery",
                 "/check?ip=192%2E0%2E2%2E5&via=2001%3adb8%3A%3A5",
                 {"192.0.2.5", "2001:db8::5"}},
        TextCase{"PercentEncodedList",
                 "10.0.0.1%2C10.0.0.2%2c%20host-10.0.0.3",
                 {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        TextCase{
            "PercentEncodedDigits", "1%2E2%2E3%2E4%35 %31%32%37.0.0.1", {"1.2.3.45", "127.0.0.1"}},
        // Never a substring of a longer word.
        TextCase{"NeverASubstring", "11.2.3.45 a1.2.3.4 1.2.3.4a 1.2.3.4x5", {"11.2.3.45"}},
        TextCase{"DashedNumbersAreNoAddress", "ip-10-0-0-1.ec2.internal 10-0-0-1 1.2-3.4", {}},
        TextCase{"UnderscoreBeforeAShortForm", "_1.2.3 1.2.3_4 1.1. 127.1.", {}},
        TextCase{"EncodedButNoAddress", "1%2E2%2E3 %2E1.2.3 100%25 %zz1.2.3.4 %2", {}}),
    [](const ::testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

// Pairs each value with each header name, so a judged name must give the value's address and an
// ordinary name must give nothing for the very same value. A header that is not known as ordinary
// is judged, which is why even an invented name such as X-Whatever counts.
TEST(JudgingRevealingHeadersTest, JudgesEveryHeaderButTheOrdinaryOnes) {
    // The address from which the request is taken to come. Finding it in a header reveals nothing
    // new, so values that hold only this address expect an empty result.
    const IpAddress source = Ip("127.0.1.11");
    // The last names guard the matching of ordinary ones: Accep, Hostname and Dates are close to
    // Accept, Host and Date but differ from them, so they are still judged. Referer is judged
    // although browsers send it.
    const char* judged[] = {
        "X-Forwarded-For",  "X-ProxyUser-Ip",
        "Proxy-Client-IP",  "WL-Proxy-Client-IP",
        "X-Remote-Addr",    "X-Remote-IP",
        "CF-Connecting-IP", "Fastly-Client-IP",
        "X-Coming-From",    "Via",
        "X-Whatever",       "x-real-ip",
        "Referer",          "Accep",
        "Hostname",         "Dates",
    };
    // As browsers, tools and proxies spell them; case does not matter.
    const char* ordinary[] = {
        "Host",
        "host",
        "user-agent",
        "Accept",
        "ACCEPT-LANGUAGE",
        "accept-encoding",
        "Accept-Charset",
        "Accept-Whatever",
        "connection",
        "Proxy-connection",
        "KEEP-ALIVE",
        "cache-control",
        "pragma",
        "content-length",
        "Content-type",
        "te",
        "upgrade-insecure-requests",
        "if-modified-since",
        "If-None-Match",
        "date",
    };
    const struct {
        const char* value;
        const char* revealed;  // by a judged header
    } values[] = {
        {"203.0.113.9", "203.0.113.9"},
        {"unknown, [2001:db8::9]:4711", "2001:db8::9"},
        {"http://0xcb.0x0.0x71.0x9:8080/", "203.0.113.9"},
        {"1.1 192.0.2.7 (squid)", "192.0.2.7"},
        {"127.0.1.11, ::ffff:127.0.1.11", ""},  // the source itself
        {"1.1 proxyhost (tinyproxy/1.11.1)", ""},
        {"4711", ""},
    };
    // Each call passes a list with a single header, so no other header can influence the result
    // for the pair under test.
    for (const auto& value : values) {
        for (const char* name : judged) {
            EXPECT_EQ(FindRevealedAddress({{name, value.value}}, source), value.revealed)
                << name << ": " << value.value;
        }
        for (const char* name : ordinary) {
            EXPECT_EQ(FindRevealedAddress({{name, value.value}}, source), "")
                << name << ": " << value.value;
        }
    }
}

// Whole requests against one source. The result is the first address that is not the source,
// whether it stands later in the same value or in a later header, and it is empty if there is
// none.
TEST(JudgingRevealingHeadersTest, FindsAnAddressOtherThanTheSource) {
    const struct {
        const char* name;
        std::vector<HeaderField> headers;
        const char* source;
        // The canonical text of the address, without port, brackets or disguise, or empty if the
        // headers name no address but the source.
        const char* revealed;
    } cases[] = {
        {"no headers", {}, "127.0.1.11", ""},
        {"ordinary headers",
         {{"Host", "127.0.2.1:8080"},
          {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36"},
          {"Accept", "*/*"},
          {"Content-Length", "3221225989"},
          {"Via", "1.1 proxyhost (tinyproxy/1.11.1)"}},
         "127.0.1.11",
         ""},
        {"Via names an address", {{"Via", "1.1 10.0.0.1 (proxy)"}}, "127.0.1.11", "10.0.0.1"},
        {"Via names the source", {{"Via", "1.0 127.0.1.13:8888"}}, "127.0.1.13", ""},
        {"X-Forwarded-For", {{"X-Forwarded-For", "10.1.2.3"}}, "127.0.1.11", "10.1.2.3"},
        {"lower-case name", {{"x-forwarded-for", "10.1.2.3"}}, "127.0.1.11", "10.1.2.3"},
        {"source itself", {{"X-Forwarded-For", "127.0.1.11"}}, "127.0.1.11", ""},
        {"list after source",
         {{"X-Forwarded-For", "127.0.1.11, 10.0.0.1"}},
         "127.0.1.11",
         "10.0.0.1"},
        {"with port", {{"X-Forwarded-For", "10.1.2.3:8080"}}, "127.0.1.11", "10.1.2.3"},
        {"IPv6", {{"X-Forwarded-For", "2001:db8::7"}}, "127.0.1.11", "2001:db8::7"},
        {"IPv6 source", {{"X-Forwarded-For", "[2001:db8::7]:80"}}, "2001:db8::7", ""},
        {"words only", {{"X-Forwarded-For", "unknown, hidden"}}, "127.0.1.11", ""},
        {"mapped source", {{"X-Real-IP", "::ffff:127.0.1.11"}}, "127.0.1.11", ""},
        {"obfuscated source", {{"X-Real-IP", "0x7f.0.1.013"}}, "127.0.1.11", ""},
        {"obfuscated other", {{"X-Real-IP", "0177.0.1.12"}}, "127.0.1.11", "127.0.1.12"},
        {"Forwarded for",
         {{"Forwarded", "for=10.1.2.3;proto=http;by=127.0.1.11"}},
         "127.0.1.11",
         "10.1.2.3"},
        {"Forwarded by only", {{"Forwarded", "for=127.0.1.11;by=10.0.0.9"}}, "127.0.1.11", ""},
        {"Forwarded quoted IPv6",
         {{"Forwarded", "for=127.0.1.11, For=\"[2001:db8:cafe::17]:4711\""}},
         "127.0.1.11",
         "2001:db8:cafe::17"},
        {"Forwarded obfuscated", {{"Forwarded", "for=unknown, for=_hidden"}}, "127.0.1.11", ""},
        {"Client-IP", {{"Client-IP", "10.0.0.3"}}, "127.0.1.11", "10.0.0.3"},
        {"X-Client-IP", {{"X-Client-IP", "10.0.0.4"}}, "127.0.1.11", "10.0.0.4"},
        {"X-Real-IP", {{"X-Real-IP", "10.0.0.5"}}, "127.0.1.11", "10.0.0.5"},
        {"X-Originating-IP", {{"X-Originating-IP", "[10.0.0.6]"}}, "127.0.1.11", "10.0.0.6"},
        {"True-Client-IP", {{"True-Client-IP", "10.0.0.7"}}, "127.0.1.11", "10.0.0.7"},
        {"X-Tinyproxy", {{"X-Tinyproxy", "127.0.0.1"}}, "127.0.1.13", "127.0.0.1"},
        {"second header reveals",
         {{"X-Real-IP", "127.0.1.11"}, {"Via", "1.1 x"}, {"X-Forwarded-For", "10.9.8.7"}},
         "127.0.1.11",
         "10.9.8.7"},
    };
    // Each row goes through both functions with the same headers and source, so the address rule
    // and the level cannot drift apart unnoticed.
    for (const auto& row : cases) {
        EXPECT_EQ(FindRevealedAddress(row.headers, Ip(row.source)), row.revealed) << row.name;
        // The judge's level says transparent exactly when this rule finds an address.
        EXPECT_EQ(LevelSeenByJudge(row.headers, Ip(row.source)) == AnonymityLevel::kTransparent,
                  std::string(row.revealed) != "")
            << row.name;
    }
}

TEST(JudgingAddressesInHeaderTest, TakesOnlyForwardedsForParameters) {
    const struct {
        const char* name;
        const char* value;
        std::vector<std::string> addresses;
    } cases[] = {
        {"Forwarded",
         "for=192.0.2.1;by=192.0.2.2, For = \"[2001:db8::1]:80\"",
         {"192.0.2.1", "2001:db8::1"}},
        {"forwarded", "by=192.0.2.2;host=192.0.2.3", {}},
        {"Forwarded", "192.0.2.4", {}},  // no parameter at all
        {"X-Forwarded-For", "for=192.0.2.1;by=192.0.2.2", {"192.0.2.1", "192.0.2.2"}},
        {"Via", "1.1 192.0.2.7:3128", {"192.0.2.7"}},
    };
    for (const auto& row : cases) {
        // Built anew for each row, so that addresses of one header do not count towards the next.
        std::vector<std::string> found;
        for (const IpAddress& address : AddressesInHeader(row.name, row.value))
            found.push_back(address.ToString());
        EXPECT_EQ(found, row.addresses) << row.name << ": " << row.value;
    }
}

// ---------------------------------------------------------------------------------------------
// Levels

TEST(JudgingLevelTest, NamesAndStatusOfEachLevel) {
    // The status merges anonymous and elite into 1 and keeps 0 for transparent, so the level
    // cannot be recovered from the status alone; the name tells all three apart.
    const struct {
        AnonymityLevel level;
        const char* name;
        int status;
    } cases[] = {
        {AnonymityLevel::kTransparent, "transparent", 0},
        {AnonymityLevel::kAnonymous, "anonymous", 1},
        {AnonymityLevel::kElite, "elite", 1},
    };
    // Going from level to name and back must return the same level, so a name that is written out
    // can be read in again.
    for (const auto& row : cases) {
        EXPECT_STREQ(LevelName(row.level), row.name);
        EXPECT_EQ(ParseLevelName(row.name), row.level) << row.name;
        EXPECT_EQ(StatusOfLevel(row.level), row.status) << row.name;
    }
    // Names are matched exactly: case, spaces, a prefix or a line end make them unknown. The last
    // entry has a length of 10, the nine letters of anonymous and a NUL, so a parser that stopped
    // at the NUL would wrongly accept it.
    const std::string_view others[] = {
        "Elite",  "ELITE", " elite", "elite ",        "elit",
        "elite:", "",      "1",      "transparent\n", std::string_view("anonymous\0", 10),
    };
    for (const std::string_view other : others)
        EXPECT_EQ(ParseLevelName(other), std::nullopt) << other;
}

// The name alone decides here, whatever the value. It must match as a whole, ignoring case: Via2,
// X-Via and a name with a trailing space are not proxy headers. X-Tinyproxy is none either, yet an
// address in it still counts as revealed in the test above, since that rule judges any header that
// is not ordinary.
TEST(JudgingLevelTest, KnowsTheHeadersProxiesAdd) {
    for (const char* name :
         {"Via", "via", "VIA", "Forwarded", "X-Forwarded-For", "x-forwarded-for", "X-Real-IP",
          "Client-IP", "X-Client-IP", "Forwarded-For", "X-Forwarded", "X-Originating-IP",
          "True-Client-IP", "X-ProxyUser-Ip", "X-Proxy-ID", "x-proxy-id"})
        EXPECT_TRUE(IsProxyHeader(name)) << name;
    // Proxy-Connection comes from the client itself.
    for (const char* name :
         {"Proxy-Connection", "Connection", "Host", "X-Forwarded-Host", "X-Forwarded-Proto", "Via2",
          "X-Via", "Forwarded-For-Me", "X-Tinyproxy", "", "X-Forwarded-For "})
        EXPECT_FALSE(IsProxyHeader(name)) << name;
}

struct JudgeViewCase {
    const char* name;
    std::vector<HeaderField> headers;
    AnonymityLevel level;
};

void PrintTo(const JudgeViewCase& row, std::ostream* out) {
    *out << row.name;
}

class JudgingLevelSeenByJudgeTest : public ::testing::TestWithParam<JudgeViewCase> {};

// Runs once for each request and checks the level, then ties the level's status to the address
// rule.
TEST_P(JudgingLevelSeenByJudgeTest, JudgesTheRequestFromTheSource) {
    const JudgeViewCase& row = GetParam();
    const IpAddress source = Ip("127.0.1.11");
    const AnonymityLevel level = LevelSeenByJudge(row.headers, source);
    // The levels are compared by name so that a failure prints words instead of an enum value. The
    // std::string makes the comparison one of contents, not of pointers.
    EXPECT_EQ(LevelName(level), std::string(LevelName(row.level)));
    // The reply's STATUS as the judge has always given it: 0 exactly when a judged header
    // names another address.
    EXPECT_EQ(StatusOfLevel(level) == 0, !FindRevealedAddress(row.headers, source).empty());
}

// Short forms for the tables and tests below.
constexpr auto kTransparent = AnonymityLevel::kTransparent;
constexpr auto kAnonymous = AnonymityLevel::kAnonymous;
constexpr auto kElite = AnonymityLevel::kElite;

// The outcome follows three steps. An address other than the source in a judged header gives
// transparent: client-10%2E0%2E0%2E9 decodes to 10.0.0.9. Otherwise a proxy header gives anonymous
// by its mere presence, even if it is empty or names only the source. Otherwise the request is
// elite. ForwardedByAnother is only anonymous, because the address after by is not taken, and
// Proxy-Connection leaves a request elite, because it is not a proxy header.
INSTANTIATE_TEST_SUITE_P(
    Requests, JudgingLevelSeenByJudgeTest,
    ::testing::Values(
        JudgeViewCase{"NoHeaders", {}, kElite},
        JudgeViewCase{"OrdinaryHeaders",
                      {{"Host", "127.0.2.1:8080"},
                       {"User-Agent", "Mozilla/5.0 Chrome/120.0.0.0"},
                       {"Proxy-Connection", "keep-alive"}},
                      kElite},
        JudgeViewCase{"MadeUpHeaderNamingTheSource", {{"X-Whatever", "127.0.1.11"}}, kElite},
        JudgeViewCase{"ViaWithAName", {{"Via", "1.1 proxyhost (tinyproxy/1.11.1)"}}, kAnonymous},
        JudgeViewCase{"LowerCaseEmptyVia", {{"via", ""}}, kAnonymous},
        JudgeViewCase{"ForwardedForWithoutAddress", {{"X-Forwarded-For", "unknown"}}, kAnonymous},
        JudgeViewCase{"ForwardedForTheSource", {{"X-Forwarded-For", "127.0.1.11"}}, kAnonymous},
        JudgeViewCase{
            "ForwardedByAnother", {{"Forwarded", "for=127.0.1.11;by=10.0.0.9"}}, kAnonymous},
        JudgeViewCase{"ProxyIdWithoutAddress", {{"X-Proxy-ID", "1234"}}, kAnonymous},
        JudgeViewCase{"ForwardedForAnother", {{"X-Forwarded-For", "10.1.2.3"}}, kTransparent},
        JudgeViewCase{"ViaNamingAnAddress", {{"Via", "1.1 10.0.0.1 (squid)"}}, kTransparent},
        JudgeViewCase{"MadeUpHeaderNamingAnother",
                      {{"X-Coming-From", "client-10%2E0%2E0%2E9"}},
                      kTransparent},
        JudgeViewCase{"AnotherAfterTheSource",
                      {{"Via", "1.1 x"}, {"X-Real-IP", "127.0.1.11"}, {"X-Client", "10.9.8.7."}},
                      kTransparent}),
    [](const ::testing::TestParamInfo<JudgeViewCase>& row) { return std::string(row.param.name); });

// One report of a judge as the client evaluates it. Here the client knows its own addresses, so
// the question is whether one of these shows up, not whether an address differs from a source.
struct ClientViewCase {
    const char* name;
    // The request headers that the judge received and reported back.
    std::vector<HeaderField> headers;
    // Texts that give the address from which the judge was reached. There may be none or several,
    // and one text may itself hold a list, so each is searched for addresses instead of being
    // parsed as one.
    std::vector<std::string> exitTexts;
    AnonymityLevel level;
};

void PrintTo(const ClientViewCase& row, std::ostream* out) {
    *out << row.name;
}

class JudgingLevelSeenByClientTest : public ::testing::TestWithParam<ClientViewCase> {};

// Runs once for each report, with the same own addresses for all rows.
TEST_P(JudgingLevelSeenByClientTest, JudgesWhatTheJudgeReported) {
    const ClientViewCase& row = GetParam();
    // One own address of each family. The rows are built around these two, so changing them here
    // changes the meaning of the table.
    const std::vector<IpAddress> own = Ips({"203.0.113.7", "2001:db8::7"});
    EXPECT_EQ(LevelName(LevelSeenByClient(row.headers, row.exitTexts, own)),
              std::string(LevelName(row.level)));
}

INSTANTIATE_TEST_SUITE_P(
    Reports, JudgingLevelSeenByClientTest,
    ::testing::Values(
        ClientViewCase{"NothingButTheExit", {}, {"198.51.100.1"}, kElite},
        ClientViewCase{"NoExitText", {{"Host", "judge.example"}}, {}, kElite},
        ClientViewCase{"OrdinaryHeaders",
                       {{"Host", "192.0.2.80"},
                        {"User-Agent", "curl/8.1.2.3"},
                        {"Proxy-Connection", "Keep-Alive"}},
                       {"198.51.100.1"},
                       kElite},
        ClientViewCase{"MadeUpHeaderNamingTheExit",
                       {{"X-Whatever", "198.51.100.1"}},
                       {"198.51.100.1"},
                       kElite},
        ClientViewCase{"OwnAddressIsTheExit", {}, {"203.0.113.7"}, kTransparent},
        ClientViewCase{"OwnIpv6IsTheExit", {}, {"2001:DB8:0::7"}, kTransparent},
        ClientViewCase{"OwnAddressInAnExitList", {}, {"203.0.113.7, 198.51.100.1"}, kTransparent},
        ClientViewCase{
            "OwnAddressInASecondExitText", {}, {"198.51.100.1", "203.0.113.7"}, kTransparent},
        ClientViewCase{"OwnAddressInForwardedFor",
                       {{"X-Forwarded-For", "203.0.113.7"}},
                       {"198.51.100.1"},
                       kTransparent},
        ClientViewCase{"OwnAddressMapped",
                       {{"X-Whatever", "::ffff:203.0.113.7"}},
                       {"198.51.100.1"},
                       kTransparent},
        ClientViewCase{"OwnAddressDisguised",
                       {{"X-Real-IP", "0xcb.0.0x71.07"}},
                       {"198.51.100.1"},
                       kTransparent},
        ClientViewCase{
            "OwnAddressEncodedInAnOrdinaryHeader",
            {{"Referer", "http://judge/?from=203%2E0%2E113%2E7"}, {"Host", "host-203.0.113.7"}},
            {"198.51.100.1"},
            kTransparent},
        ClientViewCase{"OwnIpv6InForwardedsBy",
                       {{"Forwarded", "for=198.51.100.9;by=\"[2001:db8::7]\""}},
                       {"198.51.100.1"},
                       kTransparent},
        ClientViewCase{"OwnAddressInsideALongerOne",
                       {{"X-Whatever", "203.0.113.70 1203.0.113.7 a203.0.113.7"}},
                       {"203.0.113.77"},
                       kAnonymous},
        ClientViewCase{"ViaWithAName", {{"Via", "1.1 proxyhost"}}, {"198.51.100.1"}, kAnonymous},
        ClientViewCase{"ForwardedForTheExit",
                       {{"x-forwarded-for", "198.51.100.1"}},
                       {"198.51.100.1"},
                       kAnonymous},
        ClientViewCase{"MadeUpHeaderNamingAnotherProxy",
                       {{"X-Coming-From", "192.0.2.44"}},
                       {"198.51.100.1"},
                       kAnonymous},
        ClientViewCase{"ForwardedForAnotherProxy",
                       {{"Forwarded", "for=192.0.2.44"}},
                       {"198.51.100.1"},
                       kAnonymous}),
    [](const ::testing::TestParamInfo<ClientViewCase>& row) {
        // The name becomes part of the test's full name, so a single report can be chosen with a
        // test filter.
        return std::string(row.param.name);
    });

// Without own addresses there is nothing to recognise, so the best that can be said is anonymous
// or elite. This plain test is registered without the Reports prefix of the cases above, so a
// filter for that prefix does not run it.
TEST(JudgingLevelSeenByClientTest, NeverTransparentWithoutOwnAddresses) {
    // The same exit address gives transparent in the table above, where it is one of the client's
    // own. Here no header points to a proxy, so the level is elite.
    EXPECT_EQ(LevelSeenByClient({}, {"203.0.113.7"}, {}), kElite);
    // The proxy header alone is enough for anonymous, whichever address it names.
    EXPECT_EQ(LevelSeenByClient({{"X-Forwarded-For", "203.0.113.7"}}, {"198.51.100.1"}, {}),
              kAnonymous);
}
// ---------------------------------------------------------------------------------------------
// Geo table

TEST(JudgingGeoTableTest, LooksUpRangesByBinarySearch) {
    // Lines may come in any order and with either line ending: the range 200 to 300 stands before
    // 0 to 9, and both are found. Codes are stored in upper case, so se is looked up as SE.
    CGeoTable geo;
    std::string error;
    ASSERT_TRUE(
        geo.Load("# tor geoip format\r\n"
                 "\n"
                 "200,300,se\r\n"  // out of order and in lower case
                 "0,9,AU\n"
                 "10,10,NL\n"
                 "4294967290,4294967295,US\n"
                 "2001:db8::,2001:db8::ffff,DE\n",  // IPv6: skipped
                 error))
        << error;
    // Counts ranges, not lines: the comment, the empty line and the IPv6 line are left out.
    EXPECT_EQ(geo.size(), 4u);
    // Probes both ends of the ranges and the numbers just outside them, since both ends belong to
    // a range. The ranges 0 to 9 and 10 to 10 touch without overlapping. 4294967295 is the largest
    // 32-bit number, where adding one to the upper end would wrap to 0. An address in no range
    // gives two question marks.
    const struct {
        std::uint32_t address;
        const char* code;
    } cases[] = {
        {0, "AU"},   {9, "AU"},           {10, "NL"},          {11, "??"},
        {199, "??"}, {200, "SE"},         {250, "SE"},         {300, "SE"},
        {301, "??"}, {4294967289u, "??"}, {4294967290u, "US"}, {4294967295u, "US"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(geo.Lookup(row.address), row.code) << row.address;

    EXPECT_EQ(CGeoTable().Lookup(5), "??");
}

TEST(JudgingGeoTableTest, RefusesMalformedTablesAndKeepsTheOldOne) {
    const struct {
        const char* text;
        // A part that the message must contain. An empty text marks a row that has to load.
        const char* error;
    } cases[] = {
        {"1,2,DE\n3,4\n", "line 2"},
        {"1,2,DE\n\n# c\n3,x,NL\n", "line 4"},
        {"5,4,DE\n", "line 1"},
        {"1,2,DEU\n", "line 1"},
        {"::1,::2,DE\n", ""},  // IPv6: skipped, not refused
        {"1,2,D:\n", "line 1"},
        {"listening on 127.0.0.1:80\n", "line 1"},
        {"1,2,D-\n", "line 1"},
        {"-1,2,DE\n", "line 1"},
        {"1,4294967296,DE\n", "line 1"},
        {"1,5,DE\n5,6,NL\n", "overlap"},
        {"1,5,DE\n# c\n0,1,NL\n", "line 3: range overlaps that of line 1"},
    };
    // Each row starts with a new table, so that a row which loads cannot affect the next.
    for (const auto& row : cases) {
        CGeoTable geo;
        std::string error;
        // The known range that has to survive a refusal; 150, looked up at the end, lies inside
        // it. If this load failed, the rest of the row would prove nothing, hence the ASSERT.
        ASSERT_TRUE(geo.Load("100,200,SE\n", error));
        const bool expectFailure = std::string(row.error) != "";
        EXPECT_EQ(geo.Load(row.text, error), !expectFailure) << row.text;
        // Rows that load leave no error to examine, and the old range need not be there any more.
        if (!expectFailure)
            continue;
        EXPECT_NE(error.find(row.error), npos) << row.text << " → " << error;
        EXPECT_EQ(geo.Lookup(150), "SE") << row.text;
    }
}

// Goes through files instead of text. After three different failures the table from the first file
// still has to answer.
TEST(JudgingGeoTableTest, LoadsAFileAndNamesAMissingOne) {
    ScratchDir dir;
    CGeoTable geo;
    std::string error;
    ASSERT_TRUE(geo.LoadFile(dir.Write("geoip", "2130706690,2130706690,DE\n"), error)) << error;
    EXPECT_EQ(geo.Lookup(Ip("127.0.1.2").V4()), "DE");

    const std::string missing = dir.path() + "/missing";
    EXPECT_FALSE(geo.LoadFile(missing, error));
    // The message has to name the path, so that a wrong setting can be found from it.
    EXPECT_NE(error.find(missing), npos) << error;
    // The directory exists, so a check for existence alone would not be enough to refuse it.
    EXPECT_FALSE(geo.LoadFile(dir.path(), error));
    const std::string ipv6 = dir.Write("geoip6", "# IPv6\n2001:db8::,2001:db8::ff,DE\n");
    // The file is well formed but has no line of the wanted family. Load accepts such a text,
    // while LoadFile refuses it, so naming the wrong file does not silently empty the table.
    EXPECT_FALSE(geo.LoadFile(ipv6, error));
    EXPECT_NE(error.find("no IPv4 ranges"), npos) << error;
    EXPECT_EQ(geo.Lookup(Ip("127.0.1.2").V4()), "DE");
}

// Both families live in one table but are loaded, counted and looked up apart. The IPv6 text
// covers the cases that 128 bits add: a range from the lowest address, one up to the highest, and
// one that crosses from one 64-bit half into the next.
TEST(JudgingGeoTableTest, LooksUpIpv6RangesBesideTheIpv4Ones) {
    CGeoTable geo;
    std::string error;
    ASSERT_TRUE(geo.Load("16777216,16777471,AU\n", error)) << error;  // 1.0.0.0/24
    ASSERT_TRUE(
        geo.LoadV6("# tor geoip6 format\r\n"
                   "2001:db8:2::,2001:db8:2::,se\r\n"  // out of order, lower case, one address
                   "::,::ff,AU\n"
                   "2001:db8::,2001:db8::ffff,DE\n"
                   "2001:db8:1::,2001:db8:1:ffff:ffff:ffff:ffff:ffff,NL\n"
                   // Across the middle of the 128 bits.
                   "2001:db8:3:0:ffff:ffff:ffff:ffff,2001:db8:3:1::,CH\n"
                   "ffff::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,US\n"
                   "16777472,16777727,CN\n",  // IPv4: skipped
                   error))
        << error;
    EXPECT_EQ(geo.size(), 1u);
    // The IPv4 line in the IPv6 text is skipped and raises neither count.
    EXPECT_EQ(geo.sizeV6(), 6u);
    const struct {
        const char* address;
        const char* code;
    } cases[] = {
        {"::", "AU"},
        {"::ff", "AU"},
        {"::100", "??"},
        {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "??"},
        {"2001:db8::", "DE"},
        {"2001:db8::ffff", "DE"},
        {"2001:db8::1:0", "??"},
        {"2001:db8:1::", "NL"},
        {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", "NL"},
        {"2001:db8:2::", "SE"},
        {"2001:db8:2::1", "??"},
        {"2001:db8:3::ffff:ffff:ffff:fffe", "??"},
        {"2001:db8:3::ffff:ffff:ffff:ffff", "CH"},
        {"2001:db8:3:1::", "CH"},
        {"2001:db8:3:1::1", "??"},
        {"fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "??"},
        {"ffff::", "US"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "US"},
        // IPv4, and IPv4 written as IPv6, in the IPv4 ranges only.
        {"1.0.0.5", "AU"},
        {"::ffff:1.0.0.5", "AU"},
        {"1.0.1.5", "??"},
        {"0.0.0.0", "??"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(geo.Lookup(Ip(row.address)), row.code) << row.address;

    // Each loader replaces its own family only.
    ASSERT_TRUE(geo.Load("0,9,NL\n", error)) << error;
    EXPECT_EQ(geo.Lookup(Ip("2001:db8::1")), "DE");
    EXPECT_EQ(geo.Lookup(Ip("1.0.0.5")), "??");
    ASSERT_TRUE(geo.LoadV6("2001:db8::,2001:db8::ff,SE\n", error)) << error;
    EXPECT_EQ(geo.Lookup(Ip("2001:db8::1")), "SE");
    EXPECT_EQ(geo.Lookup(Ip("0.0.0.5")), "NL");

    // A table into which nothing was loaded answers as unknown for IPv6 as well.
    EXPECT_EQ(CGeoTable().Lookup(Ip("2001:db8::1")), "??");
}

// The same promise as for IPv4: a refused text changes nothing. Only a pair of plain decimal
// numbers is skipped as an IPv4 line; dotted addresses, a pair of mixed families, a zone or
// brackets are errors.
TEST(JudgingGeoTableTest, RefusesMalformedIpv6TablesAndKeepsTheOldOne) {
    // The last two rows give overlaps in both orders. In the second of them the ranges share just
    // the address ending in ::80, which is enough, and the message again goes by the line numbers
    // in the text and not by the sorted order.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"2001:db8:1::,2001:db8:1::ff\n", "line 1"},
        {"# c\n\n2001:db8:1::,zz::1,NL\n", "line 3"},
        {"2001:db8:1::ff,2001:db8:1::,NL\n", "line 1"},  // high below low
        {"2001:db8:1::,2001:db8:1::ff,NLD\n", "line 1"},
        {"2001:db8:1::,2001:db8:1::ff,N:\n", "line 1"},
        {"fe80::1%eth0,fe80::2,NL\n", "line 1"},  // a zone
        {"2001:db8:1::,1.2.3.4,NL\n", "line 1"},
        {"2001:db8:1::,99,NL\n", "line 1"},
        {"[2001:db8:1::],[2001:db8:1::ff],NL\n", "line 1"},
        {"1.2.3.4,1.2.3.5,NL\n", "line 1"},
        {"-1,2,NL\n", "line 1"},
        {"16777216,16777471,AU\n", ""},  // IPv4: skipped, not refused
        {"2001:db8:1::,2001:db8:1::ff,NL\n2001:db8:1::80,2001:db8:1::1ff,SE\n",
         "line 2: range overlaps that of line 1"},
        {"2001:db8:1::80,2001:db8:1::1ff,SE\n# c\n2001:db8:1::,2001:db8:1::80,NL\n",
         "line 3: range overlaps that of line 1"},
    };
    for (const auto& row : cases) {
        CGeoTable geo;
        std::string error;
        // The range to be kept. The rows use 2001:db8:1:: and other addresses outside it, so
        // finding SE afterwards can only come from this load.
        ASSERT_TRUE(geo.LoadV6("2001:db8::,2001:db8::ff,SE\n", error));
        const bool expectFailure = std::string(row.error) != "";
        EXPECT_EQ(geo.LoadV6(row.text, error), !expectFailure) << row.text;
        if (!expectFailure)
            continue;
        EXPECT_NE(error.find(row.error), npos) << row.text << " → " << error;
        // Checked only after a refusal, to show that no part of the bad text replaced the old
        // range.
        EXPECT_EQ(geo.Lookup(Ip("2001:db8::1")), "SE") << row.text;
    }
}

// One table is used throughout, so each refused file is also a chance to damage the ranges of the
// first one; the last lines check that none did.
TEST(JudgingGeoTableTest, LoadsAnIpv6FileAndRefusesOthers) {
    ScratchDir dir;
    CGeoTable geo;
    std::string error;
    ASSERT_TRUE(geo.LoadFileV6(dir.Write("geoip6", "# IPv6\n2001:db8::,2001:db8::ff,DE\n"), error))
        << error;
    EXPECT_EQ(geo.Lookup(Ip("2001:db8::11")), "DE");

    const std::string ipv4 = dir.Write("geoip", "2130706690,2130706690,NL\n");
    // The IPv4 line is skipped, which leaves no range at all, and a file without ranges of its
    // family is refused.
    EXPECT_FALSE(geo.LoadFileV6(ipv4, error));
    EXPECT_NE(error.find("no IPv6 ranges"), npos) << error;
    const std::string missing = dir.path() + "/missing";
    EXPECT_FALSE(geo.LoadFileV6(missing, error));
    EXPECT_NE(error.find(missing), npos) << error;
    EXPECT_FALSE(geo.LoadFileV6(dir.path(), error));
    // Endless: refused without reading it.
    EXPECT_FALSE(geo.LoadFileV6("/dev/zero", error));
    // A device that never ends would keep a loader that reads to the end busy for good. Both
    // loaders have to refuse it, and the message names the path as for a missing file.
    EXPECT_NE(error.find("/dev/zero"), npos) << error;
    EXPECT_FALSE(geo.LoadFile("/dev/zero", error));
    // The first line is valid and only the second is not, so this also shows that a file is not
    // taken over in part.
    const std::string bad = dir.Write("bad6", "2001:db8::,2001:db8::ff,DE\nnonsense\n");
    EXPECT_FALSE(geo.LoadFileV6(bad, error));
    // For a fault inside a file the message joins the path and the line number, so the place can
    // be found when several files are loaded.
    EXPECT_NE(error.find(bad + ": line 2"), npos) << error;

    // Neither the failures nor the IPv4 file touched the IPv6 ranges.
    ASSERT_TRUE(geo.LoadFile(ipv4, error)) << error;
    // Both families answer from the same table, each from its own file.
    EXPECT_EQ(geo.Lookup(Ip("2001:db8::11")), "DE");
    EXPECT_EQ(geo.Lookup(Ip("127.0.1.2")), "NL");
}

// Debian's tor-geoipdb, when installed: the files load as they are shipped, and a few long-held
// allocations of each family are where they have long been.
TEST(JudgingGeoTableTest, LoadsDebiansTorFiles) {
    const std::string v4 = "/usr/share/tor/geoip";
    const std::string v6 = "/usr/share/tor/geoip6";
    // With an error code the exists calls do not throw. A path that cannot be examined counts as
    // absent, and the test is skipped instead of failing.
    std::error_code ignored;
    // Both files are needed, since the rows below mix the two families in one table.
    if (!std::filesystem::exists(v4, ignored) || !std::filesystem::exists(v6, ignored))
        GTEST_SKIP() << "tor-geoipdb is not installed";
    CGeoTable geo;
    std::string error;
    ASSERT_TRUE(geo.LoadFile(v4, error)) << error;
    ASSERT_TRUE(geo.LoadFileV6(v6, error)) << error;
    // Lower bounds instead of exact counts, because the number of ranges changes from one release
    // of the database to the next. They still catch a loader that drops a large part of a file.
    EXPECT_GT(geo.size(), 100000u);
    EXPECT_GT(geo.sizeV6(), 100000u);
    // The unknown rows matter as much as the others: loopback and documentation addresses belong
    // to no country, so a code for one of them would point to a range that was read or searched
    // wrongly.
    const struct {
        const char* address;
        const char* code;
    } cases[] = {
        {"8.8.8.8", "US"},               // Google's resolver
        {"130.149.1.1", "DE"},           // TU Berlin
        {"133.11.0.1", "JP"},            // University of Tokyo
        {"193.0.14.129", "NL"},          // RIPE NCC
        {"127.0.0.1", "??"},             // loopback, in no registry
        {"192.0.2.1", "??"},             // documentation range
        {"2001:4860:4860::8888", "US"},  // Google's resolver
        {"2001:67c:2e8::1", "NL"},       // RIPE NCC
        {"2001:200::1", "JP"},           // WIDE
        {"2001:db8::1", "??"},           // documentation range
        {"::1", "??"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(geo.Lookup(Ip(row.address)), row.code) << row.address;
}

}  // namespace
