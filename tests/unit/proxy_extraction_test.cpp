/*
 * Covers the scan that turns page text into proxy entries and the reading of the score and SSL
 * fields behind a port. Tables fix the result for single layouts, with entries copied into a
 * comparable form that also shows fields which should have stayed at their defaults. Generated
 * pages, both random and very large, then go through one shared check of rules that hold for any
 * input. That check extracts each text twice with opposite flags, so a flag that changes which
 * pairs are found is noticed.
 */
#include "engine/proxy_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/socks_detector.h"
#include "shell/tracer.h"

namespace {

using namespace std::string_literals;

// What a test expects of one entry.
struct Found {
    std::string address;
    int port = 0;
    float score = 0;
    bool ssl = false;
    int type = PROXY_TYPE_UNKNOWN;

    // Compares every field, the score exactly. A row that names just an address and a port
    // therefore also demands score 0, no SSL and an unknown type.
    bool operator==(const Found&) const = default;
};

void PrintTo(const Found& found, std::ostream* out) {
    *out << found.address << " : " << found.port << " (score " << found.score << ", ssl "
         << found.ssl << ", type " << found.type << ")";
}

Found Http(Found found) {
    found.type = PROXY_TYPE_HTTP;
    return found;
}

// Leaves out the country, which the table test checks separately.
std::vector<Found> Describe(const std::vector<ProxyEntry>& entries) {
    std::vector<Found> found;
    for (const ProxyEntry& entry : entries) {
        found.push_back({entry.address, entry.port, entry.score, entry.sslCapable, entry.type});
    }
    return found;
}

// Every entry writes a detail trace record; without this they would all go to stderr.
class QuietTracer : public ::testing::Test {
protected:
    void SetUp() override { tracer.OpenTrace(0, 0, nullptr); }
};

using ExtractionCountTest = QuietTracer;
using GeneratedPageTest = QuietTracer;

// ExtractProxyEntries

struct ExtractionCase {
    const char* name;
    std::string text;
    bool parseExtras;
    bool isHttp;
    std::vector<Found> expected;
};

void PrintTo(const ExtractionCase& row, std::ostream* out) {
    *out << row.name;
}

// WithParamInterface adds the row without a second ::testing::Test base, which TestWithParam would
// bring in beside the one from QuietTracer.
class ExtractionTest : public QuietTracer, public ::testing::WithParamInterface<ExtractionCase> {};

TEST_P(ExtractionTest, FindsThePairsOfTheText) {
    const ExtractionCase& row = GetParam();
    std::vector<ProxyEntry> entries;
    const size_t count = ExtractProxyEntries(row.text, entries, row.parseExtras, row.isHttp);
    EXPECT_EQ(Describe(entries), row.expected);
    // The list started empty, so the number of entries added equals its size.
    EXPECT_EQ(count, entries.size());
    for (const ProxyEntry& entry : entries)
        EXPECT_STREQ(entry.country, "") << "a new entry starts all zero";
}

// A failed match restarts one character further on, so 1234.5.6.7:80 still yields 234.5.6.7. In
// 192.168.1.2345:80 each restart meets the four-digit octet again or runs out of dots, so nothing
// is found. Octets are not checked for range, but ports above 65535 are refused. The s suffix on
// some literals keeps the text behind the NUL in the string, so those rows prove that the scan
// stops there; a plain literal would lose that text before the call.
const ExtractionCase kExtractionCases[] = {
    // The layouts that listings use.
    {"HtmlRowTagsBetween",
     "<tr><td>192.0.2.10</td><td>1080</td></tr>",
     false,
     false,
     {{"192.0.2.10", 1080}}},
    {"TwoPairsWithAndWithoutBlanksAroundColon",
     "192.0.2.10:3128 198.51.100.7 : 1080",
     false,
     false,
     {{"192.0.2.10", 3128}, {"198.51.100.7", 1080}}},
    {"NoColonNeeded", "192.0.2.10 8080", false, false, {{"192.0.2.10", 8080}}},
    {"DoubleColonIsNoPair", "192.0.2.10::8080", false, false, {}},
    {"NbspEntityIsNoBlank", "192.0.2.10&nbsp;8080", false, false, {}},
    // Split literals keep an escape from taking in the digits after it.
    {"Latin1NbspIsNoBlank",
     "192.0.2.10\xA0:\xA0"
     "8080",
     false,
     false,
     {}},
    {"DateLine", "Updated 2006.07.26 12:00", false, false, {}},
    {"FourDigitFirstOctetRestartsOneCharacterLater",
     "1234.5.6.7:80",
     false,
     false,
     {{"234.5.6.7", 80}}},
    {"FourDigitLastOctet", "192.168.1.2345:80", false, false, {}},
    {"SixPortDigits", "192.0.2.10:123456", false, false, {}},
    {"PortAbove65535", "192.0.2.10:70000", false, false, {}},
    {"Port65535", "192.0.2.10:65535", false, false, {{"192.0.2.10", 65535}}},
    {"EmptyLastOctetKeepsItsDot", "192.0.2.:1080", false, false, {{"192.0.2.", 1080}}},
    {"PortZero", "192.0.2.10:0", false, false, {{"192.0.2.10", 0}}},
    {"VendorFieldsWithExtras",
     "192.0.2.10:8080:3.5:1\n198.51.100.7:3128:0.75:0",
     true,
     false,
     {{"192.0.2.10", 8080, 3.5f, true}, {"198.51.100.7", 3128, 0.75f, false}}},
    {"VendorFieldsWithoutExtras", "192.0.2.10:8080:3.5:1", false, false, {{"192.0.2.10", 8080}}},

    // Edges of the scan.
    {"OctetsNotRangeChecked", "999.999.999.999:80", false, false, {{"999.999.999.999", 80}}},
    {"TagsAndBlanksOnBothSidesOfColon",
     "192.0.2.10 </td>\r\n\t<td> : </td> <td><b>1080</b>",
     false,
     false,
     {{"192.0.2.10", 1080}}},
    {"FiveDigitPortWithLeadingZero", "192.0.2.10:01080", false, false, {{"192.0.2.10", 1080}}},
    {"UnclosedTagConsumesTheRest", "192.0.2.10 <td 1080 198.51.100.7:80", false, false, {}},
    {"AddressAtTheEnd", "192.0.2.10:", false, false, {}},
    {"EmptyText", "", false, false, {}},
    {"TextAfterNulIgnored",
     "192.0.2.10:1080\0"
     "198.51.100.7:3128"s,
     false,
     false,
     {{"192.0.2.10", 1080}}},
    {"NulCutsThePort",
     "192.0.2.10:10\0"
     "80"s,
     false,
     false,
     {{"192.0.2.10", 10}}},
    {"IsHttpSetsType1",
     "192.0.2.10:8080 198.51.100.7:80",
     false,
     true,
     {Http({"192.0.2.10", 8080}), Http({"198.51.100.7", 80})}},

    // The vendor fields behind the port.
    {"ScoreLikeAnAddressStartsTheNextEntry",
     "192.0.2.10:8080:198.51.100.7:3128:2:1",
     true,
     false,
     {{"192.0.2.10", 8080, 0, false}, {"198.51.100.7", 3128, 2, true}}},
    {"ScoreStopsAtSecondDot",
     "192.0.2.10:8080:1.2.3:1",
     true,
     false,
     {{"192.0.2.10", 8080, 1.2f, true}}},
    {"SslMarkOnlyAfterSecondColon",
     "192.0.2.10:8080:4 1",
     true,
     false,
     {{"192.0.2.10", 8080, 4, false}}},
    {"SslMarkOtherThan1", "192.0.2.10:8080:4:2", true, false, {{"192.0.2.10", 8080, 4, false}}},
    {"EmptyScoreThenSslMark", "192.0.2.10:8080::1", true, false, {{"192.0.2.10", 8080, 0, true}}},
    {"TailWithoutLeadingColon",
     "192.0.2.10:8080 :4:1",
     true,
     false,
     {{"192.0.2.10", 8080, 0, false}}},
    {"VendorHttpList",
     "192.0.2.10:8080:3.5:1",
     true,
     true,
     {Http({"192.0.2.10", 8080, 3.5f, true})}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExtractionTest, ::testing::ValuesIn(kExtractionCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ExtractionCountTest, AppendsAfterEarlierEntriesAndCountsOnlyItsOwn) {
    std::vector<ProxyEntry> entries;
    // ASSERT, because the later expectations build on these two entries being in the list.
    ASSERT_EQ(ExtractProxyEntries("192.0.2.1:80 192.0.2.2:81", entries, false, false), 2u);
    EXPECT_EQ(ExtractProxyEntries("198.51.100.7:1080", entries, false, false), 1u);
    EXPECT_EQ(ExtractProxyEntries("no address here", entries, false, false), 0u);
    EXPECT_EQ(Describe(entries),
              (std::vector<Found>{{"192.0.2.1", 80}, {"192.0.2.2", 81}, {"198.51.100.7", 1080}}));
}

// Records what the engine reports, without starting any thread.
class CountingDetector : public SocksDetector {
public:
    // Stops the threads while totals and the override still exist. Once the base destructor runs,
    // both are gone and a virtual call no longer reaches this class.
    ~CountingDetector() override { StopThreads(); }
    void AddToTotal(int count) override { totals.push_back(count); }
    std::vector<int> totals;
};

TEST_F(ExtractionCountTest, ExtractEntriesReportsThisCallsCountEvenWhenZero) {
    CountingDetector detector;
    std::vector<ProxyEntry> entries;
    detector.ExtractEntries("192.0.2.1:80\n192.0.2.2:81\n", entries, false, false);
    detector.ExtractEntries("198.51.100.7:1080", entries, true, true);
    detector.ExtractEntries("", entries, false, false);
    // One report for each call, with its own count and not the running size: the list holds three
    // entries at the end, but the second call reports 1 and the empty text reports 0.
    EXPECT_EQ(detector.totals, (std::vector<int>{2, 1, 0}));
    ASSERT_EQ(entries.size(), 3u);
    // The third entry comes from the second call, the one made with isHttp set.
    EXPECT_EQ(entries[2].type, PROXY_TYPE_HTTP);
}

// ParseExtras

struct ExtrasCase {
    const char* name;
    std::string tail;
    float score;
    bool ssl;
};

void PrintTo(const ExtrasCase& row, std::ostream* out) {
    *out << row.name;
}

class ParseExtrasTest : public ::testing::TestWithParam<ExtrasCase> {};

TEST_P(ParseExtrasTest, ReadsScoreAndSslMark) {
    const ExtrasCase& row = GetParam();
    // Starts zeroed, so a tail that sets nothing leaves score 0 and no SSL mark, as the rows for
    // unusable tails expect.
    ProxyEntry entry{};
    ParseExtras(entry, row.tail);
    EXPECT_EQ(entry.score, row.score);
    EXPECT_EQ(entry.sslCapable, row.ssl);
}

// The score ends at a second dot, yet the colon behind 1.2.3 still leads to the SSL mark. A letter
// ends the reading altogether: 1e5 gives 1, and the mark behind it is not seen. Values outside the
// range of float are not errors: a 1 with 400 zeros becomes infinity, and a 1 that follows 400
// zeros after the dot becomes 0.
const ExtrasCase kExtrasCases[] = {
    {"Empty", "", 0, false},
    {"ColonOnly", ":", 0, false},
    {"NoLeadingColon", " :3.5:1", 0, false},
    {"Integer", ":7", 7, false},
    {"Fraction", ":3.5:1", 3.5f, true},
    {"SslZero", ":3.5:0", 3.5f, false},
    {"SslMarkMissing", ":3.5:", 3.5f, false},
    {"LeadingDot", ":.5", 0.5f, false},
    {"TrailingDot", ":5.:1", 5, true},
    {"SecondDotEndsNumber", ":1.2.3:1", 1.2f, true},
    {"ExponentIsNotRead", ":1e5:1", 1, false},
    {"LineFeedAfterScore", ":0.75\n", 0.75f, false},
    {"RoundedToSinglePrecision", ":0.1", 0.1f, false},
    {"TooLargeIsInfinite", ":1" + std::string(400, '0'), std::numeric_limits<float>::infinity(),
     false},
    {"TooSmallIsZero", ":0." + std::string(400, '0') + "1", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, ParseExtrasTest, ::testing::ValuesIn(kExtrasCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Generated pages

// What ParseDottedQuad accepts: one to three digits, then three dots each followed by up to
// three digits.
bool IsDottedQuadText(const char* text) {
    const size_t length = std::strlen(text);
    // The longest form has four octets of three digits and three dots, 15 characters.
    if (length == 0 || length > 15)
        return false;
    int dots = 0;
    int digits = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '.') {
            // Only the first octet needs a digit. "192.0.2." passes with its last octet empty,
            // while ".0.2.1" does not.
            if (dots == 0 && digits == 0)
                return false;
            ++dots;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            if (++digits > 3)
                return false;
        } else {
            return false;
        }
    }
    return dots == 3;
}

// Extracts `text` behind an entry that is already there and checks what any extraction must
// hold: the count, untouched earlier entries, sane fields, and addresses in text order.
void CheckInvariants(const std::string& text, bool parseExtras, bool isHttp, size_t& found) {
    // Stands in front of the extracted entries, so that a call which clears or overwrites the list
    // is noticed. It also shifts the new entries to start at index 1.
    ProxyEntry earlier{};
    earlier.SetAddress("203.0.113.99");
    earlier.port = 4444;
    std::vector<ProxyEntry> entries{earlier};
    const size_t count = ExtractProxyEntries(text, entries, parseExtras, isHttp);
    // Stored before the first assertion that can return early. The count goes out through a
    // parameter because GoogleTest's fatal assertions can be used only in functions that return
    // void.
    found = count;
    ASSERT_EQ(count, entries.size() - 1);
    ASSERT_STREQ(entries[0].address, "203.0.113.99");
    ASSERT_EQ(entries[0].port, 4444);

    // Built from the C string, so it ends at the first NUL, where the extraction ends too. An
    // address found behind that point would fail the search below.
    const std::string_view scanned(text.c_str());  // up to the first NUL
    size_t at = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
        const ProxyEntry& entry = entries[i];
        ASSERT_TRUE(IsDottedQuadText(entry.address)) << "entry " << i << ": " << entry.address;
        ASSERT_GE(entry.port, 0);
        ASSERT_LE(entry.port, 65535);
        ASSERT_EQ(entry.type, isHttp ? PROXY_TYPE_HTTP : PROXY_TYPE_UNKNOWN);
        ASSERT_STREQ(entry.country, "");
        if (parseExtras) {
            ASSERT_FALSE(std::isnan(entry.score));
            ASSERT_GE(entry.score, 0);
        } else {
            ASSERT_EQ(entry.score, 0);
            ASSERT_FALSE(entry.sslCapable);
        }
        // Each address stands in the text after the one before it.
        const size_t position = scanned.find(entry.address, i == 1 ? 0 : at + 1);
        ASSERT_NE(position, std::string_view::npos) << "entry " << i << ": " << entry.address;
        // The next search starts one character further on, while the first starts at 0 so that an
        // address at the very beginning is not missed. A search may hit the same digits inside an
        // earlier, longer number, but the earliest hit never lies past the real place, so a
        // correct order cannot fail here.
        at = position;
    }

    // The vendor fields and the type never change which pairs are found.
    std::vector<ProxyEntry> other;
    ExtractProxyEntries(text, other, !parseExtras, !isHttp);
    ASSERT_EQ(other.size(), count);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_STREQ(other[i].address, entries[i + 1].address);
        ASSERT_EQ(other[i].port, entries[i + 1].port);
    }
}

// Mostly digits and dots, so that addresses, near-addresses and ports are common.
std::string RandomPage(std::mt19937& random, size_t size) {
    static const std::string kPieces[] = {
        "0",    "1",    "2",     "5",      "9", "12",      "255",        "65535",   "70000",
        "1080", ".",    ".",     ":",      ":", " ",       "\t",         "\r\n",    "<",
        ">",    "<td>", "</td>", "&nbsp;", "a", "1.2.3.4", "192.0.2.10", "10.0.0.", ":3.5:1"};
    // The range runs past the table on purpose: with 27 pieces the picks are 0 to 30, and the last
    // four each stand for a random byte from 0x80 to 0xFF.
    std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) + 3);
    std::uniform_int_distribution<int> high(0x80, 0xFF);
    std::string page;
    page.reserve(size + 16);
    while (page.size() < size) {
        const size_t pick = piece(random);
        if (pick < std::size(kPieces))
            page += kPieces[pick];
        else
            page += static_cast<char>(high(random));
    }
    return page;
}

