#pragma once

#include <deque>
#include <mutex>

#include "engine/proxy_entry.h"

// A first-in first-out list of candidates with a lock of its own, shared by the engine's
// threads. Every operation holds the lock for its own duration only, and entries are copied in
// and out under it.
class ProxyQueue {
public:
    // Appends a copy of `entry` at the tail.
    void Push(const ProxyEntry& entry);
    // Copies the head into `entry` and removes it; false (and `entry` untouched) when empty.
    bool TryPop(ProxyEntry& entry);
    void Clear();
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::deque<ProxyEntry> entries_;
};
