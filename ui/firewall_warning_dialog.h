#pragma once

#include <QDialog>

class QCheckBox;

// "Firewall Warning": reminds the user that TCP ports 80 and 1080 must be open for the program
// and for the launched application, with a box that turns the reminder off for good.
class CFirewallWarningDialog : public QDialog {
    Q_OBJECT

public:
    explicit CFirewallWarningDialog(QWidget* parent = nullptr);

    // The "Do not show this warning again" box as read by Proceed; 0 when the dialog was closed
    // any other way.
    int DoNotShowAgain() const { return doNotShowAgain_; }

    // Proceed: reads the box, then closes.
    void accept() override;

private:
    QCheckBox* doNotShowAgainBox_ = nullptr;
    int doNotShowAgain_ = 0;
};

// Shows the firewall warning modally unless WarnAboutFirewall is 0, and stores the user's
// choice in WarnAboutFirewall afterwards. The launch goes on whatever the user did.
void ShowFirewallWarning(QWidget* owner = nullptr);
