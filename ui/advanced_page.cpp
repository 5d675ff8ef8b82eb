/*
 * Builds the Advanced options page and carries its values between the settings store, the member
 * variables and the controls. OnInitDialog loads the store into the members and UpdateData(false)
 * shows them; OnKillActive goes the other way with UpdateData(true) and may refuse. OnApply writes
 * the members without looking at the controls, so it stores what the last UpdateData(true) read.
 * The time-out field is a spin box that works on its text alone, which the page turns into a
 * number when it reads the controls.
 */
#include "ui/advanced_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "launch/socks_runner.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/number_text.h"
#include "shell/settings.h"
#include "ui/dialog_parts.h"
#include "ui/dialog_units.h"

namespace {

// Tells whether something exists at the path, a directory included. The error_code overload turns
// a failed lookup into false instead of an exception. The path is taken as written: a bare command
// name is looked for in the current directory, not along PATH.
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

// Refuses anything but digits, so a minus sign or a space can't be typed. Empty text passes,
// because the loop finds nothing to reject, and so does a number above kMaximum: 700000 can be
// typed although the arrows stop at 600000.
QValidator::State CMillisecondsSpin::validate(QString& input, int&) const {
    for (const QChar c : input) {
        if (!c.isDigit())
            return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled CMillisecondsSpin::stepEnabled() const {
    // Both arrows stay on at the ends of the range too; stepBy clamps, so a step down from 0
    // leaves 0.
    return StepUpEnabled | StepDownEnabled;
}

// Steps from the number in the text, or from 0 when the text doesn't parse. One step up from 5000
// gives 5500; one down from 200 gives -300, clamped to 0; one up from 599800 gives 600300, clamped
// to 600000.
void CMillisecondsSpin::stepBy(int steps) {
    int value = 0;
    if (!ParseDialogInt(text().toStdString(), value))
        value = 0;
    // Widened before the multiplication and the sum, because a typed value close to the largest
    // int would overflow on a step up.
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
    layout->addSpacing(DialogUnitsY(*this, 4));

    auto* isolation = new QGroupBox(QStringLiteral("Launching programs through the proxy"), this);
    isolation->setObjectName(QStringLiteral("isolationGroup"));
    auto* isolationLayout = new QVBoxLayout(isolation);
    // Each entry's button is a reference to a page member, so the assignment in the loop below
    // sets isolationAuto_, isolationSealed_ and isolationHook_ themselves. The const on the table
    // doesn't prevent that: it covers the reference, not the pointer behind it. UpdateData
    // dereferences these pointers, so a further choice needs a member, an entry here and a case
    // there.
    const struct {
        QRadioButton*& button;
        const char* name;
        const char* text;
        const char* accessible;
        const char* tip;
    } choices[] = {
        {isolationAuto_, "isolationAutoRadio", "&Automatic: sealed where this system allows it",
         "Automatic launch isolation",
         "Starts programs sealed where this system allows it, else with the hook library, and "
         "then says why in the status line. Sealed: the program runs in namespaces of its own "
         "whose only way out is the proxy, so nothing it does can reach the network around it; "
         "it cannot reach services on this computer's own 127.0.0.1 either."},
        {isolationSealed_, "isolationSealedRadio", "&Sealed only: refuse where it cannot be made",
         "Sealed launches only",
         "Starts programs only sealed: in namespaces of their own whose only way out is the "
         "proxy, which protects also against static programs, raw system calls, io_uring and "
         "children that drop the hook. Where this system cannot make a sealed launch (user "
         "namespaces switched off or restricted) the program is not started, and the reason is "
         "shown."},
        {isolationHook_, "isolationHookRadio", "&Hooked only: the hook library",
         "Hooked launches only",
         "Starts programs with the hook library, which sends their connections to the proxy and "
         "lets them reach services on this computer's own 127.0.0.1. It does not hold static "
         "programs, raw system calls, io_uring or a child that drops LD_PRELOAD: those can "
         "reach the network around the proxy."},
    };
    auto* buttons = new QButtonGroup(isolation);
    for (const auto& choice : choices) {
        choice.button = new QRadioButton(QString::fromUtf8(choice.text), isolation);
        choice.button->setObjectName(QString::fromLatin1(choice.name));
        choice.button->setAccessibleName(QString::fromUtf8(choice.accessible));
        choice.button->setToolTip(QString::fromUtf8(choice.tip));
        buttons->addButton(choice.button);
        isolationLayout->addWidget(choice.button);
    }
    isolationLayout->addWidget(NoteLabel(
        QStringLiteral("The SocksCap launch and the web browser's own HTTP proxy are never "
                       "sealed."),
        isolation, true));
    layout->addWidget(isolation);
    layout->addStretch(1);
    setMinimumWidth(DialogUnitsX(*this, 286));
}

void CAdvancedPage::OnInitDialog() {
    checkNewVersions_ = GetProfileInt(kSettingsSection, "CheckNewVersions", 1) != 0;
    appCmdLine_ = GetSettingString("AppCmdLine", "");
    browserPath_ = GetSettingString("WebBrowserPath", "");
    networkTimeout_ = GetProfileInt(kSettingsSection, "NetworkTimeout", 5000);
    // A key that is present but empty counts as not stored, just like a missing one.
    isolationStored_ = !GetSettingString(kLaunchIsolationKey, "").empty();
    // Both copies start equal; isolationLoaded_ then stays as the baseline against which OnApply
    // detects a changed choice.
    isolation_ = isolationLoaded_ = CSocksRunner::StoredIsolation();
    UpdateData(false);
}

// When saving, the time-out is the one step that can fail. A false return leaves the isolation
// choice and both texts already taken over but checkNewVersions_ as it was, so the caller must not
// treat the members as a consistent set.
bool CAdvancedPage::UpdateData(bool save) {
    if (!save) {
        parametersEdit_->setText(QString::fromStdString(appCmdLine_));
        browserPathEdit_->setText(QString::fromStdString(browserPath_));
        // Setting the text directly goes past validate, so a stored time-out is shown as it is,
        // even above kMaximum.
        timeoutSpin_->Edit()->setText(QString::number(networkTimeout_));
        checkVersionsBox_->setChecked(checkNewVersions_);
        // In an exclusive group Qt ignores setChecked(false) on the checked button; checking
        // another one is what clears it. Going from automatic to hooked, this first call has no
        // effect and the third switches both buttons.
        isolationAuto_->setChecked(isolation_ == IsolationSetting::kAuto);
        isolationSealed_->setChecked(isolation_ == IsolationSetting::kSealed);
        isolationHook_->setChecked(isolation_ == IsolationSetting::kHook);
        return true;
    }
    isolation_ = isolationSealed_->isChecked() ? IsolationSetting::kSealed
                 : isolationHook_->isChecked() ? IsolationSetting::kHook
                                               : IsolationSetting::kAuto;
    appCmdLine_ = parametersEdit_->text().toStdString();
    browserPath_ = browserPathEdit_->text().toStdString();
    if (!ReadIntField(timeoutSpin_->Edit(), networkTimeout_))
        return false;
    checkNewVersions_ = checkVersionsBox_->isChecked();
    return true;
}

// The time-out is read first, so a bad number refuses before the browser path is questioned.
bool CAdvancedPage::OnKillActive() {
    if (!UpdateData(true))
        return false;
    // An empty path or one that isn't found brings up a question, not a ban: Cancel returns to the
    // field, and any other answer lets the path through unchanged.
    if (!PathExists(browserPath_) &&
        ShowMessage(this, GetResourceString(IDS_BROWSER_PATH_UNVERIFIED), MessageIcon::Error,
                    MessageButtons::OkCancel) == IDCANCEL) {
        browserPathEdit_->setFocus();
        return false;
    }
    // The message box runs an event loop of its own, so the controls are read once more to make
    // the members match them on return.
    return UpdateData(true);
}

bool CAdvancedPage::OnApply() {
    WriteProfileString(kSettingsSection, "AppCmdLine", appCmdLine_.c_str());
    WriteProfileString(kSettingsSection, "WebBrowserPath", browserPath_.c_str());
    WriteProfileInt(kSettingsSection, "CheckNewVersions", checkNewVersions_ ? 1 : 0);
    WriteProfileInt(kSettingsSection, "NetworkTimeout", networkTimeout_);
    if (isolationStored_ || isolation_ != isolationLoaded_)
        WriteProfileString(kSettingsSection, kLaunchIsolationKey, IsolationSettingText(isolation_));
    return true;
}
