// The support request against a vendor site on loopback: the form as the server receives it,
// the server's answers, and a server that is not there.
#include "web/support_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/string_format.h"
#include "shell/user_messages.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

using test::ScriptedPeer;

// The match is exact: a lower-case f, a trailing space or an added version number turns a listed
// name into -1. "Unknown" and "Not Applicable" share 0, while "Not Listed Above" has its own -2,
// so a caller can tell that choice from text the form doesn't offer.
TEST(BrowserCodeTest, EveryEntryOfTheFormAndAnythingElse) {
    const struct {
        const char* browser;
        int code;
    } rows[] = {
        {"Firefox 1.0.7", 1},
        {"Internet Explorer 5.0", 2},
        {"Internet Explorer 5.5", 3},
        {"Internet Explorer 5.5 SP1", 4},
        {"Internet Explorer 5.5 SP2", 5},
        {"Internet Explorer 6.0", 6},
        {"Internet Explorer 6.0 SP1", 7},
        {"Internet Explorer 6.0 SP2", 8},
        {"Mozilla 1.7.12", 9},
        {"Firefox", 10},
        {"Firefox ESR", 11},
        {"Chromium", 12},
        {"Google Chrome", 13},
        {"Brave", 14},
        {"Microsoft Edge", 15},
        {"Vivaldi", 16},
        {"Opera", 17},
        {"GNOME Web", 18},
        {"Falkon", 19},
        {"Konqueror", 20},
        {"LibreWolf", 21},
        {"Unknown", 0},
        {"Not Applicable", 0},
        {"Not Listed Above", -2},
        {"firefox 1.0.7", -1},
        {"Mozilla 1.7.12 ", -1},
        {"Chromium 120", -1},
        {"", -1},
    };
    // The quotes make a trailing space or an empty name visible in a failure message.
    for (const auto& row : rows)
        EXPECT_EQ(BrowserCode(row.browser), row.code) << '"' << row.browser << '"';
}

