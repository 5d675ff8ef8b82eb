// What a judge's reply says: our answer line field by field, the three public kinds, the order
// in which a reply is recognised (and hostile replies that try to pass for another kind), and
// the rule by which a reply proves it echoed this check's token.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "judges/answer_line.h"
#include "judges/judge_reply.h"
#include "shell/installation.h"

// Rows name only the fields they expect; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace judges;
using namespace std::string_literals;

// A std::string, so rows can join it to literals with +. The strings and row arrays at namespace
// scope are initialised in the order they are written, so this one and the constants after it must
// stay above the ones that copy them.
const std::string G = kValidationGuid;

// Passed to each instantiation to replace the default numeric suffix with the row's name, so a row
// runs as Wellformed/AnswerLineTest.ReadsTheFieldsAsTheJudgeWroteThem/WithToken and can be picked
// with a filter. GoogleTest accepts only letters, digits and underscores here, and a name may
// occur only once within an instantiation. It is a template because the three row types share
// nothing but their name field.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// A signature as the judge writes one: base64 of 64 bytes.
const std::string kSig =
    "dkXErR8Vr8QH9FC92pH9Uk5KHJeH2E1mknJABOat5EMBALYJk2NzI8gPrjifE9MYgoXvGi9RWvfoOILiaSLSSw==";
// The same 32 characters are also typed out by hand in kPublicHttpbin, in kAzenvPage and, as two
// halves, in the row JsonTokenSplitOverTwoValues. A change here has to be made there too, or the
// expected echoes no longer match the bodies.
const std::string kToken = "3f9c2a7be01d4c56a8e7b2d90f1c6a43";

// ---------------------------------------------------------------------------------------------
// The answer line

struct AnswerRow {
    const char* name;
    // Handed to the parser as it stands. It may begin with a status line and HTTP headers or with
    // other text, because the line is found by its GUID and not by its position.
    std::string text;
    // A field that a row does not name is still compared, against the default of AnswerLine. The
    // designated initialisers have to follow the order in which AnswerLine declares its fields.
    AnswerLine expected;
};

// GoogleTest finds this overload through the row's namespace and uses it when it shows the
// parameter. Without it a failure would print the struct as raw bytes.
void PrintTo(const AnswerRow& row, std::ostream* out) {
    *out << row.name;
}

// Holds no state of its own. The three groups below, Wellformed, OptionalFields and Failures, feed
// the same test body and differ only in which part of the line they stress.
class AnswerLineTest : public ::testing::TestWithParam<AnswerRow> {};

// Parses the text once and compares field by field with EXPECT, not ASSERT, so one run shows each
// field that differs. Since defaults are compared as well, a row also proves that the parser did
// not fill a field it should have left alone.
TEST_P(AnswerLineTest, ReadsTheFieldsAsTheJudgeWroteThem) {
    const AnswerRow& row = GetParam();
    const AnswerLine line = ParseAnswerLine(row.text);
    // Tells a usable line from a broken one. A bad optional field still gives true: with a token
    // of 129 characters the line is parsed and merely has no token.
    EXPECT_EQ(line.parsed, row.expected.parsed);
    EXPECT_EQ(line.status, row.expected.status);
    // Cannot serve as the test for failure. In UnknownStatusHasNoWords and NothingAfterGuidColon
    // the line is not parsed, yet failure keeps its default and only status, at -1, shows what
    // happened.
    EXPECT_EQ(line.failure, row.expected.failure);
    // Kept as written. A colon ends a field, so an IPv6 address arrives with hyphens, as in
    // 2001-db8--7, and stays that way here; the colons come back only in the view that
    // ParseJudgeReply builds.
    EXPECT_EQ(line.ip, row.expected.ip);
    // The code is exactly two characters. With "D" at the end of the text it is reported missing,
    // while "DEU" is read as "DE" and then fails because "U" stands where the colon should be. In
    // both cases countryCode keeps its default and ip stays filled.
    EXPECT_EQ(line.countryCode, row.expected.countryCode);
    EXPECT_EQ(line.countryName, row.expected.countryName);
    // Counts only when a colon closes it, when it has at most 128 characters and when each of them
    // is permitted, which a slash is not. On status 0 and 2 it follows the status directly, as
    // those lines carry no IP or country.
    EXPECT_EQ(line.token, row.expected.token);
    // Read only after a token and only on status 1. An unknown word such as "transparent", or
    // "elite" on status 0, ends the line there, so a well-formed signature behind it is not read
    // either.
    EXPECT_EQ(line.level, row.expected.level);
    // 64 bytes make 88 base64 characters, of which the last two are "==". ShortSignature drops one
    // character and has 87; SignaturePaddingInside has the right length but its padding in front.
    // Both leave the signature at its default and the line parsed.
    EXPECT_EQ(line.signature, row.expected.signature);
    // Runs from the GUID up to and including the colon before the signature, without any HTTP
    // headers in front. With a level it ends in ":elite:", without one in the colon after the
    // token. A verifier needs these exact bytes, so a lost colon would matter. It stays at its
    // default when no signature was read.
    EXPECT_EQ(line.signedText, row.expected.signedText);
}

