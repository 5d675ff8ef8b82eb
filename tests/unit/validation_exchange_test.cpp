/*
 * Tests the check of a proxy in three layers: parsing the service's reply, matching the country
 * against a filter, and the whole exchange over a socket. The parser and the filter are called
 * directly with tables of cases. The exchange tests first write the time-out and request template
 * to the settings, then connect to a scripted peer and let is_valid_content send, read and judge.
 * Its verdict is 1 or 0, and the reason for it is looked up in the captured trace.
 */
#include "verify/validation_exchange.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/unique_fd.h"
#include "shell/settings.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"
#include "verify/socket_primitives.h"

namespace {

using test::ScriptedPeer;

constexpr char kGuid[] = "5EC7A1D3";

// One reply with everything the parser must leave behind. The expected values matter for failed
// rows too, because the outputs may be partly filled.
struct ParseCase {
    const char* name;
    std::string reply;
    bool ok;
    int status;
    std::string ip, code, countryName;
    const char* message;  // the record written, if any
};

class ParseValidationReplyTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseValidationReplyTest, Parses) {
    const ParseCase& row = GetParam();
    test::TempHome home;
    test::TraceCapture trace(home.root() + "/trace.log");
    // The "-" and 99 are marks that the parser does not produce for these rows, so a row expecting
    // them states that the output was not touched.
    std::string ip = "-", code = "-", countryName = "-";
    int status = 99;
    EXPECT_EQ(parse_validation_reply(row.reply.c_str(), ip, &code, &countryName, status), row.ok);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(ip, row.ip);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(countryName, row.countryName);
    if (row.message)
        EXPECT_EQ(trace.Messages(), std::vector<std::string>{row.message});
    else
        EXPECT_TRUE(trace.Messages().empty());
}

// A std::string, because adding a literal to the char array kGuid would not compile.
const std::string G = kGuid;
// A full reply reads GUID:status:ip:code:name: and each field is stored only once the colon behind
// it is seen. "NoColonAfterName" therefore leaves the IP and "US" filled but the name at "-", and
// "NoColonAfterIp" stores no IP at all. The country code is exactly two characters, so "USA" fails
// at the "A" where a colon is due. Status is the exception: it is set to -1 when it is unknown,
// and stays 1 when a later field is bad. Status 0 or 2 ends the parse with success.
INSTANTIATE_TEST_SUITE_P(
    , ParseValidationReplyTest,
    ::testing::Values(
        ParseCase{"Anonymous", "HTTP/1.0 200 OK\r\n\r\n" + G + ":1:10.0.0.1:DE:Germany:\r\n", true,
                  1, "10.0.0.1", "DE", "Germany", nullptr},
        ParseCase{"FirstGuidCounts", G + ":0:" + G + ":1:1.1.1.1:US:X:", true, 0, "-", "-", "-",
                  nullptr},
        ParseCase{"NotAnonymousEndsAtStatus", G + ":0", true, 0, "-", "-", "-", nullptr},
        ParseCase{"ServiceError", G + ":2:anything", true, 2, "-", "-", "-", nullptr},
        ParseCase{"NoGuid", "<html>proxy error page</html>", false, 99, "-", "-", "-",
                  "invalid reply"},
        ParseCase{"LowerCaseGuid", "5ec7a1d3:1:1.1.1.1:US:X:", false, 99, "-", "-", "-",
                  "invalid reply"},
        ParseCase{"NoColonAfterGuid", G + "1:", false, 99, "-", "-", "-", "no colon after GUID"},
        ParseCase{"GuidAtTheEnd", "x" + G, false, 99, "-", "-", "-", "no colon after GUID"},
        ParseCase{"UnknownStatus", G + ":7:1.1.1.1:US:X:", false, -1, "-", "-", "-", nullptr},
        ParseCase{"NothingAfterColon", G + ":", false, -1, "-", "-", "-", nullptr},
        ParseCase{"NoColonAfterStatus", G + ":1;", false, 1, "-", "-", "-",
                  "no colon after STATUS"},
        ParseCase{"NoColonAfterIp", G + ":1:10.0.0.1", false, 1, "-", "-", "-",
                  "no colon after IP"},
        ParseCase{"EmptyIp", G + ":1::US:United States:", true, 1, "", "US", "United States",
                  nullptr},
        ParseCase{"OneCharacterAfterIp", G + ":1:10.0.0.1:U", false, 1, "10.0.0.1", "-", "-",
                  "country code is missing"},
        ParseCase{"TwoCharactersAfterIp", G + ":1:10.0.0.1:US", false, 1, "10.0.0.1", "-", "-",
                  "no colon after country code"},
        ParseCase{"ThreeLetterCode", G + ":1:10.0.0.1:USA:X:", false, 1, "10.0.0.1", "-", "-",
                  "no colon after country code"},
        ParseCase{"NoColonAfterName", G + ":1:10.0.0.1:US:United States", false, 1, "10.0.0.1",
                  "US", "-", "no colon after country name"},
        ParseCase{"EmptyName", G + ":1:10.0.0.1:US::", true, 1, "10.0.0.1", "US", "", nullptr},
        ParseCase{"Utf8Name", G + ":1:10.0.0.1:CI:C\xC3\xB4te d'Ivoire:", true, 1, "10.0.0.1", "CI",
                  "C\xC3\xB4te d'Ivoire", nullptr},
        ParseCase{"LongName", G + ":1:10.0.0.1:US:" + std::string(10000, 'n') + ":", true, 1,
                  "10.0.0.1", "US", std::string(10000, 'n'), nullptr}),
    [](const ::testing::TestParamInfo<ParseCase>& row) { return row.param.name; });

