/*
 * Pins down how lists are drawn from, shuffled, sorted by score and searched for a port. The
 * random parts depend on the program's seeded generator, so those tests seed it first, and the
 * tabled results hold for that exact sequence of draws. A second generator, kept in the test,
 * follows the same sequence independently and shows both which values came up and how many were
 * used. The sorting and port tests need no seed.
 */
#include "engine/list_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "shell/pseudo_random.h"

namespace {

// The generator written out from its formula, apart from the program's, to tell how many values
// a call drew.
class ReferenceGenerator {
public:
    explicit ReferenceGenerator(uint32_t seed) : state_(seed) {}
    int Next() {
        // Unsigned arithmetic wraps modulo 2^32, and the sequence relies on that. Seed 1 gives
        // 214013 + 2531011 = 2745024, whose bits 16 to 30 are 41, the first value.
        state_ = state_ * 214013u + 2531011u;
        return static_cast<int>((state_ >> 16) & 0x7FFF);
    }
    // The value after `skip` draws.
    int After(int skip) {
        // The dropped values still advance the state, so After(0) equals Next() and a second call
        // carries on from where the first one ended.
        for (int i = 0; i < skip; ++i)
            Next();
        return Next();
    }

private:
    uint32_t state_;
};

std::vector<int> Iota(int n) {
    std::vector<int> items(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        items[static_cast<size_t>(i)] = i;
    return items;
}

// RandomIndex

TEST(RandomIndexTest, DrawsFollowTheSeededSequence) {
    // Seed 1 yields 41, 18467, 6334, 26500, 19169, 15724, 11478, 29358; n * r / 32766 rounded
    // down gives these indices for n = 4.
    SeedPseudoRandom(1);
    std::vector<int> drawn;
    for (int i = 0; i < 8; ++i)
        drawn.push_back(RandomIndex(4));
    // For example 4 * 18467 / 32766 is 2.25, giving index 2, and 4 * 26500 / 32766 is 3.23, giving
    // index 3.
    EXPECT_EQ(drawn, (std::vector<int>{0, 2, 0, 3, 2, 1, 1, 3}));
}

struct ClampCase {
    const char* name;
    uint32_t seed;  // chosen so that the first value is `r`
    int r;
    int n;
    int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ClampCase; otherwise failures print the raw bytes of the row.
void PrintTo(const ClampCase& row, std::ostream* out) {
    *out << row.name;
}

class RandomIndexClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(RandomIndexClampTest, TopValuesStayBelowN) {
    const ClampCase& row = GetParam();
    // Guards the table itself: a seed that does not give the stated first value stops the test
    // before RandomIndex can be blamed.
    ASSERT_EQ(ReferenceGenerator(row.seed).Next(), row.r);
    SeedPseudoRandom(row.seed);
    // With n = 3, r = 32766 gives exactly 3, one past the last index, so 2 is expected. With n =
    // 100000, r = 32765 gives 99996.9, which needs rounding down but no clamp.
    EXPECT_EQ(RandomIndex(row.n), row.expected);
}

// r / 32766 reaches 1 at r = 32766 and exceeds it at 32767: n * f is then n or more.
const ClampCase kClampCases[] = {
    {"R32767N1", 4028364353u, 32767, 1, 0},
    {"R32767N2", 4028364353u, 32767, 2, 1},
    {"R32767N32767", 4028364353u, 32767, 32767, 32766},
    {"R32767N100000", 4028364353u, 32767, 100000, 99999},
    {"R32766N3", 3200710209u, 32766, 3, 2},
    {"R32766N1000", 3200710209u, 32766, 1000, 999},
    {"R32765N3", 2373056065u, 32765, 3, 2},
    {"R32765N100000", 2373056065u, 32765, 100000, 99996},
    {"R0N5", 2708534849u, 0, 5, 0},
};

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, RandomIndexClampTest, ::testing::ValuesIn(kClampCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RandomIndexTest, StaysWithinRangeForEverySize) {
    // The generator has 32768 different values, so sizes on both sides of that are tried. Larger
    // sizes cannot reach every index, and for them only the range is checked.
    for (const int n : {1, 2, 3, 7, 17, 1000, 32766, 32767, 32768, 65536, 1000000}) {
        SeedPseudoRandom(static_cast<uint32_t>(n) * 2654435761u);
        std::vector<bool> seen(std::min(n, 8), false);
        for (int i = 0; i < 100000; ++i) {
            const int index = RandomIndex(n);
            ASSERT_GE(index, 0) << "n = " << n;
            ASSERT_LT(index, n) << "n = " << n;
            if (index < static_cast<int>(seen.size()))
                seen[static_cast<size_t>(index)] = true;
        }
        if (n <= 8) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), true), n) << "every index of " << n;
        }
    }
}

// ShuffleList

struct ShuffleCase {
    const char* name;
    uint32_t seed;
    std::vector<int> expected;  // the shuffled 0, 1, ..., n - 1
};

void PrintTo(const ShuffleCase& row, std::ostream* out) {
    *out << row.name;
}

class ShuffleListTest : public ::testing::TestWithParam<ShuffleCase> {};

// Worked from the draws: seed 1, n = 4 swaps (0,2) (0,3) (2,1) (1,3) (3,2) (0,3), draws (2,2)
// and swaps (1,0).
TEST_P(ShuffleListTest, PermutationAndDrawsFollowTheSeed) {
    const ShuffleCase& row = GetParam();
    const int n = static_cast<int>(row.expected.size());
    SeedPseudoRandom(row.seed);
    std::vector<int> items = Iota(n);
    ShuffleList(items);
    EXPECT_EQ(items, row.expected);
    // The next value shows how far the shuffle moved the generator. For n = 4 it makes 8 rounds of
    // two draws, so the 17th value must follow; a round that picks the same index twice still uses
    // up its draws.
    EXPECT_EQ(NextPseudoRandom(), ReferenceGenerator(row.seed).After(4 * n))
        << "two draws for each of 2n rounds";
}

