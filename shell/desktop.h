#pragma once

#include <chrono>
#include <memory>
#include <string>

class QWidget;  // owner windows belong to the user interface; the core only passes them on

enum class MessageIcon { Information, Warning, Error, Question };
enum class MessageButtons { Ok, OkCancel, YesNo };
enum MessageResult : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// What the core needs from the desktop: message boxes, the browser, the clipboard and window
// activation. The user interface installs a Qt implementation at start-up; tests install one
// that records and answers. Without either, messages go to standard error and are answered
// with their first button.
//
// Threading: called on the user-interface thread only.
class CDesktop {
public:
    virtual ~CDesktop() = default;

    // A modal box with the caption "Veilstrand Anonymizer"; returns the button pressed.
    virtual int MessageBox(QWidget* owner, const std::string& text, MessageIcon icon,
                           MessageButtons buttons) = 0;
    // Opens the URL in the user's default browser.
    virtual bool OpenUrl(const std::string& url) = 0;
    virtual bool CopyToClipboard(QWidget* owner, const std::string& text) = 0;
    // Brings this process's top-level window with exactly this title to the foreground.
    virtual bool RaiseWindow(const std::string& title) = 0;
    // Waits until `until` while showing that the program is busy; windows keep painting but
    // take no input meanwhile. Without a user interface it sleeps.
    virtual void WaitBusy(std::chrono::steady_clock::time_point until);
};

// Installs `desktop` (null: the built-in console default) and returns the one it replaces.
std::unique_ptr<CDesktop> SetDesktop(std::unique_ptr<CDesktop> desktop);

// The installed desktop.
CDesktop& Desktop();

// Desktop().MessageBox().
int ShowMessage(QWidget* owner, const std::string& text, MessageIcon icon,
                MessageButtons buttons = MessageButtons::Ok);
