#pragma once

#include <string>

// Why a search ended without a proxy, and the words that tell the user. The engine gathers the
// facts (SocksDetector::GetSearchEnd); the decision and its text are pure, so that every cause
// can be shown the same way in the window and on the command line.

enum class SearchEndCause {
    NoJudge,           // no validation service answered: nothing could be checked
    NoListConfigured,  // neither the vendor's lists nor custom lists are in use
    NoListRead,        // every list was tried and none could be read
    NoCandidates,      // lists were read, but they held no candidate the rules let through
    NonePassed,        // candidates were checked and none passed
};

// What a finished search knows about itself. Plain values; copy freely.
struct SearchEndFacts {
    std::string judgeFailure;  // the engine's message naming the judges tried, or ""
    int listsTried = 0;
    int listsRead = 0;
    int candidates = 0;  // queued for checking after the port rules
    int checked = 0;     // taken by a checker
    // The restrictions of the search, as it read them when it started.
    bool countryFilter = false;
    std::string countryCodes;  // as stored: codes one a line (or separated by commas)
    bool eliteOnly = false;    // MinimumAnonymity is elite
    bool refuseUnverified = false;
    int socksTypeOnly = 0;     // 4 or 5 when one SOCKS version only is tried
    bool port1080Only = false;
};

// Who reads the text: the window names the Options controls, the command line the keys of
// `veilstrand-cli config`.
enum class SearchEndReader { Window, CommandLine };

SearchEndCause DecideSearchEnd(const SearchEndFacts& facts);

// The cause and the advice in one message. Advice names only controls and keys that exist,
// and a filter only when it is on.
std::string DescribeSearchEnd(const SearchEndFacts& facts, SearchEndReader reader);

// "DE, NL" from the stored codes; at most a few are named, then "and N more".
std::string CountryCodesText(const std::string& stored);
