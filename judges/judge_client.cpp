#include "judges/judge_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "judges/judge_fetch_plan.h"
#include "judges/tls_session_share.h"
#include "judges/tunnel_relay.h"
#include "platform/cancel_signal.h"
#include "shell/tracer.h"
#include "web/curl_handles.h"

namespace judges {
namespace {

// A common browser's: some judge pages refuse curl's own.
constexpr char kUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
constexpr char kProtocols[] = "http,https";
// How long a thread keeps its loaded CA store; curl reloads it sooner when another file is
// named.
constexpr long kCaCacheSeconds = 3600;
// Without a descriptor to wake the wait, the cancel flag is looked at this often.
constexpr int kCancelPollMs = 250;

constexpr char kCancelledText[] = "cancelled";
constexpr char kDeadlineText[] = "the check's time ran out";

struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// The handles of one thread, reused by all its fetches: the multi handle keeps the loaded CA
// store, so it is read once per thread rather than once per check; easy handles are reset
// before each use. Easy handles are off the multi handle between fetches.
struct ThreadHandles {
    CurlMulti multi;
    std::vector<CurlEasy> easies;
};
thread_local ThreadHandles threadHandles;

CURLM* ThreadMulti() {
    if (!threadHandles.multi)
        threadHandles.multi.reset(curl_multi_init());
    return threadHandles.multi.get();
}

CURL* ThreadEasy(size_t index) {
    while (threadHandles.easies.size() <= index) {
        CurlEasy easy(curl_easy_init());
        if (!easy)
            return nullptr;
        threadHandles.easies.push_back(std::move(easy));
    }
    return threadHandles.easies[index].get();
}

size_t KeepBody(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    const size_t bytes = size * count;
    if (bytes > kMaxJudgeBodyBytes - body->size())
        return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    body->append(data, bytes);
    return bytes;
}

size_t DropHeaders(char*, size_t size, size_t count, void*) {
    return size * count;
}

struct UrlParts {
    bool https = false;
    std::string host;
    long port = 0;
};

// The parts of `url` a fetch decides on, or the error that refuses it.
std::optional<UrlParts> SplitUrl(const std::string& url, CURLcode& error) {
    error = CURLE_URL_MALFORMAT;
    const CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    const CURLUcode schemeResult = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    const CurlText ownedScheme(scheme);
    const CURLUcode hostResult = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    const CurlText ownedHost(host);
    const CURLUcode portResult =
        curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    const CurlText ownedPort(port);
    if (schemeResult != CURLUE_OK || hostResult != CURLUE_OK || portResult != CURLUE_OK)
        return std::nullopt;
    const std::string schemeText = scheme;
    if (schemeText != "http" && schemeText != "https") {
        error = CURLE_UNSUPPORTED_PROTOCOL;
        return std::nullopt;
    }
    return UrlParts{schemeText == "https", host, std::strtol(port, nullptr, 10)};
}

// One fetch in flight. It does not move once made: curl holds pointers into it.
struct Transfer {
    const JudgeFetch* fetch = nullptr;
    CURL* easy = nullptr;
    bool configured = false;  // the easy handle holds this fetch's options and results
    bool added = false;       // on the multi handle
    bool https = false;
    bool direct = false;
    std::unique_ptr<CTunnelRelay> relay;  // owns the caller's tunnel from the start
    CurlList resolve;
    CurlList headers;
    std::string proxyUrl;
    std::string body;
    char errorText[CURL_ERROR_SIZE] = {};
    ExchangeClock::time_point started;
    JudgeAnswer answer;
};

long MillisecondsLeft(ExchangeClock::time_point deadline, ExchangeClock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // curl reads 0 as "no limit".
    return static_cast<long>(std::clamp<long long>(left, 1, LONG_MAX));
}

CurlList MakeList(const std::vector<std::string>& lines, bool& failed) {
    CurlList list;
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            failed = true;
            return list;
        }
        static_cast<void>(list.release());
        list.reset(grown);
    }
    return list;
}

