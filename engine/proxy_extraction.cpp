/*
 * Scans listing text for dotted quads and takes the number behind each as its port.
 * ExtractProxyEntries() drives the scan: FindAddress() finds a quad, SkipSpaceAndTags() steps over
 * markup to the port, and ParseExtras() reads the vendor fields in the stretch before the next
 * quad. An address without a usable port is dropped and the scan goes on behind it. Positions only
 * move forward, so the loop ends.
 */
#include "engine/proxy_extraction.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "shell/tracer.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next position at or after `position` where a dotted quad starts, or npos.
size_t FindAddress(std::string_view text, size_t position, std::string& address, size_t& end) {
    for (; position < text.size(); ++position) {
        if (IsDigit(text[position]) && ParseDottedQuad(text, position, address, end))
            return position;
    }
    return std::string_view::npos;
}

}  // namespace

bool ReadOctet(std::string_view text, size_t& position) {
    int digits = 0;
    while (position < text.size() && IsDigit(text[position]) && digits < 4) {
        ++position;
        ++digits;
    }
    return digits <= 3;
}

bool ParseDottedQuad(std::string_view text, size_t start, std::string& address, size_t& end) {
    size_t position = start;
    if (position >= text.size() || !IsDigit(text[position]) || !ReadOctet(text, position))
        return false;
    for (int dot = 0; dot < 3; ++dot) {
        if (position >= text.size() || text[position] != '.')
            return false;
        ++position;
        if (!ReadOctet(text, position))
            return false;
    }
    address.assign(text.substr(start, position - start));
    end = position;
    return true;
}

size_t SkipSpaceAndTags(std::string_view text, size_t position) {
    // Each round takes a run of whitespace and then one tag, so any mixture of the two is passed
    // over.
    while (position < text.size() && (IsSpace(text[position]) || text[position] == '<')) {
        while (position < text.size() && IsSpace(text[position]))
            ++position;
        if (position < text.size() && text[position] == '<') {
            const size_t close = text.find('>', position);
            // An unclosed tag swallows the rest of the text, so the caller finds no port or
            // address behind it.
            position = close == std::string_view::npos ? text.size() : close + 1;
        }
    }
    return position;
}

//   tail := ':' SCORE [ ':' SSL ]     SCORE: digits and dots (1.2.3 reads as 1.2), SSL: '1' = yes
void ParseExtras(ProxyEntry& entry, std::string_view tail) {
    if (tail.empty() || tail.front() != ':')
        return;
    size_t end = 1;
    while (end < tail.size() && (IsDigit(tail[end]) || tail[end] == '.'))
        ++end;
    // from_chars, unlike strtod, ignores the locale's decimal separator.
    double score = 0;
    // An empty run is an error to from_chars and gives score 0, but the SSL mark is still read:
    // "::1" means score 0 and SSL capable.
    const std::string_view run = tail.substr(1, end - 1);
    const auto [stop, error] = std::from_chars(run.data(), run.data() + run.size(), score);
    // from_chars leaves `score` unchanged on this error, so the value is set here: a run of 400
    // nines gives infinity.
    if (error == std::errc::result_out_of_range) {
        // Too large when the whole part has a non-zero digit, else too small: as strtod would.
        const std::string_view whole = run.substr(0, run.find('.'));
        score = whole.find_first_not_of('0') != std::string_view::npos
                    ? std::numeric_limits<double>::infinity()
                    : 0;
    } else if (error != std::errc()) {
        score = 0;
    }
    (void)stop;
    entry.score = static_cast<float>(score);
    if (end < tail.size() && tail[end] == ':')
        entry.sslCapable = end + 1 < tail.size() && tail[end + 1] == '1';
}

size_t ExtractProxyEntries(std::string_view text, std::vector<ProxyEntry>& entries,
                           bool parseExtras, bool isHttp) {
    text = text.substr(0, text.find('\0'));
    const size_t before = entries.size();
    std::string address;
    size_t addressEnd = 0;
    size_t position = FindAddress(text, 0, address, addressEnd);
    while (position != std::string_view::npos) {
        ProxyEntry entry{};
        entry.SetAddress(address);
        size_t p = SkipSpaceAndTags(text, addressEnd);
        if (p < text.size() && text[p] == ':')
            ++p;
        p = SkipSpaceAndTags(text, p);

        // Counting goes to six so that a run too long for a port is recognised and not cut to five
        // digits; `port` then stays -1. "99999" is parsed but fails the range test.
        size_t digits = 0;
        while (p + digits < text.size() && digits < 6 && IsDigit(text[p + digits]))
            ++digits;
        int port = -1;
        if (digits >= 1 && digits <= 5)
            std::from_chars(text.data() + p, text.data() + p + digits, port);
        if (port < 0 || port > 65535) {
            // No port here: look for the next address from where the port would have started.
            position = FindAddress(text, p, address, addressEnd);
            continue;
        }
        entry.port = port;
        p += digits;

        std::string nextAddress;
        size_t nextEnd = 0;
        const size_t next = FindAddress(text, p, nextAddress, nextEnd);
        const std::string_view tail =
            text.substr(p, next == std::string_view::npos ? std::string_view::npos : next - p);
        if (parseExtras)
            ParseExtras(entry, tail);
        if (isHttp)
            entry.type = PROXY_TYPE_HTTP;
        entries.push_back(entry);
        Trace(TRACE_DETAIL, "SocksDetector::ExtractEntries: %s : %d", entry.address, entry.port);

        position = next;
        address = std::move(nextAddress);
        addressEnd = nextEnd;
    }
    return entries.size() - before;
}
