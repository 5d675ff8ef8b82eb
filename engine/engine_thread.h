#pragma once

#include <atomic>
#include <functional>
#include <semaphore>
#include <thread>

// A thread of the engine. It is created waiting and runs its body only after Resume(), so the
// engine has registered it before it can do anything; the engine owns it until Join().
class CEngineThread {
public:
    // `finished` runs on the thread after the body, once IsFinished() is true. Throws
    // std::system_error when the system cannot create the thread.
    CEngineThread(std::function<void()> body, std::function<void()> finished);
    CEngineThread(const CEngineThread&) = delete;
    CEngineThread& operator=(const CEngineThread&) = delete;
    // Joins: a thread is never abandoned or killed.
    ~CEngineThread();

    void Resume();
    // Whether the body has returned; answers without waiting.
    bool IsFinished() const { return finished_.load(); }
    // Waits without time-out for the thread to end.
    void Join();
    // The kernel's identifier of the thread, for the trace log (0 before it ran).
    unsigned Id() const { return id_.load(); }

private:
    std::binary_semaphore gate_{0};
    bool resumed_ = false;  // owner's side only
    std::atomic<bool> finished_{false};
    std::atomic<unsigned> id_{0};
    std::thread thread_;
};