// Seed 1 with n = 4 runs through 0123, 2103, 3102, 3012, 3210, 3201, 1203, 1203 and ends at 2103.
const ShuffleCase kShuffleCases[] = {
    {"Seed1N3BackToStart", 1, {0, 1, 2}},
    {"Seed1N4", 1, {2, 1, 0, 3}},
    {"Seed1N5", 1, {3, 2, 1, 0, 4}},
    {"Seed2N5", 2, {3, 1, 4, 2, 0}},
    {"Seed7N3", 7, {2, 0, 1}},
    {"Seed42N4", 42, {3, 1, 0, 2}},
    {"Seed12345N5", 12345, {1, 3, 2, 4, 0}},
    {"OneElement", 99, {0}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ShuffleListTest, ::testing::ValuesIn(kShuffleCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ShuffleListOnTextsTest, TextsMoveLikeIndices) {
    SeedPseudoRandom(1);
    std::vector<std::string> urls{"a", "b", "c", "d"};
    ShuffleList(urls);
    // The same seed and length as row Seed1N4, whose result 2, 1, 0, 3 picks c, b, a, d.
    EXPECT_EQ(urls, (std::vector<std::string>{"c", "b", "a", "d"}));
}

TEST(ShuffleListOnTextsTest, EmptyListMakesNoDraw) {
    SeedPseudoRandom(5150);
    std::vector<std::string> none;
    ShuffleList(none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(NextPseudoRandom(), ReferenceGenerator(5150).Next());
}

// SortByScore

ProxyEntry Scored(const char* address, float score) {
    ProxyEntry entry{};
    entry.SetAddress(address);
    entry.score = score;
    return entry;
}

TEST(SortByScoreTest, HighestScoreFirstKeepingEachEntryWhole) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<ProxyEntry> entries{Scored("192.0.2.1", 0.75f), Scored("192.0.2.2", 5),
                                    Scored("192.0.2.3", 0),     Scored("192.0.2.4", 3),
                                    Scored("192.0.2.5", inf),   Scored("192.0.2.6", 0.001f),
                                    Scored("192.0.2.7", 12.5f)};
    SortByScore(entries);
    std::vector<std::string> order;
    // Joining each address with its score catches a sort that moves one without the other.
    for (const ProxyEntry& entry : entries)
        order.push_back(entry.address + (":" + std::to_string(entry.score)));
    EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.5:inf", "192.0.2.7:12.500000",
                                               "192.0.2.2:5.000000", "192.0.2.4:3.000000",
                                               "192.0.2.1:0.750000", "192.0.2.6:0.001000",
                                               "192.0.2.3:0.000000"}));
}

TEST(SortByScoreTest, EqualScoresKeepAllEntries) {
    std::vector<ProxyEntry> entries{Scored("192.0.2.1", 1), Scored("192.0.2.2", 2),
                                    Scored("192.0.2.3", 1), Scored("192.0.2.4", 2)};
    SortByScore(entries);
    ASSERT_EQ(entries.size(), 4u);
    // The order among equal scores is left open; no entry may be followed by one with a higher
    // score.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.score > b.score; }));
    std::vector<std::string> addresses;
    for (const ProxyEntry& entry : entries)
        addresses.push_back(entry.address);
    // Sorting by address removes that open order, so a lost or doubled entry shows up.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses,
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}));
}

// IsPortInList

struct PortListCase {
    const char* name;
    const char* list;
    std::vector<int> accepted;
    std::vector<int> refused;
};

void PrintTo(const PortListCase& row, std::ostream* out) {
    *out << row.name;
}

class IsPortInListTest : public ::testing::TestWithParam<PortListCase> {};

TEST_P(IsPortInListTest, MatchesEachPieceAsANumber) {
    const PortListCase& row = GetParam();
    for (const int port : row.accepted)
        EXPECT_TRUE(IsPortInList(port, row.list)) << port << " in \"" << row.list << "\"";
    for (const int port : row.refused)
        EXPECT_FALSE(IsPortInList(port, row.list)) << port << " in \"" << row.list << "\"";
}

// Only the digits at the start of a piece count, after any blanks: 8o80 reads as 8. An empty piece
// is skipped, but a piece of one blank reads as 0. 4294967376 is 2^32 + 80, which a 32-bit wrap
// would turn into 80.
const PortListCase kPortListCases[] = {
    {"CommaAndBlank", "80, 8080", {80, 8080}, {0, 8, 808, 3128}},
    {"LeadingBlanks", " \t 443,\n\t3128", {443, 3128}, {0}},
    {"EmptyPiecesSkipped", ",,80,,", {80}, {0}},
    {"EmptyList", "", {}, {0, 80}},
    {"PieceWithoutDigitsIsZero", "http", {0}, {80}},
    {"BlankPieceIsZero", " ,80", {0, 80}, {}},
    {"ReadingStopsAtNonDigit", "8o80", {8}, {80, 8080, 0}},
    {"TrailingText", "8080 proxy, 3128x", {8080, 3128}, {0}},
    {"SignIsNoDigit", "-80", {0}, {80, -80}},
    {"NoCommaNoSecondPort", "80 8080", {80}, {8080}},
    {"HugeNumberDoesNotWrap", "4294967376", {}, {80, 0}},
};

INSTANTIATE_TEST_SUITE_P(Rows, IsPortInListTest, ::testing::ValuesIn(kPortListCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
