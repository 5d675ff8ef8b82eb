#pragma once

#include <memory>

// Base of objects that can be handed to the background deleter.
class CDeletable {
public:
    virtual ~CDeletable() = default;
};

// Destroys objects on a worker thread of its own, so that a destructor that blocks (joining an
// engine's threads) never freezes the user interface.
//
// Objects are deleted in the order posted, each exactly once, outside the deleter's lock.
// Destroying the deleter does not wait: the worker is left to finish the batch in hand, and
// the program exits without waiting for objects still queued.
class CDeferredDeleter {
public:
    CDeferredDeleter();
    CDeferredDeleter(const CDeferredDeleter&) = delete;
    CDeferredDeleter& operator=(const CDeferredDeleter&) = delete;
    ~CDeferredDeleter();

    // Queues `object` for deletion; a null object is skipped. Any thread.
    void Post(std::unique_ptr<CDeletable> object);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
