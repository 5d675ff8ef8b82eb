/*
 * Warns about firewalls before a launch and remembers whether to warn again. ShowFirewallWarning
 * reads the stored setting, runs the dialog modally unless it is off, and writes the setting back
 * from the dialog's answer. accept() copies the box into doNotShowAgain_ before closing, while
 * reject() leaves that field at 0, so cancelling keeps the warning on.
 */
#include "ui/firewall_warning_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "platform/system.h"
#include "resources/string_table.h"
#include "shell/installation.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "ui/app_icons.h"
#include "ui/dialog_units.h"

namespace {

// The file the user would name in a firewall's rules: the running program's own.
std::string ExecutableName() {
    const std::string path = platform::ProgramFilePath();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is kept. In
    // "/opt/app/tool" the last slash is at 8 and "tool" remains.
    const size_t slash = path.rfind('/');
    return path.empty() ? std::string("veilstrand") : path.substr(slash + 1);
}

QLabel* WrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Keeps a '<' or '&' in the executable's name from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

CFirewallWarningDialog::CFirewallWarningDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Firewall Warning"));
    setWindowIcon(ProductIcon());
    setModal(true);

    auto* columns = new QHBoxLayout(this);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("warningIcon"));
    icon->setPixmap(IconPixmap(WarningIcon(), 32, *this));
    icon->setAlignment(Qt::AlignTop);
    columns->addWidget(icon);

    auto* text = new QVBoxLayout;
    auto* intro = WrappedLabel(
        QStringLiteral("A firewall that filters outgoing connections on this computer must let "
                       "this program and the program it launches reach the proxy servers and "
                       "the judges. Keep the firewall on; add a rule that allows them."),
        this);
    intro->setObjectName(QStringLiteral("introText"));
    text->addWidget(intro);
    auto* ports = WrappedLabel(QString::fromStdString(FormatResourceString(
                                   IDS_FIREWALL_PORTS, kProductName, ExecutableName().c_str())),
                               this);
    ports->setObjectName(QStringLiteral("portsText"));
    text->addWidget(ports);
    auto* howTo = WrappedLabel(
        QStringLiteral("A firewall that lets every outgoing connection through, as most do "
                       "by default, needs no change."),
        this);
    howTo->setObjectName(QStringLiteral("howToText"));
    text->addWidget(howTo);

    // Room for a list of detected firewalls; nothing detects them, so they stay hidden.
    auto* detectedLabel = WrappedLabel(
        QStringLiteral("The following firewalls were detected on your computer:"), this);
    detectedLabel->setObjectName(QStringLiteral("detectedFirewallsLabel"));
    // A hidden widget takes no space in the layout, so the size fixed below leaves no gap for this
    // label or the field after it.
    detectedLabel->setVisible(false);
    text->addWidget(detectedLabel);
    auto* detected = new QLineEdit(this);
    detected->setObjectName(QStringLiteral("detectedFirewalls"));
    detected->setVisible(false);
    text->addWidget(detected);

    auto* bottom = new QHBoxLayout;
    doNotShowAgainBox_ = new QCheckBox(QStringLiteral("Do not show this warning again"), this);
    doNotShowAgainBox_->setObjectName(QStringLiteral("doNotShowAgain"));
    doNotShowAgainBox_->setAccessibleName(QStringLiteral("Do not show this warning again"));
    doNotShowAgainBox_->setToolTip(
        QStringLiteral("Ticked when you press Proceed, the warning no longer comes before a "
                       "launch"));
    bottom->addWidget(doNotShowAgainBox_);
    bottom->addStretch(1);
    proceed_ = new QPushButton(QStringLiteral("Proceed"), this);
    proceed_->setObjectName(QStringLiteral("proceedButton"));
    proceed_->setAccessibleName(QStringLiteral("Proceed with the launch"));
    proceed_->setToolTip(QStringLiteral("Go on with the launch; Esc cancels it"));
    proceed_->setDefault(true);
    proceed_->setMinimumWidth(DialogUnitsX(*this, 50));
    bottom->addWidget(proceed_);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAccessibleName(QStringLiteral("Cancel the launch"));
    cancel->setToolTip(QStringLiteral("Launch nothing"));
    // Keeps Cancel from becoming the default button when it gets the focus, so Proceed stays the
    // default.
    cancel->setAutoDefault(false);
    cancel->setMinimumWidth(DialogUnitsX(*this, 50));
    bottom->addWidget(cancel);
    text->addLayout(bottom);
    columns->addLayout(text, 1);
    // Must follow the last widget, as it measures the finished layout and fixes the size. With an
    // average character of 8 pixels, 277 units make a width of 554, or more if the layout needs
    // it.
    FixDialogSize(*this, 277);
    // The box comes first in the layout, but Enter or Space at once must proceed, not tick it.
    setTabOrder(proceed_, cancel);
    // Continues the chain begun above: Proceed, Cancel, then the box.
    setTabOrder(cancel, doNotShowAgainBox_);

    connect(proceed_, &QPushButton::clicked, this, &CFirewallWarningDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &CFirewallWarningDialog::reject);
}

void CFirewallWarningDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Some platform themes give the first control of the tab chain the focus whatever the
    // default button is: name it.
    proceed_->setFocus(Qt::OtherFocusReason);
}

void CFirewallWarningDialog::accept() {
    // Read before the base class ends exec(), so the answer is in place when ShowFirewallWarning
    // asks for it.
    doNotShowAgain_ = doNotShowAgainBox_->isChecked() ? 1 : 0;
    QDialog::accept();
}

bool ShowFirewallWarning(QWidget* owner) {
    // A missing setting counts as 1, so the warning shows until it is turned off.
    if (GetProfileInt(kSettingsSection, "WarnAboutFirewall", 1) == 0)
        return true;
    CFirewallWarningDialog dialog(owner);
    const bool proceed = dialog.exec() == QDialog::Accepted;
    // The sense is inverted: a ticked box (1) stores 0. This also runs after a cancel, where the
    // answer is 0 and 1 is stored, even if the box was ticked.
    WriteProfileInt(kSettingsSection, "WarnAboutFirewall", dialog.DoNotShowAgain() != 0 ? 0 : 1);
    return proceed;
}
