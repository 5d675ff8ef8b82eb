// The main window: its controls, its buttons, the question box and the recent programs.
#include "ui/main_dialog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "shell/installation.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "tests/ui/wait_until.h"
#include "ui/qt_desktop.h"
#include "ui/selecting_proxy_dialog.h"
#include "ui/support_request_dialog.h"

namespace {

using test::ModalScript;

// These tests store no proxy, so with selection type 0 a launch stops at this message. Its
// appearance is therefore the sign that a program was really passed on to be run.
const std::string kNoManualProxy = "Please supply proxy server IP address in Settings dialog.";
// Shown when no browser path is configured and none was found; here the launch is given up before
// a proxy is looked at.
const std::string kNoBrowser =
    "Cannot determine web browser executable file location. Please specify path to web browser "
    "exe file through 'Options' dialog box or use 'Launch Other...' button.";

// A main window on fresh settings, with short ways to its controls and to the stored list of
// recent programs.
class MainDialogTest : public test::UiTest {
protected:
    QPushButton* Button(const char* name) { return window.findChild<QPushButton*>(name); }
    QLineEdit* Question() { return window.findChild<QLineEdit*>("questionEdit"); }

    // Reads the list through the window's own loader, so blank lines are already dropped. Tests
    // that care about the stored form read the setting itself.
    static std::vector<std::string> RecentApps() {
        std::vector<std::string> apps;
        CMainDialog::LoadRecentApps(apps);
        return apps;
    }
    // Writes the raw setting, one path to a line, without the tidying that AddRecentApp() does.
    static void StoreRecentApps(const std::string& value) {
        WriteProfileString(kSettingsSection, "RecentAppsList", value.c_str());
    }
    // Items of the recent-programs menu: "text=id" with "!" before a disabled one.
    std::vector<std::string> MenuItems(QMenu& menu) {
        // The id is the number kept in the action's data, and is the one OnRecentAppCommand()
        // takes. For example, an enabled first entry for /usr/bin/a gives "a=1024".
        std::vector<std::string> items;
        for (QAction* action : menu.actions())
            items.push_back((action->isEnabled() ? "" : "!") + action->text().toStdString() + "=" +
                            std::to_string(action->data().toInt()));
        return items;
    }

