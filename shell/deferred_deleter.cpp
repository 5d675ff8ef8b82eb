#include "shell/deferred_deleter.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// State shared with the worker, which outlives the deleter when it is destroyed mid-batch.
struct CDeferredDeleter::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool signalled = false;  // an auto-reset event: one wake-up per signal
    bool stopping = false;
    std::vector<std::unique_ptr<CDeletable>> queue;

    void DeleteQueued() {
        for (;;) {
            std::vector<std::unique_ptr<CDeletable>> batch;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return signalled || stopping; });
                signalled = false;
                if (stopping)
                    return;
                batch.swap(queue);
            }
            // Objects posted meanwhile wait for the next signal, which their Post raised.
            for (auto& object : batch)
                object.reset();
        }
    }
};

CDeferredDeleter::CDeferredDeleter() : shared_(std::make_shared<Shared>()) {
    std::thread([shared = shared_] { shared->DeleteQueued(); }).detach();
}

CDeferredDeleter::~CDeferredDeleter() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_one();
}

void CDeferredDeleter::Post(std::unique_ptr<CDeletable> object) {
    if (!object)
        return;
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(object));
    shared_->signalled = true;
    shared_->wake.notify_one();
}
