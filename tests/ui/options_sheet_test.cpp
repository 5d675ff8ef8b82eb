// The options sheet as the user meets it: which page writes what, when, and how a change made
// in the options reaches the next proxy search.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QTreeWidget>
#include <fstream>
#include <sstream>

#include "engine/socks_detector.h"
#include "resources/string_table.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "tests/ui/wait_until.h"
#include "ui/advanced_page.h"
#include "ui/advanced_settings_dialog.h"
#include "ui/country_filter_dialog.h"
#include "ui/main_dialog.h"
#include "ui/options_sheet.h"
#include "ui/proxy_selection_page.h"
#include "ui/qt_desktop.h"
#include "ui/url_dialog.h"

namespace {

using test::ModalScript;

// Most controls these tests press are buttons.
template <typename T = QPushButton>
T* Control(QWidget& parent, const char* name) {
    return test::Control<T>(parent, name);
}

// Returns the whole settings file, so two calls can be compared byte for byte. A file that cannot
// be opened gives an empty string.
std::string SettingsFileText() {
    std::ifstream file(SettingsFilePath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class OptionsSheetTest : public test::UiTest {
protected:
    // These values are chosen so that a write by the Advanced page would show: it would turn "7"
    // into "1" and "not a number" into "5000", as PageIsValidatedWhenLeftAndOnOk proves. The
    // browser path is a folder that exists, so leaving that page raises no question unless a test
    // stores another path.
    OptionsSheetTest() {
        SetProxy("192.0.2.7", 1080, 5);
        WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
        WriteProfileString(kSettingsSection, "AppCmdLine", "-new http://start.example/");
        WriteProfileString(kSettingsSection, "WebBrowserPath", home.root().c_str());
        WriteProfileString(kSettingsSection, "CheckNewVersions", "7");
        WriteProfileString(kSettingsSection, "NetworkTimeout", "not a number");
    }
};

// Opens the sheet from the main window, as the user does, and confirms it without touching the
// second tab. A page that was never shown has to leave its stored values alone, even odd ones.
TEST_F(OptionsSheetTest, OkWithoutVisitingAdvancedWritesNoneOfItsKeys) {
    CDeferredDeleter deleter;
    CMainDialog window(deleter);
    window.show();
    ModalScript script;
    // The step is registered before the options button is clicked, because the sheet is open only
    // during that click. By the time the click returns, the script has confirmed the sheet and the
    // store can be read.
    script.On<COptionsSheet>("sheet opened", [](COptionsSheet& sheet) {
        EXPECT_EQ(sheet.windowTitle().toStdString(), "Options");
        EXPECT_EQ(sheet.ActivePage(), 0);
        EXPECT_TRUE(sheet.ProxySelectionPage().WasShown());
        EXPECT_FALSE(sheet.AdvancedPage().WasShown());
        test::SaveScreenshot(sheet, "options_sheet_proxy_selection");
        test::ClickLater(Control(sheet, "okButton"));
    });
    Control(window, "optionsButton")->click();
    EXPECT_TRUE(script.Done()) << script.Pending();

    // Still the constructor's values, character for character.
    EXPECT_EQ(GetSettingString("AppCmdLine", ""), "-new http://start.example/");
    EXPECT_EQ(GetSettingString("WebBrowserPath", ""), home.root());
    EXPECT_EQ(GetSettingString("CheckNewVersions", ""), "7");
    EXPECT_EQ(GetSettingString("NetworkTimeout", ""), "not a number");
    // The page that was shown did write.
    EXPECT_EQ(GetSettingString("StartFromFirst", ""), "0");
    // The proxy selection page wrote its fields back unedited, so the proxy comes out as it went
    // in.
    EXPECT_EQ(StoredProxy(), "192.0.2.7:1080 5");
}

TEST_F(OptionsSheetTest, CancelDiscardsEditsOnBothPages) {
    // Taken after the constructor has filled the store and before the sheet exists, so any write
    // between here and Cancel makes the texts differ.
    const std::string before = SettingsFileText();
    COptionsSheet sheet;
    sheet.show();
    Control<QRadioButton>(sheet, "manualRadio")->click();
    Control<QLineEdit>(sheet, "addressEdit")->setText("198.51.100.1");
    // Showing the second page matters: OK would now write both pages, so Cancel is tested where
    // the most could leak. The address typed above is valid, otherwise the sheet would refuse to
    // switch.
    ASSERT_TRUE(sheet.SetActivePage(1));
    Control<QLineEdit>(sheet, "parametersEdit")->setText("--other");
    Control<QLineEdit>(sheet, "networkTimeoutEdit")->setText("100");
    ASSERT_TRUE(sheet.SetActivePage(0));
    Control(sheet, "cancelButton")->click();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(SettingsFileText(), before);
    // Leaving the Advanced page checked the browser path too, and the folder from the constructor
    // passed without a question.
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
}

// Covers two kinds of refusal: an empty proxy address is an error the user has to correct, while a
// browser path that does not exist is a question the user may answer with OK.
TEST_F(OptionsSheetTest, PageIsValidatedWhenLeftAndOnOk) {
    WriteProfileString(kSettingsSection, "WebBrowserPath", (home.root() + "/no-browser").c_str());
    COptionsSheet sheet;
    sheet.show();
    Control<QRadioButton>(sheet, "manualRadio")->click();
    Control<QLineEdit>(sheet, "addressEdit")->clear();

    // Neither the other tab nor OK leave a page that refuses.
    EXPECT_FALSE(sheet.SetActivePage(1));
    Control(sheet, "okButton")->click();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.ActivePage(), 0);
    EXPECT_FALSE(sheet.AdvancedPage().WasShown());
    // The same text is expected twice, once for the refused tab change and once for the refused
    // OK.
    const std::string noProxy = GetResourceString(IDS_INVALID_SOCKS_PROXY);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{noProxy, noProxy}));
    // The default of -1 tells a missing key from the stored 1. The radio button already stands on
    // manual, so a write would have left 0 here.
    EXPECT_EQ(GetProfileInt(kSettingsSection, "ProxySelectionType", -1), 1) << "nothing written";

