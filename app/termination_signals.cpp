/*
 * Turns bytes arriving on the signal descriptor into an ordinary window close, run from Qt's event
 * loop rather than inside a signal handler.
 */
#include "app/termination_signals.h"

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "platform/termination_signals.h"
#include "shell/tracer.h"

void CloseWindowsOnTerminationSignals() {
    const int fd = platform::TerminationSignalFd();
    if (fd < 0)
        return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [fd] {
        char signalNumber = 0;
        // Reads until nothing is left, so the descriptor must be non-blocking: otherwise the read
        // after the last byte would stall the event loop.
        while (::read(fd, &signalNumber, 1) == 1)
            Trace(TRACE_INFO, "Signal %d received, closing", signalNumber);
        QApplication::closeAllWindows();
    });
}
