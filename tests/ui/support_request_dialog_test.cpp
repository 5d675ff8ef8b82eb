// The support request form: its lists, its checks, and the main window's "Submit!" that sends
// what the form collected to a vendor site on loopback.
#include "ui/support_request_dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "resources/string_table.h"
#include "shell/installation.h"
#include "shell/string_format.h"
#include "shell/user_messages.h"
#include "tests/support/scripted_peer.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/ui_fixture.h"
#include "ui/main_dialog.h"

namespace {

using test::ModalScript;
using test::ScriptedPeer;

// Looked up by resource id, so the tests compare against the string table and keep holding when
// the wording there changes.
const std::string kInvalidEmail = GetResourceString(IDS_INVALID_EMAIL);
const std::string kNoDetails = GetResourceString(IDS_NO_REQUEST_DETAILS);

// Reads the items in list order. Text typed into an editable list is not an item, so it does not
// show up here.
std::vector<std::string> Entries(const QComboBox& list) {
    std::vector<std::string> entries;
    for (int i = 0; i < list.count(); ++i)
        entries.push_back(list.itemText(i).toStdString());
    return entries;
}

// A fresh fixture is built for each test, and the base constructor has run by the time this one
// does, so `home` is ready for the site to be set. Tests that need another site set the variable
// again before they build a form or window.
class SupportRequestDialogTest : public test::UiTest {
protected:
    // The form sends only to a site reached over HTTPS.
    SupportRequestDialogTest() {
        home.SetEnv("VEILSTRAND_VENDOR_SITE", "https://support.veilstrand.example");
    }