    // Must come before the window, which is given it and has to be destroyed first.
    CDeferredDeleter deleter;
    CMainDialog window{deleter};
};

TEST_F(MainDialogTest, ShowsEveryControlWithItsText) {
    window.show();
    EXPECT_EQ(window.windowTitle(), "Veilstrand Anonymizer");
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_FALSE(window.findChild<QLabel*>("productIcon")->pixmap().isNull());

    // The texts are gathered first and then looked up, so neither the object names nor the order
    // of the labels matters.
    std::vector<std::string> labels;
    for (QLabel* label : window.findChildren<QLabel*>())
        labels.push_back(label->text().toStdString());
    for (const std::string& text : {
             std::string("Veilstrand Anonymizer: hide your real IP and enjoy complete anonymity "
                         "and privacy."),
             std::string("Just click 'Launch Web Browser' or 'Launch Other...' to specify "
                         "executable file of your favourite web browser, instant messenger or "
                         "any other network application."),
             std::string("www.veilstrand.example"),
             std::string("Problems? Feedback? Submit support request here:"),
             std::string("Version:"),
             std::string("4.6.51.2"),  // the form of --version and the packages
             std::string("Copyright (c) Veilstrand, Inc. - All rights reserved."),
         })
        EXPECT_NE(std::find(labels.begin(), labels.end(), text), labels.end()) << text;
    EXPECT_FALSE(window.findChild<QLabel*>("legalNotice")->text().isEmpty());
    EXPECT_EQ(window.findChild<QLabel*>("version")->accessibleName().toStdString(),
              "Version 4.6.51.2");

    // The texts are compared with their & marks, so the shortcut letters are fixed here too.
    const struct {
        const char* name;
        const char* text;
    } buttons[] = {
        {"launchBrowserButton", "Launch &Web Browser"},
        {"launchOtherButton", "&Launch Other..."},
        {"optionsButton", "&Options...."},
        {"helpButton", "Online &Help"},
        {"submitButton", "Submit!"},
        {"recentAppsButton", ">"},
    };
    for (const auto& row : buttons)
        EXPECT_EQ(Button(row.name)->text().toStdString(), row.text) << row.name;
    EXPECT_TRUE(Button("launchBrowserButton")->isDefault());
    EXPECT_EQ(Question()->text(), "Type Your Question Here");
    // The prompt is selected from the start, so that the first key typed replaces it.
    EXPECT_EQ(Question()->selectedText(), "Type Your Question Here");
    test::SaveScreenshot(window, "main_dialog");
}

TEST_F(MainDialogTest, QuestionBoxSelectsItsWholeTextWhenItGetsTheFocus) {
    window.show();
    Question()->setText("How do I change the country?");
    // Removes any selection there may be, so that the one found below can only come from the focus
    // event.
    Question()->deselect();
    // The event is sent directly, because a real change of focus would depend on the window being
    // active.
    QFocusEvent focusIn(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(Question(), &focusIn);
    // Lets a selection that is made only after the event has been handled take place before the
    // check.
    QApplication::processEvents();
    EXPECT_EQ(Question()->selectedText(), "How do I change the country?");
}

TEST_F(MainDialogTest, EnterAndEscapeActOnTheWindow) {
    window.show();
    // Enter in the question box is the question's own: it opens the support request with the
    // text typed, and launches nothing.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        Question()->setFocus();
        Question()->setText("Why is it slow?");
        std::string details;
        ModalScript script;
        // Reads the text carried over into the request, then closes it; the question box is set
        // again for the second key.
        script.On<CSupportRequestDlg>("support request", [&](CSupportRequestDlg& shown) {
            details = shown.findChild<QPlainTextEdit*>()->toPlainText().toStdString();
            shown.reject();
        });
        QTest::keyClick(Question(), key);
        // The request may open only after keyClick() has returned, so the script is given time to
        // finish.
        test::WaitUntil([&] { return script.Done(); });
        EXPECT_TRUE(script.Done()) << script.Pending();
        EXPECT_EQ(details, "Why is it slow?");
        EXPECT_EQ(MessageTexts(), std::vector<std::string>{}) << "nothing was launched";
        // A launch from the browser button leaves a record that names OnStartIE. Looking for the
        // name alone finds it whatever path follows.
        for (const std::string& line : trace.Messages())
            EXPECT_EQ(line.find("OnStartIE"), std::string::npos) << line;
    }
    // Elsewhere Enter presses the default button, which launches the browser.
    Button("launchBrowserButton")->setFocus();
    QTest::keyClick(Button("launchBrowserButton"), Qt::Key_Return);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kNoBrowser});
    // Sent to the window itself; Escape closes a dialog as rejected.
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.result(), QDialog::Rejected);
}

TEST_F(MainDialogTest, LaunchWebBrowserRunsTheConfiguredBrowser) {
    const struct {
        const char* path;
        std::string message;
        bool runs;
    } cases[] = {{"", kNoBrowser, false}, {"/opt/browser/firefox", kNoManualProxy, true}};
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    for (const auto& row : cases) {
        // A recorder for this row alone, so that exactly one message is expected each time and not
        // one more per row.
        test::RecordingDesktop rowDesktop;
        WriteProfileString(kSettingsSection, "WebBrowserPath", row.path);
        Button("launchBrowserButton")->click();
        // Stops the test if there is none, since the lines below read the first message.
        ASSERT_EQ(rowDesktop.messages().size(), 1u) << row.path;
        EXPECT_EQ(rowDesktop.messages()[0].text, row.message);
        EXPECT_EQ(rowDesktop.messages()[0].icon, MessageIcon::Error);
        // The record is written only when there is a path to start. The second row has one, and so
        // gets as far as the missing proxy.
        EXPECT_EQ(trace.Has(std::string("OnStartIE: starting ") + row.path), row.runs);
    }
    EXPECT_EQ(RecentApps(), std::vector<std::string>{}) << "the browser is not a recent program";
}

TEST_F(MainDialogTest, LaunchOtherRemembersTheChosenProgramThenRunsIt) {
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    std::string chosen;
    // Stands in for the file dialog. `chosen` is captured by reference, so the value set further
    // down is what the second click gets; while it is empty the choice counts as cancelled.
    window.SetFileChooser([&](QWidget* owner) {
        EXPECT_EQ(owner, &window);
        return chosen;
    });
    Button("launchOtherButton")->click();
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{}) << "cancelled: nothing happens";
    EXPECT_EQ(RecentApps(), std::vector<std::string>{});

    chosen = "/usr/bin/gajim";
    Button("launchOtherButton")->click();
    EXPECT_EQ(RecentApps(), std::vector<std::string>{"/usr/bin/gajim"});
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kNoManualProxy})
        << "the list is updated whatever the run does";
}