// Status 1 with its mandatory fields, ending just after the colon of the country name. It is a
// complete line by itself, and rows append a token, level or signature to it directly.
const std::string kLine1 = G + ":1:10.0.0.1:DE:Germany:";

// Status decides how much must follow. A 0 may end the text without a colon, whereas a 1 must go
// on to IP, code and name, of which IP and name may be empty: "1::DE::" is accepted. In
// FirstGuidCounts the second line is longer and has status 1, but the result is the 0 of the
// first.
INSTANTIATE_TEST_SUITE_P(
    Wellformed, AnswerLineTest,
    ::testing::Values(
        AnswerRow{"InAWholeReply",
                  "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + kLine1 + "\r\n",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany"}},
        AnswerRow{"WithToken",
                  kLine1 + kToken + ":\r\n",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = kToken}},
        AnswerRow{"TokenLevelSignature",
                  "HTTP/1.1 200 OK\r\n\r\n" + kLine1 + kToken + ":elite:" + kSig + ":\r\n",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = kToken,
                   .level = "elite",
                   .signature = kSig,
                   .signedText = kLine1 + kToken + ":elite:"}},
        AnswerRow{"TokenSignatureWithoutLevel",
                  kLine1 + kToken + ":" + kSig + ":",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = kToken,
                   .signature = kSig,
                   .signedText = kLine1 + kToken + ":"}},
        AnswerRow{"AnonymousLevel",
                  kLine1 + kToken + ":anonymous:\r\n",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = kToken,
                   .level = "anonymous"}},
        AnswerRow{"Ipv6AsWritten",
                  G + ":1:2001-db8--7:NL:Netherlands:" + kToken + ":",
                  {.parsed = true,
                   .status = 1,
                   .ip = "2001-db8--7",
                   .countryCode = "NL",
                   .countryName = "Netherlands",
                   .token = kToken}},
        AnswerRow{"Utf8CountryName",
                  G + ":1:10.0.0.1:CI:C\xC3\xB4te d'Ivoire:",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "CI",
                   .countryName = "C\xC3\xB4te d'Ivoire"}},
        AnswerRow{"EmptyIpAndEmptyName",
                  G + ":1::DE::",
                  {.parsed = true, .status = 1, .countryCode = "DE"}},
        AnswerRow{"NotAnonymousEndsAtStatus", G + ":0", {.parsed = true, .status = 0}},
        AnswerRow{"NotAnonymousTokenSignature",
                  G + ":0:" + kToken + ":" + kSig + ":\r\n",
                  {.parsed = true,
                   .status = 0,
                   .token = kToken,
                   .signature = kSig,
                   .signedText = G + ":0:" + kToken + ":"}},
        AnswerRow{"ServiceErrorWithToken",
                  G + ":2:" + kToken + ":\r\n",
                  {.parsed = true, .status = 2, .token = kToken}},
        AnswerRow{"FirstGuidCounts",
                  G + ":0\r\n" + G + ":1:1.1.1.1:US:X:",
                  {.parsed = true, .status = 0}}),
    RowName<AnswerRow>);

