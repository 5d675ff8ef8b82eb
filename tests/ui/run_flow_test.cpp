// The run flow of the main window: firewall warning, proxy selection, launch and report, with
// real proxies and the judge on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <filesystem>

#include "launch/socks_runner.h"
#include "platform/executable_lookup.h"
#include "resources/string_table.h"
#include "shell/installation.h"
#include "shell/string_format.h"
#include "shell/user_messages.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "tests/ui/wait_until.h"
#include "ui/firewall_warning_dialog.h"
#include "ui/main_dialog.h"
#include "ui/qt_desktop.h"
#include "ui/selecting_proxy_dialog.h"

namespace {

namespace fs = std::filesystem;
using Selection = CSelectingProxyDialog;
using test::ModalScript;
using test::ScriptedPeer;

// The label is found by its object name. findChild gives null when no child matches, so renaming
// the label in the dialog crashes these tests instead of failing an expectation.
std::string OperationText(Selection& dialog) {
    return dialog.findChild<QLabel*>("currentOperation")->text().toStdString();
}
// Null when the dialog has no button of that name; the callers pass the result on unchecked, so
// the names here and in the dialogs must change together.
QPushButton* Button(QWidget& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(name);
}

class RunFlowTest : public test::UiTest {
protected:
    // The destructor's body runs before the members and the base fixture go, so engines still
    // waiting in the deleter finish while everything they may write to exists.
    ~RunFlowTest() override { DrainDeleter(); }

    // Waits until every engine handed to the deleter so far has been destroyed: a marker
    // posted after them comes out last.
    void DrainDeleter() {
        // The flag is shared, not a local variable, because a wait that gives up returns from here
        // while the marker is still queued and will set it later.
        auto deleted = std::make_shared<std::atomic<bool>>(false);
        deleter.Post(std::make_unique<test::DeletionMarker>(deleted));
        EXPECT_TRUE(test::WaitUntil([&] { return deleted->load(); }));
    }

    // The message expected after the launcher's own one. It is built from the same resource and
    // contact page as the program's, so a change of wording there does not break the tests.
    std::string RunFailure() const {
        return FormatResourceString(IDS_RUN_ERROR, ContactPageURL().c_str());
    }

