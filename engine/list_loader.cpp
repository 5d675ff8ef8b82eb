// The list loader thread of SocksDetector: reads the vendor lists and the listing pages once,
// and queues the candidates that the port and SSL rules let through.
#include <cerrno>

#include "engine/list_order.h"
#include "engine/listing_source.h"
#include "engine/socks_detector.h"
#include "shell/string_format.h"
#include "shell/text_template.h"
#include "shell/tracer.h"
#include "verify/country_list.h"

// Vendor candidates are pushed before any custom page is fetched, so they enter checkList first.
// Both parts fetch through urlReader, which is why a failed Initialize() ends the thread before a
// list is tried.
void SocksDetector::URLLoaderThread() {
    Trace(TRACE_DETAIL, "URLLoaderThread started");
    // There is nothing to dial on Linux: the connection attempt always succeeds.
    if (!urlReader.Initialize()) {
        // Copied at once, because the calls below may overwrite errno.
        const int error = errno;
        Trace(TRACE_ERROR, "URLLoaderThread: cannot initialize URL reader %d", error);
        ReportStatus(StringPrintf("Failed to initialize network (%d).", error), false);
        return;
    }

    if (search_.useVendorProxies) {
        std::vector<ProxyEntry> vendor;
        if (allowHttp)
            LoadVendorList(BuildVendorListURL(search_.vendorHttpListRequest), true, vendor);
        LoadVendorList(BuildVendorListURL(search_.vendorSocksListRequest), false, vendor);
        // Both vendor lists are gathered in one vector first, so the order by score runs across
        // them: a SOCKS entry scored 9 goes ahead of an HTTP entry scored 5.
        SortByScore(vendor);
        QueueEntries(vendor);
    }

    if (search_.useCustomProxies) {
        std::vector<std::string> urls = SplitSettingLines(search_.listingUrls);
        if (search_.randomize)
            ShuffleList(urls);
        for (const std::string& line : urls) {
            Trace(TRACE_INFO, "URLLoaderThread: checking %s", line.c_str());
            // Looked at once for each page, before its fetch; what earlier pages queued stays
            // queued.
            if (cancel.load()) {
                ReportStatus("URL reader: canceled", false);
                break;
            }
            const ListingSource source = ParseListingSource(line);
            // Skipped before the fetch, so an unwanted HTTP list does not count in listsTried_. A
            // line without a protocol word has type 0 and gets through here.
            if (source.type == PROXY_TYPE_HTTP && !allowHttp) {
                Trace(TRACE_DETAIL, "URLLoaderThread: HTTP proxies are not wanted, skipping %s",
                      source.url.c_str());
                continue;
            }
            std::vector<ProxyEntry> entries;
            ExtractEntries(FetchPage(source.url), entries, false, source.type == PROXY_TYPE_HTTP);
            // A list of one protocol: its entries are tried as that protocol.
            for (ProxyEntry& entry : entries)
                entry.type = source.type;
            // Mixes entries within this page only; each page is still queued as one block.
            if (search_.randomize)
                ShuffleList(entries);
            QueueEntries(entries);
        }
    }
    Trace(TRACE_DETAIL, "URLLoaderThread: done");
}

void SocksDetector::LoadVendorList(const std::string& url, bool isHttp,
                                   std::vector<ProxyEntry>& entries) {
    Trace(TRACE_INFO, "SocksDetector::LoadVendorList: checking %s", url.c_str());
    if (cancel.load()) {
        ReportStatus("SocksDetector::LoadVendorList: canceled", false);
        return;
    }
    ExtractEntries(FetchPage(url), entries, true, isHttp);
}

std::string SocksDetector::FetchPage(const std::string& url) {
    ReportStatus(StringPrintf("Retrieving URL %s...", url.c_str()), false);
    // Counted before the read, while listsRead_ grows only once ReadURL() has returned, because a
    // throw skips that line. Three lists with one failure give 3 tried and 2 read.
    listsTried_.fetch_add(1);
    try {
        std::string page = urlReader.ReadURL(url);
        listsRead_.fetch_add(1);
        return page;
    } catch (uint32_t error) {
        ReportStatus(StringPrintf("Failed to retrieve url %s (error %d)", url.c_str(),
                                  static_cast<int>(error)),
                     false);
        return {};  // a page that cannot be read counts as empty
    }
}

std::string SocksDetector::BuildVendorListURL(const std::string& format) const {
    std::string suffix;
    // The suffix stays empty when the filter is off or the codes give no parameter, so a bare
    // "?cc=" is never built.
    if (search_.countryFilterEnabled) {
        const std::string param = MakeCountryParam(search_.countryCodes);
        if (!param.empty())
            suffix = "?cc=" + param;
    }
    return FillTemplate(format, suffix);
}

// HTTP entries answer to the port list and the SSL rule; other types, the unknown type 0 included,
// answer to the 1080 rule alone. With port1080Only on, a SOCKS entry on port 1081 is refused,
// while an HTTP entry on 8080 is not touched by that rule.
void SocksDetector::QueueEntries(const std::vector<ProxyEntry>& entries) {
    const bool portFilterEnabled = search_.httpPortFilterEnabled;
    const std::string& portFilter = search_.httpPortFilter;
    const bool sslRequired = search_.requireHttpSsl;
    bool queued = false;
    for (const ProxyEntry& entry : entries) {
        Trace(TRACE_DETAIL, "Checking %s : %d", entry.address, entry.port);
        if (entry.type == PROXY_TYPE_HTTP) {
            if (portFilterEnabled && !IsPortInList(entry.port, portFilter)) {
                ReportStatus(StringPrintf("Port not accepted by rules (%d)", entry.port), false);
                continue;
            }
            if (sslRequired && !entry.sslCapable) {
                ReportStatus("Proxy doesn't support SSL, skipping", false);
                continue;
            }
        } else if (search_.port1080Only && entry.port != 1080) {
            ReportStatus(StringPrintf("Port not accepted (%d)", entry.port), false);
            continue;
        }
        Trace(TRACE_DETAIL, "URLLoaderThread: putting proxy %s : %d to check list", entry.address,
              entry.port);
        checkList.Push(entry);
        candidatesQueued_.fetch_add(1);
        queued = true;
    }
    // One announcement for the whole batch, made after the last push, and none when no entry got
    // through.
    if (queued)
        AnnounceWork();
}
