#pragma once

#include <QAbstractSpinBox>
#include <string>

#include "launch/launch_isolation.h"
#include "ui/options_sheet.h"

class QCheckBox;
class QRadioButton;

// The network time-out field: digits only as typed, with arrows that step the number. The text
// stays as typed; the page reads it.
class CMillisecondsSpin : public QAbstractSpinBox {
    Q_OBJECT

public:
    static constexpr int kStep = 500;
    static constexpr int kMaximum = 600000;

    explicit CMillisecondsSpin(QWidget* parent = nullptr);

    QLineEdit* Edit() const { return lineEdit(); }
    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;

protected:
    StepEnabled stepEnabled() const override;
};

// "Advanced": application parameters, browser path, network time-out, the version check, and how
// programs are held to the proxy (LaunchIsolation: automatic, sealed only or hooked only).
class CAdvancedPage : public COptionsPage {
    Q_OBJECT

public:
    explicit CAdvancedPage(QWidget* parent = nullptr);

    bool OnKillActive() override;
    bool OnApply() override;

protected:
    void OnInitDialog() override;

private:
    // Controls to members (`save`) or members to controls; false when the time-out is no integer.
    bool UpdateData(bool save);

    std::string appCmdLine_;
    std::string browserPath_;
    int networkTimeout_ = 0;
    bool checkNewVersions_ = false;
    IsolationSetting isolation_ = IsolationSetting::kAuto;
    // A profile from before the choice has no key; it is written only once the user changes it.
    bool isolationStored_ = false;
    IsolationSetting isolationLoaded_ = IsolationSetting::kAuto;

    QLineEdit* parametersEdit_ = nullptr;
    QLineEdit* browserPathEdit_ = nullptr;
    CMillisecondsSpin* timeoutSpin_ = nullptr;
    QCheckBox* checkVersionsBox_ = nullptr;
    QRadioButton* isolationAuto_ = nullptr;
    QRadioButton* isolationSealed_ = nullptr;
    QRadioButton* isolationHook_ = nullptr;
};