    // Declared before the window, which keeps a reference to it: members are built in this order
    // and destroyed in reverse, so the deleter outlives the window.
    CDeferredDeleter deleter;
    CMainDialog window{deleter};
};

// Proxies that accept and never answer keep the checkers busy for the whole test.
std::vector<std::unique_ptr<ScriptedPeer>> SilentProxies(size_t count) {
    // The caller must keep the returned vector for the whole run, since it owns the peers that the
    // search connects to.
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    for (size_t i = 0; i < count; ++i)
        silent.push_back(std::make_unique<ScriptedPeer>(
            std::vector<ScriptedPeer::Step>{ScriptedPeer::Silence()}));
    return silent;
}

// Writes each peer as address:port, in the given order, and serves the result as a proxy list. The
// page is a peer too, so it has to stay alive until the search has read it.
std::unique_ptr<ScriptedPeer> ListingOf(const std::vector<std::unique_ptr<ScriptedPeer>>& peers) {
    std::vector<std::string> pairs;
    for (const auto& peer : peers)
        pairs.push_back(test::Pair(*peer));
    return test::ListingPage(pairs);
}

// The program's socksifier runner for one test, ended with it.
struct RunnerSession {
    RunnerSession() : created(socksRunner.CreateInstance()) {}
    // Also runs when GTEST_SKIP or a failed ASSERT leaves the test early, because both simply
    // return from the test's body. A runner that was never created is not terminated.
    ~RunnerSession() {
        if (created)
            socksRunner.TerminateSocksRunner();
    }
    // Fixed at construction; a test must look at it before launching anything and skip when it is
    // false.
    const bool created;
};

constexpr const char kNoSocksifier[] =
    "socksRunner.CreateInstance() failed: this build does not carry the socksifier files "
    "(resources 142-144)";

// The whole path with nothing replaced by a mock: the search finds the proxy, OK accepts it, curl
// is launched through the socksifier, and the judge's page shows which address the request came
// from.
TEST_F(RunFlowTest, AcceptedProxyCarriesTheLaunchedProgram) {
    // The program's PATH changes for the socksifier; it comes back with the home.
    home.SetEnv("PATH", std::getenv("PATH"));
    // Created only after PATH has been registered with the home, otherwise the home would not know
    // the value to put back.
    RunnerSession runner;
    if (!runner.created)
        GTEST_SKIP() << kNoSocksifier;
    const std::string curl = platform::FindInPath("curl");
    ASSERT_FALSE(curl.empty()) << "curl is needed as the launched program";

    test::Microsocks proxy(test::RandomLoopbackAddress());
    // The judge knows the proxy's outgoing address as German. That one entry supplies both the
    // country in the offer and the DE in the page that curl saves.
    test::JudgeProcess judge({.countries = {{proxy.outgoing(), "DE"}}});
    const auto listing = test::ListingPage({proxy.endpoint().text()});
    Use(judge, *listing);
    // 1 selects the automatic search; 0, used by other tests here, is manual mode with the stored
    // proxy.
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    // Loopback is reached directly unless the socksifier is told otherwise.
    home.SetEnv("VEILSTRAND_DIRECT", (proxy.endpoint().address + "/32").c_str());
    const std::string output = home.root() + "/seen-by-judge.txt";
    // The parameters are the browser's, and curl is this user's browser.
    WriteProfileString(kSettingsSection, "WebBrowserPath", curl.c_str());
    // "--noproxy *" makes curl ignore any proxy named in its environment, so only the socksifier
    // can carry the request through the proxy. "-o" saves the page where the test can read it.
    WriteProfileString(kSettingsSection, "AppCmdLine",
                       ("-s --noproxy * -o " + output + " " + judge.Url("/")).c_str());

    // Compared as a whole, so address, port, type, level, verdict and country must all be right
    // before OK is clicked.
    const std::string offer = "Proxy detected (" + proxy.endpoint().address + " : " +
                              std::to_string(proxy.endpoint().port) +
                              ", SOCKS5, elite, unverified, country: Germany). Proceed?";
    // The script has to be ready before RunApplication, which does not return until the dialogs it
    // opens are closed; the steps are played from inside that call.
    ModalScript script;
    script.When<Selection>(
        "proxy offered", [&](Selection& shown) { return OperationText(shown) == offer; },
        [](Selection& shown) { test::ClickLater(Button(shown, "okButton")); });
    window.RunApplication(curl);
    EXPECT_TRUE(script.Done()) << script.Pending();
    // The stored form is address:port, a space and the type, where 5 stands for SOCKS5.
    EXPECT_EQ(StoredProxy(), proxy.endpoint().text() + " 5");
    EXPECT_TRUE(trace.Has("Run success"));
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
    // The launched program runs on its own and may still be working when RunApplication returns,
    // so its file is waited for.
    ASSERT_TRUE(test::WaitUntil([&] { return !test::ReadFile(output).empty(); }));
    // The page starts with the address the judge saw. Had curl connected directly, it would not be
    // the proxy's outgoing address.
    EXPECT_TRUE(test::ReadFile(output).starts_with(proxy.outgoing() + " DE"))
        << test::ReadFile(output);
}

// A new profile whose only changes point the judges, the list and the country table at the
// lab: public judges (httpbin over HTTPS and HTTP), no own judge. The offer names the proxy's
// level and country.
TEST_F(RunFlowTest, PublicJudgesOfferAProxyWithItsLevelAndCountry) {
    test::Microsocks proxy(test::RandomLoopbackAddress());
    test::Httpbin https(test::Httpbin::Scheme::kHttps);
    test::Httpbin http;
    home.SetEnv("VEILSTRAND_CA_FILE", https.caFile().c_str());
    in_addr exit{};
    // inet_pton returns 1 only for a valid address, and leaves the result in network byte order.
    ASSERT_EQ(::inet_pton(AF_INET, proxy.outgoing().c_str(), &exit), 1);
    const std::string geoip = home.root() + "/geoip";
    const std::string exitNumber = std::to_string(ntohl(exit.s_addr));
    test::WriteFile(geoip, "# lab\n" + exitNumber + "," + exitNumber + ",DE\n");
    WriteProfileString(kSettingsSection, "ContentHost", "");
    WriteProfileString(kSettingsSection, "GeoIPFile", geoip.c_str());
    WriteProfileString(
        kSettingsSection, "ValidationURLs",
        (https.Url("/get?show_env=1&sk=%s") + "\n" + http.Url("/get?show_env=1&sk=%s") + "\n")
            .c_str());
    const auto listing = test::ListingPage({proxy.endpoint().text()});
    // The word before the URL gives the type of the proxies on that list.
    WriteProfileString(kSettingsSection, "ProxyListingURLs",
                       ("socks5 http://" + listing->address() + ":" +
                        std::to_string(listing->port()) + "/socks5.txt\n")
                           .c_str());
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);

