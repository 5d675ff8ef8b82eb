/*
 * Runs a watcher thread that turns a termination signal or an expired time limit into a cancel of
 * the engine, and refreshes the progress line. The thread starts in the constructor and repeats
 * its checks about every 200 ms until Stop() sets the flag under the mutex and wakes it. The
 * signal number, the timeout mark and the verified count are atomics, so other threads can read
 * them without the mutex.
 */
#include "cli/search_monitor.h"

#include <unistd.h>

#include "cli/counting_detector.h"
#include "cli/progress_line.h"
#include "platform/termination_signals.h"
#include "shell/tracer.h"

namespace {

constexpr auto kTick = std::chrono::milliseconds(200);

}  // namespace

int WatchTerminationSignals() {
    return platform::TerminationSignalFd();
}

int TakeTerminationSignal(int signalFd) {
    if (signalFd < 0)
        return 0;
    char byte = 0;
    int taken = 0;
    // The descriptor does not block; drain it, keeping the first signal.
    while (::read(signalFd, &byte, 1) == 1) {
        if (taken == 0)
            taken = static_cast<unsigned char>(byte);
    }
    return taken;
}

// The class declares thread_ last, so the members Watch() uses are built before the thread starts;
// moving it up would break that.
CSearchMonitor::CSearchMonitor(CCountingDetector& engine, CProgressLine* progress, int signalFd,
                               int timeLimit)
    : engine_(engine),
      progress_(progress),
      signalFd_(signalFd),
      start_(std::chrono::steady_clock::now()),
      timeLimit_(timeLimit),
      thread_([this] { Watch(); }) {}

CSearchMonitor::~CSearchMonitor() {
    Stop();
}

// The lock is released before the join because Watch() needs the mutex to leave its wait. A second
// call finds nothing to join, so the destructor may follow an explicit Stop().
void CSearchMonitor::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

int CSearchMonitor::ElapsedSeconds() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
            .count());
}

void CSearchMonitor::Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Once a signal is stored the descriptor is no longer read here, so a later signal cannot
        // replace the number.
        if (signal_.load() == 0) {
            const int signalNumber = TakeTerminationSignal(signalFd_);
            if (signalNumber != 0) {
                Trace(TRACE_INFO, "Search cancelled by signal %d", signalNumber);
                signal_.store(signalNumber);
                engine_.SetCancel(true);
            }
        }
        if (timeLimit_ > 0 && !timedOut_.load() && ElapsedSeconds() >= timeLimit_) {
            Trace(TRACE_INFO, "Search time limit of %d s reached", timeLimit_);
            timedOut_.store(true);
            engine_.SetCancel(true);
        }
        if (progress_)
            progress_->Update(engine_.Checked(), engine_.Total(), verified_.load(),
                              ElapsedSeconds());
        wake_.wait_for(lock, kTick, [this] { return stopping_; });
    }
}
