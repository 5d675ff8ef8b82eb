#include "ui/qt_desktop.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>

#include "platform/termination_signals.h"
#include "shell/installation.h"

namespace {

QMessageBox::Icon ToQtIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::Question:
            return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons ToQtButtons(MessageButtons buttons) {
    switch (buttons) {
        case MessageButtons::Ok:
            return QMessageBox::Ok;
        case MessageButtons::OkCancel:
            return QMessageBox::Ok | QMessageBox::Cancel;
        case MessageButtons::YesNo:
            return QMessageBox::Yes | QMessageBox::No;
    }
    return QMessageBox::Ok;
}

int FromQtButton(int button) {
    switch (button) {
        case QMessageBox::Cancel:
            return IDCANCEL;
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        default:
            return IDOK;
    }
}

// What a box answers when it is closed rather than answered (Escape, the window's close button).
int AnswerOfClosedBox(MessageButtons buttons) {
    switch (buttons) {
        case MessageButtons::OkCancel:
            return IDCANCEL;
        case MessageButtons::YesNo:
            return IDNO;
        case MessageButtons::Ok:
            break;
    }
    return IDOK;
}

}  // namespace

int CQtDesktop::MessageBox(QWidget* owner, const std::string& text, MessageIcon icon,
                           MessageButtons buttons) {
    // The program is closing: nobody would answer, and the box would hold the close up.
    if (platform::TerminationRequested())
        return AnswerOfClosedBox(buttons);
    QMessageBox box(ToQtIcon(icon), QString::fromUtf8(kProductName), QString::fromStdString(text),
                    ToQtButtons(buttons), owner);
    return FromQtButton(box.exec());
}

bool CQtDesktop::OpenUrl(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

bool CQtDesktop::CopyToClipboard(QWidget*, const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->setText(QString::fromStdString(text));
    return true;
}

bool CQtDesktop::RaiseWindow(const std::string& title) {
    const QString wanted = QString::fromStdString(title);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->windowTitle() == wanted) {
            window->showNormal();
            window->raise();
            window->activateWindow();
            return true;
        }
    }
    return false;
}
