#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_thread.h"
#include "engine/message_pump.h"
#include "engine/proxy_entry.h"
#include "engine/proxy_queue.h"
#include "engine/search_end.h"
#include "engine/search_settings.h"
#include "platform/cancel_signal.h"
#include "shell/deferred_deleter.h"
#include "judges/judge_pool.h"
#include "verify/judge_probe.h"
#include "verify/check_verdict.h"
#include "verify/validation_exchange.h"
#include "web/curl_reader.h"

// The proxy discovery engine of one selection run. A loader thread reads the vendor lists and
// the listing pages and queues candidates on the check list; checker threads test them and
// push confirmed proxies on the checked list; the user-interface thread takes them one at a
// time with VerifyNextProxy(). The loader starts a checker whenever it queues candidates that
// no idle checker is there to take, up to `Maxt` threads in all: a short list never costs the
// threads a long one needs. The settings of a search are read once, when it starts
// (SearchSettings), and every thread of the search uses that copy.
//
// Threading: the accessors, StartSearch() and VerifyNextProxy() belong to the user-interface
// thread. The hooks are called from every engine thread. Cancelling (SetCancel, destruction)
// interrupts the checks and the download in flight, so every thread ends within about a
// second; destruction joins them all. Destroy the engine on the background deleter all the
// same. A subclass that overrides hooks calls StopThreads() first in its own destructor, so
// that no thread calls into it while it is being destroyed.
class SocksDetector : public CDeletable {
public:
    SocksDetector();
    SocksDetector(const SocksDetector&) = delete;
    SocksDetector& operator=(const SocksDetector&) = delete;
    ~SocksDetector() override;

    // Hooks for the progress dialog. The base writes status texts to the trace log unchanged.
    virtual void ReportStatus(const std::string& text, bool important);
    virtual void EnableAccept(bool) {}
    virtual void EnableNextProxy(bool) {}
    // Entries found in one page or vendor list (loader thread).
    virtual void AddToTotal(int) {}
    // One candidate taken for checking (a checker thread).
    virtual void CountChecked() {}

    // The current proxy: what VerifyNextProxy() found last, or what the dialog set.
    std::string GetProxyAddress() const { return proxyAddress; }
    void SetProxyAddress(const std::string& address) { proxyAddress = address; }
    int GetProxyPort() const { return proxyPort; }
    void SetProxyPort(int port) { proxyPort = port; }
    int GetProxyType() const { return proxyType; }
    void SetProxyType(int type) { proxyType = type; }
    std::string GetProxyCountry() const { return proxyCountry; }
    void SetProxyCountry(const std::string& country) { proxyCountry = country; }
    // What the check that passed the current proxy learned: level, exit, country code,
    // verified, latency.
    CheckVerdict GetProxyVerdict() const { return proxyVerdict; }
    void SetProxyVerdict(const CheckVerdict& verdict) { proxyVerdict = verdict; }

    void SetCancel(bool value);
    // HTTP proxies are acceptable, and the vendor's HTTP list is read. Set before the search.
    void SetAllowHttp(bool allow) { allowHttp = allow; }
    // Where VerifyNextProxy() waits; null (the default) sleeps until woken.
    void SetMessagePump(CMessagePump* pump) { pump_ = pump ? pump : &sleepWakePump_; }

    // Empties the check list and starts the loader, which starts the checkers.
    bool StartSearch();
    // Starts the loader, with the settings of the store now, if there is none.
    bool StartCheckerThreads();
    // Makes the next confirmed proxy the current one; false when cancelled or when none can
    // come any more. Waits, pumping messages, until one of these is the case.
    bool VerifyNextProxy();
    // Waits for every thread of the engine to end and releases it.
    void JoinCheckerThreads();
    // Set when the search could not check anything because no validation service (judge)
    // answered at its start: one message naming the judges tried and what to do. Empty
    // otherwise. Read it after VerifyNextProxy() returned false.
    std::string GetJudgeFailure() const;
    // What the last search knows about how it went: lists tried and read, candidates queued and
    // checked, the judges' failure and the restrictions it ran with. Read it after
    // VerifyNextProxy() returned false; DescribeSearchEnd() turns it into words.
    SearchEndFacts GetSearchEnd() const;
    bool IsLoaderDone() const;
    // The loader has ended (so no checker can start any more) and so has every checker.
    bool AreCheckersDone() const;

