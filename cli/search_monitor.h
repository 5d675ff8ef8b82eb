#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class CCountingDetector;
class CProgressLine;

// Installs the handlers of SIGINT, SIGTERM and SIGHUP, which only note the signal; the
// descriptor to watch, or -1 when they could not be installed.
int WatchTerminationSignals();

// A signal noted on `signalFd` since the last call (its number), or 0. Does not wait.
int TakeTerminationSignal(int signalFd);

// Watches one search or check from a thread of its own: cancels the engine when a termination
// signal arrives or the time limit passes, and redraws the progress line a few times a second.
// Stop() (or destruction) ends the thread; call it before the engine goes away.
class CSearchMonitor {
public:
    // `timeLimit` in seconds, 0 for none; `progress` null draws nothing.
    CSearchMonitor(CCountingDetector& engine, CProgressLine* progress, int signalFd, int timeLimit);
    CSearchMonitor(const CSearchMonitor&) = delete;
    CSearchMonitor& operator=(const CSearchMonitor&) = delete;
    ~CSearchMonitor();

    void Stop();
    void CountVerified() { verified_.fetch_add(1); }

    // The signal that cancelled the search, or 0.
    int Signal() const { return signal_.load(); }
    bool TimedOut() const { return timedOut_.load(); }
    int Verified() const { return verified_.load(); }
    int ElapsedSeconds() const;

private:
    void Watch();

    CCountingDetector& engine_;
    CProgressLine* progress_;
    const int signalFd_;
    const std::chrono::steady_clock::time_point start_;
    const int timeLimit_;
    std::atomic<int> signal_{0};
    std::atomic<bool> timedOut_{false};
    std::atomic<int> verified_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