CURLcode Configure(Transfer& transfer, const char* caFile, ExchangeClock::time_point now) {
    const JudgeFetch& fetch = *transfer.fetch;
    CURL* easy = transfer.easy;
    curl_easy_reset(easy);
    transfer.configured = true;
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK)
            result = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, fetch.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
    set(CURLOPT_ERRORBUFFER, transfer.errorText);
    set(CURLOPT_NOSIGNAL, 1L);  // many threads run fetches
    set(CURLOPT_PROTOCOLS_STR, kProtocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // Each check is another proxy: a connection must never carry a second one.
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_TIMEOUT_MS, MillisecondsLeft(fetch.deadline, now));
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_HTTPHEADER, transfer.headers.get());
    set(CURLOPT_WRITEFUNCTION, &KeepBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer.body));
    set(CURLOPT_HEADERFUNCTION, &DropHeaders);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
    // curl caches no store that also draws on a directory; Debian's bundle file holds the same
    // certificates as /etc/ssl/certs.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (caFile != nullptr)
        set(CURLOPT_CAINFO, caFile);
    if (CURLSH* share = TlsSessionShare())
        set(CURLOPT_SHARE, share);
    if (!transfer.relay)
        set(CURLOPT_RESOLVE, transfer.resolve.get());
    if (!transfer.proxyUrl.empty()) {
        set(CURLOPT_PROXY, transfer.proxyUrl.c_str());
        set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        // curl tunnels https judges by itself; http ones get an absolute-URI GET.
        set(CURLOPT_HTTPPROXYTUNNEL, 0L);
        // An empty list also overrides no_proxy from the environment, which could send the
        // check around the proxy.
        set(CURLOPT_NOPROXY, "");
    } else {
        // "" is no proxy at all, whatever the environment says.
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
    }
    // With a Unix socket curl connects there and looks no name up.
    if (transfer.relay)
        set(CURLOPT_ABSTRACT_UNIX_SOCKET, transfer.relay->Name().c_str());
    return result;
}

void Conclude(Transfer& transfer, CURLcode code, const char* text) {
    JudgeAnswer& answer = transfer.answer;
    answer.curlCode = static_cast<int>(code);
    if (transfer.configured) {
        long status = 0;
        if (curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            answer.httpStatus = status;
        // The TLS handshake, certificate checks included, completed.
        curl_off_t handshakeDone = 0;
        answer.tls = transfer.https &&
                     curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDone) ==
                         CURLE_OK &&
                     handshakeDone > 0;
        char* ip = nullptr;
        if (transfer.direct &&
            curl_easy_getinfo(transfer.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
            answer.primaryIp = ip;
    }
    if (code == CURLE_OK) {
        answer.body = std::move(transfer.body);
    } else if (text != nullptr) {
        answer.error = text;
    } else {
        answer.error =
            transfer.errorText[0] != '\0' ? transfer.errorText : curl_easy_strerror(code);
    }
    answer.timedOut = answer.timedOut || code == CURLE_OPERATION_TIMEDOUT;
    answer.elapsedMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            ExchangeClock::now() - transfer.started)
                                            .count());
}

void TakeOff(CURLM* multi, Transfer& transfer) {
    if (transfer.added) {
        curl_multi_remove_handle(multi, transfer.easy);
        transfer.added = false;
    }
}