TEST(OsTypeTest, WindowsVersionsAndEverythingElse) {
    const struct {
        // The platform counts as well as the version: 4.0 gives 1 on platform 2 but -1 on platform
        // 1. Versions without a code, such as 5.3, end at -1 too.
        int major, minor, platform, code;
    } rows[] = {
        {4, 0, 2, 1},  {5, 0, 2, 2},  {5, 1, 2, 5},  {5, 2, 2, 6},
        {5, 3, 2, -1}, {6, 0, 2, -1}, {4, 0, 1, -1}, {5, 1, -1, -1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(OsTypeForVersion(row.major, row.minor, row.platform), row.code)
            << row.major << "." << row.minor << " platform " << row.platform;
}

TEST(OsTypeTest, LinuxIsMinusOneWithItsLines) {
    test::TempHome home;
    // Has to exist before GetOsType runs, since the test examines the lines written by that call.
    test::TraceCapture trace(home.root() + "/trace.log");
    EXPECT_EQ(GetOsType(), -1);
    const std::vector<std::string> messages = trace.Messages();
    // ASSERT ends the test here on a wrong count, because the lines below index both messages.
    ASSERT_EQ(messages.size(), 2u);
    // Just the start and the end are compared, so the version numbers printed between them may
    // differ from machine to machine.
    EXPECT_TRUE(messages[0].starts_with("GetOsType (): maj ")) << messages[0];
    EXPECT_TRUE(messages[0].ends_with(", patform -1")) << messages[0];
    EXPECT_EQ(messages[1], "GetOsType(): unknown/unsupported platform type");
}

// Follows HTML form encoding rather than URI rules: a space becomes a plus, * stays and ~ is
// escaped. Bytes outside the kept set are escaped singly as % and two upper-case hex digits, so
// the UTF-8 pair C3 BC becomes %C3%BC. The literal in the last row is split before its e, because
// the hex escape would otherwise take the e as a further digit.
TEST(EncodeFormFieldTest, OnlyLettersDigitsAndFourMarksStay) {
    const struct {
        const char* text;
        const char* encoded;
    } rows[] = {
        {"", ""},
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"&=+%", "%26%3D%2B%25"},
        {"~!'()/?#@\"", "%7E%21%27%28%29%2F%3F%23%40%22"},
        {"\r\n\t", "%0D%0A%09"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr%C3%BC%C3%9Fe"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(EncodeFormField(row.text), row.encoded) << row.text;
}

// Submit

struct BodyRow {
    const char* name;
    std::string fullName, email, browser, details, referral;
    std::string body;
};

// googletest prints parameters through this, so a failing case shows its row's name and not a dump
// of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const BodyRow& row) {
    return out << row.name;
}

// The last field of each expected body, already encoded: the comma is %2C and the space a plus.
const std::string kVendor = "&vendorname=Veilstrand%2C+Inc.";

std::string Reply(const std::string& status) {
    // Content-Length 2 is the length of "ok". Connection: close keeps the client from sending
    // another request on a connection whose script has ended.
    return "HTTP/1.1 " + status + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}

class SubmitTest : public ::testing::Test {
protected:
    // libcurl honours proxy variables in the environment, and such a proxy would take the requests
    // meant for the scripted server.
    SubmitTest() { home.ClearProxyEnvironment(); }

    // A form server that reads a head and a body of `bodySize` bytes, then answers `status`.
    std::unique_ptr<ScriptedPeer> FormServer(size_t bodySize, const std::string& status) {
        // Reading the full body before replying means the client isn't answered while it is still
        // sending. The caller must keep the returned pointer until Submit is done, as the server
        // goes away with the peer.
        auto server = std::make_unique<ScriptedPeer>(std::vector<ScriptedPeer::Step>{
            ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Read(bodySize),
            ScriptedPeer::Send(Reply(status))});
        UseSite(*server);
        return server;
    }
    void UseSite(const ScriptedPeer& site) {
        // Submit finds the site through this variable, so it has to be set before the call.
        home.SetEnv("VEILSTRAND_VENDOR_SITE",
                    ("http://" + site.address() + ":" + std::to_string(site.port())).c_str());
    }

    static void SubmitTypical() {
        // kTypicalBody below holds these values encoded, so the two must change together.
        CSupportRequestImpl().Submit(nullptr, "Jane", "jane@example.org", "Mozilla 1.7.12", "Hello",
                                     "Google");
    }

    // Comes before trace, whose path is built from home.root().
    test::TempHome home;
    test::TraceCapture trace{home.root() + "/trace.log"};
    // Catches the message boxes. Tests that loop over rows create a further recorder and expect
    // the boxes there.
    test::RecordingDesktop desktop;
};

// The parameter is added in a subclass, so SubmitTest itself stays a plain fixture for the TEST_F
// cases.
class SubmitBodyTest : public SubmitTest, public ::testing::WithParamInterface<BodyRow> {};

TEST_P(SubmitBodyTest, ServerReceivesTheFormInOrder) {
    const BodyRow& row = GetParam();
    // The size counts encoded bytes. If Submit sent a shorter body, the server would still be
    // waiting for the rest and send no reply.
    const auto server = FormServer(row.body.size(), "200 OK");
    CSupportRequestImpl().Submit(nullptr, row.fullName, row.email, row.browser, row.details,
                                 row.referral);

    const std::string received = server->received();
    const size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << received;
    // Two of the four separator bytes stay with the head, so the last header still ends in a line
    // break and can be searched like the others. The body starts four bytes after headEnd.
    const std::string head = received.substr(0, headEnd + 2);
    EXPECT_EQ(received.substr(headEnd + 4), row.body);
    EXPECT_TRUE(head.starts_with("POST /support_ticket.php HTTP/1.1\r\n")) << head;
    // The order of the headers is left open; just the request line has a fixed place.
    for (const std::string& header :
         {std::string("User-Agent: vsaticket\r\n"),
          std::string("Content-Type:application/x-www-form-urlencoded\r\n"),
          "Content-Length: " + std::to_string(row.body.size()) + "\r\n"})
        EXPECT_NE(head.find(header), std::string::npos) << header << head;
    // curl may add Expect: 100-continue to a POST and hold the body back until the server agrees,
    // and the scripted server sends no such interim answer.
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    ASSERT_EQ(desktop.messages().size(), 1u);
}

// An empty name or referral is sent as unknown, whereas an empty browser becomes code -1.
// Separators typed by a user stay inside their field: "1+2%3 " turns into 1%2B2%253+. A line break
// goes out as %0D%0A. fOS is -1 throughout, the value GetOsType gives on Linux.
INSTANTIATE_TEST_SUITE_P(
    Requests, SubmitBodyTest,
    ::testing::Values(
        BodyRow{"Typical", "Jane Doe", "jane@example.org", "Mozilla 1.7.12", "It does not start.",
                "Google",
                "fname=Jane+Doe&fmail=jane%40example.org&fOS=-1&fbrowser=9"
                "&fproblem=It+does+not+start.&fmarketing=Google" +
                    kVendor},
        BodyRow{
            "EmptyNameAndReferralAreUnknown", "", "a@b", "", "x", "",
            "fname=unknown&fmail=a%40b&fOS=-1&fbrowser=-1&fproblem=x&fmarketing=unknown" + kVendor},
        BodyRow{"SeparatorsCannotAddFields", "A&B", "a=b@c", "Not Listed Above",
                "x&fmarketing=evil&y=1+2%3 ", "Other (please specify)",
                "fname=A%26B&fmail=a%3Db%40c&fOS=-1&fbrowser=-2"
                "&fproblem=x%26fmarketing%3Devil%26y%3D1%2B2%253+"
                "&fmarketing=Other+%28please+specify%29" +
                    kVendor},
        BodyRow{"NonAsciiAndLineBreaks", "J\xC3\xBCrgen", "j@b", "Unknown",
                "\xE6\x97\xA5\xE6\x9C\xAC\r\nline 2", "sourceforge.net",
                "fname=J%C3%BCrgen&fmail=j%40b&fOS=-1&fbrowser=0"
                "&fproblem=%E6%97%A5%E6%9C%AC%0D%0Aline+2&fmarketing=sourceforge.net" +
                    kVendor}),
    [](const auto& row) { return std::string(row.param.name); });

// The body of SubmitTypical().
const std::string kTypicalBody =
    "fname=Jane&fmail=jane%40example.org&fOS=-1&fbrowser=9&fproblem=Hello&fmarketing=Google" +
    kVendor;

TEST_F(SubmitTest, StatusDecidesBetweenString37AndString38) {
    const struct {
        const char* status;
        // The status expected in the trace and in a failure message. It is that of the last
        // response, so it differs from the row's text for the redirect.
        int code;
        bool accepted;
    } rows[] = {
        {"200 OK", 200, true},
        {"404 Not Found", 404, false},
        {"500 Internal Server Error", 500, false},
        {"302 Found", 200, true},  // to a thank-you page, whose status counts
    };
    for (const auto& row : rows) {
        // A fresh recorder for each row, so the count of one message holds per row.
        test::RecordingDesktop rowDesktop;
        std::string reply = Reply(row.status);
        // atoi stops at the first non-digit, so "302 Found" gives 302, which differs from the
        // row's 200. That marks the redirect row, whose reply gets a Location header right after
        // the status line.
        if (row.code != std::atoi(row.status))
            reply.insert(reply.find("\r\n") + 2, "Location: /thanks.html\r\n");
        // The second script serves the request that follows the redirect. It reads no body,
        // because curl turns a POST into a GET after a 302.
        const ScriptedPeer server(ScriptedPeer::EachClient({
            {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Read(kTypicalBody.size()),
             ScriptedPeer::Send(reply)},
            {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(Reply("200 OK"))},
        }));
        UseSite(server);
        SubmitTypical();
        ASSERT_EQ(rowDesktop.messages().size(), 1u) << row.status;
        const auto& message = rowDesktop.messages()[0];
        if (row.accepted) {
            EXPECT_EQ(message.text, GetResourceString(IDS_REQUEST_SUBMITTED));
            EXPECT_EQ(message.icon, MessageIcon::Information);
        } else {
            // Built from the same resource string and arguments, so the wording can change without
            // breaking the test.
            EXPECT_EQ(message.text,
                      FormatResourceString(IDS_REQUEST_FAILED, row.code, ContactPageURL().c_str()));
            EXPECT_EQ(message.icon, MessageIcon::Error);
        }
        EXPECT_EQ(message.buttons, MessageButtons::Ok);
        EXPECT_TRUE(trace.Has("CSupportRequestImpl::Submit: HttpQueryInfo status: " +
                              std::to_string(row.code)))
            << row.status;
        // Two connections for the redirect and one for each other row: the closed first connection
        // can't be reused for the followed page.
        EXPECT_EQ(server.connections(), row.code != std::atoi(row.status) ? 2 : 1);
    }
}

TEST_F(SubmitTest, ServerThatIsNotThereGivesTheErrorBox) {
    const test::RefusingPort refusing;
    // Takes the whole request and then closes without a byte in reply, which curl reports as error
    // 52. The refusing port gives 7, a failure to connect.
    const ScriptedPeer hangsUp(
        {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Read(kTypicalBody.size())});
    const struct {
        const char* name;
        std::string address;
        std::string site;
        int error;
        std::string reason;  // how curl's own words begin
    } rows[] = {
        {"refused", refusing.address(), refusing.Url(""), 7,
         "Failed to connect to " + refusing.address() + " port " + std::to_string(refusing.port())},
        {"closes without a reply", hangsUp.address(),
         "http://" + hangsUp.address() + ":" + std::to_string(hangsUp.port()), 52,
         "Empty reply from server"},
    };
    for (const auto& row : rows) {
        test::RecordingDesktop rowDesktop;
        home.SetEnv("VEILSTRAND_VENDOR_SITE", row.site.c_str());
        SubmitTypical();
        ASSERT_EQ(rowDesktop.messages().size(), 1u) << row.name;
        const std::string& text = rowDesktop.messages()[0].text;
        // The beginning and the end are compared separately, leaving room for what curl adds to
        // its reason in between.
        EXPECT_TRUE(text.starts_with("Error submitting support request (" +
                                     std::to_string(row.error) + ": " + row.reason))
            << text;
        // The site appears as its bare address, with neither scheme nor port.
        EXPECT_TRUE(text.ends_with("). Please submit request from the " + row.address +
                                   " web site manually."))
            << text;
        EXPECT_EQ(rowDesktop.messages()[0].icon, MessageIcon::Error);
        EXPECT_TRUE(trace.Has("CSupportRequestImpl::Submit: HttpSendRequest failed with " +
                              std::to_string(row.error)))
            << row.name;
    }
    // Without a response there is no status to trace. The trace gathers the lines of both rows, so
    // one check after the loop covers them.
    EXPECT_FALSE(trace.Has("CSupportRequestImpl::Submit: HttpQueryInfo status: 0"));
}

TEST_F(SubmitTest, SiteThatIsNoAddressStopsAtTheConnect) {
    // The space in the host and the word in place of a port make this no valid URL, so the failure
    // is traced at the connect step and not at the send step.
    home.SetEnv("VEILSTRAND_VENDOR_SITE", "http://exa mple:port");
    SubmitTypical();
    ASSERT_EQ(desktop.messages().size(), 1u);
    EXPECT_TRUE(desktop.messages()[0].text.starts_with("Error submitting support request ("));
    bool traced = false;
    // Looked up by prefix, since the test leaves open which error number follows.
    for (const std::string& message : trace.Messages())
        traced = traced ||
                 message.starts_with("CSupportRequestImpl::Submit: InternetConnect failed with ");
    EXPECT_TRUE(traced);
}

}  // namespace
