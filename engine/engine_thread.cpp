/*
 * Runs a body on its own thread behind a one-shot gate that Resume() opens. Join() before Resume()
 * would wait forever, so the destructor calls them in that order.
 */
#include "engine/engine_thread.h"

#include "platform/system.h"

// thread_ is declared last in the class, so the gate and the atomics exist before the new thread
// touches them.
CEngineThread::CEngineThread(std::function<void()> body, std::function<void()> finished)
    : thread_([this, body = std::move(body), finished = std::move(finished)] {
          gate_.acquire();
          id_.store(platform::CurrentThreadId());
          body();
          finished_.store(true);
          finished();
      }) {}

CEngineThread::~CEngineThread() {
    Resume();  // a thread that never got going must still end
    Join();
}

void CEngineThread::Resume() {
    // A binary semaphore must not be released past one, so later calls, the destructor's included,
    // do nothing.
    if (!resumed_) {
        resumed_ = true;
        gate_.release();
    }
}

void CEngineThread::Join() {
    if (thread_.joinable())
        thread_.join();
}