// Optional fields that are not well formed end the line; they never fail it.
INSTANTIATE_TEST_SUITE_P(
    OptionalFields, AnswerLineTest,
    ::testing::Values(
        AnswerRow{"TextAfterStatusIsNoToken", G + ":2:anything", {.parsed = true, .status = 2}},
        AnswerRow{
            "NextLineIsNoToken", G + ":0:\r\nX-Cache: MISS\r\n", {.parsed = true, .status = 0}},
        AnswerRow{"PageAfterNameIsNoToken",
                  kLine1 + "\r\n<p>time: 12:00</p>",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany"}},
        AnswerRow{"TokenWithoutColonIsNone",
                  kLine1 + kToken,
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany"}},
        AnswerRow{"TokenWithForbiddenCharacter",
                  kLine1 + "ab/cd:",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany"}},
        AnswerRow{"TokenOfTheLongestLength",
                  kLine1 + std::string(128, 'k') + ":",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = std::string(128, 'k')}},
        AnswerRow{"TokenTooLong",
                  kLine1 + std::string(129, 'k') + ":",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany"}},
        // LEVEL comes only after a token, so a lone level word is the token.
        AnswerRow{"LevelWordWithoutTokenIsTheToken",
                  kLine1 + "elite:",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = "elite"}},
        AnswerRow{"UnknownLevelEndsTheLine",
                  kLine1 + kToken + ":transparent:" + kSig + ":",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = kToken}},
        AnswerRow{"NoLevelOnStatusZero",
                  G + ":0:" + kToken + ":elite:" + kSig + ":",
                  {.parsed = true, .status = 0, .token = kToken}},
        AnswerRow{"ShortSignature",
                  kLine1 + kToken + ":" + kSig.substr(1) + ":",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = kToken}},
        AnswerRow{"SignaturePaddingInside",
                  kLine1 + kToken + ":" + "==" + kSig.substr(0, 86) + ":",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = kToken}},
        AnswerRow{"SignatureWithoutColon",
                  kLine1 + kToken + ":" + kSig + "\r\n",
                  {.parsed = true,
                   .status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .countryName = "Germany",
                   .token = kToken}}),
    RowName<AnswerRow>);

// A failure leaves the fields found before it filled.
INSTANTIATE_TEST_SUITE_P(
    Failures, AnswerLineTest,
    ::testing::Values(
        AnswerRow{"NoGuid", "<html>proxy error page</html>", {.failure = "invalid reply"}},
        AnswerRow{"LowerCaseGuid", "5ec7a1d3:1:1.1.1.1:US:X:", {.failure = "invalid reply"}},
        AnswerRow{"NoColonAfterGuid", G + "1:1.1.1.1:US:X:", {.failure = "no colon after GUID"}},
        AnswerRow{"GuidAtTheEnd", "reply " + G, {.failure = "no colon after GUID"}},
        AnswerRow{"UnknownStatusHasNoWords", G + ":7:1.1.1.1:US:X:", {.status = -1}},
        AnswerRow{"NothingAfterGuidColon", G + ":", {.status = -1}},
        AnswerRow{
            "NoColonAfterStatus", G + ":1x", {.status = 1, .failure = "no colon after STATUS"}},
        AnswerRow{
            "NoColonAfterIp", G + ":1:10.0.0.1", {.status = 1, .failure = "no colon after IP"}},
        AnswerRow{"CountryCodeMissing",
                  G + ":1:10.0.0.1:D",
                  {.status = 1, .ip = "10.0.0.1", .failure = "country code is missing"}},
        AnswerRow{"ThreeLetterCode",
                  G + ":1:10.0.0.1:DEU:Germany:",
                  {.status = 1, .ip = "10.0.0.1", .failure = "no colon after country code"}},
        AnswerRow{"CodeAtTheEnd",
                  G + ":1:10.0.0.1:DE",
                  {.status = 1, .ip = "10.0.0.1", .failure = "no colon after country code"}},
        AnswerRow{"NoColonAfterName",
                  G + ":1:10.0.0.1:DE:Germany\r\n",
                  {.status = 1,
                   .ip = "10.0.0.1",
                   .countryCode = "DE",
                   .failure = "no colon after country name"}}),
    RowName<AnswerRow>);

// ---------------------------------------------------------------------------------------------
// The view of a reply, whatever its kind

struct ViewRow {
    const char* name;
    // Given without status line and HTTP headers. Other text around JSON or a bare address makes
    // the reply unknown, as HtmlPageQuotingJson and AddressInsideKilobytesOfText show.
    std::string body;
    // A row that names no kind therefore expects the reply to be recognised as nothing, with the
    // remaining fields at their defaults too.
    ReplyKind kind = ReplyKind::kUnknown;
    std::vector<std::string> exitTexts = {};
    // Names and values in reply order. For a CGI dump the names are rebuilt from the variables:
    // HTTP_X_FORWARDED_FOR loses its prefix, underscores become hyphens and each word gets one
    // capital, giving X-Forwarded-For.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Separates "no headers arrived" from "this reply cannot tell". An empty "headers" object
    // gives true with an empty list, a JSON reply without that key gives false, and a CGI dump
    // gives true even when it lists no HTTP_ variable.
    bool showsHeaders = false;
    // Says that the kind repeats the query, not that it did so this time. It is true for JSON, CGI
    // and answer-line replies even when queryEcho is empty, and false for bare addresses and
    // unknown replies.
    bool echoesQuery = false;
    // The echoed pieces joined by newlines: for JSON the text values of "args" and then the URL,
    // for the CGI page REQUEST_URI and then QUERY_STRING. The newline keeps two neighbouring
    // values from forming a token that neither contains.
    std::string queryEcho = {};
};

