// The sealed launch's DNS answer to any bytes sent to its DNS port, with a name table that
// refuses some names. A reply is nothing, or a response to the query's id whose question is
// the query's own bytes and whose one answer, if any, is a fake address of the table's slot.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "socksifier/hook/name_table.h"
#include "socksifier/relay/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> query(data, size);
    int32_t slot = -1;
    const std::vector<uint8_t> reply = vss::AnswerDnsQuery(query, [&](std::string_view name) {
        FUZZ_CHECK(!name.empty() && name.size() < 255);
        FUZZ_CHECK(name.find('\0') == std::string_view::npos);
        // Refuses names of an odd length, as a full table would.
        slot = name.size() % 2 ? -1 : static_cast<int32_t>(name.size());
        return slot;
    });
    if (reply.empty())
        return 0;
    FUZZ_CHECK(size >= 12 && reply.size() >= 12);
    FUZZ_CHECK(reply[0] == data[0] && reply[1] == data[1]);
    FUZZ_CHECK(reply[2] & 0x80);
    FUZZ_CHECK(!(data[2] & 0x80));
    const unsigned rcode = reply[3] & 0xf;
    const unsigned questions = reply[5];
    const unsigned answers = reply[7];
    if (rcode != 0) {
        FUZZ_CHECK(reply.size() == 12 && questions == 0 && answers == 0);
        return 0;
    }
    FUZZ_CHECK(questions == 1 && answers <= 1);
    // Header, the question as it came, then at most one record: a pointer, type, class, TTL,
    // length and a fake address of the slot.
    size_t questionEnd = reply.size();
    if (answers == 1) {
        FUZZ_CHECK(slot >= 0);
        const bool ipv4 = reply[reply.size() - 6] == 0 && reply[reply.size() - 5] == 4;
        const size_t rdata = ipv4 ? 4 : 16;
        FUZZ_CHECK(reply.size() >= 12 + 5 + 12 + rdata);
        questionEnd = reply.size() - 12 - rdata;
        FUZZ_CHECK(reply[questionEnd] == 0xc0 && reply[questionEnd + 1] == 12);
        uint8_t expected[16];
        if (ipv4)
            vs_fake_ipv4(static_cast<uint32_t>(slot), expected);
        else
            vs_fake_ipv6(static_cast<uint32_t>(slot), expected);
        FUZZ_CHECK(std::memcmp(reply.data() + reply.size() - rdata, expected, rdata) == 0);
    }
    FUZZ_CHECK(questionEnd <= size && questionEnd <= 12 + 255 + 4);
    FUZZ_CHECK(std::memcmp(reply.data() + 12, data + 12, questionEnd - 12) == 0);
    return 0;
}
