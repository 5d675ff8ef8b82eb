// The proxy selection dialog against scripted proxies and a loopback lab: manual confirmation,
// the previous proxy tested again, the automatic search, the progress text and its failures.
#include "ui/selecting_proxy_dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <algorithm>
#include <chrono>

#include "resources/string_table.h"
#include "shell/string_format.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "tests/ui/wait_until.h"

namespace {

using Dialog = CSelectingProxyDialog;
using test::ModalScript;
using test::Pair;
using test::ScriptedPeer;

// Reads the text as it is at the moment of the call; the label changes during a search, so the
// steps below ask again instead of keeping a copy.
std::string OperationText(Dialog& dialog) {
    return dialog.findChild<QLabel*>("currentOperation")->text().toStdString();
}
std::string ProgressText(Dialog& dialog) {
    return dialog.findChild<QLabel*>("progressCount")->text().toStdString();
}
std::string IntroText(Dialog& dialog) {
    return dialog.findChild<QLabel*>("introNote")->text().toStdString();
}
// Why the search found nothing, or "(hidden)" while the dialog does not show it.
std::string CauseText(Dialog& dialog) {
    // isVisible is also false for a child of a closed dialog. The cause must therefore be read
    // inside a script step, while the dialog is up.
    const auto* label = dialog.findChild<QLabel*>("searchEndCause");
    return label->isVisible() ? label->text().toStdString() : "(hidden)";
}
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
// Once a result is in, nothing asks for patience or says the search is starting.
void ExpectResultIsIn(Dialog& dialog, const std::string& name) {
    // "patient" is the part of the introduction that belongs to a running search; the progress
    // test below expects it while the search goes on.
    EXPECT_FALSE(Has(IntroText(dialog), "patient")) << name << ": " << IntroText(dialog);
    EXPECT_NE(ProgressText(dialog), "initializing...") << name;
}
QPushButton* Button(Dialog& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(name);
}
// Which of OK, Next Proxy and Cancel can be pressed: "ok next cancel" with "-" for disabled.
std::string Buttons(Dialog& dialog) {
    // Each name gets "+" when enabled or "-" when disabled and is followed by a space, the last
    // one too. The constants below must keep that trailing space to compare equal.
    std::string state;
    for (const char* name : {"okButton", "nextProxyButton", "cancelButton"})
        state += std::string(Button(dialog, name)->isEnabled() ? "+" : "-") + name + " ";
    return state;
}
// "address : port", as the dialog's messages write a proxy.
std::string Where(const ScriptedPeer& peer) {
    return peer.address() + " : " + std::to_string(peer.port());
}

// A proxy is on offer: it can be accepted, passed over or declined.
const std::string kOfferButtons = "+okButton +nextProxyButton +cancelButton ";
// There is nothing to accept: a proxy is still being tested, or the search has failed.
const std::string kOnlyCancel = "-okButton -nextProxyButton +cancelButton ";
// Manual mode has one proxy, the stored one, so there is no next one to ask for.
const std::string kConfirmButtons = "+okButton -nextProxyButton +cancelButton ";

// Dialogs are run for real with exec(), and a ModalScript prepared beforehand plays the user from
// inside that call. Afterwards a test compares the dialog's result, the stored settings and the
// trace.
class SelectingProxyDialogTest : public test::UiTest {
protected:
    // A judge that answers the question every search and check starts with, so that checks
    // run at all; a scripted proxy then answers its own check as it likes.
    void UseLiveJudge() {
        // Kept in the fixture because the judge must go on answering until the test's dialogs,
        // which are local to its body, are gone.
        judge_ = std::make_unique<test::JudgeProcess>(
            test::JudgeSetup{.countries = {{"127.0.0.1", "US"}}});
        // Only the checks are pointed at the judge. A test that also searches has to name its
        // proxy list separately.
        test::PointChecksAt(*judge_);
    }

    // Counts messages equal to the whole text, not those that merely contain it, so an offer is
    // not counted when it appears inside a longer line.
    int Count(const std::string& message) const {
        const auto messages = trace.Messages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), message));
    }

    // Empty until UseLiveJudge is called; tests that start their own judge or none leave it so.
    std::unique_ptr<test::JudgeProcess> judge_;
};

// Only 1, 4 and 5 have names. The values around them, such as 0 and 3, and a negative one must
// give "Unknown".
TEST(SelectingProxyDialogTypeTest, NamesTheTypesItKnowsAndNoOthers) {
    const struct {
        int type;
        const char* text;
    } cases[] = {{1, "HTTP"},    {4, "SOCKS4"},  {5, "SOCKS5"},
                 {0, "Unknown"}, {3, "Unknown"}, {-1, "Unknown"}};
    for (const auto& row : cases)
        EXPECT_EQ(Dialog::ProxyTypeText(row.type), row.text) << row.type;
}

