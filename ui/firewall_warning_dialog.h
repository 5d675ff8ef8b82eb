#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;

// "Firewall Warning": tells the user what a filtering firewall must allow (outgoing TCP to the
// proxy ports and the judges) for the program and the launched application, with a box that
// turns the reminder off for good. Proceed goes on with the launch; Cancel, Esc or the window's
// close cancel it. The focus starts on Proceed.
class CFirewallWarningDialog : public QDialog {
    Q_OBJECT

public:
    explicit CFirewallWarningDialog(QWidget* parent = nullptr);

    // The "Do not show this warning again" box as read by Proceed; 0 when the dialog was closed
    // any other way.
    int DoNotShowAgain() const { return doNotShowAgain_; }

    // Proceed: reads the box, then closes.
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCheckBox* doNotShowAgainBox_ = nullptr;
    QPushButton* proceed_ = nullptr;
    int doNotShowAgain_ = 0;
};

// Shows the firewall warning modally unless WarnAboutFirewall is 0, and stores the user's
// choice in WarnAboutFirewall afterwards. True when the launch goes on: the warning was off or
// the user chose Proceed; false when the user cancelled it.
bool ShowFirewallWarning(QWidget* owner = nullptr);