    Control<QLineEdit>(sheet, "addressEdit")->setText("198.51.100.1");
    ASSERT_TRUE(sheet.SetActivePage(1));
    test::SaveScreenshot(sheet, "options_sheet_advanced");
    // The answer has to be set before the call that asks. Cancel keeps the user on the page with
    // the focus in the path field; the OK answer further down accepts the same path, and the sheet
    // closes.
    desktop.AnswerNext(IDCANCEL);
    EXPECT_FALSE(sheet.SetActivePage(0));
    EXPECT_EQ(sheet.focusWidget(), Control<QLineEdit>(sheet, "browserPathEdit"));
    desktop.AnswerNext(IDOK);
    Control(sheet, "okButton")->click();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(desktop.messages().back().text, GetResourceString(IDS_BROWSER_PATH_UNVERIFIED));

    // Both pages were shown, so both wrote.
    EXPECT_EQ(StoredProxy(), "198.51.100.1:1080 5");
    // Clicking the manual radio button is what moves the type from 1 to 0. Only the address was
    // edited, so port 1080 and the 5 in the stored proxy are unchanged.
    EXPECT_EQ(GetProfileInt(kSettingsSection, "ProxySelectionType", -1), 0);
    EXPECT_EQ(GetSettingString("WebBrowserPath", ""), home.root() + "/no-browser");
    // The page writes the values it settled on when it loaded the odd ones, so "7" has become "1"
    // and "not a number" has become "5000".
    EXPECT_EQ(GetSettingString("CheckNewVersions", ""), "1");
    EXPECT_EQ(GetSettingString("NetworkTimeout", ""), "5000");
}

TEST_F(OptionsSheetTest, KeyboardSwitchesPagesAndTheTabsShowThePageInUse) {
    COptionsSheet sheet;
    sheet.show();
    sheet.activateWindow();
    // Without an active window QApplication::focusWidget() may be null, and the key presses below
    // would have no target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    auto* tabs = Control<QTabBar>(sheet, "optionsTabs");
    // Each row gives a key and the page expected after it, starting from page 0. Rows depend on
    // the ones before: the second Ctrl+Tab wraps from 1 to 0, and Ctrl+Shift+Tab, which Qt reports
    // as Key_Backtab, wraps backwards from 0 to 1. The last row returns to page 0, where the rest
    // of the test begins.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int page;
    } presses[] = {
        {Qt::Key_Tab, Qt::ControlModifier, 1},
        {Qt::Key_Tab, Qt::ControlModifier, 0},
        {Qt::Key_PageDown, Qt::ControlModifier, 1},
        {Qt::Key_PageUp, Qt::ControlModifier, 0},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 1},
        {Qt::Key_PageUp, Qt::ControlModifier, 0},
    };
    for (const auto& press : presses) {
        // The key goes to whatever widget has the focus at that moment, so the shortcuts have to
        // work from inside a page as well as from the tab bar.
        QTest::keyClick(QApplication::focusWidget(), press.key, press.modifiers);
        EXPECT_EQ(sheet.ActivePage(), press.page) << press.key;
        EXPECT_EQ(tabs->currentIndex(), press.page) << press.key;
    }

    // A page that cannot be left says why while its own tab is the current one.
    Control<QRadioButton>(sheet, "manualRadio")->click();
    Control<QLineEdit>(sheet, "addressEdit")->clear();
    // The recording desktop only notes messages, so a real one takes its place to put a
    // QMessageBox on the screen while the tab is looked at. SetDesktop hands back the previous
    // one, which is kept here and restored after the key press.
    std::unique_ptr<CDesktop> recording = SetDesktop(std::make_unique<CQtDesktop>());
    std::vector<int> tabWhileAsked;
    ModalScript script;
    script.On<QMessageBox>("cannot leave", [&](QMessageBox& box) {
        tabWhileAsked.push_back(tabs->currentIndex());
        test::ClickLater(box.button(QMessageBox::Ok));
    });
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    SetDesktop(std::move(recording));
    EXPECT_TRUE(script.Done()) << script.Pending();
    // A single entry means the user was asked once; its value 0 means the tab bar had not moved
    // ahead to the page that was refused.
    EXPECT_EQ(tabWhileAsked, std::vector<int>{0});
    EXPECT_EQ(sheet.ActivePage(), 0);
    EXPECT_EQ(tabs->currentIndex(), 0);
}

