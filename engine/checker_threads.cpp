// The checker threads of SocksDetector and the hand-out of confirmed proxies.
#include <algorithm>
#include <system_error>

#include "engine/socks_detector.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "verify/check_settings.h"

namespace {

// The longest single wait for a confirmed proxy, in milliseconds. VerifyNextProxy() looks at the
// list and at cancel again after it, so a missed wake costs a delay and not a hang.
constexpr int kVerifyWaitMs = 3000;

}  // namespace

bool SocksDetector::StartSearch() {
    // Only unchecked candidates of an earlier search are dropped; confirmed proxies in checkedList
    // are left alone.
    checkList.Clear();
    return StartCheckerThreads();
}

// Starts the loader and the judges' probe; checkers follow from AnnounceWork() as candidates come
// in. While loaderThread is set, a further call starts nothing and returns true, so
// JoinCheckerThreads() has to run before new settings and zeroed counters take effect. Only a
// loader that cannot be created makes it return false.
bool SocksDetector::StartCheckerThreads() {
    Trace(TRACE_DETAIL, "StartCheckerThreads");
    if (!loaderThread) {
        // No thread of an earlier search is left: the new one gets its own settings.
        search_ = SearchSettings::FromStore();
        startedCheckers_ = 0;
        listsTried_ = 0;
        listsRead_ = 0;
        candidatesQueued_ = 0;
        candidatesChecked_ = 0;
        {
            // Cleared before the loader runs: a true left from the last search would let a checker
            // leave as soon as it found the list empty.
            std::lock_guard lock(idleMutex_);
            loaderDone_ = false;
        }
        Trace(TRACE_DETAIL, "StartCheckerThreads: starting URL reader");
        try {
            loaderThread = std::make_unique<CEngineThread>(
                [this] {
                    // The announcement has to come after the loader's work, or idle checkers would
                    // leave while candidates were still being added.
                    URLLoaderThread();
                    AnnounceLoaderDone();
                },
                [this] { pump_->Wake(); });
        } catch (const std::system_error& error) {
            Trace(TRACE_ERROR, "StartCheckerThreads: cannot create URL reader thread %d",
                  error.code().value());
            return false;
        }
        loaderThread->Resume();
        // The judges are asked while the lists download; the first check waits for them.
        try {
            probeThread_ = std::make_unique<CEngineThread>(
                [this] {
                    const CCheckSettingsScope settings(&search_.check);
                    ProbeJudges();
                },
                [this] { pump_->Wake(); });
            probeThread_->Resume();
        } catch (const std::system_error& error) {
            // The first check asks them instead.
            Trace(TRACE_WARNING, "StartCheckerThreads: cannot create the judges' thread %d",
                  error.code().value());
        }
    }
    Trace(TRACE_DETAIL, "StartCheckerThreads: finished");
    return true;
}

bool SocksDetector::StartChecker() {
    std::unique_ptr<CEngineThread> thread;
    try {
        thread = std::make_unique<CEngineThread>([this] { ProxyCheckerThread(); },
                                                 [this] { pump_->Wake(); });
    } catch (const std::system_error& error) {
        Trace(TRACE_ERROR, "StartCheckerThreads: cannot create checker thread %d",
              error.code().value());
        return false;
    }
    // The move below empties `thread`, so the pointer is taken first. The thread joins the list
    // before it is resumed, so that AreCheckersDone() and JoinCheckerThreads() know of it before
    // it starts work.
    CEngineThread* started = thread.get();
    {
        std::lock_guard lock(checkersMutex_);
        checkerThreads.push_back(std::move(thread));
    }
    started->Resume();
    ++startedCheckers_;
    return true;
}