// Prepares `transfer` and puts it on `multi`; a fetch that cannot start is concluded here.
void Start(CURLM* multi, Transfer& transfer, size_t index, const char* caFile) {
    const JudgeFetch& fetch = *transfer.fetch;
    const auto now = ExchangeClock::now();
    if (multi == nullptr)
        return Conclude(transfer, CURLE_FAILED_INIT, nullptr);
    if (fetch.tunnelFd >= 0 && !fetch.httpProxy.empty())
        return Conclude(transfer, CURLE_BAD_FUNCTION_ARGUMENT,
                        "a tunnel and an HTTP proxy for one fetch");
    CURLcode urlError = CURLE_OK;
    const std::optional<UrlParts> url = SplitUrl(fetch.url, urlError);
    if (!url)
        return Conclude(transfer, urlError, "not an http:// or https:// URL");
    if (!fetch.httpProxy.empty()) {
        const std::optional<std::string> proxy = HttpProxyUrl(fetch.httpProxy);
        if (!proxy)
            return Conclude(transfer, CURLE_BAD_FUNCTION_ARGUMENT,
                            "the HTTP proxy is not a numeric address and port");
        transfer.proxyUrl = *proxy;
    }
    const std::optional<std::vector<std::string>> pins =
        ResolveLines(url->host, url->port, fetch.judgeAddress);
    if (!pins)
        return Conclude(transfer, CURLE_BAD_FUNCTION_ARGUMENT,
                        "the judge's address is not a numeric address");
    if (fetch.cancel != nullptr && fetch.cancel->Raised()) {
        transfer.answer.cancelled = true;
        return Conclude(transfer, CURLE_ABORTED_BY_CALLBACK, kCancelledText);
    }
    if (now >= fetch.deadline) {
        transfer.answer.timedOut = true;
        return Conclude(transfer, CURLE_OPERATION_TIMEDOUT, kDeadlineText);
    }
    transfer.https = url->https;
    transfer.direct = fetch.tunnelFd < 0 && fetch.httpProxy.empty();

    bool failed = false;
    transfer.resolve = MakeList(*pins, failed);
    // An empty value removes curl's default header; curl would add "Proxy-Connection" for an
    // absolute-URI GET, which a proxy may pass on and a judge then counts against the proxy.
    transfer.headers = MakeList({"Accept: */*", "Proxy-Connection:"}, failed);
    transfer.easy = ThreadEasy(index);
    if (failed || transfer.easy == nullptr)
        return Conclude(transfer, CURLE_OUT_OF_MEMORY, nullptr);
    if (transfer.relay && !transfer.relay->Listen())
        return Conclude(transfer, CURLE_COULDNT_CONNECT, "no local socket for the tunnel");
    if (const CURLcode configured = Configure(transfer, caFile, now); configured != CURLE_OK)
        return Conclude(transfer, configured, nullptr);
    if (const CURLMcode added = curl_multi_add_handle(multi, transfer.easy); added != CURLM_OK)
        return Conclude(transfer, CURLE_FAILED_INIT, curl_multi_strerror(added));
    transfer.added = true;
}

