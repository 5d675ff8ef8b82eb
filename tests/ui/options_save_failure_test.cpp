// OK in the options sheet when the settings file cannot be written: the user is told once,
// with the file and the reason; a failure from before the sheet opened is not the sheet's.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <filesystem>

#include "tests/ui/ui_fixture.h"
#include "ui/options_sheet.h"

namespace {

namespace fs = std::filesystem;

class OptionsSaveFailureTest : public test::UiTest {
protected:
    OptionsSaveFailureTest() {
        SetProxy("192.0.2.7", 1080, 5);
        WriteProfileInt(kSettingsSection, "ProxySelectionType", 1);
        WriteProfileString(kSettingsSection, "WebBrowserPath", home.root().c_str());
    }

    // A folder where the file was: writes fail from now on ("Is a directory"), also for root.
    void BlockTheFile() {
        fs::rename(SettingsFilePath(), home.root() + "/moved.conf");
        fs::create_directory(SettingsFilePath());
    }
};

TEST_F(OptionsSaveFailureTest, OkSaysOnceThatTheChoicesCannotBeSavedAndWhy) {
    COptionsSheet sheet;
    sheet.show();
    ASSERT_TRUE(sheet.SetActivePage(1));  // both pages write on OK
    test::Control<QLineEdit>(sheet, "networkTimeoutEdit")->setText("3000");
    BlockTheFile();
    test::Control<QPushButton>(sheet, "okButton")->click();
    EXPECT_FALSE(sheet.isVisible());
    ASSERT_EQ(desktop.messages().size(), 1u);
    EXPECT_EQ(desktop.messages().front().icon, MessageIcon::Warning);
    EXPECT_EQ(desktop.messages().front().text,
              "The settings cannot be saved to " + SettingsFilePath() +
                  ": Is a directory. What was stored before is kept; changes are not.");
}

TEST_F(OptionsSaveFailureTest, FailureFromBeforeTheSheetOpenedIsNotTold) {
    // A store whose folder cannot be made, for one write.
    test::WriteFile(home.root() + "/not-a-folder", "");
    home.SetEnv("XDG_CONFIG_HOME", (home.root() + "/not-a-folder").c_str());
    EXPECT_FALSE(WriteProfileInt(kSettingsSection, "Maxt", 3));
    home.SetEnv("XDG_CONFIG_HOME", home.config().c_str());
    COptionsSheet sheet;
    sheet.show();
    test::Control<QPushButton>(sheet, "okButton")->click();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
}

}  // namespace
