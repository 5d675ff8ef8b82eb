#include "ui/qt_message_pump.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

void CQtMessagePump::WaitPumpingMessages(int milliseconds) {
    QEventLoop loop;
    {
        std::lock_guard lock(mutex_);
        if (woken_) {
            woken_ = false;
            return;
        }
        loop_ = &loop;
    }
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(milliseconds);
    loop.exec();
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
    woken_ = false;
}

void CQtMessagePump::Wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    // Posted, not called: quit() belongs to the loop's thread. The loop cannot go away while
    // we hold the lock, and an event still queued when it does is discarded with it.
    if (loop_)
        QMetaObject::invokeMethod(loop_, &QEventLoop::quit, Qt::QueuedConnection);
}
