#include "ui/firewall_warning_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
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
    const size_t slash = path.rfind('/');
    return path.empty() ? std::string("veilstrand") : path.substr(slash + 1);
}

QLabel* WrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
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
    text->addWidget(WrappedLabel(
        QStringLiteral("In order to work properly, this software requires firewall to be "
                       "configured properly. Try DISABLING your firewall first and after initial "
                       "trial, proceed with its proper configuration."),
        this));
    auto* ports = WrappedLabel(QString::fromStdString(FormatResourceString(
                                   IDS_FIREWALL_PORTS, kProductName, ExecutableName().c_str())),
                               this);
    ports->setObjectName(QStringLiteral("portsText"));
    text->addWidget(ports);
    text->addWidget(WrappedLabel(
        QStringLiteral("Contact your firewall vendor to learn how to open TCP ports."), this));

    // Room for a list of detected firewalls; nothing detects them, so they stay hidden.
    auto* detectedLabel = WrappedLabel(
        QStringLiteral("The following firewalls were detected on your computer:"), this);
    detectedLabel->setObjectName(QStringLiteral("detectedFirewallsLabel"));
    detectedLabel->setVisible(false);
    text->addWidget(detectedLabel);
    auto* detected = new QLineEdit(this);
    detected->setObjectName(QStringLiteral("detectedFirewalls"));
    detected->setVisible(false);
    text->addWidget(detected);

    auto* bottom = new QHBoxLayout;
    doNotShowAgainBox_ = new QCheckBox(QStringLiteral("Do not show this warning again"), this);
    doNotShowAgainBox_->setObjectName(QStringLiteral("doNotShowAgain"));
    bottom->addWidget(doNotShowAgainBox_);
    bottom->addStretch(1);
    auto* proceed = new QPushButton(QStringLiteral("Proceed"), this);
    proceed->setObjectName(QStringLiteral("proceedButton"));
    proceed->setDefault(true);
    proceed->setMinimumWidth(DialogUnitsX(*this, 50));
    bottom->addWidget(proceed);
    text->addLayout(bottom);
    columns->addLayout(text, 1);
    FixDialogSize(*this, 277);

    connect(proceed, &QPushButton::clicked, this, &CFirewallWarningDialog::accept);
}

void CFirewallWarningDialog::accept() {
    doNotShowAgain_ = doNotShowAgainBox_->isChecked() ? 1 : 0;
    QDialog::accept();
}

void ShowFirewallWarning(QWidget* owner) {
    if (GetProfileInt(kSettingsSection, "WarnAboutFirewall", 1) == 0)
        return;
    CFirewallWarningDialog dialog(owner);
    dialog.exec();
    WriteProfileInt(kSettingsSection, "WarnAboutFirewall", dialog.DoNotShowAgain() != 0 ? 0 : 1);
}
