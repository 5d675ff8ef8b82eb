// The checker threads of SocksDetector and the hand-out of confirmed proxies.
#include <system_error>

#include "engine/socks_detector.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"

namespace {

constexpr int kIdleCheckerSleepMs = 1000;
constexpr int kVerifyWaitMs = 3000;

}  // namespace

bool SocksDetector::StartSearch() {
    checkList.Clear();
    return StartCheckerThreads();
}

bool SocksDetector::StartCheckerThreads() {
    Trace(TRACE_DETAIL, "StartCheckerThreads");
    const auto wake = [this] { pump_->Wake(); };
    if (!loaderThread) {
        Trace(TRACE_DETAIL, "StartCheckerThreads: starting URL reader");
        try {
            loaderThread = std::make_unique<CEngineThread>([this] { URLLoaderThread(); }, wake);
        } catch (const std::system_error& error) {
            Trace(TRACE_ERROR, "StartCheckerThreads: cannot create URL reader thread %d",
                  error.code().value());
            return false;
        }
        loaderThread->Resume();
    }
    if (checkerThreads.empty()) {
        const int count = GetProfileInt(kSettingsSection, "Maxt", 0);
        for (int i = 0; i < count; ++i) {
            try {
                checkerThreads.push_back(
                    std::make_unique<CEngineThread>([this] { ProxyCheckerThread(); }, wake));
            } catch (const std::system_error& error) {
                Trace(TRACE_ERROR, "StartCheckerThreads: cannot create checker thread %d",
                      error.code().value());
                return false;
            }
            checkerThreads.back()->Resume();
        }
    }
    Trace(TRACE_DETAIL, "StartCheckerThreads: finished");
    return true;
}

void SocksDetector::ProxyCheckerThread() {
    Trace(TRACE_DETAIL, "ProxyCheckerThread started");
    ProxyEntry entry{};
    while (!cancel.load()) {
        if (!checkList.TryPop(entry)) {
            if (!IsLoaderDone()) {
                WaitForWork(kIdleCheckerSleepMs);
                continue;
            }
            // The loader may have queued its last candidates between the two looks.
            if (!checkList.TryPop(entry)) {
                Trace(TRACE_DETAIL, "ProxyCheckerThread: no work left for this thread, exiting");
                break;
            }
        }
        CountChecked();

        std::vector<int> types;
        if (entry.type == PROXY_TYPE_HTTP) {
            types = {PROXY_TYPE_HTTP};
        } else {
            const int filter = GetProfileInt(kSettingsSection, "SocksTypeFilter", 0);
            if (filter == PROXY_TYPE_SOCKS4 || filter == PROXY_TYPE_SOCKS5)
                types = {filter};
            else
                types = {PROXY_TYPE_SOCKS4, PROXY_TYPE_SOCKS5};
        }

        for (const int type : types) {
            if (cancel.load())
                break;
            entry.type = type;
            ReportStatus(
                StringPrintf("Checking %s : %d - type: %d", entry.address, entry.port, type),
                false);
            std::string country;
            if (!CheckProxy(entry.address, entry.port, type, country))
                continue;
            entry.SetCountry(country);
            ReportStatus(StringPrintf("Proxy %s : %d - type: %s - OK! Country: %s. Trying a couple "
                                      "of times more...",
                                      entry.address, entry.port, ProxyTypeText(type).c_str(),
                                      country.c_str()),
                         false);

            int confirmations = GetProfileInt(kSettingsSection, "NumSuccessChecks", 0);
            if (confirmations > 0)
                --confirmations;
            bool confirmed = true;
            for (int i = 0; i < confirmations; ++i) {
                if (cancel.load()) {
                    confirmed = false;
                    break;
                }
                std::string ignored;
                if (!CheckProxy(entry.address, entry.port, type, ignored)) {
                    Trace(TRACE_WARNING, "Multiple failure!");
                    confirmed = false;
                    break;
                }
            }
            if (confirmed) {
                Trace(TRACE_INFO, "Multiple success, proceeding");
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
    for (const auto& thread : checkerThreads) {
        if (!thread->IsFinished())
            return false;
    }
    return true;
}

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
    Trace(TRACE_INFO, "VerifyNextProxy: finished %s : %d, %d (country: %s)", entry.address,
          entry.port, entry.type, entry.country);
    return true;
}

void SocksDetector::JoinCheckerThreads() {
    Trace(TRACE_DETAIL, "JoinCheckerThreads");
    if (loaderThread) {
        Trace(TRACE_DETAIL, "JoinCheckerThreads: stopping URL reader thread");
        loaderThread->Join();
    }
    for (auto& thread : checkerThreads) {
        Trace(TRACE_DETAIL, "JoinCheckerThreads: stopping checker thread %d",
              static_cast<int>(thread->Id()));
        thread->Join();
        thread.reset();
    }
    loaderThread.reset();
    checkerThreads.clear();
    Trace(TRACE_DETAIL, "JoinCheckerThreads: finished");
}