// Wakes the idle checkers and starts new ones for the candidates they will not cover, up to
// maxThreads. With 10 queued, 3 idle, 45 started and a limit of 50, untaken is 7 and min(7, 5)
// starts 5. When more checkers are idle than candidates wait, the number is negative and none is
// started.
void SocksDetector::AnnounceWork() {
    int untaken;
    {
        std::lock_guard lock(idleMutex_);
        untaken = static_cast<int>(checkList.Size()) - idleCheckers_;
    }
    idleWake_.notify_all();
    const int wanted = std::min(untaken, search_.maxThreads - startedCheckers_);
    for (int i = 0; i < wanted && !cancel.load(); ++i) {
        if (!StartChecker())
            break;  // those already running get through the list
    }
}

void SocksDetector::AnnounceLoaderDone() {
    {
        // Set under the mutex so that a checker cannot miss the change between testing loaderDone_
        // and going to sleep.
        std::lock_guard lock(idleMutex_);
        loaderDone_ = true;
    }
    idleWake_.notify_all();
}

// Waits for the next candidate; false tells the checker to end. Cancel is tested first, so it wins
// over queued work. The list is tried before loaderDone_, so candidates left when the loader ends
// are still checked.
bool SocksDetector::TakeCandidate(ProxyEntry& entry) {
    std::unique_lock lock(idleMutex_);
    for (;;) {
        if (cancel.load())
            return false;
        if (checkList.TryPop(entry))
            return true;
        if (loaderDone_)
            break;
        ++idleCheckers_;
        // The loop tests everything again after a wake, so a wake without work does no harm.
        // Setting cancel does not end this wait by itself; idleWake_ must be notified too.
        idleWake_.wait(lock);
        --idleCheckers_;
    }
    lock.unlock();
    Trace(TRACE_DETAIL, "ProxyCheckerThread: no work left for this thread, exiting");
    return false;
}

void SocksDetector::ProxyCheckerThread() {
    Trace(TRACE_DETAIL, "ProxyCheckerThread started");
    const CCheckSettingsScope settings(&search_.check);
    const CountryFilter* filter = search_.countryFilterEnabled ? &countryFilter : nullptr;
    ProxyEntry entry{};
    while (TakeCandidate(entry)) {
        candidatesChecked_.fetch_add(1);
        CountChecked();

        // The protocols to try. HTTP entries ignore the SOCKS filter. With the filter at SOCKS5, a
        // SOCKS4 entry leaves the list empty and is skipped, while an entry of unknown type is
        // tried as SOCKS5 alone.
        std::vector<int> types;
        const int only = search_.socksTypeFilter;
        const bool oneSocksType = only == PROXY_TYPE_SOCKS4 || only == PROXY_TYPE_SOCKS5;
        if (entry.type == PROXY_TYPE_HTTP) {
            types = {PROXY_TYPE_HTTP};
        } else if (entry.type == PROXY_TYPE_SOCKS4 || entry.type == PROXY_TYPE_SOCKS5) {
            // From a list of one protocol: that protocol, unless the filter rules it out.
            if (oneSocksType && only != entry.type)
                Trace(TRACE_DETAIL, "%s : %d is %s, which SocksTypeFilter rules out",
                      entry.address, entry.port, ProxyTypeText(entry.type).c_str());
            else
                types = {entry.type};
        } else if (oneSocksType) {
            types = {only};
        } else {
            types = {PROXY_TYPE_SOCKS4, PROXY_TYPE_SOCKS5};
        }

        // A success does not end the loop: a proxy confirmed as both SOCKS4 and SOCKS5 is pushed
        // once for each.
        for (const int type : types) {
            if (cancel.load())
                break;
            entry.type = type;
            ReportStatus(
                StringPrintf("Checking %s : %d - type: %d", entry.address, entry.port, type),
                false);
            std::string country;
            CheckVerdict verdict;
            if (!CheckWithFilter(entry.address, entry.port, type, filter, country, &verdict))
                continue;
            entry.SetCountry(country);
            entry.SetVerdict(verdict);
            ReportStatus(StringPrintf("Proxy %s : %d - type: %s - OK! Country: %s. Trying a couple "
                                      "of times more...",
                                      entry.address, entry.port, ProxyTypeText(type).c_str(),
                                      country.c_str()),
                         false);

            // The check just passed counts as the first: successChecks of 3 asks for two more, and
            // 1 or less for none.
            const int confirmations = std::max(search_.successChecks, 1) - 1;
            bool confirmed = true;
            for (int i = 0; i < confirmations; ++i) {
                if (cancel.load()) {
                    // A cancel halfway drops the proxy, so none is handed out with fewer
                    // confirmations than the settings ask for.
                    confirmed = false;
                    break;
                }
                // The repeats count only as pass or fail; the entry keeps the country and verdict
                // of its first check.
                std::string ignored;
                if (!CheckWithFilter(entry.address, entry.port, type, filter, ignored, nullptr)) {
                    Trace(TRACE_WARNING, "Multiple failure!");
                    confirmed = false;
                    break;
                }
            }
            if (confirmed) {
                Trace(TRACE_INFO, "Multiple success, proceeding");
                // Pushed before the wake, so that the woken VerifyNextProxy() finds the entry.
                checkedList.Push(entry);
                pump_->Wake();
            }
        }
    }
    Trace(TRACE_DETAIL, "ProxyCheckerThread: finishing");
}

