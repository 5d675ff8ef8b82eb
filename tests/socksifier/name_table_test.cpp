// The table of names behind the fake addresses.
#include "socksifier/hook/name_table.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests a fixed table that gives each host name a slot, and the arithmetic that turns a slot
// number into a fake address and back. Adding a name returns its slot or -1, and reading a slot
// returns the name if it has one. Both count as use, and only slots unused for the idle time may
// go to another name. Variants that take the time as an argument let the tests pass days without
// waiting.
std::unique_ptr<vs_name_table> EmptyTable() {
    return std::make_unique<vs_name_table>();  // value-initialised: every slot empty
}

// "<prefix><n>.test", built by appending (GCC 12 warns falsely about "a" + std::string).
std::string Numbered(const char* prefix, int n) {
    std::string name = prefix;
    name.append(std::to_string(n)).append(".test");
    return name;
}

std::string NameAt(vs_name_table& table, int32_t index) {
    // One more than the longest name, for the closing NUL.
    char name[VS_NAME_LENGTH_MAX + 1];
    return vs_names_get(&table, static_cast<uint32_t>(index), name, sizeof name) ? name : "";
}

std::string NameAt(vs_name_table& table, int32_t index, int64_t now) {
    char name[VS_NAME_LENGTH_MAX + 1];
    return vs_names_get_at(&table, static_cast<uint32_t>(index), name, sizeof name, now) ? name
                                                                                         : "";
}

// A negative result means that the name was refused or that no slot could be given.
int32_t AddAt(vs_name_table& table, const std::string& name, int64_t now) {
    return vs_names_find_or_add_at(&table, name.data(), name.size(), now);
}

TEST(NameTableTest, SameNameSameSlotWhateverTheCase) {
    auto table = EmptyTable();
    const int32_t first = vs_names_find_or_add(table.get(), "Example.TEST", 12);
    ASSERT_GE(first, 0);
    EXPECT_EQ(vs_names_find_or_add(table.get(), "example.test", 12), first);
    // A name that is only the beginning of a stored one must not match it, so the length has to be
    // compared too.
    EXPECT_NE(vs_names_find_or_add(table.get(), "example.tes", 11), first);
    EXPECT_EQ(NameAt(*table, first), "Example.TEST");  // the first spelling is what is sent
}

TEST(NameTableTest, RefusesNamesItCannotSend) {
    auto table = EmptyTable();
    const std::string longest(VS_NAME_LENGTH_MAX, 'a');
    EXPECT_GE(vs_names_find_or_add(table.get(), longest.data(), longest.size()), 0);
    const std::string tooLong(VS_NAME_LENGTH_MAX + 1, 'a');
    // One character past the limit is refused outright; a shortened name would lead to another
    // host.
    EXPECT_EQ(vs_names_find_or_add(table.get(), tooLong.data(), tooLong.size()), -1);
    EXPECT_EQ(vs_names_find_or_add(table.get(), "", 0), -1);
    // The length of 3 takes in the NUL and the letter behind it. Stored as a C string, the name
    // would read back as just a.
    EXPECT_EQ(vs_names_find_or_add(table.get(), "a\0b", 3), -1);
}

TEST(NameTableTest, EmptyAndOutOfRangeSlotsHaveNoName) {
    auto table = EmptyTable();
    char name[8];
    EXPECT_FALSE(vs_names_get(table.get(), 0, name, sizeof name));
    // Slots are numbered from 0, so the slot count is the first number out of range.
    EXPECT_FALSE(vs_names_get(table.get(), VS_NAME_SLOTS, name, sizeof name));
    const int32_t slot = vs_names_find_or_add(table.get(), "longer-than-8", 13);
    // The name has 13 characters and the buffer 8. The read fails instead of returning a cut name.
    EXPECT_FALSE(vs_names_get(table.get(), static_cast<uint32_t>(slot), name, sizeof name));
}

TEST(NameTableTest, FullOfRecentNamesRefusesAnother) {
    auto table = EmptyTable();
    std::set<int32_t> slots;
    for (int i = 0; i < VS_NAME_SLOTS; ++i) {
        // All names share one time, so none becomes idle before the others.
        const int32_t slot = AddAt(*table, Numbered("host", i), 1000);
        ASSERT_GE(slot, 0) << i;
        slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), static_cast<size_t>(VS_NAME_SLOTS));
    // Every name was used within the idle time: a program may still connect to any of them.
    EXPECT_EQ(AddAt(*table, "one-more.test", 1000 + VS_NAME_IDLE_SECONDS - 1), -1);
    // Finding a known name needs no free slot, so a full table still answers for it.
    EXPECT_GE(AddAt(*table, "host7.test", 1000), 0) << "known names still work";
}