    // The offer is compared by its beginning and its end, which leaves the word on verification
    // between them open.
    const std::string offer = "Proxy detected (" + proxy.endpoint().address + " : " +
                              std::to_string(proxy.endpoint().port) + ", SOCKS5, elite, ";
    ModalScript script;
    script.When<Selection>(
        "proxy offered",
        [&](Selection& shown) {
            const std::string text = OperationText(shown);
            return text.starts_with(offer) && text.ends_with("country: Germany). Proceed?");
        },
        [](Selection& shown) {
            test::SaveScreenshot(shown, "selecting_proxy_public_judges");
            // Cancel, because the offer is all this test is about; the program named below is not
            // launched.
            test::ClickLater(Button(shown, "cancelButton"));
        });
    window.RunApplication("/usr/bin/true");
    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_TRUE(trace.Has("ProbeJudges: this computer's own address is 127.0.0.1"));
}

// The browser parameters go to the web browser (the configured one, or one we know by its
// file), never to another program, which would take them for its own arguments.
TEST_F(RunFlowTest, OnlyBrowsersGetTheBrowserParameters) {
    home.SetEnv("PATH", std::getenv("PATH"));
    RunnerSession runner;
    if (!runner.created)
        GTEST_SKIP() << kNoSocksifier;
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    // Nothing needs to listen at this address: the launched programs are shell scripts that only
    // print their arguments and make no connection.
    SetProxy("127.0.0.1", 9, 5);
    // The quotes show that the setting is split the way a command line is: "a b" must arrive as
    // one argument.
    WriteProfileString(kSettingsSection, "AppCmdLine", "http://127.0.0.2:9/start \"a b\"");
    // The space in the name checks that the path is compared and started as a whole.
    const std::string configured = home.root() + "/my browser";
    WriteProfileString(kSettingsSection, "WebBrowserPath", configured.c_str());
    const std::string output = home.root() + "/arguments.txt";
    const struct {
        std::string program;
        std::string arguments;
    } rows[] = {
        {home.root() + "/chat", ""},
        {configured, "[http://127.0.0.2:9/start][a b]"},
    };
    for (const auto& row : rows) {
        // The script writes to a second name and then renames it. A rename within one directory
        // happens in one step, so once the output exists it is complete.
        test::WriteFile(row.program, "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + output +
                                         ".new'\nmv '" + output + ".new' '" + output + "'\n");
        fs::permissions(row.program, fs::perms::owner_all);
        // Without this the second row would find the first row's file and stop waiting at once.
        // Removing a file that is not there is no error.
        fs::remove(output);
        ModalScript script;
        script.On<Selection>("confirmation", [](Selection& dialog) {
            test::ClickLater(Button(dialog, "okButton"));
        });
        window.RunApplication(row.program);
        EXPECT_TRUE(script.Done()) << script.Pending();
        ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(output); })) << row.program;
        // printf prints its format once when there are no arguments.
        const std::string expected = row.arguments.empty() ? "[]" : row.arguments;
        EXPECT_EQ(test::ReadFile(output), expected) << row.program;
    }
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
    // Each launch settled with the desktop's busy wait, not a frozen window.
    EXPECT_EQ(desktop.busyWaits(), 2);
}