TEST(SelectingProxyDialogTypeTest, OfferNamesTheTypeLevelAndWhetherTheVerdictIsVerified) {
    const struct {
        int type;
        int level;
        bool verified;
        const char* text;
    } cases[] = {
        {5, CHECK_LEVEL_ELITE, true, "SOCKS5, elite, verified"},
        {4, CHECK_LEVEL_ANONYMOUS, false, "SOCKS4, anonymous, unverified"},
        {1, CHECK_LEVEL_TRANSPARENT, true, "HTTP, transparent, verified"},
        // A level nobody learned is not written; the verdict is unverified all the same.
        {5, CHECK_LEVEL_UNKNOWN, false, "SOCKS5, unverified"},
        {5, 9, false, "SOCKS5, unverified"},
    };
    for (const auto& row : cases) {
        // A fresh verdict for each row, so nothing carries over from the one before.
        CheckVerdict verdict;
        verdict.level = row.level;
        verdict.verified = row.verified;
        // What the offer leaves to the line of the terminal.
        verdict.exitAddress = "192.0.2.7";
        // Set to show that the exit address and the latency do not leak into the offer: the
        // expected texts contain neither.
        verdict.latencyMs = 12;
        // The parts are joined with commas, and a level that is unknown or out of range, such as
        // 9, drops out together with its comma: "SOCKS5, unverified".
        EXPECT_EQ(Dialog::OfferDetails(row.type, verdict), row.text) << row.text;
    }
}

