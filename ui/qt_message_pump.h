#pragma once

#include <mutex>

#include "engine/message_pump.h"

class QEventLoop;

// Waits on the user-interface thread in a QEventLoop, so that the dialog's timer and buttons
// keep working while the engine looks for a proxy. A Wake() that arrives while nobody waits is
// kept for the next wait, which then returns at once.
//
// Threading: WaitPumpingMessages() on the user-interface thread only; Wake() from any thread.
// Not a QObject, so the engine that owns it may be destroyed on any thread once no wait runs.
class CQtMessagePump final : public CMessagePump {
public:
    void WaitPumpingMessages(int milliseconds) override;
    void Wake() override;

private:
    std::mutex mutex_;
    bool woken_ = false;
    QEventLoop* loop_ = nullptr;  // the running wait, under mutex_
};
