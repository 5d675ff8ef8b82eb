#include "judges/tls_session_share.h"

#include <mutex>

#include "web/curl_handles.h"

namespace judges {
namespace {

struct ShareLocks {
    std::mutex byData[CURL_LOCK_DATA_LAST];
};

void Lock(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
    // curl asks for its own data kinds only; anything else would index past the array.
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        static_cast<ShareLocks*>(locks)->byData[data].lock();
}

void Unlock(CURL*, curl_lock_data data, void* locks) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        static_cast<ShareLocks*>(locks)->byData[data].unlock();
}

CURLSH* MakeShare() {
    if (CurlGlobalInit() != CURLE_OK)
        return nullptr;
    CURLSH* share = curl_share_init();
    if (share == nullptr)
        return nullptr;
    // Never freed, like the share: a lock may be taken while threads wind down at exit.
    auto* locks = new ShareLocks;
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(locks)) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(share);
        delete locks;
        return nullptr;
    }
    return share;
}

}  // namespace

CURLSH* TlsSessionShare() {
    static CURLSH* const share = MakeShare();
    return share;
}

}  // namespace judges