// The launch's dialogs open over the main window, with the program's icon.
TEST_F(RunFlowTest, LaunchDialogsAreCentredOnTheWindowWithItsIcon) {
    WriteProfileInt(kSettingsSection, "WarnAboutFirewall", 1);
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    SetProxy("127.0.0.1", 9, 5);
    // Away from the screen's centre, with room for each dialog around the window's.
    window.move(100, 60);
    window.show();
    std::vector<std::string> checked;
    const auto check = [&](QDialog& dialog) {
        // Both windows are top-level, so both rectangles are in screen coordinates and their
        // centres can be compared directly.
        const QPoint offset = dialog.geometry().center() - window.geometry().center();
        // manhattanLength adds the absolute x and y offsets: (2, -2) gives 4 and passes, (3, 2)
        // gives 5 and fails. The small allowance covers rounding.
        EXPECT_LE(offset.manhattanLength(), 4)
            << dialog.windowTitle().toStdString() << " " << offset.x() << "," << offset.y();
        EXPECT_FALSE(dialog.windowIcon().isNull()) << dialog.windowTitle().toStdString();
        checked.push_back(dialog.windowTitle().toStdString());
    };
    ModalScript script;
    script
        .On<CFirewallWarningDialog>("firewall warning",
                                    [&](CFirewallWarningDialog& dialog) {
                                        check(dialog);
                                        test::ClickLater(Button(dialog, "proceedButton"));
                                    })
        .On<Selection>("confirmation", [&](Selection& dialog) {
            check(dialog);
            test::ClickLater(Button(dialog, "cancelButton"));
        });
    window.RunApplication("/bin/true");
    EXPECT_TRUE(script.Done()) << script.Pending();
    // Proves that the check ran for both dialogs, and in this order; a dialog that never opened
    // would otherwise go unnoticed.
    EXPECT_EQ(checked, (std::vector<std::string>{"Firewall Warning", "Selecting proxy..."}));
}

TEST_F(RunFlowTest, CancelLaunchesNothingAndTheEngineEndsInTheBackground) {
    const auto silent = SilentProxies(3);
    const auto listing = ListingOf(silent);
    UseListing(*listing);
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);

    ModalScript script;
    // Waits for the engine's counter to move, so that Cancel falls in the middle of a running
    // search.
    script.When<Selection>(
        "checking", [](Selection& shown) { return shown.Engine().Progress().checked > 0; },
        [](Selection& shown) {
            test::SaveScreenshot(shown, "selecting_proxy_searching");
            test::ClickLater(Button(shown, "cancelButton"));
        });
    window.RunApplication("/usr/bin/true");
    EXPECT_TRUE(script.Done()) << script.Pending();
    // An empty address with -1 for port and type: no proxy has been stored.
    EXPECT_EQ(StoredProxy(), ":-1 -1");
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
    // This line is traced before the user has decided on a proxy, so it appears even though
    // nothing is launched; only "Run success" and "Run failure" report a launch.
    EXPECT_TRUE(trace.Has("Running application: /usr/bin/true"));
    EXPECT_TRUE(trace.Has("running over SOCKS proxy"));
    EXPECT_FALSE(trace.Has("Run success"));
    EXPECT_FALSE(trace.Has("Run failure"));

    // Drained here and not left to the destructor, because the next line expects a trace that the
    // engine writes while it is being destroyed.
    DrainDeleter();
    EXPECT_TRUE(trace.Has("JoinCheckerThreads: finished"));
}

TEST_F(RunFlowTest, FastHttpModeFollowsThePathAndTheSetting) {
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    WriteProfileInt(kSettingsSection, "Maxt", 0);
    // Fast HTTP mode needs both a Chromium-family program name and the setting: the same chromium
    // path is fast with 1 and not with 0, while firefox stays slow even with 1. The paths need not
    // exist, as each row ends with Cancel.
    const struct {
        const char* path;
        int useFastHttp;
        bool fast;
    } cases[] = {
        {"/opt/x/chromium", 1, true},       {"/opt/x/google-chrome-stable", 1, true},
        {"/opt/x/chromium", 0, false},      {"/opt/x/firefox", 1, false},
        {"/opt/ie/iexplore.exe", 1, false},
    };
    const std::string noProxy = GetResourceString(IDS_NO_PROXY_FOUND);
    for (const auto& row : cases) {
        // A previous HTTP proxy is tested again only in fast HTTP mode; this one hangs up.
        ScriptedPeer proxy({ScriptedPeer::ReadUntil("\r\n\r\n")});
        SetProxy(proxy.address(), proxy.port(), 1);
        WriteProfileInt(kSettingsSection, "UseFastHttpProxy", row.useFastHttp);
        ModalScript script;
        script.When<Selection>(
            "search failed", [&](Selection& shown) { return OperationText(shown) == noProxy; },
            [](Selection& shown) { test::ClickLater(Button(shown, "cancelButton")); });
        window.RunApplication(row.path);
        EXPECT_TRUE(script.Done()) << script.Pending();
        // Whether the old HTTP proxy was contacted at all is the visible sign of the mode; the
        // number of connections does not matter.
        EXPECT_EQ(proxy.connections() > 0, row.fast) << row.path << " " << row.useFastHttp;
        EXPECT_TRUE(trace.Has(std::string("Running application: ") + row.path));
    }
}

