// The version check against a vendor site on loopback: the file's parsing, the offer of a newer
// build, and a site that is down, silent or sends nonsense.
#include "web/version_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/user_messages.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

using test::ScriptedPeer;

// ParseVerTXT

struct ParseRow {
    // The name becomes the test's suffix through the lambda at the end of the instantiation, so it
    // has to be unique and made of letters and digits.
    const char* name;
    std::string text;
    // When false, the test stops after checking the return value, and the five expected fields of
    // the row are never compared.
    bool parsed;
    std::string version, date, features, bugfixes, info;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the row would
// be shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const ParseRow& row) {
    return out << row.name;
}

class ParseVerTXTTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseVerTXTTest, SplitsTheFiveLines) {
    const ParseRow& row = GetParam();
    // The question marks show up a field that the parser left unwritten. Starting from empty
    // strings, rows that expect an empty field would pass even if nothing had been assigned.
    std::string version = "?", date = "?", features = "?", bugfixes = "?", info = "?";
    ASSERT_EQ(ParseVerTXT(row.text, version, date, features, bugfixes, info), row.parsed);
    if (!row.parsed)
        return;
    EXPECT_EQ(version, row.version);
    EXPECT_EQ(date, row.date);
    EXPECT_EQ(features, row.features);
    EXPECT_EQ(bugfixes, row.bugfixes);
    EXPECT_EQ(info, row.info);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseVerTXTTest,
    ::testing::Values(
        ParseRow{"FiveLines", "4.6.52.0\n2026-01-02\nfaster|smaller\nleak\nsee site\n", true,
                 "4.6.52.0", "2026-01-02", "  - faster\n  - smaller\n", "  - leak\n", "see site"},
        ParseRow{"CarriageReturnsStayInTheFields",
                 "4.6.52.0\r\n2026-01-02\r\na|b\r\nfix\r\nmore\r\n", true, "4.6.52.0\r",
                 "2026-01-02\r", "  - a\n  - b\r\n", "  - fix\r\n", "more\r"},
        ParseRow{"EmptyItemsDropped", "1.2.3.4\nd\n|a||b|\n||\ni\n", true, "1.2.3.4", "d",
                 "  - a\n  - b\n", "", "i"},
        ParseRow{"OnlySeparatorsGiveAnEmptyList", "1.2.3.4\nd\n|||\nx\ni\n", true, "1.2.3.4", "d",
                 "", "  - x\n", "i"},
        ParseRow{"EmptyLinesAreFields", "\n\n\n\n\n", true, "", "", "", "", ""},
        ParseRow{"TextAfterTheFifthLineIgnored", "1.2.3.4\nd\nf\nb\ni\nextra\nmore", true,
                 "1.2.3.4", "d", "  - f\n", "  - b\n", "i"},
        ParseRow{"FourLineFeeds", "1.2.3.4\nd\nf\nb\ni", false, "", "", "", "", ""},
        ParseRow{"NoLineFeed", "4.6.52.0", false, "", "", "", "", ""},
        ParseRow{"Empty", "", false, "", "", "", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// The one form of the version: what the packages carry (the build's project version), numbers
// without padding, so that "4.6.51.2" sorts before "4.6.100.0" as package managers compare.
TEST(ProductVersionTextTest, IsThePackagesVersion) {
    EXPECT_EQ(ProductVersionText(), VEILSTRAND_PROJECT_VERSION);
    // The literal has to change with the project version. The rows of
    // OffersOnlyAGreaterBuildNumber are chosen around its third number, 51, so they need another
    // look at the same time.
    EXPECT_EQ(ProductVersionText(), "4.6.51.2");
}

// CheckVersion

std::string HttpReply(const std::string& status, const std::string& body) {
    // The length is taken from the body itself, so binary and very large bodies are framed
    // correctly too.
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A vendor site on loopback that serves `reply` to every request.
std::unique_ptr<ScriptedPeer> Site(const std::string& reply) {
    // The peer waits for the blank line that ends the request head before it replies, so a test
    // can look for the request line in received() once CheckVersion has returned.
    return std::make_unique<ScriptedPeer>(std::vector<ScriptedPeer::Step>{
        ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(reply)});
}

// Only the version varies. The other four lines are repeated word for word in the expected text of
// the offer, so a change here has to be made there as well.
std::string VerTXT(const std::string& version) {
    return version + "\n2026-01-02\nfaster|smaller\nleak\nsee site\n";
}

class CheckVersionTest : public ::testing::Test {
protected:
    // A proxy set in the environment could draw the loopback requests away from the scripted site.
    // The switch has to be written because a profile without it counts as switched off, and the
    // check would then return true without reading anything.
    CheckVersionTest() {
        home.ClearProxyEnvironment();
        WriteProfileInt(kSettingsSection, "CheckNewVersions", 1);
    }

    // Has to run before CheckVersion, and the site must outlive that call.
    void UseSite(const ScriptedPeer& site) {
        home.SetEnv("VEILSTRAND_VENDOR_SITE",
                    ("http://" + site.address() + ":" + std::to_string(site.port())).c_str());
    }

    // Declared first because the trace file lies under its root: members are built in this order
    // and destroyed in reverse, so the directory is there for as long as the trace is.
    test::TempHome home;
    test::TraceCapture trace{home.root() + "/trace.log"};
    test::RecordingDesktop desktop;
};

TEST_F(CheckVersionTest, OffersOnlyAGreaterBuildNumber) {
    const struct {
        const char* version;
        bool offered;
    } rows[] = {
        {"4.6.52.0", true},   {"0.0.52.0", true},      {"4.6.99999999999999.0", true},
        {"5.0.1.0", false},   {"4.6.51.9", false},     {"4.6.51.2", false},
        {"4.6.-52.0", false}, {"4.6.52.0 beta", true},
    };
    for (const auto& row : rows) {
        // A fresh recorder for each row receives the boxes while it lives, so the count starts
        // from zero.
        test::RecordingDesktop rowDesktop;
        const auto site = Site(HttpReply("200 OK", VerTXT(row.version)));
        UseSite(*site);
        // True means that the file was read and understood, whether or not a build was offered.
        EXPECT_TRUE(CheckVersion(nullptr)) << row.version;
        EXPECT_EQ(rowDesktop.messages().size(), row.offered ? 1u : 0u) << row.version;
        EXPECT_NE(site->received().find("GET /ver.txt HTTP/1.1\r\n"), std::string::npos);
    }
}

TEST_F(CheckVersionTest, OfferNamesTheSiteAndTheFieldsAndOkOpensTheDownloadPage) {
    const auto site = Site(HttpReply("200 OK", VerTXT("4.6.52.0")));
    UseSite(*site);
    // The answer is queued beforehand because the box is answered inside CheckVersion.
    desktop.AnswerNext(IDOK);
    EXPECT_TRUE(CheckVersion(nullptr));

    ASSERT_EQ(desktop.messages().size(), 1u);
    // Both lists already end in a line feed, so one more is enough for the blank line before the
    // next heading.
    EXPECT_EQ(desktop.messages()[0].text,
              "Newer version of software is available at " + VendorSite() +
                  ".\nDo you want to redirect to download page?\n\nVersion number: "
                  "4.6.52.0\nPublish date: 2026-01-02\nNew features:\n  - faster\n  - "
                  "smaller\n\nBugfixes:\n  - leak\n\nAdditional info: see site");
    EXPECT_EQ(desktop.messages()[0].icon, MessageIcon::Warning);
    EXPECT_EQ(desktop.messages()[0].buttons, MessageButtons::OkCancel);
    EXPECT_EQ(desktop.openedUrls(), std::vector<std::string>{VendorSite() + "/download.html"});
    // Each text only has to begin some trace message; neither the order nor what follows is
    // checked.
    for (const char* line : {"CheckVersion", "Reading version info", "Parsing version info",
                             "Version info: 4.6.52.0, 2026-01-02,   - faster", "Doing redirection",
                             "CheckVersion - done"}) {
        bool found = false;
        for (const std::string& message : trace.Messages())
            found = found || message.starts_with(line);
        EXPECT_TRUE(found) << line;
    }
}

TEST_F(CheckVersionTest, CancelOpensNothing) {
    const auto site = Site(HttpReply("200 OK", VerTXT("4.6.52.0")));
    UseSite(*site);
    desktop.AnswerNext(IDCANCEL);
    // Declining the offer is still a completed check, hence true and the closing trace line.
    EXPECT_TRUE(CheckVersion(nullptr));
    EXPECT_EQ(desktop.messages().size(), 1u);
    EXPECT_TRUE(desktop.openedUrls().empty());
    EXPECT_FALSE(trace.Has("Doing redirection"));
    EXPECT_TRUE(trace.Has("CheckVersion - done"));
}

TEST_F(CheckVersionTest, SwitchedOffOrUnsetMeansNoNetwork) {
    // The site offers a newer build, so a check that did run would leave both a connection and a
    // box behind.
    const auto site = Site(HttpReply("200 OK", VerTXT("4.6.52.0")));
    UseSite(*site);
    WriteProfileInt(kSettingsSection, "CheckNewVersions", 0);
    EXPECT_TRUE(CheckVersion(nullptr));
    {
        // A settings file without the key: its fallback here is 0.
        const test::TempHome unset;
        EXPECT_TRUE(CheckVersion(nullptr));
    }
    // Covers both calls above, the one with the switch at 0 and the one without the key.
    EXPECT_EQ(site->connections(), 0);
    EXPECT_TRUE(desktop.messages().empty());
    EXPECT_TRUE(trace.Has("CheckVersion: version checking disabled"));
}

// A site that cannot be read: traced either way, a box only for a user who asked. At start it
// would greet every user with an error about the vendor's site, which is nothing they can mend.
struct FailedReadRow {
    const char* name;
    VersionCheckAsker asker;
    bool told;
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FailedReadTest : public CheckVersionTest,
                       public ::testing::WithParamInterface<FailedReadRow> {};

TEST_P(FailedReadTest, UnreachableSiteIsTracedWithTheErrorNumber) {
    const test::RefusingPort refusing;
    home.SetEnv("VEILSTRAND_VENDOR_SITE", refusing.Url("").c_str());
    EXPECT_FALSE(CheckVersion(nullptr, GetParam().asker));
    EXPECT_TRUE(trace.Has("read URL failure - 7"));
    EXPECT_TRUE(desktop.openedUrls().empty());
    // The return value and the trace are the same for both askers; only the box differs.
    if (!GetParam().told) {
        EXPECT_TRUE(desktop.messages().empty());
        return;
    }
    ASSERT_EQ(desktop.messages().size(), 1u);
    // Built from the same resource string as the box, so the wording can change without touching
    // this test, while the error number and the contact page have to match.
    EXPECT_EQ(desktop.messages()[0].text,
              FormatResourceString(IDS_SERVICES_UNAVAILABLE, 7, ContactPageURL().c_str()));
    EXPECT_EQ(desktop.messages()[0].icon, MessageIcon::Error);
}

TEST_P(FailedReadTest, SilentSiteIsGivenUpAtTheLimitAsATimeOut) {
    // The first script never answers; the second sends a head and 5 of the 100 promised bytes. The
    // limit therefore has to cover the whole transfer, not just the wait for the first byte.
    for (const auto& script : {
             std::vector<ScriptedPeer::Step>{ScriptedPeer::Silence()},
             // A head that promises a file and then nothing more: a trickle that stopped.
             std::vector<ScriptedPeer::Step>{
                 ScriptedPeer::ReadUntil("\r\n\r\n"),
                 ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n4.6.5"),
                 ScriptedPeer::Silence()},
         }) {
        test::RecordingDesktop rowDesktop;
        const ScriptedPeer site(script);
        UseSite(site);
        // The limit is passed in so that each script costs about 300 ms instead of the default
        // wait.
        EXPECT_FALSE(CheckVersion(nullptr, GetParam().asker, std::chrono::milliseconds(300)));
        if (!GetParam().told) {
            EXPECT_TRUE(rowDesktop.messages().empty());
            // Goes on instead of returning, so that the second script runs for the start-up asker
            // too.
            continue;
        }
        ASSERT_EQ(rowDesktop.messages().size(), 1u);
        EXPECT_EQ(rowDesktop.messages()[0].text,
                  FormatResourceString(IDS_SERVICES_UNAVAILABLE, 28, ContactPageURL().c_str()));
    }
    EXPECT_TRUE(trace.Has("read URL failure - 28"));
}

INSTANTIATE_TEST_SUITE_P(WhoAsked, FailedReadTest,
                         ::testing::Values(FailedReadRow{"AtStart", VersionCheckAsker::Startup,
                                                         false},
                                           FailedReadRow{"ByTheUser", VersionCheckAsker::User,
                                                         true}),
                         [](const ::testing::TestParamInfo<FailedReadRow>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(CheckVersionTest, NonsenseFileFailsWithoutABox) {
    std::string binary;
    // As 37 is odd, every run of 256 steps passes through all byte values once, zero bytes and
    // line feeds included.
    for (int i = 0; i < 70000; ++i)
        binary += static_cast<char>((i * 37) % 256);
    // The first two bodies have too few line feeds and fail in ParseVerTXT. The last three have
    // exactly five, the HTML page thanks to its two blank lines, so they get past it and fail on
    // the version. A null line means that the reason for the failure is left open.
    const struct {
        const char* name;
        std::string body;
        const char* line;
    } rows[] = {
        {"four line feeds", "4.6.52.0\nd\nf\nb\ni", "CheckVersion - ParseVerTXT failed"},
        {"megabytes without a line feed", std::string(3 << 20, 'x'),
         "CheckVersion - ParseVerTXT failed"},
        {"binary bytes", binary, nullptr},
        {"two numbers", "4.6\nd\nf\nb\ni\n", "CheckVersion: invalid version string - 4.6"},
        {"words", "four.six.fifty-two\nd\nf\nb\ni\n",
         "CheckVersion: invalid version string - four.six.fifty-two"},
        {"an HTML page", "<html>\n<body>Not here</body>\n</html>\n\n\n",
         "CheckVersion: invalid version string - <html>"},
    };
    for (const auto& row : rows) {
        // A new home has no settings, so the switch is written again below; otherwise the check
        // would be off and return true. The row's own trace keeps a line from an earlier row from
        // satisfying this one.
        test::TempHome rowHome;
        WriteProfileInt(kSettingsSection, "CheckNewVersions", 1);
        test::TraceCapture rowTrace(rowHome.root() + "/trace.log");
        test::RecordingDesktop rowDesktop;
        const auto site = Site(HttpReply("200 OK", row.body));
        UseSite(*site);
        EXPECT_FALSE(CheckVersion(nullptr)) << row.name;
        EXPECT_TRUE(rowDesktop.messages().empty()) << row.name;
        if (row.line != nullptr) {
            EXPECT_TRUE(rowTrace.Has(row.line)) << row.name;
        }
        EXPECT_FALSE(rowTrace.Has("CheckVersion - done")) << row.name;
    }
}

}  // namespace
