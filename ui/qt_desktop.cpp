#include "ui/qt_desktop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "platform/process.h"
#include "platform/termination_signals.h"
#include "shell/installation.h"
#include "shell/tracer.h"
#include "ui/wait_cursor.h"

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

// The desktop's opener of addresses, looked up on PATH.
constexpr const char kOpener[] = "xdg-open";
// How long the opener has to say that it failed; one still busy by then has opened the page.
constexpr auto kOpenerVerdictTime = std::chrono::seconds(5);
constexpr auto kOpenerPollInterval = std::chrono::milliseconds(20);

}  // namespace

int CQtDesktop::MessageBox(QWidget* owner, const std::string& text, MessageIcon icon,
                           MessageButtons buttons) {
    // The program is closing: nobody would answer, and the box would hold the close up.
    if (platform::TerminationRequested())
        return AnswerOfClosedBox(buttons);
    QMessageBox box(ToQtIcon(icon), QString::fromUtf8(kProductName), QString::fromStdString(text),
                    ToQtButtons(buttons), owner);
    // The box waits for the user: the busy cursor of the work that asked is lifted meanwhile.
    std::vector<QCursor> lifted;
    while (const QCursor* cursor = QApplication::overrideCursor()) {
        lifted.push_back(*cursor);
        QApplication::restoreOverrideCursor();
    }
    const int answer = FromQtButton(box.exec());
    for (auto cursor = lifted.rbegin(); cursor != lifted.rend(); ++cursor)
        QApplication::setOverrideCursor(*cursor);
    return answer;
}

bool CQtDesktop::OpenUrl(const std::string& url) {
    if (!QUrl(QString::fromStdString(url), QUrl::StrictMode).isValid()) {
        Trace(TRACE_ERROR, "OpenURL: not a URL: %s", url.c_str());
        return false;
    }
    // The desktop's opener, asked directly: it says by its exit status whether a browser took
    // the page, where a detached start would only say that the opener itself started.
    int error = 0;
    std::shared_future<int> ended;
    if (!platform::SpawnDetached({kOpener, url}, {}, error, ended)) {
        Trace(TRACE_ERROR, "OpenURL: %s cannot be started: %s", kOpener, std::strerror(error));
        return false;
    }
    CWaitCursor busy;
    QEventLoop loop;
    QTimer poll;
    const auto deadline = std::chrono::steady_clock::now() + kOpenerVerdictTime;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
            std::chrono::steady_clock::now() >= deadline)
            loop.quit();
    });
    poll.start(kOpenerPollInterval);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return true;  // still busy with the page (a browser started in its place): it took it
    const int status = ended.get();
    if (status != 0)
        Trace(TRACE_ERROR, "OpenURL: %s failed with exit status %d", kOpener, status);
    return status == 0;
}

void CQtDesktop::WaitBusy(std::chrono::steady_clock::time_point until) {
    CWaitCursor busy;
    QEventLoop loop;
    QTimer::singleShot(
        std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                   until - std::chrono::steady_clock::now())),
        &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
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