TEST_F(MainDialogTest, RecentProgramsKeepTheMostRecentFirstWithoutDuplicates) {
    // Step by step the list is a; then b, a; then c, b, a. Adding b again moves it to the front
    // and leaves b, c, a.
    for (const char* path : {"/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/b"})
        CMainDialog::AddRecentApp(path);
    EXPECT_EQ(RecentApps(), (std::vector<std::string>{"/usr/bin/b", "/usr/bin/c", "/usr/bin/a"}));
    // The path as newly given replaces the stored spelling.
    CMainDialog::AddRecentApp("/USR/BIN/A");
    // Paths are compared without regard to case: the new spelling goes to the front and the old
    // /usr/bin/a at the end disappears. Each stored entry ends with a line feed, the last one too.
    EXPECT_EQ(GetSettingString("RecentAppsList", ""), "/USR/BIN/A\n/usr/bin/b\n/usr/bin/c\n");
}

TEST_F(MainDialogTest, RecentProgramsStayWithinTheirLimit) {
    // Six programs are added in each row, /p/1 to /p/6. Without a limit, or with one that is not a
    // number, five stay and /p/1 is dropped; "3" keeps 6, 5 and 4. From "1" downwards two stay,
    // the newest and one older.
    const struct {
        const char* maxCount;  // null: not set
        std::vector<std::string> kept;
    } cases[] = {
        {nullptr, {"/p/6", "/p/5", "/p/4", "/p/3", "/p/2"}},
        {"3", {"/p/6", "/p/5", "/p/4"}},
        // One older program stays whatever the limit.
        {"1", {"/p/6", "/p/5"}},
        {"0", {"/p/6", "/p/5"}},
        {"-4", {"/p/6", "/p/5"}},
        {"lots", {"/p/6", "/p/5", "/p/4", "/p/3", "/p/2"}},
    };
    for (const auto& row : cases) {
        StoreRecentApps("");
        // A null value clears the setting, which brings back the default limit.
        WriteProfileString(kSettingsSection, "RecentAppsMaxCount", row.maxCount);
        for (int i = 1; i <= 6; ++i)
            CMainDialog::AddRecentApp("/p/" + std::to_string(i));
        EXPECT_EQ(RecentApps(), row.kept) << (row.maxCount ? row.maxCount : "default");
    }
}

