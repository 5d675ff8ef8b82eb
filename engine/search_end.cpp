/*
 * Turns the facts of a fruitless search into one text for the user. DecideSearchEnd() picks the
 * cause and DescribeSearchEnd() words it. When candidates were lacking or none passed, it adds
 * advice: loosen the restrictions that were on or, with none on, try later or add lists. The
 * reader, window or command line, decides which controls the text names.
 */
#include "engine/search_end.h"

#include <vector>

namespace {

constexpr std::size_t kCountriesNamed = 6;

std::string Count(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One restriction that was on: what it is called, and where the reader turns it.
struct Restriction {
    std::string name;
    std::string windowPlace;
    std::string commandLine;
};

// The order here is the order in the final text. An empty result matters too: it makes
// DescribeSearchEnd() fall back on MoreListsAdvice().
std::vector<Restriction> RestrictionsOn(const SearchEndFacts& facts) {
    std::vector<Restriction> on;
    if (facts.countryFilter)
        on.push_back({"the country filter (" + CountryCodesText(facts.countryCodes) + ")",
                      "choose more countries or clear \"Apply geographical location filter\" "
                      "(Options | Proxy Selection)",
                      "veilstrand-cli config set CountryFilterEnabled 0"});
    if (facts.port1080Only)
        on.push_back({"port 1080 only",
                      "clear \"Use port 1080 SOCKS proxies only\" (Options | Proxy Selection | "
                      "Advanced...)",
                      "veilstrand-cli config set Port1080Only 0"});
    // These have no control in the window; the command line changes them for both.
    if (facts.eliteOnly)
        on.push_back({"elite proxies only", "veilstrand-cli config set MinimumAnonymity anonymous",
                      "veilstrand-cli config set MinimumAnonymity anonymous"});
    // Values other than 4 and 5 add no restriction to the text.
    if (facts.socksTypeOnly == 4 || facts.socksTypeOnly == 5)
        on.push_back({"SOCKS" + std::to_string(facts.socksTypeOnly) + " only",
                      "veilstrand-cli config set SocksTypeFilter 0",
                      "veilstrand-cli config set SocksTypeFilter 0"});
    if (facts.refuseUnverified)
        on.push_back({"verified proxies only", "veilstrand-cli config set RefuseUnverified 0",
                      "veilstrand-cli config set RefuseUnverified 0"});
    return on;
}

// `last` replaces the comma before the final part: a, b and c joined with " and " give "a, b and
// c". One part stands alone, and no parts give an empty text.
std::string Joined(const std::vector<std::string>& parts, const char* last) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += i + 1 == parts.size() ? last : ", ";
        text += parts[i];
    }
    return text;
}

// "With X on" and what to loosen, or "" when no restriction was on.
std::string RestrictionAdvice(const SearchEndFacts& facts, SearchEndReader reader) {
    const std::vector<Restriction> on = RestrictionsOn(facts);
    if (on.empty())
        return {};
    std::vector<std::string> names;
    std::vector<std::string> places;
    for (const Restriction& restriction : on) {
        names.push_back(restriction.name);
        places.push_back(reader == SearchEndReader::Window ? restriction.windowPlace
                                                           : restriction.commandLine);
    }
    // Starts with a blank because it is put behind a finished sentence, as MoreListsAdvice() is.
    return " The search was limited to " + Joined(names, " and ") + ". To widen it: " +
           Joined(places, "; ") + ".";
}

std::string MoreListsAdvice(SearchEndReader reader) {
    return reader == SearchEndReader::Window
               ? " Public proxies come and go: try again later, or add proxy lists (Options | "
                 "Proxy Selection | Advanced...)."
               : " Public proxies come and go: try again later, or add proxy lists to "
                 "ProxyListingURLs (veilstrand-cli config set ProxyListingURLs ...).";
}

}  // namespace

