#pragma once

#include <condition_variable>
#include <mutex>

// How the engine waits on the user-interface thread for a verified proxy while that thread
// stays responsive: the user interface supplies one that dispatches its events, headless
// callers use CSleepWakePump.
class CMessagePump {
public:
    virtual ~CMessagePump() = default;

    // Waits until something arrives for the waiting thread, or `milliseconds` pass, and handles
    // what arrived. Called on the thread that waits.
    virtual void WaitPumpingMessages(int milliseconds) = 0;

    // Ends a wait early: the engine's news (a verified proxy, a thread finished, a cancel).
    // Any thread.
    virtual void Wake() = 0;
};

// Sleeps until woken or until the time is up.
class CSleepWakePump final : public CMessagePump {
public:
    void WaitPumpingMessages(int milliseconds) override;
    void Wake() override;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};