TEST_F(RunFlowTest, ManualModeWithoutAnAddressAsksForOne) {
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    bool selectionShown = false;
    ModalScript script;
    // A step that must not be played. If the dialog opened after all, it would be noted and
    // closed, so the test fails instead of hanging.
    script.On<Selection>("never", [&](Selection& shown) {
        selectionShown = true;
        shown.reject();
    });
    window.RunApplication("/usr/bin/true");
    EXPECT_FALSE(selectionShown);
    // Stops here on any other count, since the lines below index the first message.
    ASSERT_EQ(desktop.messages().size(), 1u);
    EXPECT_EQ(desktop.messages()[0].text,
              "Please supply proxy server IP address in Settings dialog.");
    EXPECT_EQ(desktop.messages()[0].icon, MessageIcon::Error);
    EXPECT_FALSE(trace.Has("Running application: /usr/bin/true"));
}

TEST_F(RunFlowTest, FailedLaunchAddsTheRunErrorToTheLaunchersMessage) {
    const std::string notExecutable = home.root() + "/notes.txt";
    test::WriteFile(notExecutable, "not a program\n");
    ::chmod(notExecutable.c_str(), 0644);
    const std::string missing = home.root() + "/no/such/browser";
    // The launcher's message carries the errno of the failed start: ENOENT for the missing file,
    // EACCES for the one with mode 0644.
    const auto cannotRun = [](const std::string& path, int error) {
        return FormatResourceString(IDS_CANNOT_RUN_PROCESS, path.c_str(), error,
                                    ContactPageURL().c_str());
    };
    const struct {
        const char* name;
        std::string path;
        int type;
        std::vector<std::string> messages;
        // Null where the launcher traces nothing of its own that is worth checking.
        const char* launcherTrace;
    } cases[] = {
        {"missing program", missing, 5, {cannotRun(missing, ENOENT), RunFailure()}, nullptr},
        {"not executable",
         notExecutable,
         4,
         {cannotRun(notExecutable, EACCES), RunFailure()},
         nullptr},
        // The fixture creates no proxy object: the browser is created, then cannot get its proxy.
        {"http launch",
         "/usr/bin/true",
         1,
         {FormatResourceString(IDS_PROXY_SETTINGS_FAILED, kResultNoInterface,
                               ContactPageURL().c_str()),
          RunFailure()},
         "Run: success"},
    };
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    for (const auto& row : cases) {
        // Each row has a trace and a desktop of its own, so lines and messages left by an earlier
        // row cannot satisfy or spoil its expectations.
        test::TraceCapture rowTrace(home.root() + "/" + row.name + ".log");
        SetProxy("192.0.2.10", 1080, row.type);
        test::RecordingDesktop rowDesktop;
        ModalScript script;
        script.On<Selection>("confirmation",
                             [](Selection& shown) { test::ClickLater(Button(shown, "okButton")); });
        window.RunApplication(row.path);
        EXPECT_TRUE(script.Done()) << script.Pending();
        std::vector<std::string> texts;
        for (const auto& message : rowDesktop.messages()) {
            texts.push_back(message.text);
            EXPECT_EQ(message.icon, MessageIcon::Error);
        }
        // Order counts: the specific reason comes first, the general run error second.
        EXPECT_EQ(texts, row.messages) << row.name;
        EXPECT_TRUE(rowTrace.Has("Run failure")) << row.name;
        EXPECT_FALSE(rowTrace.Has("Run success")) << row.name;
        if (row.launcherTrace) {
            EXPECT_TRUE(rowTrace.Has(row.launcherTrace));
        }
        // The engine's destruction traces too; the capture must outlive it.
        DrainDeleter();
    }
}

