/*
 * Checks how a search that ended without a proxy is explained. The tests fill a record of facts,
 * with counts of lists and proxies plus the restrictions in force, and pass it on in two ways:
 * once to get the single cause, once to get the text for a reader at the window or the command
 * line. The texts are compared by fragments that must or must not appear, so the wording between
 * them may change freely. The formatting of stored country codes is tested on its own.
 */
#include "engine/search_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

SearchEndFacts Searched(int listsTried, int listsRead, int candidates, int checked) {
    // The fields not set here keep the defaults of SearchEndFacts; tests that need a judge failure
    // or a restriction set it on the returned copy.
    SearchEndFacts facts;
    facts.listsTried = listsTried;
    facts.listsRead = listsRead;
    facts.candidates = candidates;
    facts.checked = checked;
    return facts;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Which cause wins when several facts point different ways.
TEST(SearchEnd, TheCauseIsTheFirstStepThatFailed) {
    // A judge failure outranks everything else, even with 40 candidates found or with no list
    // read. Without one the steps are taken in order: lists in use, lists read, candidates found,
    // candidates checked. One readable list is enough to get past the second step, so 1 of 4 lists
    // read with no candidates counts as NoCandidates and not as NoListRead.
    SearchEndFacts judgesDown = Searched(3, 3, 40, 0);
    judgesDown.judgeFailure = "No validation service answered.";
    SearchEndFacts judgesDownNoList = Searched(2, 0, 0, 0);
    judgesDownNoList.judgeFailure = "No validation service answered.";
    const struct {
        const char* name;
        SearchEndFacts facts;
        SearchEndCause cause;
    } rows[] = {
        {"judges down while lists read", judgesDown, SearchEndCause::NoJudge},
        {"judges down and no list read", judgesDownNoList, SearchEndCause::NoJudge},
        {"no list in use", Searched(0, 0, 0, 0), SearchEndCause::NoListConfigured},
        {"no list could be read", Searched(4, 0, 0, 0), SearchEndCause::NoListRead},
        {"lists read but empty", Searched(4, 1, 0, 0), SearchEndCause::NoCandidates},
        {"candidates checked, none passed", Searched(4, 4, 120, 120),
         SearchEndCause::NonePassed},
        {"one list of several read, one checked", Searched(3, 1, 1, 1),
         SearchEndCause::NonePassed},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DecideSearchEnd(row.facts), row.cause) << row.name;
}

// The text names the cause, never advice for a restriction that was off, and only places that
// exist: the window's Options controls, the command line's config keys.
TEST(SearchEnd, TheTextNamesTheCauseAndOnlyRealAdvice) {
    SearchEndFacts judgesDown = Searched(1, 1, 5, 0);
    // The text must repeat this message unchanged, with the host name in its brackets.
    judgesDown.judgeFailure = "No validation service answered (judge.test).";
    SearchEndFacts countries = Searched(2, 2, 30, 30);
    countries.countryFilter = true;
    // Mixed case and both kinds of line ending, which must come out as "DE, NL".
    countries.countryCodes = "DE\nnl\r\n";
    // Three restrictions at once and no country filter, so the text has to name all three and
    // leave countries out.
    SearchEndFacts strict = Searched(2, 2, 7, 7);
    strict.eliteOnly = true;
    strict.port1080Only = true;
    strict.socksTypeOnly = 5;
    SearchEndFacts emptyFiltered = Searched(1, 1, 0, 0);
    emptyFiltered.countryFilter = true;
    emptyFiltered.countryCodes = "JP\n";
    // The fragment "countr" covers both country and countries. A filter that is on replaces the
    // advice to add proxy lists, which is why that advice is listed as absent there. The window's
    // reader is normally sent to the Options controls, but the elite and SOCKS type restrictions
    // are expected with their config commands even there. Counts of one have their own wording: "1
    // proxy was checked" must not appear as "proxies were".
    const struct {
        const char* name;
        SearchEndFacts facts;
        SearchEndReader reader;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } rows[] = {
        {"judge failure word for word", judgesDown, SearchEndReader::Window,
         {"No validation service answered (judge.test)."},
         {"checked", "countries"}},
        {"no list in use, window", Searched(0, 0, 0, 0), SearchEndReader::Window,
         {"No proxy list is in use", "(Options | Proxy Selection | Advanced...)."},
         {"countries", "config set"}},
        {"no list in use, command line", Searched(0, 0, 0, 0), SearchEndReader::CommandLine,
         {"No proxy list is in use", "config set UseVendorProxies 1"},
         {"Options |"}},
        {"no list read", Searched(3, 0, 0, 0), SearchEndReader::Window,
         {"None of the 3 proxy lists could be read", "80 and 443"},
         {"countries", "checked and none passed", "firewall"}},
        {"one list not read", Searched(1, 0, 0, 0), SearchEndReader::CommandLine,
         {"The proxy list could not be read"},
         {"None of"}},
        {"none passed, no restriction", Searched(2, 2, 57, 57), SearchEndReader::Window,
         {"57 proxies were checked and none passed", "add proxy lists (Options | Proxy "
                                                     "Selection | Advanced...)."},
         {"countr", "filter", "limited"}},
        {"one checked", Searched(1, 1, 1, 1), SearchEndReader::Window,
         {"1 proxy was checked and none passed"},
         {"proxies were"}},
        {"none passed, command line", Searched(2, 2, 9, 9), SearchEndReader::CommandLine,
         {"9 proxies were checked and none passed", "ProxyListingURLs"},
         {"Options |", "countr"}},
        {"country filter named with its place", countries, SearchEndReader::Window,
         {"30 proxies were checked and none passed", "the country filter (DE, NL)",
          "Apply geographical location filter\" (Options | Proxy Selection)"},
         {"Port1080", "elite", "add proxy lists"}},
        {"country filter on the command line", countries, SearchEndReader::CommandLine,
         {"the country filter (DE, NL)", "config set CountryFilterEnabled 0"},
         {"Options |"}},
        {"every other restriction", strict, SearchEndReader::Window,
         {"port 1080 only", "Use port 1080 SOCKS proxies only\" (Options | Proxy Selection | "
                            "Advanced...)",
          "elite proxies only", "config set MinimumAnonymity anonymous", "SOCKS5 only",
          "config set SocksTypeFilter 0"},
         {"countr", "verified proxies only"}},
        {"lists held nothing under a filter", emptyFiltered, SearchEndReader::Window,
         {"held no proxy to check", "the country filter (JP)"},
         {"add proxy lists"}},
        {"lists held nothing without a filter", Searched(2, 1, 0, 0), SearchEndReader::Window,
         {"(1 of 2 read) held no proxy to check", "add proxy lists"},
         {"countr"}},
        {"found but unchecked", Searched(1, 1, 4, 0), SearchEndReader::Window,
         {"4 proxies were found but none could be checked"},
         {"checked and none passed"}},
    };
    for (const auto& row : rows) {
        // The same facts may appear in two rows with different readers, as the country filter
        // does; the cause stays the same and only the places named in the advice change.
        const std::string text = DescribeSearchEnd(row.facts, row.reader);
        for (const std::string& part : row.present)
            EXPECT_TRUE(Has(text, part)) << row.name << ": missing \"" << part << "\" in " << text;
        for (const std::string& part : row.absent)
            EXPECT_FALSE(Has(text, part)) << row.name << ": unwanted \"" << part << "\" in "
                                          << text;
        // The one piece of advice that sent users the wrong way.
        EXPECT_FALSE(Has(text, "adding more countries")) << row.name;
        // Checked for every row, whatever its cause or reader, so these two phrases need no entry
        // in the absent lists.
        EXPECT_FALSE(Has(text, "Options | Automatic")) << row.name;
    }
}

// Any character that is not a letter separates codes, so <b>DE</b> falls apart into B, DE and B,
// and no markup reaches the text. Repeated codes are kept. At most six codes are written out: of
// the eight in the long row the last two become "and 2 more". Text without any code, whether empty
// or just line feeds, gives a phrase of its own in place of an empty list.
TEST(SearchEnd, CountryCodesAreReadSafelyAndShortened) {
    const struct {
        const char* stored;
        const char* text;
    } rows[] = {
        {"DE\nNL\n", "DE, NL"},
        {"de\r\nfr", "DE, FR"},
        {"", "no country chosen"},
        {"\n\n", "no country chosen"},
        {"US\nCA\nMX\nBR\nAR\nCL\nPE\nCO", "US, CA, MX, BR, AR, CL and 2 more"},
        {"<b>DE</b>", "B, DE, B"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CountryCodesText(row.stored), row.text) << row.stored;
}

}  // namespace