    // Searches all descendants by object name and type, and gives null when nothing matches.
    // Callers mostly dereference the result at once, so renaming a control in the form crashes
    // these tests rather than failing them softly.
    template <typename T>
    static T* Child(QWidget& dialog, const char* name) {
        return dialog.findChild<T*>(name);
    }
};

TEST_F(SupportRequestDialogTest, ListsInOrderWithNothingChosen) {
    CSupportRequestDlg dialog;
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Submit Support Request");
    auto* browsers = Child<QComboBox>(dialog, "browserList");
    auto* referrals = Child<QComboBox>(dialog, "referralList");
    // Comparing whole vectors pins order and count as well as spelling, so an entry added or moved
    // in the form has to be changed here too.
    EXPECT_EQ(Entries(*browsers),
              (std::vector<std::string>{"Firefox", "Firefox ESR", "Chromium", "Google Chrome",
                                        "Brave", "Microsoft Edge", "Vivaldi", "Opera", "GNOME Web",
                                        "Falkon", "Konqueror", "LibreWolf", "Unknown",
                                        "Not Applicable", "Not Listed Above"}));
    EXPECT_EQ(Entries(*referrals),
              (std::vector<std::string>{"Google", "MSN Search", "AOL Search", "Yahoo! Search",
                                        "Friend's Recomendation", "sourceforge.net",
                                        "Shareware Download Sites", "Blog", "Forum",
                                        "Other (please specify)"}));
    EXPECT_FALSE(browsers->isEditable());
    EXPECT_TRUE(referrals->isEditable());
    // The browser list takes no typing, so "nothing chosen" is index -1. The referral list can
    // hold typed text that matches no item, so its text is what has to be empty.
    EXPECT_EQ(browsers->currentIndex(), -1);
    EXPECT_EQ(referrals->currentText(), "");
    EXPECT_TRUE(Child<QPushButton>(dialog, "submitButton")->isDefault());
    test::SaveScreenshot(dialog, "screens_support_request");
}

TEST_F(SupportRequestDialogTest, SubmitChecksTheEmailFirstThenTheDetails) {
    const std::string placeholder = GetResourceString(IDS_QUESTION_PLACEHOLDER);
    // The first row fails both checks and must report the e-mail, which fixes the order. An
    // address needs no more than an "@": "nobody.example.org" is refused, while "a@b" and even "@"
    // pass. Details are refused when empty or exactly the placeholder; one added space makes them
    // count as the user's own text.
    const struct {
        const char* email;
        std::string details;
        std::string refusal;  // "" when the form closes with OK
        const char* focus;
    } rows[] = {
        {"nobody", "", kInvalidEmail, "emailEdit"},
        {"nobody.example.org", "Help", kInvalidEmail, "emailEdit"},
        {"a@b", "", kNoDetails, "detailsEdit"},
        {"a@b", placeholder, kNoDetails, "detailsEdit"},
        {"a@b", placeholder + " ", "", nullptr},
        {"@", "x", "", nullptr},
        {"a@b", "two\nlines", "", nullptr},
    };
    for (const auto& row : rows) {
        // A recorder for each row starts empty, so the count of one below cannot include a box
        // from an earlier row. It is declared before the dialog and so outlives it.
        test::RecordingDesktop rowDesktop;
        CSupportRequestDlg dialog;
        dialog.SetDetails(row.details);
        dialog.show();
        Child<QLineEdit>(dialog, "emailEdit")->setText(QString::fromUtf8(row.email));
        // click() runs the form's handler before it returns, so the result and the recorded boxes
        // can be read right away without an event loop.
        Child<QPushButton>(dialog, "submitButton")->click();
        const std::string name = std::string(row.email) + " / " + row.details;
        if (row.refusal.empty()) {
            EXPECT_TRUE(rowDesktop.messages().empty()) << name;
            EXPECT_EQ(dialog.result(), QDialog::Accepted) << name;
            EXPECT_EQ(dialog.Email(), row.email);
            EXPECT_EQ(dialog.Details(), row.details);
        } else {
            // Fatal, because the next lines index the first message. It ends the whole test, so
            // later rows are not tried.
            ASSERT_EQ(rowDesktop.messages().size(), 1u) << name;
            EXPECT_EQ(rowDesktop.messages()[0].text, row.refusal) << name;
            EXPECT_EQ(rowDesktop.messages()[0].icon, MessageIcon::Error) << name;
            EXPECT_TRUE(dialog.isVisible()) << name;
            // Asks the dialog for its own focus child, which does not depend on the window being
            // active on the desktop.
            EXPECT_EQ(dialog.focusWidget(), Child<QWidget>(dialog, row.focus)) << name;
        }
    }
}

TEST_F(SupportRequestDialogTest, SendsOnlyWhereNoOneOnTheWayCanRead) {
    const struct {
        const char* site;
        bool sends;
    } rows[] = {
        {"https://support.veilstrand.example", true},
        {"HTTPS://Support.Example.org:8443", true},
        {"https://", false},
        {"http://www.veilstrand.example", false},
        {"support.veilstrand.example", false},
        {"ftp://support.veilstrand.example", false},
        // Loopback crosses no network.
        {"http://127.0.0.1:8080", true},
        {"http://127.9.9.9", true},
        {"http://[::1]:80", true},
        {"http://128.0.0.1", false},
        {"http://127.0.0.1.evil.org", false},
        {"http://localhost", false},
        {"http://[::2]", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SupportSiteIsHttps(row.site), row.sends) << row.site;

    // Over plain HTTP the form says why it cannot send, and neither Submit nor Enter sends.
    home.SetEnv("VEILSTRAND_VENDOR_SITE", "http://www.veilstrand.example");
    // Built after the site was changed, with an address and details that pass both checks, so only
    // the site can hold this form back.
    CSupportRequestDlg dialog;
    int sent = 0;
    // Counts each call and returns true, so a request that slipped through would show in `sent`.
    dialog.SetSender([&] { return ++sent > 0; });
    dialog.SetDetails("Help");
    dialog.show();
    Child<QLineEdit>(dialog, "emailEdit")->setText("a@b");
    EXPECT_FALSE(Child<QPushButton>(dialog, "submitButton")->isEnabled());
    EXPECT_TRUE(Child<QLabel>(dialog, "plainSiteNote")->isVisible());
    EXPECT_TRUE(
        Child<QLabel>(dialog, "plainSiteNote")->text().contains("http://www.veilstrand.example"));
    test::SaveScreenshot(dialog, "support_request_plain_site");
    // Enter in a field normally presses the default button, and accept() is the slot a dialog
    // closes through. Trying both shows that the refusal does not rest on the disabled button
    // alone.
    QTest::keyClick(Child<QLineEdit>(dialog, "emailEdit"), Qt::Key_Return);
    dialog.accept();
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(dialog.isVisible());
}

// The privacy line says what goes out, and that the site sees where it comes from.
TEST_F(SupportRequestDialogTest, PrivacyNoteSaysWhatIsSent) {
    CSupportRequestDlg dialog;
    dialog.show();
    const QString note = Child<QLabel>(dialog, "privacyNote")->text();
    for (const char* part : {"your name, e-mail address, browser, details", "operating system",
                             "encrypted connection", "sees the internet address"})
        EXPECT_TRUE(note.contains(part)) << part << " in " << note.toStdString();
    // Means something only because the dialog is shown: in a hidden dialog no child is visible.
    // The fixture's HTTPS site is in force here.
    EXPECT_FALSE(Child<QLabel>(dialog, "plainSiteNote")->isVisible());
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("do not collect")) << label->text().toStdString();
    // The accessible name is what a screen reader speaks for the button.
    for (const char* name : {"submitButton", "cancelButton"}) {
        QAccessibleInterface* control =
            QAccessible::queryAccessibleInterface(Child<QWidget>(dialog, name));
        ASSERT_NE(control, nullptr) << name;
        EXPECT_FALSE(control->text(QAccessible::Name).isEmpty()) << name;
    }
}

// The main window's "Submit!" against a form server on loopback.
class SubmitFromMainWindowTest : public SupportRequestDialogTest {
protected:
    // Replaces the fixture's HTTPS site with plain HTTP, which the form accepts because the peer
    // is on loopback. Call it before the window is built.
    void UseSite(const ScriptedPeer& site) {
        home.SetEnv("VEILSTRAND_VENDOR_SITE",
                    ("http://" + site.address() + ":" + std::to_string(site.port())).c_str());
    }

