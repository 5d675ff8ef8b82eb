/*
 * Waits on a condition variable with a remembered flag, so a Wake() that comes before the wait
 * ends it at once, and several such wakes count as one.
 */
#include "engine/message_pump.h"

#include <chrono>

void CSleepWakePump::WaitPumpingMessages(int milliseconds) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return woken_; });
    woken_ = false;
}

void CSleepWakePump::Wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    wake_.notify_all();
}