// In the lab: a listing page added through Advanced... and countries picked through
// Countries... are what the next search uses once the sheet is confirmed.
TEST_F(OptionsSheetTest, ChangesReachTheNextSearch) {
    const auto listing = test::ListingPage({});
    const std::string url =
        "http://" + listing->address() + ":" + std::to_string(listing->port()) + "/added.htm";
    // One old address is stored, so the list holds two rows as soon as the new one is added. The
    // country filter starts switched off and empty, so whatever the engine loads later came from
    // the sheet.
    WriteProfileString(kSettingsSection, "ProxyListingURLs", "http://192.0.2.1/old.htm\n");
    WriteProfileInt(kSettingsSection, "UseCustomProxies", 1);
    WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 0);
    WriteProfileString(kSettingsSection, "CountryFilterAdvanced", "");

    COptionsSheet sheet;
    sheet.show();
    ModalScript script;
    // The steps follow the nested dialogs. The sources dialog is already open when the URL dialog
    // closes, so the third step waits for a state, two rows in the list, instead of for a dialog
    // to open.
    script
        .On<CAdvancedSettingsDialog>(
            "sources opened",
            [](CAdvancedSettingsDialog& shown) { test::ClickLater(Control(shown, "addButton")); })
        .On<CUrlDialog>(
            "url asked",
            [&](CUrlDialog& shown) {
                Control<QLineEdit>(shown, "urlEdit")->setText(QString::fromStdString(url));
                test::ClickLater(Control(shown, "okButton"));
            })
        .When<CAdvancedSettingsDialog>(
            "url added",
            [](CAdvancedSettingsDialog& shown) {
                return Control<QTreeWidget>(shown, "urlList")->topLevelItemCount() == 2;
            },
            [](CAdvancedSettingsDialog& shown) {
                // Only the new page is to be read.
                auto* list = Control<QTreeWidget>(shown, "urlList");
                // New addresses go to the end of the list, so row 0 is the old one.
                list->topLevelItem(0)->setSelected(true);
                Control(shown, "removeButton")->click();
                test::ClickLater(Control(shown, "okButton"));
            });
    Control(sheet, "advancedButton")->click();
    EXPECT_TRUE(script.Done()) << script.Pending();

    Control<QCheckBox>(sheet, "countryFilterCheck")->click();
    ModalScript countries;
    countries.On<CCountryFilterDlg>("countries opened", [](CCountryFilterDlg& shown) {
        auto* list = Control<QTreeWidget>(shown, "countryList");
        // Codes are looked up in column 1, while the check box belongs to column 0. They are
        // ticked NL first, and the filter is compared below as DE, NL.
        for (const char* code : {"NL", "DE"}) {
            const auto found = list->findItems(QString::fromLatin1(code), Qt::MatchExactly, 1);
            ASSERT_EQ(found.size(), 1) << code;
            found.first()->setCheckState(0, Qt::Checked);
        }
        test::ClickLater(Control(shown, "okButton"));
    });
    Control(sheet, "countriesButton")->click();
    EXPECT_TRUE(countries.Done()) << countries.Pending();
    // Nothing reaches the store before OK.
    EXPECT_EQ(GetSettingString("CountryFilterAdvanced", "?"), "");
    Control(sheet, "okButton")->click();
    ASSERT_FALSE(sheet.isVisible());

    // The engine is created after OK, so it can know the new list and filter only from the store.
    SocksDetector engine;
    ASSERT_TRUE(engine.LoadCountryFilter());
    ASSERT_NE(engine.GetCountryFilter(), nullptr);
    EXPECT_EQ(*engine.GetCountryFilter(), (CountryFilter{"DE", "NL"}));
    ASSERT_TRUE(engine.StartSearch());
    // The search runs in the background, so the test waits for the connection before it looks at
    // the request. The path /added.htm in that request proves that the address typed into the
    // dialog was used.
    EXPECT_TRUE(test::WaitUntil([&] { return listing->connections() > 0; }));
    EXPECT_TRUE(listing->received().starts_with("GET /added.htm ")) << listing->received();
    // Waits for the loader to finish before the engine and the listing server go out of scope.
    EXPECT_TRUE(test::WaitUntil([&] { return engine.IsLoaderDone(); }));
}

}  // namespace