    // A member rather than a local, so it outlives the window each test builds on it.
    CDeferredDeleter deleter;
};

TEST_F(SubmitFromMainWindowTest, FormFieldsReachTheServerWithTheQuestionAsDetails) {
    // Form encoding turns "@" into %40, a comma into %2C and a space into "+". The name left blank
    // goes out as "unknown", and the browser not chosen as -1.
    const std::string body =
        "fname=unknown&fmail=me%40example.org&fOS=-1&fbrowser=-1&fproblem=Cannot+connect"
        "&fmarketing=my+cousin&vendorname=Veilstrand%2C+Inc.";
    // The peer reads up to the blank line, then as many bytes as the expected body has, and only
    // then answers. A shorter body would keep it from reaching the answer.
    const ScriptedPeer server({ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Read(body.size()),
                               ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                                                  "Connection: close\r\n\r\n")});
    UseSite(server);
    CMainDialog window(deleter);
    window.show();
    window.findChild<QLineEdit*>("questionEdit")->setText("Cannot connect");

    std::string detailsShown;
    ModalScript script;
    // Registered before the click below, because the form runs modally inside that click and the
    // test function does not continue until the form closes.
    script.On<CSupportRequestDlg>("form", [&](CSupportRequestDlg& form) {
        detailsShown = form.findChild<QPlainTextEdit*>("detailsEdit")->toPlainText().toStdString();
        form.findChild<QLineEdit*>("emailEdit")->setText("me@example.org");
        // A referral typed rather than chosen; no browser chosen.
        form.findChild<QComboBox*>("referralList")->setEditText("my cousin");
        test::ClickLater(form.findChild<QPushButton*>("submitButton"));
    });
    // Window and form each have a "submitButton". This lookup runs before the form exists, so it
    // finds the window's.
    window.findChild<QPushButton*>("submitButton")->click();

    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_EQ(detailsShown, "Cannot connect");
    const std::string received = server.received();
    EXPECT_TRUE(received.starts_with("POST /support_ticket.php ")) << received;
    // The blank line in front of the body makes this a match of the entire body, not just of its
    // tail.
    EXPECT_TRUE(received.ends_with("\r\n\r\n" + body)) << received;
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{GetResourceString(IDS_REQUEST_SUBMITTED)});
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor is gone";
}

