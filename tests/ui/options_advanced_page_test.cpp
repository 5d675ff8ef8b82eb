// The Advanced page: the browser path check, the integer check, and values stored as typed.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "resources/string_table.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "ui/advanced_page.h"
#include "ui/options_sheet.h"

namespace {

using test::Control;

// Exercises the second page of a COptionsSheet (index 1) through its widgets and checks the
// outcome in two places: the messages the fixture's desktop has recorded, and the settings in the
// store. Leaving with SetActivePage(0) reports whether the page let go of the input; pressing
// okButton ends in stored settings and a hidden sheet, or in a sheet that stays open. Settings a
// test wants shown have to be written before OpenAdvanced() is called.
class AdvancedPageTest : public test::UiTest {
protected:
    AdvancedPageTest() { SetProxy("192.0.2.7", 1080, 5); }

    // A sheet showing the Advanced page.
    std::unique_ptr<COptionsSheet> OpenAdvanced() {
        auto sheet = std::make_unique<COptionsSheet>();
        sheet->show();
        // EXPECT rather than ASSERT, because gtest's fatal macros cannot be used in a function
        // that returns a value; the sheet is returned even if the switch failed.
        EXPECT_TRUE(sheet->SetActivePage(1));
        return sheet;
    }
};

TEST_F(AdvancedPageTest, BrowserPathIsCheckedWhenThePageIsLeft) {
    const std::string file = home.root() + "/browser";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the first row runs.
    std::ofstream(file) << "#!/bin/sh\n";
    const std::string unverified = GetResourceString(IDS_BROWSER_PATH_UNVERIFIED);
    const struct {
        const char* name;
        std::string path;
        int answer;  // 0: no question expected
        bool left;
    } rows[] = {
        {"existing file", file, 0, true},
        {"directory", home.root(), 0, true},
        {"missing, OK", home.root() + "/missing", IDOK, true},
        {"missing, Cancel", home.root() + "/missing", IDCANCEL, false},
        {"empty, OK", "", IDOK, true},
        {"empty, Cancel", "", IDCANCEL, false},
    };
    for (const auto& row : rows) {
        auto sheet = OpenAdvanced();
        Control<QLineEdit>(*sheet, "browserPathEdit")->setText(QString::fromStdString(row.path));
        // Messages pile up over all rows, so each row counts from its own starting point.
        const size_t before = desktop.messages().size();
        // The question is asked inside SetActivePage(), so the answer has to be queued before that
        // call.
        if (row.answer != 0)
            desktop.AnswerNext(row.answer);
        EXPECT_EQ(sheet->SetActivePage(0), row.left) << row.name;
        if (row.answer == 0) {
            EXPECT_EQ(desktop.messages().size(), before) << row.name;
        } else {
            ASSERT_EQ(desktop.messages().size(), before + 1) << row.name;
            EXPECT_EQ(desktop.messages().back().text, unverified);
            EXPECT_EQ(desktop.messages().back().icon, MessageIcon::Error);
            EXPECT_EQ(desktop.messages().back().buttons, MessageButtons::OkCancel);
        }
        // A refused row ends here: the path field has the focus, and the sheet is destroyed
        // without OK being pressed.
        if (!row.left) {
            EXPECT_EQ(sheet->focusWidget(), Control(*sheet, "browserPathEdit")) << row.name;
            continue;
        }
        // Once confirmed, the path is stored as typed.
        Control<QPushButton>(*sheet, "okButton")->click();
        EXPECT_FALSE(sheet->isVisible()) << row.name;
        EXPECT_EQ(GetSettingString("WebBrowserPath", "<none>"), row.path) << row.name;
    }
}

TEST_F(AdvancedPageTest, ValuesAreStoredAsTyped) {
    WriteProfileInt(kSettingsSection, "CheckNewVersions", 0);
    auto sheet = OpenAdvanced();
    EXPECT_FALSE(Control<QCheckBox>(*sheet, "checkVersionsBox")->isChecked());
    // Leading, doubled and trailing blanks, quotes and a non-ASCII letter would each show up any
    // trimming, quoting or conversion on the way to the store.
    Control<QLineEdit>(*sheet, "parametersEdit")->setText("  -new  \"http://x.example/ä b\" ");
    // An existing directory raises no question, which keeps the message list empty to the end.
    Control<QLineEdit>(*sheet, "browserPathEdit")->setText(QString::fromStdString(home.root()));
    Control<QLineEdit>(*sheet, "networkTimeoutEdit")->setText("987654321");
    Control<QCheckBox>(*sheet, "checkVersionsBox")->setChecked(true);
    test::SaveScreenshot(*sheet, "options_advanced_page");
    Control<QPushButton>(*sheet, "okButton")->click();
    ASSERT_FALSE(sheet->isVisible());
    EXPECT_EQ(GetSettingString("AppCmdLine", ""), "  -new  \"http://x.example/ä b\" ");
    EXPECT_EQ(GetSettingString("WebBrowserPath", ""), home.root());
    EXPECT_EQ(GetSettingString("NetworkTimeout", ""), "987654321");
    EXPECT_EQ(GetSettingString("CheckNewVersions", ""), "1");
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
}

TEST_F(AdvancedPageTest, TimeOutMustBeAnInteger) {
    // With a path that exists, the integer check is the only source of messages here.
    WriteProfileString(kSettingsSection, "WebBrowserPath", home.root().c_str());
    auto sheet = OpenAdvanced();
    auto* timeout = Control<QLineEdit>(*sheet, "networkTimeoutEdit");
    timeout->clear();
    EXPECT_FALSE(sheet->SetActivePage(0));
    Control<QPushButton>(*sheet, "okButton")->click();
    EXPECT_TRUE(sheet->isVisible());
    // One message comes from the refused page change and one from the refused OK.
    EXPECT_EQ(MessageTexts(),
              (std::vector<std::string>{"Please enter an integer.", "Please enter an integer."}));
    EXPECT_EQ(sheet->focusWidget(), Control(*sheet, "networkTimeoutSpin"));
    EXPECT_EQ(GetSettingString("NetworkTimeout", ""), "2000") << "nothing written";

    // The arrows step the number; letters cannot be typed.
    timeout->setText("2000");
    // One step is 500, so 2000 becomes 2500.
    QTest::keyClick(Control(*sheet, "networkTimeoutSpin"), Qt::Key_Up);
    EXPECT_EQ(timeout->text().toStdString(), "2500");
    QTest::keyClicks(timeout, "x");
    EXPECT_EQ(timeout->text().toStdString(), "2500");
}

}  // namespace