TEST_F(GeneratedPageTest, RandomPagesKeepTheInvariants) {
    // A fixed seed repeats the same pages on each run with the same standard library; the results
    // of the distributions may differ between libraries.
    std::mt19937 random(20061726);
    std::uniform_int_distribution<int> magnitude(4, 19);
    size_t total = 0;
    for (int page = 0; page < 80; ++page) {
        // Sizes up to 512 KB, small pages as often as large ones.
        const size_t size =
            std::uniform_int_distribution<size_t>(0, size_t{1} << magnitude(random))(random);
        std::string text = RandomPage(random, size);
        // Every fifth page gets a NUL at a random place. An empty page is left out, because size()
        // - 1 would wrap around to a huge bound.
        if (page % 5 == 4 && !text.empty())
            text[std::uniform_int_distribution<size_t>(0, text.size() - 1)(random)] = '\0';
        SCOPED_TRACE("page " + std::to_string(page) + " of " + std::to_string(text.size()) +
                     " bytes");
        size_t found = 0;
        // The remainders by 2 and by 3 together go through all four settings of the two flags
        // within six pages.
        CheckInvariants(text, page % 2 == 0, page % 3 == 0, found);
        // A fatal assertion inside the helper leaves the helper only, so the test has to stop
        // itself here.
        if (HasFatalFailure())
            return;
        total += found;
    }
    // Without this the test could pass on pages in which nothing was ever found.
    EXPECT_GT(total, 2000u) << "the pages should hold many addresses";
}

