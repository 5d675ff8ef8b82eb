// The firewall warning: shown or not, and what each way of closing it stores.
#include "ui/firewall_warning_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"

namespace {

using Warning = CFirewallWarningDialog;
using test::ModalScript;

class FirewallWarningTest : public test::UiTest {};

// The firewall's rules name files: the text names ours, not a Windows program's.
QString RunningProgramName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

enum class Close { kProceed, kEscape, kCloseBox };

TEST_F(FirewallWarningTest, ShowsItsTextsAndHidesTheFirewallList) {
    Warning dialog;
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Firewall Warning");
    EXPECT_EQ(dialog.findChild<QLabel*>("portsText")->text(),
              "Basically, TCP ports 80 and 1080 must be open for both Veilstrand Anonymizer "
              "executable (" +
                  RunningProgramName() +
                  ") and anonymized application (Web Browser or custom application being "
                  "launched using 'Launch Other' button).");
    EXPECT_FALSE(dialog.findChild<QLabel*>("warningIcon")->pixmap().isNull());
    EXPECT_FALSE(dialog.findChild<QCheckBox*>("doNotShowAgain")->isChecked());
    EXPECT_EQ(dialog.findChild<QCheckBox*>("doNotShowAgain")->text(),
              "Do not show this warning again");
    EXPECT_TRUE(dialog.findChild<QPushButton*>("proceedButton")->isDefault());
    EXPECT_FALSE(dialog.findChild<QLineEdit*>("detectedFirewalls")->isVisible());
    EXPECT_FALSE(dialog.findChild<QLabel*>("detectedFirewallsLabel")->isVisible());
    test::SaveScreenshot(dialog, "firewall_warning");
}

TEST_F(FirewallWarningTest, StoresTheChoiceAfterEveryShowing) {
    const struct {
        const char* name;
        bool check;
        Close how;
        int stored;
    } cases[] = {
        {"proceed", false, Close::kProceed, 1},
        {"proceed, do not show again", true, Close::kProceed, 0},
        // The box is read only by Proceed.
        {"escape after checking", true, Close::kEscape, 1},
        {"close box after checking", true, Close::kCloseBox, 1},
    };
    for (const auto& row : cases) {
        WriteProfileString(kSettingsSection, "WarnAboutFirewall", nullptr);
        ModalScript script;
        script.On<Warning>("warning", [&](Warning& shown) {
            if (row.check)
                shown.findChild<QCheckBox*>("doNotShowAgain")->setChecked(true);
            if (row.check && row.how == Close::kProceed)
                test::SaveScreenshot(shown, "firewall_warning_checked");
            switch (row.how) {
                case Close::kProceed:
                    test::ClickLater(shown.findChild<QPushButton*>("proceedButton"));
                    break;
                case Close::kEscape:
                    QTest::keyClick(&shown, Qt::Key_Escape);
                    break;
                case Close::kCloseBox:
                    shown.close();
                    break;
            }
        });
        ShowFirewallWarning();
        EXPECT_TRUE(script.Done()) << row.name << ": " << script.Pending();
        EXPECT_EQ(GetSettingString("WarnAboutFirewall", ""), std::to_string(row.stored))
            << row.name;
    }
}

TEST_F(FirewallWarningTest, TurnedOffItShowsNothingAndWritesNothing) {
    // Read as 0, but written back it would read "0".
    WriteProfileString(kSettingsSection, "WarnAboutFirewall", "00");
    bool shown = false;
    ModalScript script;
    script.On<Warning>("never", [&](Warning& dialog) {
        shown = true;
        dialog.reject();
    });
    ShowFirewallWarning();
    ShowFirewallWarning();
    EXPECT_FALSE(shown);
    EXPECT_EQ(GetSettingString("WarnAboutFirewall", ""), "00");
}

}  // namespace