// Runs the transfers on `multi` until each has ended, its deadline has passed or its cancel
// signal was raised. Every wait also watches the cancel signals' descriptors, so a raise ends
// the wait at once, whatever curl is waiting for (a TLS handshake included).
void Drive(CURLM* multi, std::vector<std::unique_ptr<Transfer>>& transfers) {
    const auto inFlight = [&] {
        return std::any_of(transfers.begin(), transfers.end(),
                           [](const auto& transfer) { return transfer->added; });
    };
    while (inFlight()) {
        int running = 0;
        CURLMcode status = curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // The message goes with the handle: read it before the handle leaves.
            const CURLcode result = message->data.result;
            void* owner = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
            auto* transfer = static_cast<Transfer*>(owner);
            TakeOff(multi, *transfer);
            Conclude(*transfer, result, nullptr);
        }

        const auto now = ExchangeClock::now();
        auto nearest = ExchangeClock::time_point::max();
        std::vector<curl_waitfd> extraFds;
        int waitMs = INT_MAX;
        for (auto& transfer : transfers) {
            if (!transfer->added)
                continue;
            const JudgeFetch& fetch = *transfer->fetch;
            if (status != CURLM_OK) {
                TakeOff(multi, *transfer);
                Conclude(*transfer, CURLE_FAILED_INIT, curl_multi_strerror(status));
            } else if (fetch.cancel != nullptr && fetch.cancel->Raised()) {
                TakeOff(multi, *transfer);
                transfer->answer.cancelled = true;
                Conclude(*transfer, CURLE_ABORTED_BY_CALLBACK, kCancelledText);
            } else if (now >= fetch.deadline) {
                TakeOff(multi, *transfer);
                transfer->answer.timedOut = true;
                Conclude(*transfer, CURLE_OPERATION_TIMEDOUT, kDeadlineText);
            } else {
                nearest = std::min(nearest, fetch.deadline);
                const int fd = fetch.cancel != nullptr ? fetch.cancel->Fd() : -1;
                if (fetch.cancel != nullptr && fd < 0)
                    waitMs = kCancelPollMs;
                const bool known =
                    std::any_of(extraFds.begin(), extraFds.end(),
                                [fd](const curl_waitfd& watched) { return watched.fd == fd; });
                if (fd >= 0 && !known)
                    extraFds.push_back({fd, CURL_WAIT_POLLIN, 0});
                if (transfer->relay)
                    transfer->relay->AddWaits(extraFds);
            }
        }
        if (!inFlight())
            break;
        // curl shortens the wait to its own next timer; it returns early when a socket or a
        // cancel descriptor is ready.
        waitMs = static_cast<int>(std::min<long>(waitMs, MillisecondsLeft(nearest, now)));
        status = curl_multi_poll(multi, extraFds.data(), static_cast<unsigned>(extraFds.size()),
                                 waitMs, nullptr);
        for (auto& transfer : transfers) {
            if (transfer->added && transfer->relay)
                transfer->relay->Pump();
        }
        if (status != CURLM_OK) {
            for (auto& transfer : transfers) {
                if (transfer->added) {
                    TakeOff(multi, *transfer);
                    Conclude(*transfer, CURLE_FAILED_INIT, curl_multi_strerror(status));
                }
            }
        }
    }
}

std::vector<JudgeAnswer> Fetch(const std::vector<const JudgeFetch*>& fetches) {
    const auto started = ExchangeClock::now();
    std::vector<std::unique_ptr<Transfer>> transfers;
    transfers.reserve(fetches.size());
    for (const JudgeFetch* fetch : fetches) {
        auto transfer = std::make_unique<Transfer>();
        transfer->fetch = fetch;
        if (fetch->tunnelFd >= 0)
            transfer->relay = std::make_unique<CTunnelRelay>(fetch->tunnelFd);
        transfer->started = started;
        transfers.push_back(std::move(transfer));
    }

    CURLM* multi = CurlGlobalInit() == CURLE_OK ? ThreadMulti() : nullptr;
    const char* caFile = std::getenv(kCaFileVariable);
    if (caFile != nullptr && *caFile == '\0')
        caFile = nullptr;
    for (size_t i = 0; i < transfers.size(); ++i)
        Start(multi, *transfers[i], i, caFile);
    if (multi != nullptr)
        Drive(multi, transfers);

    std::vector<JudgeAnswer> answers;
    answers.reserve(transfers.size());
    for (auto& transfer : transfers) {
        transfer->relay.reset();  // closes the tunnel
        const JudgeAnswer& answer = transfer->answer;
        if (answer.curlCode != CURLE_OK)
            Trace(TRACE_DETAIL, "FetchJudge: %s - %d (%s)", transfer->fetch->url.c_str(),
                  answer.curlCode, answer.error.c_str());
        answers.push_back(std::move(transfer->answer));
    }
    return answers;
}

}  // namespace

JudgeAnswer FetchJudge(const JudgeFetch& fetch) {
    return std::move(Fetch({&fetch}).front());
}

std::vector<JudgeAnswer> FetchJudgesDirect(const std::vector<JudgeFetch>& fetches) {
    std::vector<const JudgeFetch*> all;
    all.reserve(fetches.size());
    for (const JudgeFetch& fetch : fetches)
        all.push_back(&fetch);
    return Fetch(all);
}

}  // namespace judges