// The tests follow the search from its start, and the first stage that came up empty names the
// cause. Their order matters: when no list was tried, none was read either, and testing listsRead
// first would blame the network for a missing setting. 3 tried, 2 read and 0 candidates give
// NoCandidates.
SearchEndCause DecideSearchEnd(const SearchEndFacts& facts) {
    if (!facts.judgeFailure.empty())
        return SearchEndCause::NoJudge;
    if (facts.listsTried == 0)
        return SearchEndCause::NoListConfigured;
    if (facts.listsRead == 0)
        return SearchEndCause::NoListRead;
    if (facts.candidates == 0)
        return SearchEndCause::NoCandidates;
    return SearchEndCause::NonePassed;
}

std::string DescribeSearchEnd(const SearchEndFacts& facts, SearchEndReader reader) {
    const bool window = reader == SearchEndReader::Window;
    switch (DecideSearchEnd(facts)) {
        case SearchEndCause::NoJudge:
            // This text is the whole message; it is not empty here, since that is what selected
            // the cause.
            return facts.judgeFailure;
        case SearchEndCause::NoListConfigured:
            return window ? "No proxy list is in use, so there was nothing to check. Turn on the "
                            "vendor-provided or custom proxy lists (Options | Proxy Selection | "
                            "Advanced...)."
                          : "No proxy list is in use, so there was nothing to check. Turn one "
                            "on: veilstrand-cli config set UseVendorProxies 1, or "
                            "UseCustomProxies 1 with ProxyListingURLs.";
        case SearchEndCause::NoListRead:
            return std::string(facts.listsTried == 1
                                   ? "The proxy list could not be read"
                                   : "None of the " + std::to_string(facts.listsTried) +
                                         " proxy lists could be read") +
                   ", so there was nothing to check. Check the network "
                   "connection, and that this program may reach web servers (TCP ports 80 and "
                   "443); the trace log names each list and its error.";
        case SearchEndCause::NoCandidates: {
            // A restriction may be what left no candidate, so loosening it is suggested in place
            // of more lists.
            const std::string advice = RestrictionAdvice(facts, reader);
            return "The proxy lists (" + std::to_string(facts.listsRead) + " of " +
                   std::to_string(facts.listsTried) + " read) held no proxy to check." +
                   (advice.empty() ? MoreListsAdvice(reader) : advice);
        }
        case SearchEndCause::NonePassed: {
            const std::string advice = RestrictionAdvice(facts, reader);
            // `candidates` is not 0 here, so with nothing checked the text can still give a
            // number: 12 candidates and 0 checked read "12 proxies were found but none could be
            // checked."
            const std::string what =
                facts.checked > 0
                    ? Count(facts.checked, "proxy was", "proxies were") +
                          " checked and none passed."
                    : Count(facts.candidates, "proxy was", "proxies were") +
                          " found but none could be checked.";
            return what + (advice.empty() ? MoreListsAdvice(reader) : advice);
        }
    }
    return {};
}

std::string CountryCodesText(const std::string& stored) {
    std::vector<std::string> codes;
    std::string code;
    // Ends the current code; the test keeps runs of separators such as ", " from making empty
    // codes.
    const auto flush = [&] {
        if (!code.empty())
            codes.push_back(code);
        code.clear();
    };
    for (const char c : stored) {
        // Letters beyond the third of a run are dropped without ending the code, so "us, germany"
        // becomes "US, GER".
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // Stored text is the user's (or a file's): anything but letters separates codes.
        if (letter && code.size() < 3)
            code += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
        else if (!letter)
            flush();
    }
    // The last code may have no separator behind it and would be lost without this call.
    flush();
    if (codes.empty())
        return "no country chosen";
    if (codes.size() <= kCountriesNamed)
        return Joined(codes, ", ");
    // Taken before resize() drops the surplus: nine codes give six names "and 3 more".
    const std::size_t more = codes.size() - kCountriesNamed;
    codes.resize(kCountriesNamed);
    return Joined(codes, ", ") + " and " + std::to_string(more) + " more";
}