// A browser left open for days: 20,000 distinct names over time, each slot reused only after
// it lay idle, the least recently used first, and never one still in use.
TEST(NameTableTest, ReusesTheLeastRecentlyUsedIdleSlots) {
    auto table = EmptyTable();
    std::vector<int32_t> slotOf(20000);
    for (int i = 0; i < VS_NAME_SLOTS; ++i)
        slotOf[i] = AddAt(*table, Numbered("old", i), 1000 + i / 1000);
    // Name 5 is connected to again much later; name 6 is resolved again.
    const int64_t later = 1000 + 17 + VS_NAME_IDLE_SECONDS;
    // Reading a name renews its slot just as adding it again does, which protects slots 5 and 6
    // from reuse below.
    EXPECT_EQ(NameAt(*table, slotOf[5], later - 10), Numbered("old", 5));
    EXPECT_EQ(AddAt(*table, Numbered("old", 6), later - 10), slotOf[6]);

    std::set<int32_t> reused;
    // With 16384 slots, 3616 new names follow, each of which has to displace an old one.
    for (int i = VS_NAME_SLOTS; i < 20000; ++i) {
        const std::string name = Numbered("new", i);
        slotOf[i] = AddAt(*table, name, later);
        ASSERT_GE(slotOf[i], 0) << name;
        EXPECT_EQ(NameAt(*table, slotOf[i], later), name);
        reused.insert(slotOf[i]);
    }
    // As many slots as new names: no new name displaced another, since they were all used at the
    // current time.
    EXPECT_EQ(reused.size(), 20000u - VS_NAME_SLOTS);
    EXPECT_EQ(reused.count(slotOf[5]), 0u);
    EXPECT_EQ(reused.count(slotOf[6]), 0u);
    EXPECT_EQ(NameAt(*table, slotOf[5], later), Numbered("old", 5));
    // The oldest go first: the names added in the first seconds are gone, the last ones stay.
    EXPECT_NE(NameAt(*table, slotOf[0], later), Numbered("old", 0));
    // Last used at 1016, this name is among the most recent of the old ones, and the 3616
    // replacements run out long before reaching it.
    EXPECT_EQ(NameAt(*table, slotOf[VS_NAME_SLOTS - 1], later), Numbered("old", VS_NAME_SLOTS - 1));
    // A name whose slot went to another is simply new again.
    EXPECT_GE(AddAt(*table, Numbered("old", 0), later), 0);
}

TEST(NameTableTest, ThreadsAgreeOnEveryName) {
    auto table = EmptyTable();
    constexpr int kThreads = 8;
    constexpr int kNames = 500;
    // Sized before the threads start, and each thread writes only to its own row, so the results
    // need no lock.
    std::vector<std::vector<int32_t>> seen(kThreads, std::vector<int32_t>(kNames));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // shared by reference and outlives the threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNames; ++i) {
                // Each thread walks all names, starting at another one.
                const int n = (i + t * (kNames / kThreads)) % kNames;
                const std::string name = Numbered("n", n);
                // Threads may look for the same absent name at once. They must still end up with
                // one slot, not one each.
                seen[t][n] = vs_names_find_or_add(table.get(), name.data(), name.size());
            }
        });
    }
    // The results may be read only after every thread has finished.
    for (std::thread& thread : threads)
        thread.join();
    std::set<int32_t> distinct;
    for (int n = 0; n < kNames; ++n) {
        for (int t = 1; t < kThreads; ++t)
            ASSERT_EQ(seen[t][n], seen[0][n]) << "name " << n;
        EXPECT_EQ(NameAt(*table, seen[0][n]), Numbered("n", n));
        distinct.insert(seen[0][n]);
    }
    // Together with the comparison above, this shows that no two names share a slot.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
}

struct FakeCase {
    const char* address;
    bool fake;
    // Not looked at when the address is not a fake one.
    uint32_t index;
};

TEST(FakeAddressTest, SlotsMapToAddressesAndBack) {
    uint8_t ipv4[4];
    uint8_t ipv6[16];
    char text[INET6_ADDRSTRLEN];
    vs_fake_ipv4(0, ipv4);
    EXPECT_STREQ(inet_ntop(AF_INET, ipv4, text, sizeof text), "198.18.0.1");
    vs_fake_ipv4(VS_NAME_SLOTS - 1, ipv4);
    EXPECT_STREQ(inet_ntop(AF_INET, ipv4, text, sizeof text), "198.18.64.0");
    // The IPv6 form carries the same IPv4 address in its last 32 bits: c612 is 198.18 in
    // hexadecimal.
    vs_fake_ipv6(0, ipv6);
    EXPECT_STREQ(inet_ntop(AF_INET6, ipv6, text, sizeof text), "100::c612:1");

    const FakeCase cases[] = {
        {"198.18.0.1", true, 0},          {"198.18.1.0", true, 255},
        {"198.19.255.255", true, 131070}, {"198.18.0.0", true, 0xFFFFFFFFu},
        {"100::c612:1", true, 0},         {"::ffff:198.18.0.2", true, 1},
        {"198.20.0.1", false, 0},         {"198.17.255.255", false, 0},
        {"100::1:c612:1", false, 0},      {"100::c0a8:1", false, 0},
        {"127.0.0.1", false, 0},
    };
    for (const FakeCase& row : cases) {
        vs_endpoint endpoint{};
        ASSERT_TRUE(vs_endpoint_parse(row.address, &endpoint)) << row.address;
        // Differs from each index in the table, so a result that was never written is noticed.
        uint32_t index = 12345;
        EXPECT_EQ(vs_fake_index(&endpoint, &index), row.fake) << row.address;
        if (row.fake) {
            EXPECT_EQ(index, row.index) << row.address;
        }
    }
}

}  // namespace