// The second row stores text that is no address, port or type. The port "port" and the type
// "99999999999", too large for an int, both show as 0, which gives "SOCKS0": manual mode puts the
// number after "SOCKS" and does not use ProxyTypeText.
TEST_F(SelectingProxyDialogTest, ManualModeOnlyAsksForConfirmationAndOkStoresNothing) {
    const struct {
        const char* name;
        const char* address;
        const char* port;
        const char* type;
        std::string shown;
    } cases[] = {
        {"socks5", "192.0.2.10", "1080", "5",
         "Manual mode: start application using 192.0.2.10 : 1080 as SOCKS5 proxy?"},
        // Stored text is shown as it is, never taken as a format; what is not a number is 0.
        {"absurd", "<b>%s%n</b>", "port", "99999999999",
         "Manual mode: start application using <b>%s%n</b> : 0 as SOCKS0 proxy?"},
    };
    for (const auto& row : cases) {
        // The settings are written before the dialog is constructed, so it meets them whenever it
        // reads them.
        WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", row.address);
        WriteProfileString(kSettingsSection, "ActiveSOCKSPort", row.port);
        WriteProfileString(kSettingsSection, "ActiveSOCKSType", row.type);
        Dialog dialog;
        ModalScript script;
        script.On<Dialog>("confirmation", [&](Dialog& shown) {
            EXPECT_EQ(OperationText(shown), row.shown);
            EXPECT_EQ(Buttons(shown), kConfirmButtons);
            ExpectResultIsIn(shown, row.name);
            EXPECT_EQ(CauseText(shown), "(hidden)");
            test::SaveScreenshot(shown, QStringLiteral("selecting_proxy_manual_") + row.name);
            test::ClickLater(Button(shown, "okButton"));
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted) << row.name;
        EXPECT_TRUE(script.Done()) << script.Pending();
        EXPECT_TRUE(trace.Has(row.shown)) << "every operation text reaches the trace log";
        // The raw strings are compared, not the numbers read from them: a port stored as "port"
        // must not come back as "0" after OK.
        EXPECT_EQ(GetSettingString("ActiveSOCKSAddress", ""), row.address);
        EXPECT_EQ(GetSettingString("ActiveSOCKSPort", ""), row.port);
        EXPECT_EQ(GetSettingString("ActiveSOCKSType", ""), row.type);
        // The trace covers the whole test, so this holds for each row up to the current one.
        EXPECT_FALSE(trace.Has("StartCheckerThreads")) << "manual mode searches nothing";
    }
}

TEST_F(SelectingProxyDialogTest, PreviousProxyIsTestedAgainAndOffered) {
    UseLiveJudge();
    const auto proxy = test::ScriptedSocks5Proxy();
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    // The address is stored as the proxy last used; in automatic mode it is tested before any list
    // is read.
    SetProxy(proxy->address(), proxy->port(), 5);
    const std::string where = Where(*proxy);

    Dialog dialog;
    ModalScript script;
    // The scripted service's level is its own affair; its answer came in plain text, which the
    // proxy could have written itself.
    const auto offered = [&](Dialog& shown) {
        // The start fixes the proxy and its type, the end fixes the verdict and the country; the
        // level in between is left open.
        const std::string text = OperationText(shown);
        return text.starts_with("Do you want to proceed with previously used proxy server " +
                                where + " (SOCKS5, ") &&
               text.ends_with(", unverified) from: United States?");
    };
    // The dialog is up while the proxy is tested again, and offers it afterwards.
    script.When<Dialog>("previous proxy offered", offered, [&](Dialog& shown) {
        EXPECT_EQ(Buttons(shown), kOfferButtons);
        test::SaveScreenshot(shown, "selecting_proxy_previous");
        test::ClickLater(Button(shown, "okButton"));
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_TRUE(trace.Has("Checking " + where + " ..."));
    // One connection in all: the proxy is tested once, and OK does not test it a second time.
    EXPECT_EQ(proxy->connections(), 1);
    EXPECT_FALSE(trace.Has("StartCheckerThreads")) << "no search for an offered proxy";
    // The engine still belongs to the dialog after exec() has returned, so the country of the
    // accepted proxy can be asked for.
    EXPECT_EQ(dialog.Engine().GetProxyCountry(), "United States");
    EXPECT_EQ(StoredProxy(), proxy->address() + ":" + std::to_string(proxy->port()) + " 5");
}

TEST_F(SelectingProxyDialogTest, PreviousHttpProxyIsTestedOnlyInFastHttpMode) {
    UseLiveJudge();
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    WriteProfileInt(kSettingsSection, "Maxt", 0);
    const std::string noProxy = GetResourceString(IDS_NO_PROXY_FOUND);
    // Off, then on. The peer is created inside the loop, so its connection count starts at zero
    // and its address and port belong to this pass alone.
    for (const bool fastHttp : {false, true}) {
        // An HTTP proxy that hangs up: its test fails and the search follows.
        ScriptedPeer proxy({ScriptedPeer::ReadUntil("\r\n\r\n")});
        SetProxy(proxy.address(), proxy.port(), 1);
        Dialog dialog;
        // Must be set before exec(), which is where the previous proxy is tested.
        dialog.SetAllowHttp(fastHttp);
        ModalScript script;
        script.When<Dialog>(
            "search failed", [&](Dialog& shown) { return OperationText(shown) == noProxy; },
            [&](Dialog& shown) {
                EXPECT_EQ(Buttons(shown), kOnlyCancel);
                test::ClickLater(Button(shown, "cancelButton"));
            });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_TRUE(script.Done()) << script.Pending();
        // With the mode off the stored HTTP proxy is passed over without a connection; with it on
        // it is contacted, hangs up and fails. Both ways end in the same failed search, so only
        // the count and the trace tell them apart.
        EXPECT_EQ(proxy.connections() > 0, fastHttp) << fastHttp;
        EXPECT_EQ(trace.Has("Checking " + Where(proxy) + " ..."), fastHttp);
    }
}

TEST_F(SelectingProxyDialogTest, SearchOffersEachVerifiedProxyAndOkStoresTheAcceptedOne) {
    // Two proxies with addresses of their own, so that the judge can place one in Germany and the
    // other in the Netherlands and the offers can be told apart.
    test::Microsocks first(test::RandomLoopbackAddress());
    test::Microsocks second(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{first.outgoing(), "DE"}, {second.outgoing(), "NL"}}});
    const auto listing = test::ListingPage({first.endpoint().text(), second.endpoint().text()});
    Use(judge, *listing);
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    // microsocks adds no header, and the judge's plain answer is signed by no pinned key.
    const auto detected = [](const test::Endpoint& proxy, const char* country) {
        return "Proxy detected (" + proxy.address + " : " + std::to_string(proxy.port) +
               ", SOCKS5, elite, unverified, country: " + country + "). Proceed?";
    };

    // On the heap, because the dialog is destroyed by hand below, after its engine has been taken
    // out.
    auto dialog = std::make_unique<Dialog>();
    ModalScript script;
    // The steps are played in order on the same dialog: Next Proxy on the first offer makes it go
    // on to the second, and only then is OK clicked.
    script
        .When<Dialog>(
            "first proxy offered",
            [&](Dialog& shown) {
                return OperationText(shown) == detected(first.endpoint(), "Germany");
            },
            [&](Dialog& shown) {
                EXPECT_EQ(Buttons(shown), kOfferButtons);
                test::SaveScreenshot(shown, "selecting_proxy_found");
                test::ClickLater(Button(shown, "nextProxyButton"));
            })
        .When<Dialog>(
            "second proxy offered",
            [&](Dialog& shown) {
                return OperationText(shown) == detected(second.endpoint(), "Netherlands");
            },
            [&](Dialog& shown) {
                EXPECT_EQ(Buttons(shown), kOfferButtons);
                test::ClickLater(Button(shown, "okButton"));
            });
    EXPECT_EQ(dialog->exec(), QDialog::Accepted);
    EXPECT_TRUE(script.Done()) << script.Pending();
    // The proxy accepted last is stored, not the one that was passed over.
    EXPECT_EQ(StoredProxy(), second.endpoint().text() + " 5");
    // Two offers, two searches for a next proxy, but a single start of the engine: Next Proxy
    // carries on with the running search instead of beginning again.
    EXPECT_EQ(Count("Trying next proxy..."), 2);
    EXPECT_EQ(Count("Loading proxy URLs..."), 1) << "the engine is started once";

    // As the run flow does: the engine ends on the deleter's thread.
    auto deleted = std::make_shared<std::atomic<bool>>(false);
    {
        CDeferredDeleter deleter;
        // The engine is taken out before the dialog is reset; otherwise the dialog would destroy
        // it on this thread. The marker is posted last, so its end means the engine's has already
        // happened.
        deleter.Post(dialog->TakeEngine());
        dialog.reset();
        deleter.Post(std::make_unique<test::DeletionMarker>(deleted));
        EXPECT_TRUE(test::WaitUntil([&] { return deleted->load(); }));
    }
    EXPECT_TRUE(trace.Has("JoinCheckerThreads: finished"));
}

// The previous proxy, and a proxy that several lists name, are offered once in a run.
TEST_F(SelectingProxyDialogTest, NoProxyIsOfferedTwice) {
    // This proxy is both the stored one and on the list; the other one is on the list only.
    test::Microsocks previous(test::RandomLoopbackAddress());
    test::Microsocks other(test::RandomLoopbackAddress());
    test::JudgeProcess judge(
        {.countries = {{previous.outgoing(), "DE"}, {other.outgoing(), "NL"}}});
    const std::string a = previous.endpoint().text();
    const std::string b = other.endpoint().text();
    // The list names the previous proxy three times and the other one twice, so the test covers
    // repeats within a list as well as the overlap with the stored proxy.
    const auto listing = test::ListingPage({a, b, a, b, a});
    Use(judge, *listing);
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    SetProxy(previous.endpoint().address, previous.endpoint().port, 5);
    // microsocks adds no header, and the judge's plain answer is signed by no pinned key.
    const auto detected = [](const test::Endpoint& proxy, const char* country) {
        return "Proxy detected (" + proxy.address + " : " + std::to_string(proxy.port) +
               ", SOCKS5, elite, unverified, country: " + country + "). Proceed?";
    };
    const std::string noProxy = GetResourceString(IDS_NO_PROXY_FOUND);

    Dialog dialog;
    ModalScript script;
    // Both proxies are declined with Next Proxy. The third step is reached only if the search then
    // runs dry, so a repeated offer would leave the script waiting.
    script
        .When<Dialog>(
            "previous proxy offered",
            [&](Dialog& shown) { return OperationText(shown).starts_with("Do you want"); },
            [&](Dialog& shown) { test::ClickLater(Button(shown, "nextProxyButton")); })
        .When<Dialog>(
            "the other proxy offered",
            [&](Dialog& shown) {
                return OperationText(shown) == detected(other.endpoint(), "Netherlands");
            },
            [&](Dialog& shown) { test::ClickLater(Button(shown, "nextProxyButton")); })
        .When<Dialog>(
            "nothing more", [&](Dialog& shown) { return OperationText(shown) == noProxy; },
            [&](Dialog& shown) { test::ClickLater(Button(shown, "cancelButton")); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(script.Done()) << script.Pending();
    // None in the wording of the search: the previous proxy was offered once, as the previous one,
    // and its three entries on the list add nothing.
    EXPECT_EQ(Count(detected(previous.endpoint(), "Germany")), 0);
    EXPECT_EQ(Count(detected(other.endpoint(), "Netherlands")), 1);
}

TEST_F(SelectingProxyDialogTest, FailedSearchLeavesOnlyCancel) {
    // A port that refuses connections makes the check fail at once, without waiting for a timeout.
    test::RefusingPort refusing;
    const auto listing =
        test::ListingPage({refusing.address() + ":" + std::to_string(refusing.port())});
    UseListing(*listing);
    UseLiveJudge();
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    const std::string noProxy = GetResourceString(IDS_NO_PROXY_FOUND);

    Dialog dialog;
    ModalScript script;
    script.When<Dialog>(
        "search failed",
        [&](Dialog& shown) {
            // The result and the counter are separate labels, so the step waits for both before it
            // looks at the rest.
            return OperationText(shown) == noProxy && ProgressText(shown) == "1 of 1";
        },
        [&](Dialog& shown) {
            EXPECT_EQ(Buttons(shown), kOnlyCancel);
            ExpectResultIsIn(shown, "failed");
            // The fixture tries SOCKS5 only: the advice names that and nothing else.
            EXPECT_TRUE(Has(CauseText(shown), "1 proxy was checked and none passed"))
                << CauseText(shown);
            EXPECT_TRUE(Has(CauseText(shown), "SOCKS5 only")) << CauseText(shown);
            // The shortened word matches both "country" and "countries"; no country filter is on,
            // so neither may be mentioned.
            EXPECT_FALSE(Has(CauseText(shown), "countr")) << CauseText(shown);
            test::SaveScreenshot(shown, "selecting_proxy_failed");
            test::ClickLater(Button(shown, "cancelButton"));
        });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_TRUE(trace.Has(noProxy));
    // A cancelled search leaves the settings without a proxy: empty address, -1 for port and type.
    EXPECT_EQ(StoredProxy(), ":-1 -1");
}

// Declared here because the next test needs it; the definition follows further down, with the
// other tests that use it.
std::unique_ptr<ScriptedPeer> DripProxy(int intervalMs);
constexpr int kDripTimeoutMs = 20000;

TEST_F(SelectingProxyDialogTest, ProgressSaysInitializingUntilCandidatesAreKnown) {
    // While the previous proxy is tested again no list is read, so the test alone moves the
    // counters; the dripping proxy holds the test until Cancel.
    UseLiveJudge();
    WriteProfileInt(kSettingsSection, "NetworkTimeout", kDripTimeoutMs);
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    // One byte every 10000 ms, half of the 20000 ms timeout, so the gap between two bytes never
    // reaches the timeout and the check is not given up during the test.
    const auto drip = DripProxy(kDripTimeoutMs / 2);
    SetProxy(drip->address(), drip->port(), 5);
    Dialog dialog;
    // Makes a condition for one expected text. The pointer is captured by value because the
    // parameter is gone when the returned function runs.
    const auto progressIs = [&](const char* text) {
        return [&, text](Dialog& shown) { return ProgressText(shown) == text; };
    };
    // Each step changes the counters so that the next condition comes true. A total of 2 gives "0
    // of 2"; three checks lift the total to 3, giving "3 of 3"; 4 more give "3 of 7". Had the
    // total stayed 2 underneath, the last text would be "3 of 6".
    ModalScript script;
    script
        .When<Dialog>("initializing", progressIs("initializing..."),
                      [](Dialog& shown) {
                          test::SaveScreenshot(shown, "selecting_proxy_initializing");
                          shown.Engine().AddToTotal(2);
                      })
        .When<Dialog>("counted", progressIs("0 of 2"),
                      [](Dialog& shown) {
                          // More checked than counted: the total follows.
                          for (int i = 0; i < 3; ++i)
                              shown.Engine().CountChecked();
                      })
        .When<Dialog>("checked above total", progressIs("3 of 3"),
                      [](Dialog& shown) { shown.Engine().AddToTotal(4); })
        .When<Dialog>("more counted", progressIs("3 of 7"), [](Dialog& shown) {
            EXPECT_TRUE(Has(IntroText(shown), "patient")) << "still searching";
            test::SaveScreenshot(shown, "selecting_proxy_progress");
            test::ClickLater(Button(shown, "cancelButton"));
        });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(script.Done()) << script.Pending();
    // Cancel leaves the previous proxy stored as it was.
    EXPECT_EQ(StoredProxy(), Pair(*drip) + " 5");
}

// Every control a screen reader reaches says what it is; the buttons say what they do.
TEST_F(SelectingProxyDialogTest, ControlsHaveAccessibleNamesAndButtonsTooltips) {
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    SetProxy("192.0.2.10", 1080, 5);
    Dialog dialog;
    // Shown without exec(): the names can be asked for without an event loop, and no script is
    // needed to close the dialog.
    dialog.show();
    for (const char* name : {"introNote", "currentOperation", "searchEndCause", "progressCount",
                             "networkNote", "okButton", "nextProxyButton", "cancelButton"}) {
        QWidget* widget = dialog.findChild<QWidget*>(name);
        // Stops at the first missing widget, since the lines below would use the null pointer.
        ASSERT_NE(widget, nullptr) << name;
        QAccessibleInterface* control = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_FALSE(control->text(QAccessible::Name).isEmpty()) << name;
    }
    for (const char* name : {"okButton", "nextProxyButton", "cancelButton"})
        EXPECT_FALSE(Button(dialog, name)->toolTip().isEmpty()) << name;
}

// A search that ends without a proxy says which step failed and what to change, names only
// restrictions that were on and only places that exist in Options.
TEST_F(SelectingProxyDialogTest, AFailedSearchSaysWhatFailed) {
    UseLiveJudge();
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    test::RefusingPort refusing;
    const std::string refused = refusing.address() + ":" + std::to_string(refusing.port());
    // A list that can be read but whose only proxy refuses connections: the lists work, the checks
    // fail.
    const auto deadProxy = test::ListingPage({refused});
    // A list that can be read and holds nothing, which must be told apart from one that cannot be
    // read.
    const auto empty = test::ListingPage(std::vector<std::string>{});
    const struct {
        const char* name;
        std::string lists;  // ProxyListingURLs
        bool germanOnly;
        // Parts the explanation must contain, and below it parts it must not. The unwanted ones
        // matter as much: advice about countries is wrong when no country filter was on.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } rows[] = {
        {"none_passed", "http://" + Pair(*deadProxy) + "/socks.htm\n", false,
         {"1 proxy was checked and none passed", "try again later",
          "add proxy lists (Options | Proxy Selection | Advanced...)."},
         {"countr", "limited"}},
        {"none_passed_filtered", "http://" + Pair(*deadProxy) + "/socks.htm\n", true,
         {"1 proxy was checked and none passed", "the country filter (DE, NL)",
          "\"Apply geographical location filter\" (Options | Proxy Selection)"},
         {"add proxy lists"}},
        {"no_list_read", "http://" + refused + "/socks.htm\n", false,
         {"The proxy list could not be read", "80 and 443"},
         {"none passed", "countr"}},
        {"lists_empty", "http://" + Pair(*empty) + "/socks.htm\n", false,
         {"held no proxy to check", "add proxy lists"},
         {"countr"}},
        {"no_list_in_use", "", false,
         {"No proxy list is in use", "Options | Proxy Selection | Advanced..."},
         {"countr"}},
    };
    const std::string noProxy = GetResourceString(IDS_NO_PROXY_FOUND);
    for (const auto& row : rows) {
        // Every setting a row depends on is written again each time, because the values of the
        // previous row are still stored.
        WriteProfileString(kSettingsSection, "ProxyListingURLs", row.lists.c_str());
        // Takes away the limit to SOCKS5 that the fixture sets, so the explanation has no type
        // restriction to name.
        WriteProfileInt(kSettingsSection, "SocksTypeFilter", 0);
        WriteProfileInt(kSettingsSection, "CountryFilterEnabled", row.germanOnly ? 1 : 0);
        // Stored even when the filter is off. The countries may appear in the explanation only in
        // the row that switches the filter on.
        WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "DE\nNL\n");
        SetProxy("", 1080, 5);
        // Declared outside the step because it is examined after exec() has returned, when the
        // label itself is no longer visible.
        std::string cause;
        Dialog dialog;
        ModalScript script;
        script.When<Dialog>(
            "search ended", [&](Dialog& shown) { return OperationText(shown) == noProxy; },
            [&](Dialog& shown) {
                cause = CauseText(shown);
                EXPECT_EQ(Buttons(shown), kOnlyCancel) << row.name;
                ExpectResultIsIn(shown, row.name);
                const QString file = QStringLiteral("selecting_proxy_cause_") + row.name;
                test::SaveScreenshot(shown, file);
                // The cause keeps the palette's text colour on a dark desktop too.
                const QPalette light = shown.palette();
                // Starts as a copy, so the colours not set below stay those of the light palette.
                QPalette dark = light;
                dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
                dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
                dark.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
                dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
                dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
                shown.setPalette(dark);
                test::SaveScreenshot(shown, file + QStringLiteral("_dark"));
                // Only the second screenshot needs the dark palette; the dialog goes on with its
                // own.
                shown.setPalette(light);
                test::ClickLater(Button(shown, "cancelButton"));
            });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected) << row.name;
        EXPECT_TRUE(script.Done()) << row.name << ": " << script.Pending();
        for (const std::string& part : row.present)
            EXPECT_TRUE(Has(cause, part)) << row.name << ": missing \"" << part << "\" in " << cause;
        for (const std::string& part : row.absent)
            EXPECT_FALSE(Has(cause, part)) << row.name << ": unwanted \"" << part << "\" in "
                                           << cause;
        EXPECT_FALSE(Has(cause, "Options | Automatic")) << row.name;
        EXPECT_TRUE(trace.Has(cause)) << row.name << ": the cause reaches the trace log";
    }
}

// Stored values that make no sense must fail like any dead proxy. "many" and a number too large
// for an int are read as port 0, while "-5" is read as -5 and shown that way.
TEST_F(SelectingProxyDialogTest, AbsurdPreviousProxyFailsItsTestAndTheSearchFollows) {
    UseLiveJudge();
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    WriteProfileInt(kSettingsSection, "Maxt", 0);
    // Numeric loopback addresses only: a name would be looked up on the network.
    const struct {
        const char* port;
        const char* type;
        const char* checking;
    } cases[] = {{"many", "5", "Checking 127.0.0.1 : 0 ..."},
                 {"99999999999", "5", "Checking 127.0.0.1 : 0 ..."},
                 {"-5", "5", "Checking 127.0.0.1 : -5 ..."},
                 {"1", "bogus", "Checking 127.0.0.1 : 1 ..."}};
    const std::string noProxy = GetResourceString(IDS_NO_PROXY_FOUND);
    for (const auto& row : cases) {
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", "127.0.0.1");
        WriteProfileString(kSettingsSection, "ActiveSOCKSPort", row.port);
        WriteProfileString(kSettingsSection, "ActiveSOCKSType", row.type);
        Dialog dialog;
        ModalScript script;
        script.When<Dialog>(
            "search failed", [&](Dialog& shown) { return OperationText(shown) == noProxy; },
            [&](Dialog& shown) { test::ClickLater(Button(shown, "cancelButton")); });
        // The dialog opens and reaches the end of the search for each row, so the bad value
        // neither stops it nor is offered.
        EXPECT_EQ(dialog.exec(), QDialog::Rejected) << row.port << " " << row.type;
        EXPECT_TRUE(script.Done()) << script.Pending();
        EXPECT_TRUE(trace.Has(row.checking)) << row.checking;
        // The original text is still stored, not the number that was read from it.
        EXPECT_EQ(GetSettingString("ActiveSOCKSPort", ""), row.port) << "Cancel stores nothing";
        EXPECT_EQ(GetSettingString("ActiveSOCKSType", ""), row.type);
    }
}

// No validation service answers (the one judge named is a dead loopback URL, and there is no
// own validation service): the engine's message, which names the judges tried, is told in a
// message box and stays in the dialog, in place of "try more countries or lists"; the sound
// proxy is never offered. The previous proxy's check already tells, and no search follows.
TEST_F(SelectingProxyDialogTest, NoJudgeAnsweringIsToldInsteadOfTheSearchsWords) {
    test::RefusingPort refusing;
    const std::string deadJudge = refusing.address() + ":" + std::to_string(refusing.port());
    // A working proxy, listed and later also stored as the previous one. With no judge to confirm
    // it there is no verdict, so it must not be offered.
    test::Microsocks sound(test::RandomLoopbackAddress());
    const auto listing = test::ListingPage({sound.endpoint().text()});
    UseListing(*listing);
    WriteProfileString(kSettingsSection, "ValidationURLs",
                       ("http://" + deadJudge + "/get?show_env=1&sk=%s\n").c_str());
    WriteProfileString(kSettingsSection, "ContentHost", "");
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    const std::string noProxy = GetResourceString(IDS_NO_PROXY_FOUND);

    // The first pass meets the dead judge in the search, the second already in the check of the
    // previous proxy.
    for (const bool previous : {false, true}) {
        SetProxy(previous ? sound.endpoint().address : "", sound.endpoint().port, 5);
        // The recording desktop keeps its messages across both passes, and the list its
        // connections, so each pass is measured against the count before it.
        const size_t shownBefore = desktop.messages().size();
        const int listingReads = listing->connections();
        Dialog dialog;
        ModalScript script;
        script.When<Dialog>(
            "failure told",
            [&](Dialog& shown) {
                // Recognised by the judge's address and port, which the engine's message contains
                // and the search's usual closing words do not.
                return OperationText(shown).find(deadJudge) != std::string::npos;
            },
            [&](Dialog& shown) {
                EXPECT_EQ(Buttons(shown), kOnlyCancel);
                // The whole message fits the dialog.
                auto* label = shown.findChild<QLabel*>("currentOperation");
                // heightForWidth is the height the wrapped text needs at the label's present
                // width; a smaller label would cut the message off.
                EXPECT_GE(label->height(), label->heightForWidth(label->width()));
                if (!previous)
                    test::SaveScreenshot(shown, "selecting_proxy_no_judge");
                test::ClickLater(Button(shown, "cancelButton"));
            });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected) << previous;
        EXPECT_TRUE(script.Done()) << script.Pending();
        // Exactly one new box. Stops otherwise, because the last message is read next.
        ASSERT_EQ(desktop.messages().size(), shownBefore + 1) << previous;
        const auto& message = desktop.messages().back();
        // The label's text can still be read after the dialog has closed, so box and dialog are
        // compared word for word.
        EXPECT_EQ(message.text, OperationText(dialog)) << previous;
        EXPECT_EQ(message.icon, MessageIcon::Error);
        EXPECT_FALSE(trace.Has(noProxy)) << previous;
        // Only the second pass stores the proxy's address; the first expects the address part to
        // be empty, with the same port and type.
        const std::string stored =
            previous ? sound.endpoint().text() : ":" + std::to_string(sound.endpoint().port);
        EXPECT_EQ(StoredProxy(), stored + " 5") << "Cancel stores nothing";
        if (previous) {
            // The list is not read again: the failure of the check ends the run before a search
            // begins.
            EXPECT_EQ(listing->connections(), listingReads) << "no search after the check";
        }
    }
}

