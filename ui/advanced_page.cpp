#include "ui/advanced_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/number_text.h"
#include "shell/settings.h"
#include "ui/dialog_parts.h"
#include "ui/dialog_units.h"

namespace {

bool PathExists(const std::string& path) {
    std::error_code ignored;
    return !path.empty() && std::filesystem::exists(path, ignored);
}

}  // namespace

CMillisecondsSpin::CMillisecondsSpin(QWidget* parent) : QAbstractSpinBox(parent) {
    setObjectName(QStringLiteral("networkTimeoutSpin"));
    lineEdit()->setObjectName(QStringLiteral("networkTimeoutEdit"));
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
}

QValidator::State CMillisecondsSpin::validate(QString& input, int&) const {
    for (const QChar c : input) {
        if (!c.isDigit())
            return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled CMillisecondsSpin::stepEnabled() const {
    return StepUpEnabled | StepDownEnabled;
}

void CMillisecondsSpin::stepBy(int steps) {
    int value = 0;
    if (!ParseDialogInt(text().toStdString(), value))
        value = 0;
    const long long next = static_cast<long long>(value) + static_cast<long long>(steps) * kStep;
    lineEdit()->setText(QString::number(std::clamp<long long>(next, 0, kMaximum)));
}

CAdvancedPage::CAdvancedPage(QWidget* parent) : COptionsPage(QStringLiteral("Advanced"), parent) {
    auto* layout = new QVBoxLayout(this);

    auto* parametersLabel = new QLabel(QStringLiteral("Web Browser Param&eters:"), this);
    layout->addWidget(parametersLabel);
    parametersEdit_ = new QLineEdit(this);
    parametersEdit_->setObjectName(QStringLiteral("parametersEdit"));
    parametersLabel->setBuddy(parametersEdit_);
    layout->addWidget(parametersEdit_);
    layout->addWidget(NoteLabel(
        QStringLiteral("Command-line arguments for the web browser, for example its start "
                       "page; other programs start without them. Chromium and Firefox start as "
                       "a separate window on an anonymous profile of their own."),
        this, true));
    layout->addSpacing(DialogUnitsY(*this, 8));

    auto* grid = new QGridLayout;
    auto* browserLabel = new QLabel(QStringLiteral("&Web Browser Path:"), this);
    browserPathEdit_ = new QLineEdit(this);
    browserPathEdit_->setObjectName(QStringLiteral("browserPathEdit"));
    browserLabel->setBuddy(browserPathEdit_);
    grid->addWidget(browserLabel, 0, 0);
    grid->addWidget(browserPathEdit_, 0, 1);

    auto* timeoutLabel = new QLabel(QStringLiteral("&Network Timeout:"), this);
    timeoutSpin_ = new CMillisecondsSpin(this);
    // Room for every digit of the largest time-out the arrows reach, and more.
    timeoutSpin_->setMinimumWidth(DialogUnitsX(*this, 60));
    timeoutLabel->setBuddy(timeoutSpin_);
    auto* timeoutRow = new QHBoxLayout;
    timeoutRow->addWidget(timeoutSpin_);
    timeoutRow->addWidget(NoteLabel(QStringLiteral("msec"), this, false));
    timeoutRow->addSpacing(DialogUnitsX(*this, 6));
    timeoutRow->addWidget(
        NoteLabel(QStringLiteral("(Specify lower values to get faster proxies)"), this, true), 1);
    grid->addWidget(timeoutLabel, 1, 0);
    grid->addLayout(timeoutRow, 1, 1);
    layout->addLayout(grid);

    checkVersionsBox_ =
        new QCheckBox(QStringLiteral("Au&tomatically check for new versions at startup"), this);
    checkVersionsBox_->setObjectName(QStringLiteral("checkVersionsBox"));
    layout->addWidget(checkVersionsBox_);
    layout->addStretch(1);
    setMinimumWidth(DialogUnitsX(*this, 286));
}

void CAdvancedPage::OnInitDialog() {
    checkNewVersions_ = GetProfileInt(kSettingsSection, "CheckNewVersions", 1) != 0;
    appCmdLine_ = GetSettingString("AppCmdLine", "");
    browserPath_ = GetSettingString("WebBrowserPath", "");
    networkTimeout_ = GetProfileInt(kSettingsSection, "NetworkTimeout", 5000);
    UpdateData(false);
}

bool CAdvancedPage::UpdateData(bool save) {
    if (!save) {
        parametersEdit_->setText(QString::fromStdString(appCmdLine_));
        browserPathEdit_->setText(QString::fromStdString(browserPath_));
        timeoutSpin_->Edit()->setText(QString::number(networkTimeout_));
        checkVersionsBox_->setChecked(checkNewVersions_);
        return true;
    }
    appCmdLine_ = parametersEdit_->text().toStdString();
    browserPath_ = browserPathEdit_->text().toStdString();
    if (!ReadIntField(timeoutSpin_->Edit(), networkTimeout_))
        return false;
    checkNewVersions_ = checkVersionsBox_->isChecked();
    return true;
}

bool CAdvancedPage::OnKillActive() {
    if (!UpdateData(true))
        return false;
    if (!PathExists(browserPath_) &&
        ShowMessage(this, GetResourceString(IDS_BROWSER_PATH_UNVERIFIED), MessageIcon::Error,
                    MessageButtons::OkCancel) == IDCANCEL) {
        browserPathEdit_->setFocus();
        return false;
    }
    return UpdateData(true);
}

bool CAdvancedPage::OnApply() {
    WriteProfileString(kSettingsSection, "AppCmdLine", appCmdLine_.c_str());
    WriteProfileString(kSettingsSection, "WebBrowserPath", browserPath_.c_str());
    WriteProfileInt(kSettingsSection, "CheckNewVersions", checkNewVersions_ ? 1 : 0);
    WriteProfileInt(kSettingsSection, "NetworkTimeout", networkTimeout_);
    return true;
}
