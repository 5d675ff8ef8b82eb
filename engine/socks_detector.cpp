/*
 * Runs single proxy checks for the engine, cancels them, and gathers what a finished search can
 * tell about itself. A check first makes sure the judges have been probed, then builds its rules
 * from a new token, the country filter and the judge pool, and hands them to the global
 * CheckProxy() with the cancel signal. A failed probe cancels the whole run through the same
 * SetCancel() that the destructor reaches. The judge state is shared between threads under
 * judgesLock_.
 */
#include "engine/socks_detector.h"

#include <system_error>
#include <thread>

#include "engine/proxy_extraction.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "verify/check_token.h"
#include "verify/country_list.h"
#include "verify/proxy_check.h"
#include "verify/judge_probe.h"

namespace {

// How long CheckProxyPumping() waits for messages before it looks at the check again.
constexpr int kPumpSliceMs = 100;

}  // namespace

SocksDetector::SocksDetector() {
    // Cancelling also aborts a listing download in flight: nobody waits for it any more.
    urlReader.SetCancelFlag(&cancel);
}

SocksDetector::~SocksDetector() {
    StopThreads();
}

void SocksDetector::StopThreads() {
    // Cancelling comes first: a join alone would wait for running checks and downloads to finish
    // in their own time.
    SetCancel(true);
    JoinCheckerThreads();
}

void SocksDetector::ReportStatus(const std::string& text, bool) {
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // is.
    Trace(TRACE_INFO, "%s", text.c_str());
}

void SocksDetector::SetCancel(bool value) {
    {
        // The lock covers just the store; waking happens after its release, so a woken checker
        // need not wait for this thread to let go of the mutex.
        std::lock_guard lock(idleMutex_);
        cancel.store(value);
    }
    if (value) {
        cancelSignal_.Raise();
        idleWake_.notify_all();
        // The thread waiting in the pump is not on the condition variable, so it needs a wake of
        // its own.
        pump_->Wake();
    } else {
        cancelSignal_.Lower();
    }
}

bool SocksDetector::CheckProxy(const char* host, int port, int type, std::string& country,
                               CheckVerdict* verdict) {
    return CheckWithFilter(host, port, type, GetCountryFilter(), country, verdict);
}

bool SocksDetector::CheckWithFilter(const char* host, int port, int type,
                                    const CountryFilter* filter, std::string& country,
                                    CheckVerdict* verdict) {
    // Must come before judgesLock_ is taken below, because ProbeJudges() locks the same
    // non-recursive mutex.
    ProbeJudges();
    ValidationRules rules;
    rules.sk = NewCheckToken();
    if (rules.sk.empty())
        return false;  // without a token any proxy could forge the verdict
    rules.filter = filter;
    {
        std::lock_guard lock(judgesLock_);
        // A plain pointer that is used after the lock is released; judges_ keeps the pool alive,
        // so it must not be replaced while a check runs.
        rules.pool = judges_.get();
    }
    if (!rules.pool || rules.pool->Empty())
        return false;
    if (!rules.pool->OwnAddresses().empty())
        rules.userAddress = rules.pool->OwnAddresses().front().ToString();
    // The leading colons pick the global function; without them the name would find the member.
    return ::CheckProxy(host, port, type, rules, country, &cancelSignal_, verdict);
}

bool SocksDetector::CheckProxyPumping(const char* host, int port, int type, std::string& country,
                                      CheckVerdict* verdict) {
    std::atomic<bool> done{false};
    bool result = false;
    std::string found;
    CheckVerdict learned;
    // The worker reads this copy, so it does not depend on the caller's buffer while pumped
    // messages run other code.
    const std::string address(host);
    std::thread check;
    try {
        // The worker captures locals by reference, so no path may leave this function before the
        // join. Its results are written before done is set, and the wake ends the current wait
        // early instead of letting the slice run out.
        check = std::thread([&] {
            result = CheckProxy(address.c_str(), port, type, found, &learned);
            done.store(true);
            pump_->Wake();
        });
    } catch (const std::system_error& error) {
        Trace(TRACE_ERROR, "CheckProxyPumping: cannot create a thread %d", error.code().value());
        // Without a thread the check runs right here, and no messages are pumped until it returns.
        return CheckProxy(host, port, type, country, verdict);
    }
    while (!done.load())
        pump_->WaitPumpingMessages(kPumpSliceMs);
    check.join();
    // On failure the caller's country and verdict stay untouched.
    if (result) {
        country = found;
        if (verdict)
            *verdict = learned;
    }
    return result;
}