// A SOCKS5 proxy that grants the tunnel, reads the validation request and then sends one byte
// every `intervalMs`, holding a check for as long as the check lets it.
std::unique_ptr<ScriptedPeer> DripProxy(int intervalMs) {
    // The 4096 bytes at one every 10000 ms would last over eleven hours, so the script never runs
    // out during a test and only the checking side can end the connection.
    return std::make_unique<ScriptedPeer>(
        test::Socks5TunnelThen({ScriptedPeer::Drip(std::string(4096, 'x'), intervalMs)}));
}

// The blank line closes the headers of the validation request. Once the proxy has received it, the
// tunnel is up and the check is waiting for the answer.
bool Dripping(const ScriptedPeer& proxy) {
    return proxy.received().find("\r\n\r\n") != std::string::npos;
}

constexpr int kLongTimeoutMs = 20000;

TEST_F(SelectingProxyDialogTest, CancelEndsTheTestOfADrippingPreviousProxy) {
    UseLiveJudge();
    WriteProfileInt(kSettingsSection, "NetworkTimeout", kLongTimeoutMs);
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    const auto drip = DripProxy(kLongTimeoutMs / 2);
    SetProxy(drip->address(), drip->port(), 5);

    Dialog dialog;
    ModalScript script;
    // The window is up and alive while the proxy is tested again on another thread.
    script.When<Dialog>(
        "testing the previous proxy", [&](Dialog&) { return Dripping(*drip); },
        [&](Dialog& shown) {
            EXPECT_EQ(OperationText(shown), "Checking " + Where(*drip) + " ...");
            // OK and Next Proxy stay disabled during the test, as there is no verdict to act on
            // yet; Cancel has to work throughout.
            EXPECT_EQ(Buttons(shown), kOnlyCancel);
            test::SaveScreenshot(shown, "selecting_proxy_checking_previous");
            test::ClickLater(Button(shown, "cancelButton"));
        });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(script.Done()) << script.Pending();
    // The limit is 5000 ms, half the gap between two bytes and a quarter of the timeout. Staying
    // below it shows that Cancel interrupts the wait instead of sitting out the next byte or the
    // timeout.
    EXPECT_LT(took, std::chrono::milliseconds(kLongTimeoutMs / 4));
    EXPECT_TRUE(trace.Has("CheckProxy: " + Where(*drip) + " - check cancelled"));
    EXPECT_FALSE(trace.Has("StartCheckerThreads")) << "no search after Cancel";
}