void PrintTo(const ViewRow& row, std::ostream* out) {
    *out << row.name;
}

// Serves the five groups JsonEcho, CgiDump, BareAddress, AnswerLine and KindConfusion. Each goes
// through ParseJudgeReply without a hint of the expected kind, so the order of recognition is
// tested along with the reading.
class JudgeReplyTest : public ::testing::TestWithParam<ViewRow> {};

TEST_P(JudgeReplyTest, RecognisesTheKindAndWhatItSays) {
    const ViewRow& row = GetParam();
    const JudgeView view = ParseJudgeReply(row.body);
    // Compares the names instead of the enum values, so that a failure shows words and not
    // numbers.
    EXPECT_STREQ(ReplyKindName(view.kind), ReplyKindName(row.kind));
    EXPECT_EQ(view.exitTexts, row.exitTexts);
    // Copied into pairs because those can be compared and printed as a whole. The comparison
    // covers order and repeated names, not just which headers are present.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const HeaderField& field : view.headers)
        headers.emplace_back(field.name, field.value);
    EXPECT_EQ(headers, row.headers);
    EXPECT_EQ(view.showsHeaders, row.showsHeaders);
    EXPECT_EQ(view.echoesQuery, row.echoesQuery);
    EXPECT_EQ(view.queryEcho, row.queryEcho);
    // For the other kinds a parsed answer would mean that two readings of one reply got mixed. The
    // reverse is not asserted, because BrokenLineIsStillOurs has the answer-line kind although its
    // line fails to parse.
    if (view.kind != ReplyKind::kAnswerLine) {
        EXPECT_FALSE(view.answer.parsed);
    }
}

// As Debian's httpbin answers `curl 'http://127.0.2.5:8080/get?show_env=1&sk=abc&a=1&a=2'`.
const std::string kDebianHttpbin =
    R"({"args":{"a":["1","2"],"show_env":"1","sk":"abc"},"headers":{"Accept":"*/*",)"
    R"("Host":"127.0.2.5:8080","User-Agent":"curl/7.88.1"},"origin":"127.0.0.1",)"
    R"("url":"http://127.0.2.5:8080/get?show_env=1&sk=abc&a=1&a=2"})"
    "\n";

// As the public service answers behind its load balancer, through a proxy that added its
// client's address.
const std::string kPublicHttpbin = R"json({
  "args": {
    "show_env": "1",
    "sk": "3f9c2a7be01d4c56a8e7b2d90f1c6a43"
  },
  "headers": {
    "Accept": "*/*",
    "Host": "judge.example.org",
    "Via": "1.1 cache.example.net (squid/5.7)",
    "X-Forwarded-For": "198.51.100.2, 203.0.113.7",
    "X-Forwarded-Port": "80"
  },
  "origin": "198.51.100.2, 203.0.113.7",
  "url": "http://judge.example.org/get?show_env=1&sk=3f9c2a7be01d4c56a8e7b2d90f1c6a43"
}
)json";

const ViewRow kJsonEchoRows[] = {
    {.name = "DebianHttpbin",
     .body = kDebianHttpbin,
     .kind = ReplyKind::kJsonEcho,
     .exitTexts = {"127.0.0.1"},
     .headers = {{"Accept", "*/*"}, {"Host", "127.0.2.5:8080"}, {"User-Agent", "curl/7.88.1"}},
     .showsHeaders = true,
     .echoesQuery = true,
     .queryEcho = "1\n2\n1\nabc\nhttp://127.0.2.5:8080/get?show_env=1&sk=abc&a=1&a=2"},
    {.name = "PublicHttpbinThroughAProxy",
     .body = kPublicHttpbin,
     .kind = ReplyKind::kJsonEcho,
     .exitTexts = {"198.51.100.2", "203.0.113.7"},
     .headers = {{"Accept", "*/*"},
                 {"Host", "judge.example.org"},
                 {"Via", "1.1 cache.example.net (squid/5.7)"},
                 {"X-Forwarded-For", "198.51.100.2, 203.0.113.7"},
                 {"X-Forwarded-Port", "80"}},
     .showsHeaders = true,
     .echoesQuery = true,
     .queryEcho = "1\n" + kToken + "\nhttp://judge.example.org/get?show_env=1&sk=" + kToken},
    {.name = "OriginOnly",
     .body = R"({"origin": "2001:db8::7"})",
     .kind = ReplyKind::kJsonEcho,
     .exitTexts = {"2001:db8::7"},
     .echoesQuery = true},
    {.name = "EmptyHeadersStillShown",
     .body = R"({"headers": {}, "origin": "203.0.113.7"})",
     .kind = ReplyKind::kJsonEcho,
     .exitTexts = {"203.0.113.7"},
     .showsHeaders = true,
     .echoesQuery = true},
    // Repeated fields may come as a list; a value without text is left out.
    {.name = "ValuesOfOtherTypes",
     .body = R"({"headers": {"Via": ["1.0 a", "1.1 b"], "X-Hops": 2, "X-Null": null},)"
             R"( "origin": "203.0.113.7", "args": {"n": 5, "sk": ["x", 7]}})",
     .kind = ReplyKind::kJsonEcho,
     .exitTexts = {"203.0.113.7"},
     .headers = {{"Via", "1.0 a, 1.1 b"}},
     .showsHeaders = true,
     .echoesQuery = true,
     .queryEcho = "x"},
    {.name = "EscapedStringsAreDecoded",
     .body = R"({"headers": {"X-Note": "a\"b\u00e9"}, "origin": "203.0.113.7"})",
     .kind = ReplyKind::kJsonEcho,
     .exitTexts = {"203.0.113.7"},
     .headers = {{"X-Note", "a\"b\xC3\xA9"}},
     .showsHeaders = true,
     .echoesQuery = true},
};
INSTANTIATE_TEST_SUITE_P(JsonEcho, JudgeReplyTest, ::testing::ValuesIn(kJsonEchoRows),
                         RowName<ViewRow>);

