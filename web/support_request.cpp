#include "web/support_request.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <iterator>

#include "platform/system.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"
#include "web/curl_handles.h"

namespace {

constexpr const char kUserAgent[] = "vsaticket";
constexpr const char kFormPath[] = "/support_ticket.php";
constexpr const char kContentType[] = "Content-Type:application/x-www-form-urlencoded";
constexpr const char kUnknown[] = "unknown";
constexpr const char kAllowedProtocols[] = "http,https";
constexpr long kConnectTimeoutMs = 15000;
constexpr long kMaxRedirects = 10;
constexpr int kNtPlatform = 2;
// uname() has no platform id of the Windows kind; this one matches none of them.
constexpr int kLinuxPlatform = -1;

// The reply's body is not used.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The host part of the vendor site, for the message that sends the user there.
std::string VendorHost() {
    const std::string site = VendorSite();
    const CurlUrl url(curl_url());
    char* host = nullptr;
    if (url &&
        curl_url_set(url.get(), CURLUPART_URL, site.c_str(), CURLU_DEFAULT_SCHEME) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const CurlText owned(host);
        return host;
    }
    return site;
}

// `reason` is curl's own description of `error`, so that the user learns what went wrong (a
// name that does not resolve, a refused connection) and not a bare number.
void ShowSubmitError(QWidget* parent, int error, const std::string& reason) {
    ShowMessage(parent,
                StringPrintf("Error submitting support request (%d: %s). Please submit request "
                             "from the %s web site manually.",
                             error, reason.c_str(), VendorHost().c_str()),
                MessageIcon::Error);
}

// The transfer's own words when curl wrote them, which name the host or the address; else
// the general text of the code.
std::string CurlReason(CURLcode result, const char* details) {
    return details && details[0] != '\0' ? std::string(details) : curl_easy_strerror(result);
}

// The form's address on the vendor site; port 80 unless the site names another.
CURLUcode FormURL(std::string& out) {
    const CurlUrl url(curl_url());
    if (!url)
        return CURLUE_OUT_OF_MEMORY;
    CURLUcode result =
        curl_url_set(url.get(), CURLUPART_URL, VendorSite().c_str(), CURLU_DEFAULT_SCHEME);
    if (result == CURLUE_OK)
        result = curl_url_set(url.get(), CURLUPART_PATH, kFormPath, 0);
    if (result == CURLUE_OK)
        result = curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
    char* text = nullptr;
    if (result == CURLUE_OK)
        result = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
    const CurlText owned(text);
    if (result == CURLUE_OK)
        out = text;
    return result;
}

}  // namespace

int OsTypeForVersion(int major, int minor, int platform) {
    if (platform == kNtPlatform && major == 4)
        return 1;
    if (platform == kNtPlatform && major == 5) {
        switch (minor) {
            case 0:
                return 2;
            case 1:
                return 5;
            case 2:
                return 6;
            default:
                return -1;
        }
    }
    Trace(TRACE_ERROR, "GetOsType(): unknown/unsupported platform type");
    return -1;
}

int GetOsType() {
    platform::OsVersion os;
    if (!platform::QueryOsVersion(os)) {
        Trace(TRACE_ERROR, "GetOsType (): failure - %d", errno);
        return -1;
    }
    int major = 0;
    int minor = 0;
    // "6.1.0-18-amd64": the kernel's first two numbers.
    size_t pos = 0;
    for (int* part : {&major, &minor}) {
        for (; pos < os.release.size() && std::isdigit(static_cast<unsigned char>(os.release[pos]));
             ++pos) {
            if (*part < 100000)
                *part = *part * 10 + (os.release[pos] - '0');
        }
        if (pos < os.release.size() && os.release[pos] == '.')
            ++pos;
    }
    Trace(TRACE_INFO, "GetOsType (): maj %d, min %d, patform %d", major, minor, kLinuxPlatform);
    return OsTypeForVersion(major, minor, kLinuxPlatform);
}

int BrowserCode(const std::string& browser) {
    static constexpr const char* kEarlierForms[] = {
        "Firefox 1.0.7",
        "Internet Explorer 5.0",
        "Internet Explorer 5.5",
        "Internet Explorer 5.5 SP1",
        "Internet Explorer 5.5 SP2",
        "Internet Explorer 6.0",
        "Internet Explorer 6.0 SP1",
        "Internet Explorer 6.0 SP2",
        "Mozilla 1.7.12",
    };
    constexpr int kFirstTodaysCode = 10;
    // The named browsers come first in today's form; the last three name none.
    constexpr int kTodaysNamed = static_cast<int>(std::size(kSupportBrowsers)) - 3;
    for (int i = 0; i < static_cast<int>(std::size(kEarlierForms)); ++i) {
        if (browser == kEarlierForms[i])
            return i + 1;
    }
    for (int i = 0; i < kTodaysNamed; ++i) {
        if (browser == kSupportBrowsers[i])
            return kFirstTodaysCode + i;
    }
    if (browser == "Unknown" || browser == "Not Applicable")
        return 0;
    if (browser == "Not Listed Above")
        return -2;
    return -1;
}