bool SocksDetector::IsLoaderDone() const {
    return !loaderThread || loaderThread->IsFinished();
}

bool SocksDetector::AreCheckersDone() const {
    // Only the loader starts checkers: until it has ended, more may come.
    if (!IsLoaderDone())
        return false;
    std::lock_guard lock(checkersMutex_);
    for (const auto& thread : checkerThreads) {
        if (!thread->IsFinished())
            return false;
    }
    return true;
}

// Waits for a confirmed proxy and copies it into the proxy members, which keep their old values
// when it returns false. Cancel is looked at only when the list is empty, so proxies already
// confirmed are still handed out after it.
bool SocksDetector::VerifyNextProxy() {
    Trace(TRACE_DETAIL, "VerifyNextProxy");
    ProxyEntry entry{};
    while (!checkedList.TryPop(entry)) {
        if (cancel.load()) {
            ReportStatus("Waiting for checked proxies - canceled", true);
            return false;
        }
        if (AreCheckersDone()) {
            // A checker may have pushed its last proxy just before it ended.
            if (checkedList.TryPop(entry))
                break;
            Trace(TRACE_INFO, "VerifyNextProxy: checked list empty and proxy checkers done");
            ReportStatus("Sorry, no valid proxies found.", true);
            return false;
        }
        pump_->WaitPumpingMessages(kVerifyWaitMs);
    }
    proxyAddress = entry.address;
    proxyPort = entry.port;
    proxyType = entry.type;
    proxyCountry = entry.country;
    proxyVerdict = entry.Verdict();
    Trace(TRACE_INFO, "VerifyNextProxy: finished %s : %d, %d (country: %s)", entry.address,
          entry.port, entry.type, entry.country);
    return true;
}

// Ends a search by waiting for its threads, the loader first because it alone starts checkers. It
// does not set cancel itself. Resetting loaderThread is what lets the next StartCheckerThreads()
// begin afresh.
void SocksDetector::JoinCheckerThreads() {
    Trace(TRACE_DETAIL, "JoinCheckerThreads");
    if (loaderThread) {
        Trace(TRACE_DETAIL, "JoinCheckerThreads: stopping URL reader thread");
        loaderThread->Join();  // after this no checker can start
    }
    std::vector<std::unique_ptr<CEngineThread>> checkers;
    {
        // The threads are moved out under the lock but joined without it, so AreCheckersDone() is
        // not held up by a long join.
        std::lock_guard lock(checkersMutex_);
        checkers.swap(checkerThreads);
    }
    for (auto& thread : checkers) {
        Trace(TRACE_DETAIL, "JoinCheckerThreads: stopping checker thread %d",
              static_cast<int>(thread->Id()));
        thread->Join();
        thread.reset();
    }
    loaderThread.reset();
    if (probeThread_) {
        probeThread_->Join();
        probeThread_.reset();
    }
    Trace(TRACE_DETAIL, "JoinCheckerThreads: finished");
}
