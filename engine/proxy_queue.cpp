/*
 * Guards a deque with one mutex. Size() is only a snapshot that other threads may outdate at once,
 * so consumers rely on TryPop(), which tests and takes under one lock.
 */
#include "engine/proxy_queue.h"

void ProxyQueue::Push(const ProxyEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

bool ProxyQueue::TryPop(ProxyEntry& entry) {
    std::lock_guard lock(mutex_);
    if (entries_.empty())
        return false;
    entry = entries_.front();
    entries_.pop_front();
    return true;
}

void ProxyQueue::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

size_t ProxyQueue::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}