void SocksDetector::ProbeJudges() {
    // Held through the whole probe, so GetJudgeFailure() also blocks until the judges have
    // answered or failed. SetCancel() below takes idleMutex_ inside this lock; code holding
    // idleMutex_ must therefore not ask for judgesLock_.
    std::lock_guard lock(judgesLock_);
    if (judgesProbed_)
        return;
    // Set before asking, so a failed probe is not repeated: later checks find no usable pool and
    // return false.
    judgesProbed_ = true;
    ProbeOutcome outcome = AskJudges(CurrentCheckSettings());
    judges_ = std::move(outcome.pool);
    if (outcome.failure.empty())
        return;
    judgeFailure_ = outcome.failure;
    Trace(TRACE_ERROR, "ProbeJudges: %s", judgeFailure_.c_str());
    // Nothing can be checked: the run ends now instead of trying every candidate in vain.
    SetCancel(true);
}

bool SocksDetector::LoadCountryFilter() {
    Trace(TRACE_INFO, "LoadCountryList: loading country filter");
    // Checks hold a pointer to this very list, so rebuilding it during one would change the filter
    // under it.
    countryFilter.clear();
    for (const std::string& code :
         SplitSkippingEmpty(GetSettingString("CountryFilterAdvanced", nullptr), "\n\r")) {
        Trace(TRACE_INFO, "LoadCountryList: adding country to filter: '%s'", code.c_str());
        countryFilter.push_back(code);
    }
    Trace(TRACE_INFO, "LoadCountryList: finished loading country filter");
    return true;
}

const CountryFilter* SocksDetector::GetCountryFilter() const {
    return GetProfileInt(kSettingsSection, "CountryFilterEnabled", 0) != 0 ? &countryFilter
                                                                           : nullptr;
}

std::string SocksDetector::GetCountryNameForCode(const std::string& code) const {
    return countryList.FindName(code);
}

void SocksDetector::ExtractEntries(const std::string& text, std::vector<ProxyEntry>& entries,
                                   bool parseExtras, bool isHttp) {
    AddToTotal(static_cast<int>(ExtractProxyEntries(text, entries, parseExtras, isHttp)));
}

ProbeOutcome SocksDetector::AskJudges(const CheckSettings& settings) {
    return ::ProbeJudges(settings, &cancelSignal_);
}

std::string SocksDetector::GetJudgeFailure() const {
    std::lock_guard lock(judgesLock_);
    return judgeFailure_;
}

SearchEndFacts SocksDetector::GetSearchEnd() const {
    SearchEndFacts facts;
    facts.judgeFailure = GetJudgeFailure();
    facts.listsTried = listsTried_.load();
    facts.listsRead = listsRead_.load();
    facts.candidates = candidatesQueued_.load();
    facts.checked = candidatesChecked_.load();
    // The restrictions come from the search's own copy, so a setting changed since the start does
    // not distort the explanation.
    facts.countryFilter = search_.countryFilterEnabled;
    facts.countryCodes = search_.countryCodes;
    facts.eliteOnly = search_.check.minimumLevel == CHECK_LEVEL_ELITE;
    facts.refuseUnverified = search_.check.refuseUnverified;
    facts.socksTypeOnly = search_.socksTypeFilter;
    facts.port1080Only = search_.port1080Only;
    return facts;
}