TEST_F(MainDialogTest, BlankLinesInTheStoredListAreIgnored) {
    // The line of blanks ending in CR LF counts as empty, and the last path is read although no
    // line feed follows it.
    StoreRecentApps("\n/usr/bin/a\n\n  \r\n/usr/bin/b");
    EXPECT_EQ(RecentApps(), (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"}));
    CMainDialog::AddRecentApp("/usr/bin/c");
    // Adding a program writes the list anew, so the blank lines are gone and the missing last line
    // feed is there.
    EXPECT_EQ(GetSettingString("RecentAppsList", ""), "/usr/bin/c\n/usr/bin/a\n/usr/bin/b\n");
}

TEST_F(MainDialogTest, RecentProgramsMenuListsFileNames) {
    // Ids count up from 1024 in the order of the list. The text is what follows the last slash, so
    // the & in the folder R&D does not show; one in the file name is doubled, because Qt would
    // take a single & as a shortcut mark. An empty list gives one disabled entry with id 0.
    const struct {
        std::string stored;
        std::vector<std::string> items;
    } cases[] = {
        {"", {"!(none)=0"}},
        {"/usr/bin/firefox\nrelative-name\n/opt/R&D/chat\n",
         {"firefox=1024", "relative-name=1025", "chat=1026"}},
        {"/opt/tools/Q&A\n", {"Q&&A=1024"}},
    };
    for (const auto& row : cases) {
        StoreRecentApps(row.stored);
        QMenu menu;
        window.FillRecentAppsMenu(menu);
        EXPECT_EQ(MenuItems(menu), row.items) << row.stored;
    }
}

TEST_F(MainDialogTest, ChosenRecentProgramMovesToTheFrontAndRuns) {
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    // The selection type alone is set and no proxy, so running the chosen program ends in the
    // known message.
    StoreRecentApps("/usr/bin/a\n/usr/bin/b\n/usr/bin/c\n");
    window.show();
    ModalScript script;
    // Runs while the menu is open. Return on the active entry closes it, which lets the click
    // below come back.
    script.On<QMenu>("menu", [&](QMenu& menu) {
        EXPECT_EQ(MenuItems(menu), (std::vector<std::string>{"a=1024", "b=1025", "c=1026"}));
        test::SaveScreenshot(menu, "main_dialog_recent_menu");
        // The third entry, c, with id 1026.
        menu.setActiveAction(menu.actions()[2]);
        QTest::keyClick(&menu, Qt::Key_Return);
    });
    Button("recentAppsButton")->click();
    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_EQ(RecentApps(), (std::vector<std::string>{"/usr/bin/c", "/usr/bin/a", "/usr/bin/b"}));
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kNoManualProxy}) << "and it ran";

    // Identifiers outside the list are not ours.
    for (const int id : {0, 1023, 1027})
        EXPECT_FALSE(window.OnRecentAppCommand(id)) << id;
    // With three entries the valid ids are 1024 to 1026, so 1023 and 1027 lie just outside on
    // either side. Refusing them must leave the list as it was.
    EXPECT_EQ(RecentApps(), (std::vector<std::string>{"/usr/bin/c", "/usr/bin/a", "/usr/bin/b"}));
    // An id stands for a place in the present list and not for a fixed program: 1026 was c before,
    // and is b now that c has moved to the front.
    EXPECT_TRUE(window.OnRecentAppCommand(1026));
    EXPECT_EQ(RecentApps(), (std::vector<std::string>{"/usr/bin/b", "/usr/bin/c", "/usr/bin/a"}));
    // Two messages in all: one from the menu and one from the accepted id, none from the refused
    // ones.
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{kNoManualProxy, kNoManualProxy}));
}

// Opened from the keyboard: under its button, Return starts the first program; and ">" is the
// stop right after "Launch Other...".
TEST_F(MainDialogTest, RecentProgramsMenuDropsDownReadyForReturn) {
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    StoreRecentApps("/usr/bin/a\n/usr/bin/b\n");
    window.show();
    window.activateWindow();
    // Keyboard focus moves between controls only in an active window, so there is no point in
    // going on without one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QPushButton* recent = Button("recentAppsButton");
    Button("launchOtherButton")->setFocus();
    // Sent to whatever has the focus, as a real Tab would be; the next stop must be the ">"
    // button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), recent);

    ModalScript script;
    script.On<QMenu>("menu", [&](QMenu& menu) {
        // The menu's corner is compared in screen coordinates: a point at x 0 and y equal to the
        // button's height is its lower left corner.
        EXPECT_EQ(menu.geometry().topLeft(), recent->mapToGlobal(QPoint(0, recent->height())));
        // value(0) gives null for an empty menu where an index would be out of range. The first
        // entry must be active already, or Return would start nothing.
        EXPECT_EQ(menu.activeAction(), menu.actions().value(0));
        QTest::keyClick(&menu, Qt::Key_Return);
    });
    // Space presses the focused button, so the menu is opened without the mouse.
    QTest::keyClick(recent, Qt::Key_Space);
    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kNoManualProxy}) << "a ran";
    // The first program was already in front, so running it leaves the order unchanged.
    EXPECT_EQ(RecentApps(), (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"}));
}

TEST_F(MainDialogTest, OnlineHelpOpensTheDocumentationPage) {
    Button("helpButton")->click();
    // The only address opened, and built by the same function the program uses for its pages.
    EXPECT_EQ(desktop.openedUrls(), std::vector<std::string>{VendorPageURL("/docs.html")});
}

// Does without the fixture, because it tries the real desktop class on a real window where the
// other tests record what would be shown.
TEST(MainDialogDesktopTest, QtDesktopRaisesTheWindowWithThatTitle) {
    CDeferredDeleter deleter;
    CMainDialog dialog(deleter);
    CQtDesktop desktop;
    EXPECT_FALSE(desktop.RaiseWindow("Veilstrand Anonymizer")) << "hidden windows are not raised";
    dialog.show();
    EXPECT_TRUE(desktop.RaiseWindow("Veilstrand Anonymizer"));
    // The title has to match as a whole; its first word is not enough.
    EXPECT_FALSE(desktop.RaiseWindow("Veilstrand"));
}

}  // namespace