TEST_F(SelectingProxyDialogTest, OkStopsTheSearchBeforeTheLaunch) {
    test::Microsocks honest(test::RandomLoopbackAddress());
    // The second proxy on the list passes no verdict: its check is the one still running when the
    // first proxy is offered.
    const auto drip = DripProxy(kLongTimeoutMs / 2);
    test::JudgeProcess judge({.countries = {{honest.outgoing(), "DE"}}});
    const auto listing = test::ListingPage({honest.endpoint().text(), test::Pair(*drip)});
    Use(judge, *listing);
    WriteProfileInt(kSettingsSection, "NetworkTimeout", kLongTimeoutMs);
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    WriteProfileInt(kSettingsSection, "Maxt", 2);

    // On the heap so that the moment of its destruction can be chosen: after the trace has been
    // checked.
    auto dialog = std::make_unique<Dialog>();
    ModalScript script;
    // Both halves are needed. The buttons show that the working proxy is on offer, and Dripping
    // shows that the other check is really waiting, so OK has something to interrupt.
    script.When<Dialog>(
        "offered while another check is in flight",
        [&](Dialog& shown) { return Buttons(shown) == kOfferButtons && Dripping(*drip); },
        [&](Dialog& shown) { test::ClickLater(Button(shown, "okButton")); });
    EXPECT_EQ(dialog->exec(), QDialog::Accepted);
    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_EQ(StoredProxy(), honest.endpoint().text() + " 5");
    // Still owned by the dialog, not yet destroyed: OK alone has interrupted the dripping check.
    EXPECT_TRUE(test::WaitUntil(
        [&] { return trace.Has("CheckProxy: " + Where(*drip) + " - check cancelled"); }));
    // Comes after the wait on purpose: destroying the dialog ends its engine as well, and a
    // cancelled check would then prove nothing about OK.
    dialog.reset();
}

}  // namespace