TEST_F(GeneratedPageTest, LargePageGivesEveryAddress) {
    constexpr int kCount = 100000;
    std::string page;
    std::vector<Found> expected;
    for (int i = 0; i < kCount; ++i) {
        // The number is spread over the last three octets, so each address is different: 99999
        // becomes 10.1.134.159.
        const std::string address = "10." + std::to_string(i >> 16) + "." +
                                    std::to_string((i >> 8) & 0xFF) + "." +
                                    std::to_string(i & 0xFF);
        // The largest product, 99999 * 7919 = 791892081, fits in an int. Entry 9 gets 71271 -
        // 65536 = 5735, and entry 0 gets port 0, which counts as valid.
        const int port = (i * 7919) % 65536;
        page += "<tr><td>" + address + "</td><td>" + std::to_string(port) +
                "</td><td>elite</td></tr>\n";
        expected.push_back({address, port});
    }
    // The shortest possible row has 51 bytes, so 100000 rows reach at least 5.1 million.
    ASSERT_GE(page.size(), 5u * 1000 * 1000);
    std::vector<ProxyEntry> entries;
    EXPECT_EQ(ExtractProxyEntries(page, entries, false, false), size_t{kCount});
    const std::vector<Found> described = Describe(entries);
    // Goes up to the shorter length, so that after a wrong count the first differing entry is
    // still reported.
    for (size_t i = 0; i < std::min(described.size(), expected.size()); ++i)
        ASSERT_EQ(described[i], expected[i]) << "entry " << i;
    size_t found = 0;
    CheckInvariants(page, true, false, found);
}

}  // namespace
