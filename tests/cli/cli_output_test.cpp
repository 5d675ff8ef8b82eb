// What veilstrand-cli writes for a verified proxy: the line of find, check and run, and the JSON
// object of --json, over the verdicts a check can give, hostile texts included.
#include "cli/proxy_output.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <string>

namespace {

// Builds a verdict field by field, so fields of CheckVerdict not set here keep what its default
// construction gives them. Rows use a latency of -1 and empty texts for what was not learned.
CheckVerdict Verdict(int level, bool verified, int latencyMs, const char* exit, const char* code) {
    CheckVerdict verdict;
    verdict.level = level;
    verdict.verified = verified;
    verdict.latencyMs = latencyMs;
    verdict.exitAddress = exit;
    verdict.countryCode = code;
    return verdict;
}

// ReportedProxy is filled by position as address, port, type, country, verdict, so reordering its
// members would shift the values of each row here.
struct LineRow {
    const char* name;
    ReportedProxy proxy;
    // Compared whole and holds no line end, so a newline added by FormatProxyLine would fail every
    // row.
    const char* line;
};

class ProxyLineTest : public ::testing::TestWithParam<LineRow> {};

TEST_P(ProxyLineTest, WritesEveryFieldInItsPlace) {
    EXPECT_EQ(FormatProxyLine(GetParam().proxy), GetParam().line);
}

const LineRow kLineRows[] = {
    {"EliteVerified",
     {"127.0.1.1", 1080, 5, "Germany", Verdict(CHECK_LEVEL_ELITE, true, 12, "127.0.1.2", "DE")},
     "127.0.1.1 1080 SOCKS5 elite verified 12ms 127.0.1.2 Germany"},
    {"AnonymousUnverified",
     {"10.0.0.7", 3128, 1, "Sweden", Verdict(CHECK_LEVEL_ANONYMOUS, false, 250, "10.0.0.8", "SE")},
     "10.0.0.7 3128 HTTP anonymous unverified 250ms 10.0.0.8 Sweden"},
    // The country is the rest of the line: its blanks stay.
    {"TransparentCountryWithBlanks",
     {"192.0.2.1", 4145, 4, "United States Minor Outlying Islands",
      Verdict(CHECK_LEVEL_TRANSPARENT, true, 0, "198.51.100.9", "UM")},
     "192.0.2.1 4145 SOCKS4 transparent verified 0ms 198.51.100.9 United States Minor Outlying "
     "Islands"},
    {"NothingKnown",
     {"192.0.2.1", 1080, 5, "", Verdict(CHECK_LEVEL_UNKNOWN, false, -1, "", "")},
     "192.0.2.1 1080 SOCKS5 unknown unverified - - Unknown"},
    {"LevelOutOfRange",
     {"192.0.2.1", 1080, 5, "Unknown", Verdict(7, false, -1, "", "")},
     "192.0.2.1 1080 SOCKS5 unknown unverified - - Unknown"},
    {"Ipv6Exit",
     {"192.0.2.1", 65535, 5, "Netherlands",
      Verdict(CHECK_LEVEL_ELITE, false, 1234567, "2001:db8::7", "NL")},
     "192.0.2.1 65535 SOCKS5 elite unverified 1234567ms 2001:db8::7 Netherlands"},
    // A judge's words must not add a field, end the line or drive the terminal.
    {"HostileExitAndCountry",
     {"192.0.2.1", 1080, 5, "Ger\x1b[31mmany\r\nX",
      Verdict(CHECK_LEVEL_ELITE, false, 5, "1.2.3.4 evil\ttab", "DE")},
     "192.0.2.1 1080 SOCKS5 elite unverified 5ms 1.2.3.4?evil?tab Ger?[31mmany??X"},
    {"EightBitControlsInUtf8",
     {"192.0.2.1", 1080, 5,
      "C\xc2\x9b"
      "2J\xc3\xb4te d'Ivoire",
      Verdict(CHECK_LEVEL_ELITE, false, 5, "\x7f", "CI")},
     "192.0.2.1 1080 SOCKS5 elite unverified 5ms ? C?2J\xc3\xb4te d'Ivoire"},
};

// Uses the row's name as the test suffix; GoogleTest needs these to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ProxyLineTest, ::testing::ValuesIn(kLineRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Uses EXPECT because ASSERT macros return without a value and so cannot stand in a function that
// returns an object. After a failed parse the caller gets an empty object and its lookups fail in
// turn.
QJsonObject Parsed(const std::string& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

// Gives an empty string for a missing key, a null or a non-string alike, so tests for null must
// look at the value itself.
std::string Text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toStdString();
}

TEST(ProxyJsonTest, KnownValuesComeBackWithTheirTypes) {
    const ReportedProxy proxy{"127.0.1.1", 1080, 5, "Germany",
                              Verdict(CHECK_LEVEL_ELITE, true, 12, "127.0.1.2", "DE")};
    const std::string text = FormatProxyJson(proxy);
    // Checked on the raw text, since the parser would accept an object spread over several lines
    // too.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one object per line";
    const QJsonObject object = Parsed(text);
    EXPECT_EQ(Text(object, "address"), "127.0.1.1");
    // The type is asserted first because toInt falls back to 0 and would not say that the port
    // came as a string.
    ASSERT_TRUE(object.value(QLatin1String("port")).isDouble());
    EXPECT_EQ(object.value(QLatin1String("port")).toInt(), 1080);
    EXPECT_EQ(Text(object, "type"), "SOCKS5");
    EXPECT_EQ(Text(object, "level"), "elite");
    ASSERT_TRUE(object.value(QLatin1String("verified")).isBool());
    EXPECT_TRUE(object.value(QLatin1String("verified")).toBool());
    ASSERT_TRUE(object.value(QLatin1String("latency_ms")).isDouble());
    EXPECT_EQ(object.value(QLatin1String("latency_ms")).toInt(), 12);
    EXPECT_EQ(Text(object, "exit"), "127.0.1.2");
    EXPECT_EQ(Text(object, "country"), "Germany");
    EXPECT_EQ(Text(object, "country_code"), "DE");
}

TEST(ProxyJsonTest, WhatNobodyKnewIsNull) {
    const ReportedProxy proxy{"192.0.2.1", 4145, 4, "",
                              Verdict(CHECK_LEVEL_UNKNOWN, false, -1, "", "")};
    const QJsonObject object = Parsed(FormatProxyJson(proxy));
    EXPECT_EQ(Text(object, "type"), "SOCKS4");
    EXPECT_EQ(Text(object, "level"), "unknown");
    // Needed before the next check: toBool also yields false for a missing key.
    ASSERT_TRUE(object.value(QLatin1String("verified")).isBool());
    EXPECT_FALSE(object.value(QLatin1String("verified")).toBool());
    // A missing key reads as undefined, not null, so this also demands that the key is written.
    EXPECT_TRUE(object.value(QLatin1String("latency_ms")).isNull());
    EXPECT_TRUE(object.value(QLatin1String("exit")).isNull());
    EXPECT_TRUE(object.value(QLatin1String("country_code")).isNull());
    // Unlike the country code, the country name falls back to a word instead of null.
    EXPECT_EQ(Text(object, "country"), "Unknown");
}

// Quotes, backslashes, controls and line ends of the network's texts come back unchanged and
// never break the object or the line.
TEST(ProxyJsonTest, HostileTextsComeBackUnchanged) {
    // Pasted in without escaping, this text would close the exit string, add a "verified" member
    // set to true and open a member "x".
    const std::string exit = "1.2.3.4\",\"verified\":true,\"x\":\"";
    const std::string country = "Ger\\many\r\n{\"a\":1}\x1b[2J\x01";
    const std::string code = "D\"E";
    const ReportedProxy proxy{
        "192.0.2.1", 1080, 5, country,
        Verdict(CHECK_LEVEL_TRANSPARENT, false, 3, exit.c_str(), code.c_str())};
    const std::string text = FormatProxyJson(proxy);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // The escape character must be absent from the raw text, yet the country compared below has it
    // again once the JSON is decoded.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    const QJsonObject object = Parsed(text);
    EXPECT_EQ(Text(object, "exit"), exit);
    EXPECT_EQ(Text(object, "country"), country);
    EXPECT_EQ(Text(object, "country_code"), code);
    EXPECT_FALSE(object.value(QLatin1String("verified")).toBool());
    EXPECT_FALSE(object.contains(QLatin1String("x")));
}

TEST(ProxyKeyTest, OneProxyOfOneTypeWhateverItsVerdict) {
    const ReportedProxy first{"192.0.2.1", 1080, 5, "Germany",
                              Verdict(CHECK_LEVEL_ELITE, true, 12, "192.0.2.2", "DE")};
    // Keeps address, port and type and changes country and verdict, so an equal key shows that
    // neither takes part in it.
    ReportedProxy again = first;
    again.country = "Sweden";
    again.verdict = Verdict(CHECK_LEVEL_ANONYMOUS, false, 40, "192.0.2.3", "SE");
    ReportedProxy otherType = first;
    otherType.type = 4;
    ReportedProxy otherPort = first;
    otherPort.port = 1081;
    EXPECT_EQ(ProxyKey(first), ProxyKey(again));
    EXPECT_NE(ProxyKey(first), ProxyKey(otherType));
    EXPECT_NE(ProxyKey(first), ProxyKey(otherPort));
}

}  // namespace
