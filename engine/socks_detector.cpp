#include "engine/socks_detector.h"

#include <chrono>

#include "engine/proxy_extraction.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "verify/country_list.h"
#include "verify/proxy_check.h"

SocksDetector::SocksDetector() {
    urlReader.SetCancelFlag(&abandonDownloads_);
}

SocksDetector::~SocksDetector() {
    StopThreads();
}

void SocksDetector::StopThreads() {
    abandonDownloads_.store(true);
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
        idleWake_.notify_all();
        pump_->Wake();
    }
}

void SocksDetector::WaitForWork(int milliseconds) {
    std::unique_lock lock(idleMutex_);
    const uint64_t seen = workArrived_;
    idleWake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [&] { return cancel.load() || workArrived_ != seen; });
}

void SocksDetector::AnnounceWork() {
    {
        std::lock_guard lock(idleMutex_);
        ++workArrived_;
    }
    idleWake_.notify_all();
}

bool SocksDetector::CheckProxy(const char* host, int port, int type, std::string& country) {
    return ::CheckProxy(host, port, type, sk, GetCountryFilter(), country);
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
