/*
 * Holds the one desktop that Desktop() and ShowMessage() use, beginning with a console version
 * built on first use. SetDesktop swaps the holder's content, so a reference taken from Desktop()
 * earlier lasts only as long as the object SetDesktop returned.
 */
#include "shell/desktop.h"

#include <cstdio>
#include <thread>

#include "shell/installation.h"

namespace {

class CConsoleDesktop final : public CDesktop {
public:
    int MessageBox(QWidget*, const std::string& text, MessageIcon,
                   MessageButtons buttons) override {
        std::fprintf(stderr, "%s: %s\n", kProductName, text.c_str());
        // OkCancel gets IDOK too, so an unattended question counts as agreed to.
        return buttons == MessageButtons::YesNo ? IDYES : IDOK;
    }
    bool OpenUrl(const std::string&) override { return false; }
    bool CopyToClipboard(QWidget*, const std::string&) override { return false; }
    bool RaiseWindow(const std::string&) override { return false; }
};

std::unique_ptr<CDesktop>& Installed() {
    static std::unique_ptr<CDesktop> desktop = std::make_unique<CConsoleDesktop>();
    return desktop;
}

}  // namespace

std::unique_ptr<CDesktop> SetDesktop(std::unique_ptr<CDesktop> desktop) {
    if (!desktop)
        desktop = std::make_unique<CConsoleDesktop>();
    // After the swap the parameter holds the previous desktop, never null.
    Installed().swap(desktop);
    return desktop;
}

void CDesktop::WaitBusy(std::chrono::steady_clock::time_point until) {
    std::this_thread::sleep_until(until);
}

CDesktop& Desktop() {
    return *Installed();
}

int ShowMessage(QWidget* owner, const std::string& text, MessageIcon icon, MessageButtons buttons) {
    return Desktop().MessageBox(owner, text, icon, buttons);
}
