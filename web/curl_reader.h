#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "web/curl_handles.h"

// Fetches a URL with libcurl: user agent "vsatest", the proxy of the environment (http_proxy,
// https_proxy, no_proxy), http and https only, redirects followed, always from the server.
// One easy handle lives from Initialize() to the next Initialize() or destruction, so that
// connections are kept between ReadURL() calls.
//
// Threading: one thread at a time per reader; only the cancel flag is read from elsewhere.
class CURLReader {
public:
    // Thrown by ReadURL() when Initialize() has not succeeded.
    static constexpr uint32_t kNotInitialized = CURLE_FAILED_INIT;

    CURLReader() = default;
    CURLReader(const CURLReader&) = delete;
    CURLReader& operator=(const CURLReader&) = delete;
    ~CURLReader() = default;

    // Replaces the easy handle with a new one. False (and no handle) on failure, with a
    // level-40 trace line.
    bool Initialize();

    // The body of `url` (a missing scheme means http). HTTP error statuses are no errors: their
    // page is returned. A body over 32 MiB, or a transfer that lasts over five minutes, fails.
    // Within each 8192-byte chunk of the body, a NUL byte ends what is kept of that chunk. Throws
    // the CURLUcode or CURLcode of the failed step as uint32_t.
    std::string ReadURL(const std::string& url);

    // While `*cancel` is true, ReadURL() throws CURLE_ABORTED_BY_CALLBACK at once and a transfer
    // in progress is aborted. The flag must outlive the reader or be replaced by null.
    void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_.store(cancel); }

private:
    bool Cancelled() const;
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    // Declared before the handle, which points at it, so that it is freed after the handle.
    CurlList headers_;
    CurlEasy handle_;
    std::atomic<const std::atomic<bool>*> cancel_{nullptr};
};
