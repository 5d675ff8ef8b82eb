/*
 * Turns the bytes of one DNS query into the bytes of its reply and keeps no state between calls.
 * AnswerDnsQuery has ParseDnsQuery check the header and walk the question, asks the callback for a
 * slot where the question qualifies, and builds the reply from ReplyHeader, a copy of the question
 * and at most one address record. The slot number reaches the client as the fake address that
 * name_table derives from it.
 */
#include "socksifier/relay/dns_message.h"

#include <algorithm>
#include <cctype>

#include "socksifier/hook/name_table.h"

namespace vss {
namespace {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kNameWireMax = 255;  // the labels, their length bytes and the root
constexpr uint16_t kResponse = 0x8000;
constexpr uint16_t kRecursionDesired = 0x0100;
constexpr uint16_t kRecursionAvailable = 0x0080;
constexpr uint16_t kFormErr = 1;
constexpr uint16_t kNotImp = 4;

// Does no bounds check: callers must have made sure that at + 1 lies inside the message.
uint16_t Read16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value >> 16));
    Put16(out, static_cast<uint16_t>(value));
}

bool PlainByte(uint8_t byte) {
    return std::isalnum(byte) || byte == '-' || byte == '_';
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Names that stay on this machine (RFC 6761): never a fake address the proxy would resolve.
bool IsLocalhost(std::string_view name) {
    constexpr std::string_view kLocal = "localhost";
    if (EqualsIgnoringCase(name, kLocal))
        return true;
    // For "a.localhost" the byte before the suffix is the dot at index 1; "mylocalhost" has a 'y'
    // there and is not local.
    return name.size() > kLocal.size() && name[name.size() - kLocal.size() - 1] == '.' &&
           EqualsIgnoringCase(name.substr(name.size() - kLocal.size()), kLocal);
}

// The header of a reply: the query's id and RD, no question unless `questions`.
std::vector<uint8_t> ReplyHeader(uint16_t id, bool recursionDesired, uint16_t rcode,
                                 uint16_t questions, uint16_t answers) {
    std::vector<uint8_t> out;
    // Room for the longest reply: header, name, 4 bytes of type and class, and a 28-byte AAAA
    // record (2 + 2 + 2 + 4 + 2 + 16).
    out.reserve(kHeaderBytes + kNameWireMax + 4 + 28);
    Put16(out, id);
    // The rcode fills the low bits: a format error for a query with RD set gives 0x8181, a success
    // 0x8180.
    Put16(out, static_cast<uint16_t>(kResponse | (recursionDesired ? kRecursionDesired : 0) |
                                     kRecursionAvailable | rcode));
    Put16(out, questions);
    Put16(out, answers);
    Put16(out, 0);
    Put16(out, 0);
    return out;
}

}  // namespace

DnsParse ParseDnsQuery(std::span<const uint8_t> message, DnsQuery& query) {
    query = DnsQuery{};
    if (message.size() < kHeaderBytes)
        return DnsParse::kDrop;
    const uint16_t flags = Read16(message, 2);
    if (flags & kResponse)
        return DnsParse::kDrop;  // never answer an answer: two responders would ping-pong
    // Read before the remaining checks, because the error replies echo the id and RD of a query
    // that failed to parse.
    query.id = Read16(message, 0);
    query.recursionDesired = (flags & kRecursionDesired) != 0;
    if (((flags >> 11) & 0xf) != 0)
        return DnsParse::kNotImplemented;
    // The counts of questions, answers and authority records. The additional count at offset 10 is
    // left unchecked, so a query with an EDNS record passes.
    if (Read16(message, 4) != 1 || Read16(message, 6) != 0 || Read16(message, 8) != 0)
        return DnsParse::kFormatError;

    size_t at = kHeaderBytes;
    size_t wire = 1;  // the root's length byte
    bool plain = true;
    for (;;) {
        if (at >= message.size())
            return DnsParse::kFormatError;
        const uint8_t length = message[at++];
        if (length == 0)
            break;
        if (length & 0xc0)  // a pointer or a reserved label type
            return DnsParse::kFormatError;
        wire += 1u + length;
        if (wire > kNameWireMax || message.size() - at < length)
            return DnsParse::kFormatError;
        if (!query.name.empty())
            query.name += '.';
        for (size_t i = 0; i < length; ++i) {
            const uint8_t byte = message[at + i];
            // A dot inside a label makes the name not plain; otherwise the single label "a.b"
            // would look the same as the labels "a" and "b" once joined.
            plain = plain && PlainByte(byte);
            query.name += static_cast<char>(byte);
        }
        at += length;
    }
    if (message.size() - at < 4)
        return DnsParse::kFormatError;
    query.plainName = plain && !query.name.empty();
    query.type = Read16(message, at);
    query.klass = Read16(message, at + 2);
    query.questionEnd = at + 4;
    return DnsParse::kQuery;
}

std::vector<uint8_t> AnswerDnsQuery(std::span<const uint8_t> message, const DnsNameSlot& slotOf) {
    DnsQuery query;
    switch (ParseDnsQuery(message, query)) {
        case DnsParse::kDrop:
            return {};
        case DnsParse::kFormatError:
            return ReplyHeader(query.id, query.recursionDesired, kFormErr, 0, 0);
        case DnsParse::kNotImplemented:
            return ReplyHeader(query.id, query.recursionDesired, kNotImp, 0, 0);
        case DnsParse::kQuery:
            break;
    }
    // Stays -1 for questions that get no address. The reply then has rcode 0 and no records, which
    // tells the client that the name exists but has no data of this type.
    int32_t slot = -1;
    const bool addressType = query.type == kDnsTypeA || query.type == kDnsTypeAaaa;
    if (addressType && query.klass == kDnsClassIn && query.plainName && !IsLocalhost(query.name))
        slot = slotOf(query.name);

    std::vector<uint8_t> out =
        ReplyHeader(query.id, query.recursionDesired, 0, 1, slot >= 0 ? 1 : 0);
    // The question as it came, letter case included (some resolvers check it).
    out.insert(out.end(), message.begin() + kHeaderBytes, message.begin() + query.questionEnd);
    if (slot < 0)
        return out;
    // Gives 0xc00c, offset 12, which is right because the question was copied directly behind the
    // 12-byte header.
    Put16(out, 0xc000 | kHeaderBytes);  // the name: a pointer to the question's
    Put16(out, query.type);
    Put16(out, kDnsClassIn);
    Put32(out, kDnsAnswerTtl);
    // A slot is requested for A and AAAA only, so the other branch is AAAA.
    if (query.type == kDnsTypeA) {
        uint8_t address[4];
        vs_fake_ipv4(static_cast<uint32_t>(slot), address);
        Put16(out, sizeof address);
        out.insert(out.end(), address, address + sizeof address);
    } else {
        uint8_t address[16];
        vs_fake_ipv6(static_cast<uint32_t>(slot), address);
        Put16(out, sizeof address);
        out.insert(out.end(), address, address + sizeof address);
    }
    return out;
}

}  // namespace vss
