#pragma once

#include "shell/desktop.h"

// The desktop of a Qt Widgets program: QMessageBox, QDesktopServices, the clipboard.
class CQtDesktop final : public CDesktop {
public:
    int MessageBox(QWidget* owner, const std::string& text, MessageIcon icon,
                   MessageButtons buttons) override;
    bool OpenUrl(const std::string& url) override;
    bool CopyToClipboard(QWidget* owner, const std::string& text) override;
    bool RaiseWindow(const std::string& title) override;
    // The wait cursor, and the event loop without user input, until `until`.
    void WaitBusy(std::chrono::steady_clock::time_point until) override;
};
