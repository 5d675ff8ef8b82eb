/*
 * Turns a message box into one line of text, the icon's word, a colon and the message, appends it
 * to the log and derives the answer from the button set alone.
 */
#include "ui/unattended_desktop.h"

#include <fstream>

namespace {

const char* IconName(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return "information";
        case MessageIcon::Warning:
            return "warning";
        case MessageIcon::Error:
            return "error";
        case MessageIcon::Question:
            return "question";
    }
    return "message";
}

}  // namespace

CUnattendedDesktop::CUnattendedDesktop(std::string logPath, std::unique_ptr<CDesktop> desktop)
    : logPath_(std::move(logPath)), desktop_(std::move(desktop)) {}

int CUnattendedDesktop::MessageBox(QWidget*, const std::string& text, MessageIcon icon,
                                   MessageButtons buttons) {
    std::string line = std::string(IconName(icon)) + ": ";
    for (char c : text)
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    // The stream is a temporary, closed at the end of this statement, so the line is written out
    // before the caller gets its answer.
    std::ofstream(logPath_, std::ios::app) << line << '\n';
    return buttons == MessageButtons::YesNo ? IDYES : IDOK;
}
