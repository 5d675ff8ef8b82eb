/*
 * Swaps placeholder start pages among a browser's parameters for a judge's page.
 * StartPageParameters splits the text, tests each argument with IsPlaceholderUrl and, at the first
 * hit, asks JudgeStartPage for the replacement. JudgeStartPage applies the same test to its
 * candidates, so one placeholder is not traded for another. URLs are taken apart with simple text
 * searches, not a full parser.
 */
#include "launch/start_page.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/command_line.h"

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    // The parameter is unsigned char because tolower is undefined for most negative values, and a
    // plain char above 127 can be negative.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool EndsWith(std::string_view text, std::string_view end) {
    // The size test comes first: without it the subtraction would wrap and substr would throw.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The scheme of an http(s) URL ("http" or "https"), "" for anything else.
std::string Scheme(std::string_view url) {
    const std::string lower = Lower(url.substr(0, 8));
    if (lower.rfind("https://", 0) == 0)
        return "https";
    if (lower.rfind("http://", 0) == 0)
        return "http";
    return "";
}

// The host of an http(s) URL, brackets of an IPv6 literal removed; "" when there is none.
std::string HostOf(std::string_view url) {
    const size_t start = url.find("://");
    if (start == std::string_view::npos)
        return "";
    std::string_view rest = url.substr(start + 3);
    // The path is cut off before the search for @, so user@host:80/a@b gives host and not b.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

bool IsPlaceholderUrl(std::string_view url) {
    if (Scheme(url).empty())
        return false;
    const std::string host = HostOf(url);
    return host.empty() || IsPlaceholderHost(host);
}

}  // namespace

bool IsPlaceholderHost(std::string_view host) {
    std::string name = Lower(host);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    for (const char* tld : {"example", "invalid", "test", "localhost"})
        if (name == tld || EndsWith(name, std::string(".") + tld))
            return true;
    for (const char* domain : {"example.com", "example.net", "example.org"})
        if (name == domain || EndsWith(name, std::string(".") + domain))
            return true;
    return false;
}

std::string JudgeStartPage(std::string_view validationUrls) {
    std::string plain;
    size_t pos = 0;
    // With <= even empty text gets one round; after the last line pos becomes size + 1, which ends
    // the loop.
    while (pos <= validationUrls.size()) {
        size_t end = validationUrls.find('\n', pos);
        if (end == std::string_view::npos)
            end = validationUrls.size();
        std::string line(validationUrls.substr(pos, end - pos));
        pos = end + 1;
        // On a line of blanks alone npos erases everything here, and in the next erase npos + 1 is
        // 0.
        line.erase(0, line.find_first_not_of(" \t\r"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (line.empty() || line[0] == '#' || line.find_first_of(" \t") != std::string::npos)
            continue;
        const std::string scheme = Scheme(line);
        if (scheme.empty() || IsPlaceholderUrl(line))
            continue;
        // The token marks a check; a person's visit has none.
        const size_t token = line.find("%s");
        // A URL with one token loses it, so ?q=%s becomes ?q=; one with two is skipped.
        if (token != std::string::npos) {
            line.erase(token, 2);
            if (line.find("%s") != std::string::npos)
                continue;
        }
        // HTTPS wins at once, even after plain-HTTP lines, of which only the first is remembered.
        if (scheme == "https")
            return line;
        if (plain.empty())
            plain = line;
    }
    return plain;
}

std::string StartPageParameters(const std::string& appCmdLine, std::string_view validationUrls) {
    std::vector<std::string> arguments = platform::SplitArguments(appCmdLine);
    bool replaced = false;
    std::string judgePage;
    std::vector<std::string> kept;
    for (std::string& argument : arguments) {
        // The scheme must open the argument: a URL behind an option name and an equals sign is
        // kept as it is.
        if (!IsPlaceholderUrl(argument)) {
            kept.push_back(std::move(argument));
            continue;
        }
        if (!replaced) {
            judgePage = JudgeStartPage(validationUrls);
            replaced = true;
        }
        if (!judgePage.empty())
            kept.push_back(judgePage);
    }
    // Nothing replaced: the user's text exactly as written.
    return replaced ? platform::JoinArguments(kept) : appCmdLine;
}
