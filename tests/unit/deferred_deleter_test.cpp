/*
 * Drives CDeferredDeleter with objects whose destructors report to a shared Journal, so that a
 * test can see what was deleted, in which order and on which thread. The test thread posts
 * objects, then waits on the journal's condition variable until enough ids have arrived. An object
 * built with blocks set holds up its own destructor until Release, which keeps a deletion
 * unfinished for as long as the test needs.
 */
#include "shell/deferred_deleter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the deleted objects report: their ids in order of deletion and the deleting thread.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> deleted;
    std::vector<std::thread::id> threads;
    bool released = false;  // lets a blocking object finish

    // Deletions reported before the call count too, since the predicate is tested before sleeping.
    // False means that 30 seconds passed with fewer than count reports.
    bool WaitForCount(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return deleted.size() >= count; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class CRecorded : public CDeletable {
public:
    CRecorded(Journal& journal, int id, bool blocks = false)
        : journal_(journal), id_(id), blocks_(blocks) {}
    // The wait gives up the journal's mutex, so the test thread can still read the journal or call
    // Release while this destructor is held up.
    ~CRecorded() override {
        std::unique_lock lock(journal_.mutex);
        if (blocks_)
            journal_.changed.wait(lock, [this] { return journal_.released; });
        journal_.deleted.push_back(id_);
        journal_.threads.push_back(std::this_thread::get_id());
        journal_.changed.notify_all();
    }

private:
    Journal& journal_;
    int id_;
    bool blocks_;
};

TEST(DeferredDeleterTest, DeletesEachObjectOnceInOrderOnItsOwnThread) {
    Journal journal;
    CDeferredDeleter deleter;
    for (int id = 1; id <= 5; ++id) {
        deleter.Post(std::make_unique<CRecorded>(journal, id));
        deleter.Post(nullptr);  // skipped
    }
    ASSERT_TRUE(journal.WaitForCount(5));
    std::lock_guard lock(journal.mutex);
    EXPECT_EQ(journal.deleted, (std::vector<int>{1, 2, 3, 4, 5}));
    for (const auto& thread : journal.threads)
        EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(DeferredDeleterTest, ObjectsPostedDuringABatchFollowIt) {
    Journal journal;
    CDeferredDeleter deleter;
    // Object 1 cannot finish before Release, so 2 and 3 are posted while it is still queued or
    // being deleted; the order must be 1, 2, 3 in both cases.
    deleter.Post(std::make_unique<CRecorded>(journal, 1, /*blocks=*/true));
    deleter.Post(std::make_unique<CRecorded>(journal, 2));
    deleter.Post(std::make_unique<CRecorded>(journal, 3));
    journal.Release();
    ASSERT_TRUE(journal.WaitForCount(3));
    std::lock_guard lock(journal.mutex);
    EXPECT_EQ(journal.deleted, (std::vector<int>{1, 2, 3}));
}

TEST(DeferredDeleterTest, DestructionDoesNotWaitForAnObjectBeingDeleted) {
    Journal journal;
    {
        // The inner scope ends while released is still false, so a deleter whose destructor waited
        // for object 1 would hang here.
        CDeferredDeleter deleter;
        deleter.Post(std::make_unique<CRecorded>(journal, 1, /*blocks=*/true));
    }
    {
        std::lock_guard lock(journal.mutex);
        EXPECT_TRUE(journal.deleted.empty()) << "the deleter went away while its object blocked";
    }
    journal.Release();
    EXPECT_TRUE(journal.WaitForCount(1));
}

}  // namespace
