#pragma once

#include <memory>
#include <string>

#include "shell/desktop.h"

// For scripted runs: message boxes are not shown but appended to a log file, one line each
// ("warning: Application is already running.", line breaks written as "\n"), and answered with
// their first button (OK or Yes). Everything else is done by `desktop`.
// The program installs it when VEILSTRAND_MESSAGE_LOG names the log file.
class CUnattendedDesktop final : public CDesktop {
public:
    CUnattendedDesktop(std::string logPath, std::unique_ptr<CDesktop> desktop);

    int MessageBox(QWidget* owner, const std::string& text, MessageIcon icon,
                   MessageButtons buttons) override;
    bool OpenUrl(const std::string& url) override { return desktop_->OpenUrl(url); }
    bool CopyToClipboard(QWidget* owner, const std::string& text) override {
        return desktop_->CopyToClipboard(owner, text);
    }
    bool RaiseWindow(const std::string& title) override { return desktop_->RaiseWindow(title); }

private:
    std::string logPath_;
    std::unique_ptr<CDesktop> desktop_;
};