// An "azenv" page as public judges serve it.
const std::string kAzenvPage =
    "<html><head><title>AZ Environment variables 1.04</title></head><body><pre>\n"
    "REMOTE_ADDR = 203.0.113.7\n"
    "REMOTE_PORT = 51234\n"
    "REQUEST_METHOD = GET\n"
    "REQUEST_URI = /azenv.php?sk=3f9c2a7be01d4c56a8e7b2d90f1c6a43\n"
    "REQUEST_TIME_FLOAT = 1767225600.1234\n"
    "QUERY_STRING = sk=3f9c2a7be01d4c56a8e7b2d90f1c6a43\n"
    "HTTP_HOST = judge.example.org\n"
    "HTTP_USER_AGENT = Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101\n"
    "HTTP_ACCEPT = */*\n"
    "HTTP_VIA = 1.1 proxy.example.net\n"
    "HTTP_X_FORWARDED_FOR = 198.51.100.2\n"
    "HTTP_CLIENT_IP = 198.51.100.2\n"
    "HTTP_CONNECTION = close\n"
    "</pre></body></html>\n";

// A break tag ends a line like a newline does, while other tags are dropped and leave their text
// in the line. Entities are decoded in one pass: "&amp;lt;" becomes "&lt;" and stops there,
// "&#39;" and "&#x41;" become an apostrophe and "A", and "&nbsp;", "&#0;" and an "&amp" without
// semicolon stay as written. HTTPS is no header because it lacks the underscore of the HTTP_
// prefix.
const ViewRow kCgiDumpRows[] = {
    {.name = "AzenvPage",
     .body = kAzenvPage,
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7"},
     .headers = {{"Host", "judge.example.org"},
                 {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101"},
                 {"Accept", "*/*"},
                 {"Via", "1.1 proxy.example.net"},
                 {"X-Forwarded-For", "198.51.100.2"},
                 {"Client-Ip", "198.51.100.2"},
                 {"Connection", "close"}},
     .showsHeaders = true,
     .echoesQuery = true,
     .queryEcho = "/azenv.php?sk=" + kToken + "\nsk=" + kToken},
    {.name = "PlainTextWithoutBlanks",
     .body = "REMOTE_ADDR=203.0.113.7\r\nHTTP_VIA=1.1 x\r\n",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7"},
     .headers = {{"Via", "1.1 x"}},
     .showsHeaders = true,
     .echoesQuery = true},
    {.name = "TabsAndManyBlanks",
     .body = "  REMOTE_ADDR \t=\t  2001:db8::7  \nQUERY_STRING   =   \n",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"2001:db8::7"},
     .showsHeaders = true,
     .echoesQuery = true},
    {.name = "BreaksAtLineEnds",
     .body = "<html><body>\nREMOTE_ADDR = 203.0.113.7<br>\nHTTP_X_REAL_IP = 10.0.0.9<BR />\n",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7"},
     .headers = {{"X-Real-Ip", "10.0.0.9"}},
     .showsHeaders = true,
     .echoesQuery = true},
    {.name = "BreaksWithoutLineEnds",
     .body = "<p>REMOTE_ADDR = 203.0.113.7<br>HTTP_FORWARDED = for=10.0.0.9<br>"
             "QUERY_STRING = sk=abc</p>",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7"},
     .headers = {{"Forwarded", "for=10.0.0.9"}},
     .showsHeaders = true,
     .echoesQuery = true,
     .queryEcho = "sk=abc"},
    {.name = "InlineTagsDoNotBreakTheLine",
     .body = "<b>REMOTE_ADDR</b> = <span class=\"ip\">203.0.113.7</span>\n",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7"},
     .showsHeaders = true,
     .echoesQuery = true},
    {.name = "EntitiesDecodedOnce",
     .body = "REMOTE_ADDR = 203.0.113.7\n"
             "QUERY_STRING = sk=abc&amp;x=&lt;y&gt;&amp;lt;&#39;&#x41;&nbsp;&#0;&amp\n"
             "HTTP_REFERER = http://a.example/?q=&quot;1&quot;\n",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7"},
     .headers = {{"Referer", "http://a.example/?q=\"1\""}},
     .showsHeaders = true,
     .echoesQuery = true,
     .queryEcho = "sk=abc&x=<y>&lt;'A&nbsp;&#0;&amp"},
    {.name = "AngleWithoutCloseIsText",
     .body = "HTTP_USER_AGENT = a <b c\nREMOTE_ADDR = 203.0.113.7 <x\n",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7 <x"},
     .headers = {{"User-Agent", "a <b c"}},
     .showsHeaders = true,
     .echoesQuery = true},
    {.name = "TwoRemoteAddrFirstWins",
     .body = "REMOTE_ADDR = 203.0.113.7\nHTTP_VIA = x\nREMOTE_ADDR = 198.51.100.2\n",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7"},
     .headers = {{"Via", "x"}},
     .showsHeaders = true,
     .echoesQuery = true},
    {.name = "PrefixAloneIsNoHeader",
     .body = "REMOTE_ADDR = 203.0.113.7\nHTTP_ = x\nHTTPS = on\n",
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"203.0.113.7"},
     .showsHeaders = true,
     .echoesQuery = true},
};
INSTANTIATE_TEST_SUITE_P(CgiDump, JudgeReplyTest, ::testing::ValuesIn(kCgiDumpRows),
                         RowName<ViewRow>);

