#pragma once

// The DNS messages of a sealed launch's resolver: a query read from whatever the application
// (or anything else inside the namespace) sent to port 53, and the answer that stands a fake
// address in for the name, so that the name itself goes to the proxy with the connect.
//
// Pure functions over bytes; the input is hostile. Only a plain query with one question is
// answered: A with a fake IPv4 address, AAAA with a fake IPv6 one, every other type (and every
// name the table refuses) with an empty answer. Question names must be uncompressed (a query
// has nothing earlier to point at), so no pointer is ever followed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vss {

enum : uint16_t {
    kDnsTypeA = 1,
    kDnsTypeAaaa = 28,
    kDnsClassIn = 1,
};

// How long a fake address may be cached: far below the name table's idle time, after which a
// slot may stand for another name.
constexpr uint32_t kDnsAnswerTtl = 30;

// The largest query read (UDP or TCP); a larger one is dropped unanswered. A query carries one
// name of at most 255 bytes, so this leaves room for any EDNS options a resolver adds.
constexpr size_t kDnsQueryMax = 1024;

enum class DnsParse {
    kQuery,           // one question, read into the DnsQuery
    kFormatError,     // a header to answer, with FORMERR
    kNotImplemented,  // an opcode other than QUERY, answered NOTIMP
    kDrop,            // no header, or a response: never answered
};

struct DnsQuery {
    uint16_t id = 0;
    bool recursionDesired = false;
    std::string name;        // the labels joined by dots, as sent; empty for the root
    bool plainName = false;  // every label letters, digits, '-' or '_'
    uint16_t type = 0;
    uint16_t klass = 0;
    size_t questionEnd = 0;  // the question's bytes are [12, questionEnd)
};

DnsParse ParseDnsQuery(std::span<const uint8_t> message, DnsQuery& query);

// The slot of a name in the name table, or -1 when it refuses the name.
using DnsNameSlot = std::function<int32_t(std::string_view name)>;

// The answer to `message`; empty when none is due. `slotOf` is asked only for A and AAAA
// questions of class IN with a plain name that is not localhost.
std::vector<uint8_t> AnswerDnsQuery(std::span<const uint8_t> message, const DnsNameSlot& slotOf);

}  // namespace vss
