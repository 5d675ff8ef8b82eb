#include "web/curl_reader.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

#include "shell/tracer.h"

namespace {

constexpr const char kUserAgent[] = "vsatest";
constexpr const char kAllowedProtocols[] = "http,https";
constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 15000;
// A site that sends nothing for this long is given up, so that a dead listing site cannot hold
// the loader thread for minutes; a slow transfer that still moves has no limit.
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 30;
// Even a page that trickles in is given up after this long, and one that grows beyond this size
// is refused (the transfer ends with CURLE_WRITE_ERROR): listings are far smaller.
constexpr long kTransferLimitMs = 5 * 60 * 1000;
constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
// The NUL rule works on chunks of this size counted from the first body byte, so the result
// does not depend on how the bytes were split into packets.
constexpr size_t kChunkSize = 8192;

// Parses `url` into `parsed`, escaping spaces and unsafe characters. curl's default scheme is
// https; a URL without a scheme means http here.
CURLUcode Parse(CURLU* parsed, const std::string& url) {
    CURLUcode result =
        curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_URLENCODE | CURLU_DEFAULT_SCHEME);
    if (result != CURLUE_OK)
        return result;
    char* scheme = nullptr;
    result = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    if (result != CURLUE_OK)
        return result;
    const CurlText owned(scheme);
    const size_t length = std::strlen(scheme);
    const bool given = url.size() > length && url[length] == ':' &&
                       ::strncasecmp(url.c_str(), scheme, length) == 0;
    return given ? CURLUE_OK : curl_url_set(parsed, CURLUPART_SCHEME, "http", 0);
}

// Collects the body. Within each chunk a NUL byte drops the rest of that chunk.
struct Body {
    std::string text;
    size_t received = 0;  // body bytes seen, kept or not
    bool chunkCut = false;

    void Append(const char* data, size_t size) {
        while (size > 0) {
            const size_t offset = received % kChunkSize;
            if (offset == 0)
                chunkCut = false;
            const size_t take = std::min(size, kChunkSize - offset);
            if (!chunkCut) {
                const auto* nul = static_cast<const char*>(std::memchr(data, '\0', take));
                text.append(data, nul != nullptr ? static_cast<size_t>(nul - data) : take);
                chunkCut = nul != nullptr;
            }
            received += take;
            data += take;
            size -= take;
        }
    }
};

size_t OnWrite(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    if (body->received + size * count > kMaxBodyBytes)
        return 0;
    body->Append(data, size * count);
    return size * count;
}

}  // namespace

bool CURLReader::Initialize() {
    // The old handle goes first, also when the new one cannot be made.
    handle_.reset();
    headers_.reset();

    CURLcode result = CurlGlobalInit();
    CurlEasy handle;
    CurlList headers;
    if (result == CURLE_OK) {
        handle.reset(curl_easy_init());
        // Reload: caches on the way must not answer either.
        headers.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));
        if (!handle || !headers || !curl_slist_append(headers.get(), "Pragma: no-cache"))
            result = CURLE_FAILED_INIT;
    }
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK)
            result = curl_easy_setopt(handle.get(), option, value);
    };
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_NOSIGNAL, 1L);  // several threads run transfers
    set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    set(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    set(CURLOPT_TIMEOUT_MS, kTransferLimitMs);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, &OnWrite);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CURLReader::OnProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    if (result != CURLE_OK) {
        Trace(TRACE_ERROR, "CURLReader::Initialize: InternetOpen failed with %d",
              static_cast<int>(result));
        return false;
    }
    headers_ = std::move(headers);
    handle_ = std::move(handle);
    return true;
}

std::string CURLReader::ReadURL(const std::string& url) {
    Trace(TRACE_DETAIL, "CURLReader::ReadURL: %s", url.c_str());

    const CurlUrl parsed(curl_url());
    const CURLUcode parseResult = parsed ? Parse(parsed.get(), url) : CURLUE_OUT_OF_MEMORY;
    if (parseResult != CURLUE_OK) {
        Trace(TRACE_ERROR, "CURLReader::ReadURL: InternetCanonicalizeUrl1 failed with %d",
              static_cast<int>(parseResult));
        throw static_cast<uint32_t>(parseResult);
    }
    char* text = nullptr;
    const CURLUcode getResult = curl_url_get(parsed.get(), CURLUPART_URL, &text, 0);
    const CurlText canonical(text);
    if (getResult != CURLUE_OK) {
        Trace(TRACE_ERROR, "CURLReader::ReadURL: InternetCanonicalizeUrl2 failed with %d",
              static_cast<int>(getResult));
        throw static_cast<uint32_t>(getResult);
    }

    Body body;
    CURLcode result = CURLE_OK;
    if (!handle_)
        result = static_cast<CURLcode>(kNotInitialized);
    else if (Cancelled())
        result = CURLE_ABORTED_BY_CALLBACK;
    else if ((result = curl_easy_setopt(handle_.get(), CURLOPT_URL, canonical.get())) == CURLE_OK &&
             (result = curl_easy_setopt(handle_.get(), CURLOPT_WRITEDATA, &body)) == CURLE_OK)
        result = curl_easy_perform(handle_.get());
    if (handle_)
        curl_easy_setopt(handle_.get(), CURLOPT_WRITEDATA, nullptr);  // `body` is about to go
    if (result != CURLE_OK) {
        if (body.received == 0)
            Trace(TRACE_ERROR, "CURLReader::ReadURL: InternetOpenUrl failed with %d",
                  static_cast<int>(result));
        else
            Trace(TRACE_ERROR, "CURLReader::ReadURL: InternetReadFile failed - %d",
                  static_cast<int>(result));
        throw static_cast<uint32_t>(result);
    }

    Trace(TRACE_DETAIL, "CURLReader::ReadURL: %s - finishing", url.c_str());
    return std::move(body.text);
}

bool CURLReader::Cancelled() const {
    const std::atomic<bool>* cancel = cancel_.load();
    return cancel != nullptr && cancel->load();
}

int CURLReader::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero makes curl abort with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const CURLReader*>(self)->Cancelled() ? 1 : 0;
}