// A program the socksifier refuses: the user reads the launcher's own reason in real message
// boxes, never a silent success.
TEST_F(RunFlowTest, ARefusedProgramShowsTheLaunchersReason) {
    home.SetEnv("PATH", std::getenv("PATH"));
    RunnerSession runner;
    if (!runner.created)
        GTEST_SKIP() << kNoSocksifier;
    const std::string program = VEILSTRAND_TEST_STATIC_MARKER;
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    SetProxy("127.0.0.1", 9, 5);
    const std::string refused = FormatResourceString(
        IDS_LAUNCHER_REFUSED, program.c_str(),
        ("vss: refusing to start " + program +
         ": it is statically linked: no dynamic loader runs in it to load the hook library; its "
         "connections would not go through the proxy")
            .c_str());

    // SetDesktop hands back the one it replaces. The recording desktop is kept here and put back
    // after the run; in between, messages open as real boxes.
    std::unique_ptr<CDesktop> recording = SetDesktop(std::make_unique<CQtDesktop>());
    std::vector<std::string> shown;
    const auto answer = [&](QMessageBox& box) {
        // The text is noted before the click is scheduled, so the second step can already compare
        // against it.
        shown.push_back(box.text().toStdString());
        test::ClickLater(box.button(QMessageBox::Ok));
    };
    ModalScript script;
    script.On<Selection>("confirmation",
                         [](Selection& dialog) { test::ClickLater(Button(dialog, "okButton")); });
    script.On<QMessageBox>("the launcher's reason", [&](QMessageBox& box) {
        test::SaveScreenshot(box, "launch_refused");
        answer(box);
    });
    // Not the first box again while its click is still on the way.
    script.When<QMessageBox>(
        "the run error",
        [&](QMessageBox& box) { return box.text().toStdString() != shown.front(); }, answer);
    window.RunApplication(program);
    SetDesktop(std::move(recording));

    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_EQ(shown, (std::vector<std::string>{refused, RunFailure()}));
    EXPECT_TRUE(trace.Has(refused));
    EXPECT_TRUE(trace.Has("Run failure"));
    EXPECT_FALSE(trace.Has("Run: success"));
    DrainDeleter();
}

TEST_F(RunFlowTest, ClosingEveryWindowEndsTheRunAtOnce) {
    // As a termination signal does, during the firewall warning and during the search.
    const auto silent = SilentProxies(2);
    const auto listing = ListingOf(silent);
    UseListing(*listing);
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    WriteProfileInt(kSettingsSection, "WarnAboutFirewall", 1);

    bool selectionShown = false;
    {
        // A window of its own, because it gets closed. It shares the fixture's deleter, so its
        // engine is still waited for at the end.
        CMainDialog closing(deleter);
        closing.show();
        ModalScript script;
        script
            .On<CFirewallWarningDialog>(
                "warning", [](CFirewallWarningDialog&) { QApplication::closeAllWindows(); })
            .On<Selection>("never", [&](Selection& shown) {
                selectionShown = true;
                shown.reject();
            });
        closing.RunApplication("/usr/bin/true");
        // The warning's step was played and the selection's is still waiting: closing the windows
        // ended the run before a proxy was looked for.
        EXPECT_EQ(script.Pending(), "never");
        EXPECT_FALSE(closing.isVisible());
    }
    EXPECT_FALSE(selectionShown);
    // Has to be checked before the second run, which does write this line.
    EXPECT_FALSE(trace.Has("Running application: /usr/bin/true"));

    WriteProfileInt(kSettingsSection, "WarnAboutFirewall", 0);
    {
        CMainDialog closing(deleter);
        closing.show();
        ModalScript script;
        script.When<Selection>(
            "checking", [](Selection& shown) { return shown.Engine().Progress().checked > 0; },
            [](Selection&) { QApplication::closeAllWindows(); });
        closing.RunApplication("/usr/bin/true");
        EXPECT_TRUE(script.Done()) << script.Pending();
        EXPECT_FALSE(closing.isVisible());
    }
    EXPECT_TRUE(trace.Has("Running application: /usr/bin/true"));
    // Closing the windows during the search counts as neither success nor failure, and tells the
    // user nothing.
    EXPECT_FALSE(trace.Has("Run success"));
    EXPECT_FALSE(trace.Has("Run failure"));
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
}

}  // namespace
