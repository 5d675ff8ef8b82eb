// Every dialog of the launch in its typical states, saved for review. A second run of this test
// at twice the scale (see CMakeLists.txt) shows whether every text stays legible and whole.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <filesystem>

#include "resources/string_table.h"
#include "shell/string_format.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "tests/ui/wait_until.h"
#include "ui/advanced_settings_dialog.h"
#include "ui/executable_chooser.h"
#include "ui/firewall_warning_dialog.h"
#include "ui/main_dialog.h"
#include "ui/options_sheet.h"
#include "ui/selecting_proxy_dialog.h"
#include "ui/support_request_dialog.h"

namespace {

using Selection = CSelectingProxyDialog;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class DialogScreenshots : public test::UiTest {};

// Labels that wrap must get every line they need: none is cut at the bottom.
void ExpectWholeLabels(QWidget& dialog) {
    // The dialog must be shown before this runs: in a hidden dialog isVisible() is false for its
    // children, so the loops would skip them and check nothing. heightForWidth() gives the height
    // the text needs when wrapped at the width the layout really gave the label.
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty())
            continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << label->text().toStdString();
    }
    // Buttons show their whole text.
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (!button->isVisible())
            continue;  // on a page not shown: not laid out
        // A single & marks the shortcut letter and takes no room on screen, so "Launch &Web
        // Browser" is measured as "Launch Web Browser".
        const QString text = button->text().remove(QLatin1Char('&'));
        // Strictly wider than the text, because the button's frame needs room as well.
        EXPECT_GT(button->width(), button->fontMetrics().horizontalAdvance(text))
            << text.toStdString();
    }
}

TEST_F(DialogScreenshots, MainWindowAndFirewallWarning) {
    // Declared before the window that is given it, so that it is destroyed after the window.
    CDeferredDeleter deleter;
    CMainDialog window(deleter);
    window.show();
    ExpectWholeLabels(window);
    test::SaveScreenshot(window, "screens_main_dialog");

    CFirewallWarningDialog warning;
    warning.show();
    ExpectWholeLabels(warning);
    test::SaveScreenshot(warning, "screens_firewall_warning");
}

// An offer's details with the longest words a check can give.
std::string LongestOffer(int type, bool verified) {
    CheckVerdict verdict;
    verdict.level = CHECK_LEVEL_TRANSPARENT;
    verdict.verified = verified;
    return Selection::OfferDetails(type, verdict);
}