    // One check of a proxy with a fresh token, this engine's country filter and the user's own
    // address (asked for first if it is not known yet), with the settings of the store. Any
    // thread; cancelling ends it.
    // `verdict` (may be null) receives what a passed check learned.
    bool CheckProxy(const char* host, int port, int type, std::string& country,
                    CheckVerdict* verdict = nullptr);
    // CheckProxy() on a thread of its own while the calling (user-interface) thread pumps
    // messages, so that the window stays alive and Cancel can end the check.
    bool CheckProxyPumping(const char* host, int port, int type, std::string& country,
                           CheckVerdict* verdict = nullptr);

    // Asks every judge once, directly, which address it sees for this computer, and keeps
    // those that can be used for the checks of this run (verify/judge_probe.h). A search starts
    // it at once, beside the list downloads; the first check waits for it (others wait too),
    // later calls return at once. When no judge can be used, the run is cancelled and
    // GetJudgeFailure() says why.
    void ProbeJudges();

    // Rebuilds the country filter from `CountryFilterAdvanced`; call before the search.
    bool LoadCountryFilter();
    // The filter when `CountryFilterEnabled` is on, else null (every country passes).
    const CountryFilter* GetCountryFilter() const;
    std::string GetCountryNameForCode(const std::string& code) const;

    // Appends the pairs found in `text` to `entries` and reports their number to AddToTotal.
    void ExtractEntries(const std::string& text, std::vector<ProxyEntry>& entries, bool parseExtras,
                        bool isHttp);

protected:
    // Cancels the run and joins its threads; safe to call more than once.
    void StopThreads();
    // Asks the judges (verify/judge_probe.h); ProbeJudges() calls it once per engine. Any
    // engine thread.
    virtual ProbeOutcome AskJudges(const CheckSettings& settings);

private:
    void URLLoaderThread();
    void LoadVendorList(const std::string& url, bool isHttp, std::vector<ProxyEntry>& entries);
    // The vendor list request `format` with the country filter's suffix filled in.
    std::string BuildVendorListURL(const std::string& format) const;
    // The page at `url`, or "" after reporting why it could not be read.
    std::string FetchPage(const std::string& url);
    void QueueEntries(const std::vector<ProxyEntry>& entries);
    // CheckProxy() with `filter` in place of the one the store's switch picks.
    bool CheckWithFilter(const char* host, int port, int type, const CountryFilter* filter,
                         std::string& country, CheckVerdict* verdict);
    void ProxyCheckerThread();
    // The next candidate for a checker, waiting while the list is empty and the loader still
    // runs; false once the run is cancelled, or the list is empty and the loader has ended.
    bool TakeCandidate(ProxyEntry& entry);
    // The loader queued candidates: wakes the idle checkers and starts as many more as the
    // candidates they cannot take, within `Maxt`. Loader thread.
    void AnnounceWork();
    // The loader has ended: every idle checker wakes and, with nothing left, ends.
    void AnnounceLoaderDone();
    bool StartChecker();

    bool allowHttp = false;
    // Written only while no loader exists; the search's threads read it.
    SearchSettings search_;
    // Filled by the loader, read by the user-interface thread.
    mutable std::mutex checkersMutex_;
    std::vector<std::unique_ptr<CEngineThread>> checkerThreads;
    std::unique_ptr<CEngineThread> loaderThread;
    std::atomic<bool> cancel{false};
    std::string proxyAddress;
    int proxyPort = 1080;
    int proxyType = 0;
    std::string proxyCountry;
    CheckVerdict proxyVerdict;
    // Raised with `cancel`: wakes every socket wait of the checks in flight.
    platform::CCancelSignal cancelSignal_;
    CURLReader urlReader;
    CountryFilter countryFilter;
    ProxyQueue checkedList;
    ProxyQueue checkList;

    // Held while the judges are probed, so that checks wait for the pool.
    mutable std::mutex judgesLock_;
    bool judgesProbed_ = false;
    std::shared_ptr<judges::CJudgePool> judges_;
    std::string judgeFailure_;
    std::unique_ptr<CEngineThread> probeThread_;

    // Guards the checkers' waiting: the counts below, the loader's end and the cancel flag's
    // changes, so that no wake-up falls between a checker's look at the list and its wait.
    std::mutex idleMutex_;
    std::condition_variable idleWake_;
    int idleCheckers_ = 0;
    bool loaderDone_ = false;
    int startedCheckers_ = 0;  // loader thread only
    // How the search went, for GetSearchEnd(); reset when a search starts.
    std::atomic<int> listsTried_{0};
    std::atomic<int> listsRead_{0};
    std::atomic<int> candidatesQueued_{0};
    std::atomic<int> candidatesChecked_{0};
    CSleepWakePump sleepWakePump_;
    CMessagePump* pump_ = &sleepWakePump_;
};