TEST(CountryAcceptedTest, FilterIsExactAndCaseSensitive) {
    // No filter and an empty filter are opposites: a null pointer accepts every code, even an
    // empty one, while an empty list accepts none.
    const CountryFilter usDe{"US", "DE"};
    const CountryFilter empty;
    const struct {
        const char* code;
        const CountryFilter* filter;
        bool accepted;
    } cases[] = {{"US", nullptr, true}, {"", nullptr, true},  {"US", &usDe, true},
                 {"DE", &usDe, true},   {"us", &usDe, false}, {"FR", &usDe, false},
                 {"", &usDe, false},    {"US", &empty, false}};
    for (const auto& row : cases)
        EXPECT_EQ(is_country_accepted(row.code, row.filter), row.accepted) << row.code;
}

// The exchange against a scripted validation service.
class ValidContentTest : public ::testing::Test {
protected:
    ValidContentTest() : trace(home.root() + "/trace.log") {
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 5000);
        // The %s is where the sk argument of the exchange is put into the request.
        WriteProfileString(kSettingsSection, "ShowIPRequestURL",
                           "GET http://judge/showip.php?sk=%s HTTP/1.0\r\nHost: judge\r\n\r\n");
    }

    int Exchange(ScriptedPeer& peer, const std::string& sk, const CountryFilter* filter,
                 const std::string& userAddress = {}) {
        // Each call makes its own connection, and UniqueFd closes it on return. The country
        // outputs are members of the fixture and so carry over from one call to the next.
        platform::UniqueFd socket(connect_socket(peer.endpoint()));
        EXPECT_TRUE(socket);
        return is_valid_content(socket.get(), {sk, filter, userAddress}, countryName, countryCode);
    }

    // Members are built in this order, and trace needs the root of home, so home has to come
    // first.
    test::TempHome home;
    test::TraceCapture trace;
    std::string countryName, countryCode;
};

TEST_F(ValidContentTest, SendsTheRequestWithSkAndJudgesTheReply) {
    const CountryFilter usDe{"US", "DE"};
    const char* const noToken = "is_valid_content: reply without this check's token, skipping it";
    // The token check wants the field after the country name to be exactly the sk that was sent,
    // closed by a colon. With "k%s y" as sk, the rows with a shorter, longer or space-led field
    // are refused although IP and country are good. An empty userAddress, the default, switches
    // off the comparison with the user's own address.
    const struct {
        const char* line;
        const CountryFilter* filter;
        int result;
        const char* message;
        const char* userAddress = "";
    } cases[] = {
        {":1:10.0.0.1:DE:Germany:k%s y:", nullptr, 1,
         "is_valid_content: everything looks good, proxy is OK"},
        {":1:10.0.0.1:DE:Germany:k%s y:", &usDe, 1,
         "is_valid_content: everything looks good, proxy is OK"},
        {":1:10.0.0.1:DE:Germany:k%s y:", nullptr, 1,
         "is_valid_content: everything looks good, proxy is OK", "10.0.0.2"},
        {":1:10.0.0.1:FR:France:k%s y:", &usDe, 0,
         "is_valid_content: IP is good, but country not accepted, skipping it (FR)"},
        {":0:", nullptr, 0, "is_valid_content: IP extracted, but proxy not anonymous, skipping it"},
        {":2:", nullptr, 0, "is_valid_content: valid content, but error '2' occured"},
        // A proxy that answers in the service's place cannot know the token.
        {":1:10.0.0.1:DE:Germany:", nullptr, 0, noToken},
        {":1:10.0.0.1:DE:Germany:k%s", nullptr, 0, noToken},
        {":1:10.0.0.1:DE:Germany:k%s yy:", nullptr, 0, noToken},
        {":1:10.0.0.1:DE:Germany: k%s y:", nullptr, 0, noToken},
        {":1:10.0.0.7:DE:Germany:k%s y:", nullptr, 0,
         "is_valid_content: proxy leaves from the user's own address (10.0.0.7), skipping it",
         "10.0.0.7"},
    };
    for (const auto& row : cases) {
        ScriptedPeer peer(
            {ScriptedPeer::ReadUntil("\r\n\r\n"),
             ScriptedPeer::Send(test::ValidationReply(kGuid + std::string(row.line)))});
        // The sk holds "%s" and a space on purpose. It must go into the request as plain text,
        // neither formatted a second time nor escaped, as the received bytes below confirm.
        EXPECT_EQ(Exchange(peer, "k%s y", row.filter, row.userAddress), row.result) << row.line;
        EXPECT_TRUE(trace.Has(row.message)) << row.message;
        EXPECT_EQ(peer.received(),
                  "GET http://judge/showip.php?sk=k%s y HTTP/1.0\r\nHost: judge\r\n\r\n");
    }
    // Replies with status 0 and 2 leave the outputs as the last full answer filled them.
    EXPECT_EQ(countryCode, "DE");
    EXPECT_EQ(countryName, "Germany");
}