std::string EncodeFormField(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) && byte < 0x80) {
            encoded += c;
        } else if (c == '*' || c == '-' || c == '.' || c == '_') {
            encoded += c;
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string BuildSupportForm(const std::string& name, const std::string& email, int osType,
                             int browserCode, const std::string& details,
                             const std::string& referral) {
    return "fname=" + (name.empty() ? std::string(kUnknown) : EncodeFormField(name)) +
           "&fmail=" + EncodeFormField(email) + "&fOS=" + EncodeFormField(std::to_string(osType)) +
           "&fbrowser=" + EncodeFormField(std::to_string(browserCode)) +
           "&fproblem=" + EncodeFormField(details) +
           "&fmarketing=" + (referral.empty() ? std::string(kUnknown) : EncodeFormField(referral)) +
           "&vendorname=" + EncodeFormField(kCompanyName);
}

bool CSupportRequestImpl::Submit(QWidget* parent, const std::string& name, const std::string& email,
                                 const std::string& browser, const std::string& details,
                                 const std::string& referral) {
    // Outlives the handle that writes into it.
    char curlWords[CURL_ERROR_SIZE] = "";
    // The client: one easy handle with our user agent and the environment's proxy.
    CURLcode result = CurlGlobalInit();
    const CurlEasy handle(result == CURLE_OK ? curl_easy_init() : nullptr);
    if (result == CURLE_OK && !handle)
        result = CURLE_FAILED_INIT;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK)
            result = curl_easy_setopt(handle.get(), option, value);
    };
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_TIMEOUT_MS, kSupportRequestTimeLimitMs);
    set(CURLOPT_WRITEFUNCTION, &DiscardBody);
    set(CURLOPT_ERRORBUFFER, curlWords);
    if (result != CURLE_OK) {
        Trace(TRACE_ERROR, "CSupportRequestImpl::Submit: InternetOpen failed with %d",
              static_cast<int>(result));
        ShowSubmitError(parent, static_cast<int>(result), CurlReason(result, curlWords));
        return false;
    }

    // The server: the form's address on the vendor site.
    std::string url;
    const CURLUcode urlResult = FormURL(url);
    if (urlResult != CURLUE_OK) {
        Trace(TRACE_ERROR, "CSupportRequestImpl::Submit: InternetConnect failed with %d",
              static_cast<int>(urlResult));
        ShowSubmitError(parent, static_cast<int>(urlResult), curl_url_strerror(urlResult));
        return false;
    }

    // The request: a POST whose one extra header is our Content-Type; curl's own Accept and
    // "Expect: 100-continue" are left out. A redirect is followed, as the vendor's form may
    // answer with its thank-you page; the status is that of the last reply.
    CurlList headers(curl_slist_append(nullptr, kContentType));
    if (!headers || !curl_slist_append(headers.get(), "Accept:") ||
        !curl_slist_append(headers.get(), "Expect:"))
        result = CURLE_OUT_OF_MEMORY;
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_HTTPHEADER, headers.get());
    if (result != CURLE_OK) {
        Trace(TRACE_ERROR, "CSupportRequestImpl::Submit: HttpOpenRequest failed with %d",
              static_cast<int>(result));
        ShowSubmitError(parent, static_cast<int>(result), CurlReason(result, curlWords));
        return false;
    }

    const std::string body =
        BuildSupportForm(name, email, GetOsType(), BrowserCode(browser), details, referral);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.c_str());
    if (result == CURLE_OK)
        result = curl_easy_perform(handle.get());
    if (result != CURLE_OK) {
        Trace(TRACE_ERROR, "CSupportRequestImpl::Submit: HttpSendRequest failed with %d",
              static_cast<int>(result));
        ShowSubmitError(parent, static_cast<int>(result), CurlReason(result, curlWords));
        return false;
    }

    long status = 0;
    result = curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK) {
        Trace(TRACE_ERROR, "CSupportRequestImpl::Submit: HttpQueryInfo failed with %d",
              static_cast<int>(result));
        ShowSubmitError(parent, static_cast<int>(result), CurlReason(result, curlWords));
        return false;
    }
    Trace(TRACE_INFO, "CSupportRequestImpl::Submit: HttpQueryInfo status: %d",
          static_cast<int>(status));

    if (static_cast<unsigned long>(status) >= 300) {
        ShowMessage(parent,
                    FormatResourceString(IDS_REQUEST_FAILED, static_cast<int>(status),
                                         ContactPageURL().c_str()),
                    MessageIcon::Error);
        return false;
    }
    // A plain box: the desktop's quietest icon.
    ShowMessage(parent, GetResourceString(IDS_REQUEST_SUBMITTED), MessageIcon::Information);
    return true;
}