// Once surrounding blanks are removed, the whole body must be one address, so a port, brackets, a
// zone or a second address makes it unknown. The two NUL rows need the s suffix: without it the
// string would end at the NUL, leaving a plain valid address, and the rows would no longer test
// what their names say.
const ViewRow kBareAddressRows[] = {
    {.name = "Ipv4WithNewline",
     .body = "203.0.113.7\n",
     .kind = ReplyKind::kBareAddress,
     .exitTexts = {"203.0.113.7"}},
    {.name = "Ipv6InBlanks",
     .body = " \t2001:db8::7\r\n\r\n",
     .kind = ReplyKind::kBareAddress,
     .exitTexts = {"2001:db8::7"}},
    {.name = "MappedIpv4",
     .body = "::ffff:203.0.113.7",
     .kind = ReplyKind::kBareAddress,
     .exitTexts = {"::ffff:203.0.113.7"}},
    {.name = "ThreeParts", .body = "203.0.113\n"},
    {.name = "OctetTooLarge", .body = "256.0.113.7\n"},
    {.name = "WithPort", .body = "203.0.113.7:8080\n"},
    {.name = "Bracketed", .body = "[2001:db8::7]\n"},
    {.name = "WithZone", .body = "fe80::1%eth0\n"},
    {.name = "TwoAddresses", .body = "203.0.113.7 198.51.100.2\n"},
    {.name = "NulAfterAddress", .body = "203.0.113.7\0garbage\n"s},
    {.name = "NulBeforeNewline", .body = "203.0.113.7\0\n"s},
    {.name = "Empty", .body = ""},
    {.name = "BlanksOnly", .body = " \r\n\t"},
};
INSTANTIATE_TEST_SUITE_P(BareAddress, JudgeReplyTest, ::testing::ValuesIn(kBareAddressRows),
                         RowName<ViewRow>);

