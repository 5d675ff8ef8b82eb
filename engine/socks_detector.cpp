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
#include "verify/user_address.h"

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
    SetCancel(true);
    JoinCheckerThreads();
}

void SocksDetector::ReportStatus(const std::string& text, bool) {
    Trace(TRACE_INFO, "%s", text.c_str());
}

void SocksDetector::SetCancel(bool value) {
    {
        std::lock_guard lock(idleMutex_);
        cancel.store(value);
    }
    if (value) {
        cancelSignal_.Raise();
        idleWake_.notify_all();
        pump_->Wake();
    } else {
        cancelSignal_.Lower();
    }
}

bool SocksDetector::CheckProxy(const char* host, int port, int type, std::string& country) {
    return CheckWithFilter(host, port, type, GetCountryFilter(), country);
}

bool SocksDetector::CheckWithFilter(const char* host, int port, int type,
                                    const CountryFilter* filter, std::string& country) {
    LearnUserAddress();
    ValidationRules rules;
    rules.sk = NewCheckToken();
    if (rules.sk.empty())
        return false;  // without a token any proxy could forge the verdict
    rules.filter = filter;
    {
        std::lock_guard lock(userAddressLock_);
        rules.userAddress = userAddress_;
    }
    return ::CheckProxy(host, port, type, rules, country, &cancelSignal_);
}

bool SocksDetector::CheckProxyPumping(const char* host, int port, int type, std::string& country) {
    std::atomic<bool> done{false};
    bool result = false;
    std::string found;
    const std::string address(host);
    std::thread check;
    try {
        check = std::thread([&] {
            result = CheckProxy(address.c_str(), port, type, found);
            done.store(true);
            pump_->Wake();
        });
    } catch (const std::system_error& error) {
        Trace(TRACE_ERROR, "CheckProxyPumping: cannot create a thread %d", error.code().value());
        return CheckProxy(host, port, type, country);
    }
    while (!done.load())
        pump_->WaitPumpingMessages(kPumpSliceMs);
    check.join();
    if (result)
        country = found;
    return result;
}

void SocksDetector::LearnUserAddress() {
    std::lock_guard lock(userAddressLock_);
    if (userAddressAsked_)
        return;
    userAddressAsked_ = true;
    if (!AskUserAddress(userAddress_, &cancelSignal_))
        Trace(TRACE_WARNING,
              "LearnUserAddress: own address unknown, proxies are not compared with it");
}

bool SocksDetector::LoadCountryFilter() {
    Trace(TRACE_INFO, "LoadCountryList: loading country filter");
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