TEST_F(DialogScreenshots, SelectionDialogInEachState) {
    // The values are chosen for their length: a port has at most five digits, as in 65535, and the
    // country names are long ones. `offer` says whether the state has a proxy to accept or to pass
    // over, and so whether the two buttons are enabled.
    const struct {
        const char* name;
        std::string text;
        bool offer;
    } states[] = {
        {"manual", FormatResourceString(IDS_MANUAL_MODE_CONFIRM, "203.0.113.254", 65535, 5), true},
        {"previous",
         FormatResourceString(IDS_PROCEED_WITH_PREVIOUS, "203.0.113.254", 65535,
                              LongestOffer(5, false).c_str(),
                              "United States Minor Outlying Islands"),
         true},
        {"found",
         FormatResourceString(IDS_PROXY_DETECTED, "203.0.113.254", 65535,
                              LongestOffer(4, false).c_str(), "Saint Vincent and the Grenadines"),
         true},
        {"loading", GetResourceString(IDS_LOADING_URLS), false},
        {"cannot_load", GetResourceString(IDS_CANNOT_LOAD_URLS), false},
        {"failed", GetResourceString(IDS_NO_PROXY_FOUND), false},
    };
    for (const auto& state : states) {
        // A new dialog for each state, so that no text, button state or grown size carries over
        // from the one before.
        Selection dialog;
        dialog.SetCurrentOperation(state.text);
        dialog.Engine().EnableAccept(state.offer);
        dialog.Engine().EnableNextProxy(state.offer);
        dialog.show();
        // The label must hold the text unchanged, or the screenshot would show something other
        // than the state it is named after.
        EXPECT_EQ(dialog.findChild<QLabel*>("currentOperation")->text().toStdString(), state.text);
        ExpectWholeLabels(dialog);
        test::SaveScreenshot(dialog, QStringLiteral("screens_selecting_proxy_") + state.name);
    }

    // The progress count as the timer writes it.
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    SetProxy("203.0.113.254", 65535, 4);
    Selection counting;
    // The counts are put into the engine before the dialog runs: 12345 in one step, then 9876 one
    // at a time. The label should then read "9876 of 12345".
    counting.Engine().AddToTotal(12345);
    for (int i = 0; i < 9876; ++i)
        counting.Engine().CountChecked();
    test::ModalScript script;
    // The script waits for the label's text and not just for the dialog, since the count is
    // written by a timer some time after the dialog opens. The click on Cancel is what lets exec()
    // below return.
    script.When<Selection>(
        "counted",
        [](Selection& shown) {
            return shown.findChild<QLabel*>("progressCount")->text() == "9876 of 12345";
        },
        [](Selection& shown) {
            ExpectWholeLabels(shown);
            test::SaveScreenshot(shown, "screens_selecting_proxy_progress");
            test::ClickLater(shown.findChild<QPushButton*>("cancelButton"));
        });
    counting.exec();
    EXPECT_TRUE(script.Done()) << script.Pending();

    // No validation service answered: the engine's message names each one tried, and the
    // dialog grows to hold it.
    test::RefusingPort refusing;
    // One refusing address serves both as the only proxy in the listing and as the host of the
    // three judges, so neither can answer and nothing leaves the machine.
    const std::string dead = refusing.address() + ":" + std::to_string(refusing.port());
    const auto listing = test::ListingPage({dead});
    UseListing(*listing);
    // One URL to a line. The pieces are only joined here, not formatted, so each %s is stored as
    // it stands; the third URL has none.
    WriteProfileString(kSettingsSection, "ValidationURLs",
                       ("https://" + dead + "/get?show_env=1&sk=%s\nhttp://" + dead +
                        "/azenv.php?sk=%s\nhttp://" + dead + "/ip\n")
                           .c_str());
    WriteProfileString(kSettingsSection, "ContentHost", "");
    // Type 1 searches the listing, in contrast to the stored proxy used for the count above.
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    SetProxy("", 1080, 5);
    Selection failing;
    test::ModalScript told;
    told.When<Selection>(
        "no judge answered",
        [&](Selection& shown) {
            // The address with its port appears in the text once the engine names the judges it
            // tried, so finding it tells that message from the earlier progress texts.
            return shown.findChild<QLabel*>("currentOperation")->text().toStdString().find(dead) !=
                   std::string::npos;
        },
        [](Selection& shown) {
            ExpectWholeLabels(shown);
            test::SaveScreenshot(shown, "screens_selecting_proxy_no_judge");
            test::ClickLater(shown.findChild<QPushButton*>("cancelButton"));
        });
    failing.exec();
    EXPECT_TRUE(told.Done()) << told.Pending();
}

// The dialogs of the options and of support, and the file dialog of "Launch Other...".
TEST_F(DialogScreenshots, OptionsSupportAndFileDialogs) {
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
    SetProxy("203.0.113.254", 1080, 5);
    COptionsSheet sheet;
    sheet.show();
    // Stops the test on failure, since the screenshot would show the wrong page; the message boxes
    // raised so far are printed with the failure.
    ASSERT_TRUE(sheet.SetActivePage(1)) << ::testing::PrintToString(MessageTexts());
    ExpectWholeLabels(sheet);
    test::SaveScreenshot(sheet, "screens_options_advanced");

    CAdvancedSettingsDialog sources;
    sources.SetUseCustomLists(1);
    sources.SetUseVendorLists(1);
    sources.SetRandomization(1);
    sources.SetUrlListText("http://proxylist.example/socks5.txt\nhttp://proxylist.example/4\n");
    sources.show();
    ExpectWholeLabels(sources);
    test::SaveScreenshot(sources, "screens_proxy_list_sources");

    CSupportRequestDlg support;
    support.show();
    // On a box that is not editable this selects the entry with that text, and leaves the
    // selection as it was if there is none.
    support.findChild<QComboBox*>("browserList")->setCurrentText("Firefox ESR");
    ExpectWholeLabels(support);
    test::SaveScreenshot(support, "screens_support_request_browser");

    // The folder holds a single entry, the empty folder "tools"; the wait below counts on exactly
    // one row.
    const std::string folder = home.root() + "/programs";
    std::filesystem::create_directories(folder + "/tools");
    CExecutableFileDialog chooser;
    chooser.setDirectory(QString::fromStdString(folder));
    chooser.show();
    // The folder is read in the background.
    auto* view = chooser.findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_NE(view, nullptr);
    // The root index is asked for again at each try, because the rows under it arrive only after
    // the dialog is shown.
    EXPECT_TRUE(test::WaitUntil([&] { return view->model()->rowCount(view->rootIndex()) == 1; }));
    test::SaveScreenshot(chooser, "screens_launch_other");
}

}  // namespace