// Our answer line as a view: the exit address with its colons back, the token as the echo.
const ViewRow kAnswerLineRows[] = {
    {.name = "Anonymous",
     .body = kLine1 + kToken + ":\r\n",
     .kind = ReplyKind::kAnswerLine,
     .exitTexts = {"10.0.0.1"},
     .echoesQuery = true,
     .queryEcho = kToken},
    {.name = "Ipv6ColonsRestored",
     .body = G + ":1:2001-db8--7:NL:Netherlands:" + kToken + ":",
     .kind = ReplyKind::kAnswerLine,
     .exitTexts = {"2001:db8::7"},
     .echoesQuery = true,
     .queryEcho = kToken},
    {.name = "NotAnAddressStaysAsWritten",
     .body = G + ":1:no-such-host:NL:Netherlands:",
     .kind = ReplyKind::kAnswerLine,
     .exitTexts = {"no-such-host"},
     .echoesQuery = true},
    {.name = "NotAnonymousNamesNoAddress",
     .body = G + ":0:" + kToken + ":",
     .kind = ReplyKind::kAnswerLine,
     .echoesQuery = true,
     .queryEcho = kToken},
    {.name = "BrokenLineIsStillOurs",
     .body = G + ":1:10.0.0.1:D",
     .kind = ReplyKind::kAnswerLine,
     .echoesQuery = true},
};
// Colons are put back only where that yields an address: 2001-db8--7 becomes 2001:db8::7, but
// no-such-host keeps its hyphens. Only a parsed line of status 1 names an exit here.
// BrokenLineIsStillOurs holds a readable IP, yet its exitTexts stay empty because the country code
// is cut off.
INSTANTIATE_TEST_SUITE_P(AnswerLine, JudgeReplyTest, ::testing::ValuesIn(kAnswerLineRows),
                         RowName<ViewRow>);

