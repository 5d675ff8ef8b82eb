#pragma once

#include <QCoreApplication>
#include <QThread>
#include <chrono>

namespace test {

// Processes events until `done()` holds or a generous bound passes; returns done().
// The bound only keeps a broken build from hanging; tests never rely on how long it takes.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

}  // namespace test