// A request the server turned down keeps the form open with everything typed.
TEST_F(SubmitFromMainWindowTest, AFailedRequestKeepsTheFormAndItsText) {
    const ScriptedPeer server({ScriptedPeer::ReadUntil("\r\n\r\n"),
                               ScriptedPeer::Send("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n"
                                                  "Connection: close\r\n\r\n")});
    UseSite(server);
    CMainDialog window(deleter);
    window.show();
    window.findChild<QLineEdit*>("questionEdit")->setText("Cannot connect");

    std::string detailsAfter;
    std::string emailAfter;
    ModalScript script;
    // The first step submits as soon as the form is up. The second waits until a message has been
    // recorded, so it sees the form as the failed request left it.
    script
        .On<CSupportRequestDlg>("submit",
                                [](CSupportRequestDlg& form) {
                                    form.findChild<QLineEdit*>("emailEdit")->setText("me@x.org");
                                    test::ClickLater(form.findChild<QPushButton*>("submitButton"));
                                })
        .When<CSupportRequestDlg>(
            "still open after the failure",
            [this](CSupportRequestDlg&) { return !desktop.messages().empty(); },
            [&](CSupportRequestDlg& form) {
                // Copied out while the form is open, since the checks run after it has closed.
                detailsAfter =
                    form.findChild<QPlainTextEdit*>("detailsEdit")->toPlainText().toStdString();
                emailAfter = form.findChild<QLineEdit*>("emailEdit")->text().toStdString();
                // Without this the form would stay open and the click that opened it would not
                // return.
                test::ClickLater(form.findChild<QPushButton*>("cancelButton"));
            });
    window.findChild<QPushButton*>("submitButton")->click();

    EXPECT_TRUE(script.Done()) << script.Pending();
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{FormatResourceString(
                                  IDS_REQUEST_FAILED, 500, ContactPageURL().c_str())});
    EXPECT_EQ(detailsAfter, "Cannot connect");
    EXPECT_EQ(emailAfter, "me@x.org");
    // One connection shows that the failed request was not sent a second time.
    EXPECT_EQ(server.connections(), 1);
}

// No e-mail is entered, so Submit stops at the first check. The cancel step waits for that refusal
// to be recorded before it closes the form.
TEST_F(SubmitFromMainWindowTest, CancelAfterARefusedSubmitSendsNothing) {
    const ScriptedPeer server({ScriptedPeer::ReadUntil("\r\n\r\n")});
    UseSite(server);
    CMainDialog window(deleter);
    window.show();

    ModalScript script;
    script
        .On<CSupportRequestDlg>("refused submit",
                                [](CSupportRequestDlg& form) {
                                    test::ClickLater(form.findChild<QPushButton*>("submitButton"));
                                })
        .When<CSupportRequestDlg>(
            "cancel", [this](CSupportRequestDlg&) { return !desktop.messages().empty(); },
            [](CSupportRequestDlg& form) {
                test::ClickLater(form.findChild<QPushButton*>("cancelButton"));
            });
    window.findChild<QPushButton*>("submitButton")->click();

    EXPECT_TRUE(script.Done()) << script.Pending();
    // Exactly one message: the details check adds none after the e-mail is refused, and cancelling
    // is silent.
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kInvalidEmail});
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
