// The firewall warning: shown or not, and what each way of closing it stores.
#include "ui/firewall_warning_dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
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

// Adds nothing to the shared fixture, whose settings and message recording the tests use.
class FirewallWarningTest : public test::UiTest {};

// The firewall's rules name files: the text names ours, not a Windows program's.
QString RunningProgramName() {
    // Taken from the running test program, so the expected text follows whatever that file is
    // called.
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// The ways a user can leave the warning; the first proceeds with the launch and the other three
// cancel it.
enum class Close { kProceed, kEscape, kCloseBox, kCancel };

TEST_F(FirewallWarningTest, ShowsItsTextsAndHidesTheFirewallList) {
    Warning dialog;
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Firewall Warning");
    EXPECT_EQ(dialog.findChild<QLabel*>("portsText")->text(),
              "Allow Veilstrand Anonymizer (the program file " + RunningProgramName() +
                  ") and the anonymized application (the web browser, or the program started "
                  "with 'Launch Other') outgoing TCP connections to the proxy servers' ports "
                  "(1080, or the port a proxy names) and to the judges that check them (ports "
                  "80 and 443).");
    // Advice that leaves the computer unprotected, or sends the user elsewhere, is gone.
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        // The stem covers "disable", "disabled" and "disabling" in either case.
        EXPECT_FALSE(label->text().contains("disabl", Qt::CaseInsensitive))
            << label->text().toStdString();
        EXPECT_FALSE(label->text().contains("vendor", Qt::CaseInsensitive))
            << label->text().toStdString();
    }
    EXPECT_TRUE(dialog.findChild<QLabel*>("introText")->text().contains("Keep the firewall on"));
    EXPECT_FALSE(dialog.findChild<QLabel*>("warningIcon")->pixmap().isNull());
    EXPECT_FALSE(dialog.findChild<QCheckBox*>("doNotShowAgain")->isChecked());
    EXPECT_EQ(dialog.findChild<QCheckBox*>("doNotShowAgain")->text(),
              "Do not show this warning again");
    // The default button is the one Enter presses when no other button has the focus.
    EXPECT_TRUE(dialog.findChild<QPushButton*>("proceedButton")->isDefault());
    // The dialog itself is shown, so a false here means that the field is hidden on purpose and
    // not merely waiting for its window.
    EXPECT_FALSE(dialog.findChild<QLineEdit*>("detectedFirewalls")->isVisible());
    EXPECT_FALSE(dialog.findChild<QLabel*>("detectedFirewallsLabel")->isVisible());
    test::SaveScreenshot(dialog, "firewall_warning");
}

TEST_F(FirewallWarningTest, StoresTheChoiceAfterEveryShowing) {
    // `stored` is the setting after the dialog has closed: 0 only when the box was ticked and
    // Proceed pressed, otherwise 1. `proceeds` is what the call returns, and is false for each way
    // of cancelling.
    const struct {
        const char* name;
        bool check;
        Close how;
        int stored;
        bool proceeds;
    } cases[] = {
        {"proceed", false, Close::kProceed, 1, true},
        {"proceed, do not show again", true, Close::kProceed, 0, true},
        // The box is read only by Proceed; every other way out cancels the launch.
        {"escape after checking", true, Close::kEscape, 1, false},
        {"close box after checking", true, Close::kCloseBox, 1, false},
        {"cancel", false, Close::kCancel, 1, false},
    };
    for (const auto& row : cases) {
        // A null value clears the setting, so each row starts as if the warning had never been
        // answered. Otherwise the 0 stored by the second row would keep the dialog from appearing
        // in the third.
        WriteProfileString(kSettingsSection, "WarnAboutFirewall", nullptr);
        ModalScript script;
        // Runs while ShowFirewallWarning() is waiting for the dialog. Each branch has to close it,
        // or the call would not return.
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
                case Close::kCancel:
                    test::ClickLater(shown.findChild<QPushButton*>("cancelButton"));
                    break;
            }
        });
        EXPECT_EQ(ShowFirewallWarning(), row.proceeds) << row.name;
        EXPECT_TRUE(script.Done()) << row.name << ": " << script.Pending();
        // The fallback is an empty text, so a row in which nothing was written fails instead of
        // passing for a stored value.
        EXPECT_EQ(GetSettingString("WarnAboutFirewall", ""), std::to_string(row.stored))
            << row.name;
    }
}

TEST_F(FirewallWarningTest, TurnedOffItShowsNothingAndWritesNothing) {
    // Read as 0, but written back it would read "0".
    WriteProfileString(kSettingsSection, "WarnAboutFirewall", "00");
    bool shown = false;
    ModalScript script;
    // Expected not to run, which is why the script is not asked whether it is done. Should the
    // dialog appear after all, rejecting it keeps the test from hanging.
    script.On<Warning>("never", [&](Warning& dialog) {
        shown = true;
        dialog.reject();
    });
    // Called twice to show that the first call leaves the setting as it was for the second.
    EXPECT_TRUE(ShowFirewallWarning());
    EXPECT_TRUE(ShowFirewallWarning());
    EXPECT_FALSE(shown);
    EXPECT_EQ(GetSettingString("WarnAboutFirewall", ""), "00");
}

// Keyboard only: whatever the first key is, it acts on Proceed, never on the box; Esc cancels.
TEST_F(FirewallWarningTest, TheKeyboardStartsOnProceedAndEscCancels) {
    const struct {
        const char* name;
        Qt::Key key;
        bool proceeds;
    } cases[] = {
        {"enter", Qt::Key_Return, true},
        {"keypad enter", Qt::Key_Enter, true},
        // Space presses the focused control: on the box it would tick it and stay.
        {"space", Qt::Key_Space, true},
        {"escape", Qt::Key_Escape, false},
    };
    for (const auto& row : cases) {
        WriteProfileString(kSettingsSection, "WarnAboutFirewall", nullptr);
        QString focused;
        ModalScript script;
        // Waits until some control has the focus, since the handler uses that control without
        // checking for null.
        script.When<Warning>(
            "warning", [](Warning& shown) { return shown.focusWidget() != nullptr; },
            [&](Warning& shown) {
                // Noted before the key is sent, because the key closes the dialog.
                focused = shown.focusWidget()->objectName();
                // Sent to the focused control, as a real key would be. A button does not use
                // Escape, so that key passes on to the dialog, which cancels.
                QTest::keyClick(shown.focusWidget(), row.key);
            });
        EXPECT_EQ(ShowFirewallWarning(), row.proceeds) << row.name;
        EXPECT_TRUE(script.Done()) << row.name << ": " << script.Pending();
        // Checked apart from the result: Enter would also reach the default button from elsewhere,
        // so a correct return value does not prove where the focus was.
        EXPECT_EQ(focused, "proceedButton") << row.name;
        // The box was not ticked on the way.
        EXPECT_EQ(GetSettingString("WarnAboutFirewall", ""), "1") << row.name;
    }
}

// Every control a screen reader reaches says what it is.
TEST_F(FirewallWarningTest, ControlsHaveAccessibleNames) {
    Warning dialog;
    dialog.show();
    for (const char* name : {"doNotShowAgain", "proceedButton", "cancelButton"}) {
        QAccessibleInterface* control =
            QAccessible::queryAccessibleInterface(dialog.findChild<QWidget*>(name));
        // Also catches a control that is not there: a null widget gives a null interface, and the
        // next line would follow it.
        ASSERT_NE(control, nullptr) << name;
        EXPECT_FALSE(control->text(QAccessible::Name).isEmpty()) << name;
    }
}

}  // namespace
