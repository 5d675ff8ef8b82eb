/*
 * Runs libcurl's global set-up once; later calls return its stored result, failures included.
 */
#include "web/curl_handles.h"

#include <mutex>

CURLcode CurlGlobalInit() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}