TEST_F(ValidContentTest, AnswerBeyondTheBufferIsNotSeen) {
    // The padding alone fills the reply buffer, so the good answer starts just past its end. The
    // same answer with an empty sk is accepted in SilentServiceIsJudgedOnWhatArrived, so its
    // position is the only ground for refusal here.
    const std::string padding(kValidationReplySize, 'x');
    ScriptedPeer peer({ScriptedPeer::ReadUntil("\r\n\r\n"),
                       ScriptedPeer::Send(padding + kGuid + ":1:1.1.1.1:US:X:")});
    EXPECT_EQ(Exchange(peer, "", nullptr), 0);
    EXPECT_TRUE(trace.Has("invalid reply"));
}

TEST_F(ValidContentTest, GarbageAndSilenceEndInARefusal) {
    WriteProfileInt(kSettingsSection, "NetworkTimeout", 200);
    std::string garbage;
    // 7 and 256 have no common factor, so the sequence runs through all 256 byte values, starting
    // with a NUL.
    for (int i = 0; i < 70000; ++i)
        garbage += static_cast<char>(i * 7 % 256);
    // Three ways of getting no usable answer: bytes without meaning, no bytes until the 200 ms are
    // over, and a connection closed at once. Each must end in 0 and not in a crash or an endless
    // wait.
    const std::vector<std::vector<ScriptedPeer::Step>> scripts = {
        {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(garbage)},
        {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Silence()},
        {},  // closes at once, before the request is read
    };
    for (const auto& script : scripts) {
        ScriptedPeer peer(script);
        EXPECT_EQ(Exchange(peer, "", nullptr), 0);
    }
}

TEST_F(ValidContentTest, SilentServiceIsJudgedOnWhatArrived) {
    WriteProfileInt(kSettingsSection, "NetworkTimeout", 200);
    // The answer is complete but the peer keeps the connection open, so the read ends by time-out.
    // That alone does not refuse the proxy. With an empty sk the reply needs no token field.
    ScriptedPeer peer(
        {ScriptedPeer::ReadUntil("\r\n\r\n"),
         ScriptedPeer::Send(test::ValidationReply(kGuid + std::string(":1:1.1.1.1:US:X:"))),
         ScriptedPeer::Silence()});
    EXPECT_EQ(Exchange(peer, "", nullptr), 1);
}

TEST_F(ValidContentTest, AReplyInPiecesIsJudgedWhole) {
    const std::string reply =
        test::ValidationReply(kGuid + std::string(":1:1.1.1.1:US:United States:sk:"));
    // A stream socket may deliver any part of a reply in one read, so the parser must not run on
    // the first piece. The second script splits after 30 bytes with a pause, to make two separate
    // reads likely.
    const std::vector<std::vector<ScriptedPeer::Step>> scripts = {
        {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Drip(reply, 1)},
        {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(reply.substr(0, 30)),
         ScriptedPeer::Delay(20), ScriptedPeer::Send(reply.substr(30))},
    };
    for (const auto& script : scripts) {
        ScriptedPeer peer(script);
        // Cleared so that the name expected below cannot be left over from the previous script.
        countryName.clear();
        EXPECT_EQ(Exchange(peer, "sk", nullptr), 1);
        EXPECT_EQ(countryName, "United States");
    }
}

TEST_F(ValidContentTest, EmptyTemplateSendsNothingAndStillReads) {
    WriteProfileString(kSettingsSection, "ShowIPRequestURL", "");
    // The script does not wait for a request, since none will come. The reply also has no HTTP
    // head, which is accepted because the GUID is searched for and not expected at a fixed place.
    ScriptedPeer peer({ScriptedPeer::Send(kGuid + std::string(":1:1.1.1.1:US:X:sk:"))});
    EXPECT_EQ(Exchange(peer, "sk", nullptr), 1);
    EXPECT_EQ(peer.received(), "");
}

}  // namespace