// Builds the long hostile lines below. 100000 copies of "<a" give 200000 characters, and a reader
// that searched to the end of the line again for each open tag would take billions of steps. No
// time limit is asserted, so such a slowdown would show only as a slow run.
std::string Repeat(std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// Builds a JSON object with a good origin followed by balanced arrays: Nested(2) ends in "x":
// [[]]}. The text is valid JSON at either depth used, so 100000 can be refused only for its
// nesting, and the origin read before it must not leak into the view. Depth must be at least 1,
// because 0 would leave "x" without a value.
std::string Nested(size_t depth) {
    return R"({"origin": "203.0.113.7", "x": )" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

// Replies that look like one kind and are another, or none.
const ViewRow kKindConfusionRows[] = {
    {.name = "HtmlPageQuotingJson",
     .body = "<html><body><pre>{\"origin\": \"203.0.113.7\"}</pre></body></html>"},
    {.name = "JsonOriginAsNumber", .body = R"({"origin": 3405803783, "headers": {}})"},
    {.name = "JsonOriginAsList", .body = R"({"origin": ["203.0.113.7"]})"},
    {.name = "JsonWithoutOrigin", .body = R"({"REMOTE_ADDR": "203.0.113.7"})"},
    {.name = "JsonArrayAtTop", .body = R"([{"origin": "203.0.113.7"}])"},
    {.name = "TwoJsonObjects", .body = R"({"origin": "203.0.113.7"}{"origin": "198.51.100.2"})"},
    {.name = "JsonWithNul", .body = "{\"origin\": \"203.0.113.7\"\0}"s},
    {.name = "JsonInvalidUtf8", .body = "{\"origin\": \"203.0.113.7\", \"x\": \"\xC3\x28\"}"},
    {.name = "JsonNestedTooDeep", .body = Nested(100000)},
    {.name = "JsonNestedModestly",
     .body = Nested(64),
     .kind = ReplyKind::kJsonEcho,
     .exitTexts = {"203.0.113.7"},
     .echoesQuery = true},
    // The answer line is looked for first, wherever it is.
    {.name = "AnswerLineInsideJson",
     .body = R"({"headers": {"X-Note": ")" + kLine1 + R"("}, "origin": "203.0.113.7"})",
     .kind = ReplyKind::kAnswerLine,
     .exitTexts = {"10.0.0.1"},
     .echoesQuery = true},
    {.name = "CgiLineInsideHeaderText",
     .body = "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\nX-Debug: REMOTE_ADDR = 203.0.113.7\r\n"},
    {.name = "EmptyFirstRemoteAddr", .body = "REMOTE_ADDR =\nREMOTE_ADDR = 203.0.113.7\n"},
    {.name = "LowerCaseVariable", .body = "remote_addr = 203.0.113.7\n"},
    {.name = "PageNamingAnAddress",
     .body = "<html><body>Your IP address: 203.0.113.7</body></html>\n"},
    {.name = "AddressInsideKilobytesOfText",
     .body = std::string(4096, 'x') + "\n203.0.113.7\n" + std::string(4096, 'y')},
    // Unclosed tags and entities on long lines: each is looked at once.
    {.name = "LongLinesOfOpenTagsAndAmpersands",
     .body =
         Repeat("<a", 100000) + "\nREMOTE_ADDR = 1.2.3.4\nQUERY_STRING = " + Repeat("&#", 100000),
     .kind = ReplyKind::kCgiDump,
     .exitTexts = {"1.2.3.4"},
     .showsHeaders = true,
     .echoesQuery = true,
     .queryEcho = Repeat("&#", 100000)},
};
INSTANTIATE_TEST_SUITE_P(KindConfusion, JudgeReplyTest, ::testing::ValuesIn(kKindConfusionRows),
                         RowName<ViewRow>);

// ---------------------------------------------------------------------------------------------
// The token echo

struct EchoRow {
    const char* name;
    std::string body;
    // The token the check is assumed to have sent. It is separate from the body so that rows can
    // ask for a shortened, lengthened or empty one.
    std::string token;
    bool echoes;
};

void PrintTo(const EchoRow& row, std::ostream* out) {
    *out << row.name;
}

class EchoesTokenTest : public ::testing::TestWithParam<EchoRow> {};

// What counts depends on the kind. An answer line must carry exactly the token, so its first 8
// characters are refused, as is the token with a "0" added. For JSON and CGI replies it is enough
// that the echoed query contains it, for instance inside the URL.
TEST_P(EchoesTokenTest, OnlyWhatTheKindEchoesOfTheQueryCounts) {
    const EchoRow& row = GetParam();
    // Goes through the real parser instead of a hand-made view, so a token that the parser files
    // under the wrong field fails here as well.
    EXPECT_EQ(EchoesToken(ParseJudgeReply(row.body), row.token), row.echoes);
}

// With an empty first argument the test names start at EchoesTokenTest, without a group in front.
// The false rows put the token where a query echo does not belong: a country name, a Referer
// header, the origin or the line after the answer. Empty tokens need their own rows because a
// plain search finds an empty string in any text. BareAddressEchoesNothing asks for the very text
// of the body and is still refused, as that kind echoes no query.
INSTANTIATE_TEST_SUITE_P(
    , EchoesTokenTest,
    ::testing::Values(
        EchoRow{"AnswerLineExact", kLine1 + kToken + ":\r\n", kToken, true},
        EchoRow{"AnswerLineSignedExact", kLine1 + kToken + ":elite:" + kSig + ":", kToken, true},
        EchoRow{"AnswerLinePrefixOfItsToken", kLine1 + kToken + ":", kToken.substr(0, 8), false},
        EchoRow{"AnswerLineLongerThanItsToken", kLine1 + kToken + ":", kToken + "0", false},
        EchoRow{"AnswerLineWithoutToken", kLine1 + "\r\n", kToken, false},
        EchoRow{"AnswerLineTokenAfterItsEnd", kLine1 + "\r\n" + kToken + ":", kToken, false},
        EchoRow{"AnswerLineTokenAsName", G + ":1:10.0.0.1:DE:" + kToken + ":", kToken, false},
        EchoRow{"AnswerLineEmptyToken", kLine1 + "\r\n", "", false},
        EchoRow{"JsonArgs", R"({"args": {"sk": ")" + kToken + R"("}, "origin": "1.2.3.4"})", kToken,
                true},
        EchoRow{"JsonUrlOnly",
                R"({"origin": "1.2.3.4", "url": "http://j.example/get?sk=)" + kToken + "\"}",
                kToken, true},
        EchoRow{"JsonHeadersOnly",
                R"({"headers": {"Referer": "http://j.example/?sk=)" + kToken +
                    R"("}, "origin": "1.2.3.4"})",
                kToken, false},
        EchoRow{"JsonOriginOnly", R"({"origin": ")" + kToken + "\"}", kToken, false},
        EchoRow{
            "JsonTokenSplitOverTwoValues",
            R"({"args": {"a": "3f9c2a7be01d4c56", "b": "a8e7b2d90f1c6a43"}, "origin": "1.2.3.4"})",
            kToken, false},
        EchoRow{"JsonEmptyToken", kDebianHttpbin, "", false},
        EchoRow{"CgiQueryString", "REMOTE_ADDR = 1.2.3.4\nQUERY_STRING = sk=" + kToken + "\n",
                kToken, true},
        EchoRow{"CgiRequestUri", "REMOTE_ADDR = 1.2.3.4\nREQUEST_URI = /?sk=" + kToken + "\n",
                kToken, true},
        EchoRow{"CgiRefererOnly",
                "REMOTE_ADDR = 1.2.3.4\nHTTP_REFERER = http://j.example/?sk=" + kToken + "\n",
                kToken, false},
        EchoRow{"BareAddressEchoesNothing", "1.2.3.4\n", "1.2.3.4", false},
        EchoRow{"UnknownEchoesNothing", "sk=" + kToken, kToken, false}),
    RowName<EchoRow>);

}  // namespace
