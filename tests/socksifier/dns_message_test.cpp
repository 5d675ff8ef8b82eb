// The sealed launch's DNS answers, over bytes: what each query gets, and that hostile input
// gets FORMERR or nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "socksifier/hook/name_table.h"
#include "socksifier/relay/dns_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kSlot = 7;
// Outside the range of a real response code, which has four bits and so runs from 0 to 15.
constexpr int kNone = -1;  // no reply at all

// A query's parts; the name is given in wire form (length bytes and labels).
struct QueryShape {
    // The defaults make a valid A query of 29 bytes: 12 of header, 13 of name, 4 of type and
    // class. The counts are written as given and not derived from the content, so a row can make
    // them disagree with the bytes that follow.
    uint16_t flags = 0x0100;  // RD
    uint16_t questions = 1;
    uint16_t answers = 0;
    uint16_t authorities = 0;
    uint16_t additional = 0;
    // The length is explicit because the name's closing zero byte would otherwise be lost: 1 + 7 +
    // 1 + 3 + 1 = 13.
    std::string wireName = std::string("\7example\3com\0", 13);
    uint16_t type = vss::kDnsTypeA;
    uint16_t klass = vss::kDnsClassIn;
    std::string tail;  // bytes after the question
    // From the default 29 bytes, a cut of 23 leaves 6, less than a header; 10 leaves 19, one byte
    // short of the end of "example"; 5 drops the type, the class and the name's closing zero; 2
    // drops just the class.
    size_t cut = 0;    // bytes taken off the end
};

Bytes Build(const QueryShape& shape) {
    Bytes out;
    // DNS numbers go high byte first, whatever the byte order of the machine.
    auto put16 = [&](uint16_t value) {
        out.push_back(static_cast<uint8_t>(value >> 8));
        out.push_back(static_cast<uint8_t>(value));
    };
    put16(0xbeef);
    put16(shape.flags);
    put16(shape.questions);
    put16(shape.answers);
    put16(shape.authorities);
    put16(shape.additional);
    out.insert(out.end(), shape.wireName.begin(), shape.wireName.end());
    put16(shape.type);
    put16(shape.klass);
    out.insert(out.end(), shape.tail.begin(), shape.tail.end());
    // Limited to the size, so a cut longer than the message gives an empty one instead of wrapping
    // round.
    out.resize(out.size() - std::min(shape.cut, out.size()));
    return out;
}

// Each label gets one length byte, and the zero byte at the end is the root: {"a", "localhost"}
// becomes 1, a, 9, localhost, 0. Lengths and characters are not checked, which lets rows build
// names that break the rules.
std::string Labels(std::initializer_list<std::string> labels) {
    std::string wire;
    for (const std::string& label : labels) {
        wire += static_cast<char>(label.size());
        wire += label;
    }
    return wire + std::string(1, '\0');
}

// Reads without a bounds check, so the tests assert the size of a reply before they look into it.
uint16_t At16(const Bytes& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

struct AnswerCase {
    const char* name;
    QueryShape query;
    int rcode;             // kNone: no reply
    size_t addressLength;  // 0: an empty answer; 4 or 16: one record of a fake address
    bool tableAsked;
    int32_t tableSlot = kSlot;
};

QueryShape With(void (*change)(QueryShape&)) {
    QueryShape shape;
    change(shape);
    return shape;
}

// An OPT record: 1 byte of root name, 2 of type, 2 of class, 4 of TTL and 2 of data length make
// 11. The length is passed because the text starts with a zero byte. It must stay above
// kAnswerCases, whose initialisers copy it.
const std::string kEdnsOpt("\0\0\x29\x04\xd0\0\0\0\0\0\0", 11);

// Response code 1 is FORMERR and 4 is NOTIMP. Names that parse but have no address to give get
// code 0 and no record; broken messages get an error. In the pointer rows 0xc00c points at offset
// 12, where the name itself starts, so following it would never end.
const AnswerCase kAnswerCases[] = {
    {"AGetsAFakeIpv4", {}, 0, 4, true},
    {"AaaaGetsAFakeIpv6", With([](QueryShape& q) { q.type = vss::kDnsTypeAaaa; }), 0, 16, true},
    {"EdnsOptionIsAccepted", With([](QueryShape& q) {
         q.additional = 1;
         q.tail = kEdnsOpt;
     }),
     0, 4, true},
    {"OtherTypeIsEmpty", With([](QueryShape& q) { q.type = 15; }), 0, 0, false},
    {"PtrIsEmpty", With([](QueryShape& q) {
         q.type = 12;
         q.wireName = Labels({"1", "0", "0", "127", "in-addr", "arpa"});
     }),
     0, 0, false},
    {"OtherClassIsEmpty", With([](QueryShape& q) { q.klass = 3; }), 0, 0, false},
    {"RefusedNameIsEmpty", {}, 0, 0, true, -1},
    {"LocalhostIsEmpty", With([](QueryShape& q) { q.wireName = Labels({"LocalHost"}); }), 0, 0,
     false},
    {"SubdomainOfLocalhostIsEmpty", With([](QueryShape& q) {
         q.wireName = Labels({"a", "localhost"});
     }),
     0, 0, false},
    {"OddByteInNameIsEmpty", With([](QueryShape& q) {
         q.wireName = Labels({"a b", "com"});
     }),
     0, 0, false},
    {"DotInsideLabelIsEmpty", With([](QueryShape& q) {
         // Joined with dots this would read "a.b.com", the same as a name of three labels, so the
         // table could not tell the two apart.
         q.wireName = Labels({"a.b", "com"});
     }),
     0, 0, false},
    {"RootIsEmpty", With([](QueryShape& q) { q.wireName = std::string(1, '\0'); }), 0, 0, false},
    {"LongestNameIsAnswered", With([](QueryShape& q) {
         // 3 * 64 + 62 + 1 = 255 bytes on the wire
         const std::string l63(63, 'a');
         q.wireName = Labels({l63, l63, l63, std::string(61, 'b')});
     }),
     0, 4, true},
    {"NameOverLimitIsFormErr", With([](QueryShape& q) {
         const std::string l63(63, 'a');
         // One byte over the limit: 3 * 64 + 63 + 1 = 256. Every label is still within its own 63,
         // so only the total is wrong.
         q.wireName = Labels({l63, l63, l63, std::string(62, 'b')});
     }),
     1, 0, false},
    {"ResponseIsDropped", With([](QueryShape& q) { q.flags = 0x8180; }), kNone, 0, false},
    {"HeadlessIsDropped", With([](QueryShape& q) { q.cut = 17 + 4 + 2; }), kNone, 0, false},
    {"StatusOpcodeIsNotImplemented", With([](QueryShape& q) { q.flags = 2 << 11; }), 4, 0, false},
    {"TwoQuestionsAreFormErr", With([](QueryShape& q) {
         q.questions = 2;
         // A complete second question, so the message is well formed and the count alone is the
         // reason to refuse it.
         q.tail = q.wireName + std::string("\0\1\0\1", 4);
     }),
     1, 0, false},
    {"NoQuestionIsFormErr", With([](QueryShape& q) { q.questions = 0; }), 1, 0, false},
    {"AnswerInQueryIsFormErr", With([](QueryShape& q) { q.answers = 1; }), 1, 0, false},
    {"PointerLoopIsFormErr", With([](QueryShape& q) { q.wireName = "\xc0\x0c"; }), 1, 0, false},
    {"PointerAfterLabelIsFormErr",
     With([](QueryShape& q) { q.wireName = std::string("\1a\xc0\x0c", 4); }), 1, 0, false},
    {"ReservedLabelTypeIsFormErr",
     With([](QueryShape& q) { q.wireName = std::string("\x41", 1) + std::string(65, 'x'); }), 1, 0,
     false},
    {"LabelPastEndIsFormErr", With([](QueryShape& q) { q.cut = 4 + 6; }), 1, 0, false},
    {"MissingClassIsFormErr", With([](QueryShape& q) { q.cut = 2; }), 1, 0, false},
    {"UnendedNameIsFormErr", With([](QueryShape& q) { q.cut = 4 + 1; }), 1, 0, false},
};

class DnsAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DnsAnswerTest, AnswersAsTheTableSays) {
    const AnswerCase& row = GetParam();
    const Bytes query = Build(row.query);
    bool asked = false;
    const Bytes reply = vss::AnswerDnsQuery(query, [&](std::string_view) {
        asked = true;
        return row.tableSlot;
    });
    // Checked both ways: a name such as localhost must not reach the table, while a refused one
    // must have been asked about.
    EXPECT_EQ(asked, row.tableAsked);
    if (row.rcode == kNone) {
        EXPECT_TRUE(reply.empty());
        return;
    }
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(At16(reply, 0), 0xbeef);
    const uint16_t flags = At16(reply, 2);
    EXPECT_TRUE(flags & 0x8000) << "a response";
    // The opcode row sends RD clear, so a reply that simply always set the bit would fail there.
    EXPECT_EQ(flags & 0x0100, row.query.flags & 0x0100) << "RD as asked";
    EXPECT_EQ(flags & 0xf, row.rcode);
    // No authority or additional records, even when the query carried an OPT record.
    EXPECT_EQ(At16(reply, 8), 0);
    EXPECT_EQ(At16(reply, 10), 0);
    if (row.rcode != 0) {
        // An error reply is the bare header, without the question.
        EXPECT_EQ(At16(reply, 4), 0);
        EXPECT_EQ(reply.size(), 12u);
        return;
    }
    // The question comes back byte for byte.
    const size_t questionEnd = 12 + row.query.wireName.size() + 4;
    ASSERT_GE(reply.size(), questionEnd);
    EXPECT_EQ(At16(reply, 4), 1);
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + questionEnd),
              Bytes(query.begin() + 12, query.begin() + questionEnd));
    EXPECT_EQ(At16(reply, 6), row.addressLength ? 1 : 0);
    if (row.addressLength == 0) {
        EXPECT_EQ(reply.size(), questionEnd);
        return;
    }
    // The record's fixed part is 12 bytes: 2 each for name pointer, type and class, 4 for TTL, 2
    // for length. The default A query gives 29 + 12 + 4 = 45.
    ASSERT_EQ(reply.size(), questionEnd + 12 + row.addressLength);
    const size_t at = questionEnd;
    EXPECT_EQ(At16(reply, at), 0xc00c) << "the name points at the question's";
    EXPECT_EQ(At16(reply, at + 2), row.query.type);
    EXPECT_EQ(At16(reply, at + 4), vss::kDnsClassIn);
    // Widened before the shift, as a 16-bit value promoted to int could overflow when moved up by
    // 16.
    EXPECT_EQ(static_cast<uint32_t>(At16(reply, at + 6)) << 16 | At16(reply, at + 8),
              vss::kDnsAnswerTtl);
    EXPECT_EQ(At16(reply, at + 10), row.addressLength);
    // Large enough for either family. kSlot fits because each row that expects an address leaves
    // tableSlot at its default.
    uint8_t expected[16];
    if (row.addressLength == 4)
        vs_fake_ipv4(kSlot, expected);
    else
        vs_fake_ipv6(kSlot, expected);
    EXPECT_EQ(Bytes(reply.begin() + at + 12, reply.end()),
              Bytes(expected, expected + row.addressLength));
}

INSTANTIATE_TEST_SUITE_P(Queries, DnsAnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& test) {
                             return std::string(test.param.name);
                         });

// The name handed to the table is the question's, labels joined, letter case as sent.
TEST(DnsQueryTest, HandsTheTableTheNameAsSent) {
    QueryShape shape;
    shape.wireName = Labels({"Www", "Example", "ORG"});
    std::string seen;
    vss::AnswerDnsQuery(Build(shape), [&](std::string_view name) {
        // Copies the text, so the comparison after the call does not depend on how long the view
        // stays valid.
        seen = name;
        return kSlot;
    });
    EXPECT_EQ(seen, "Www.Example.ORG");
}

// Every prefix and every single-byte change of a valid query: no crash, and a reply that is
// either nothing or a response with the query's id.
TEST(DnsQueryTest, DamagedQueriesNeverGetMoreThanAHeaderAndQuestion) {
    QueryShape shape;
    shape.additional = 1;
    shape.tail = kEdnsOpt;
    const Bytes whole = Build(shape);
    // A failed ASSERT leaves just this lambda, so the loops below go on with the remaining
    // queries.
    auto check = [](const Bytes& query) {
        const Bytes reply = vss::AnswerDnsQuery(query, [](std::string_view) { return kSlot; });
        if (reply.empty())
            return;
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(At16(reply, 0), At16(query, 0));
        // The largest possible answer: header, longest name, type and class, a record's fixed part
        // and an IPv6 address, 299 bytes in all.
        EXPECT_LE(reply.size(), 12 + 255 + 4 + 12 + 16);
    };
    // Runs from the empty message up to and including the whole query of 40 bytes.
    for (size_t length = 0; length <= whole.size(); ++length)
        check(Bytes(whole.begin(), whole.begin() + length));
    for (size_t at = 0; at < whole.size(); ++at) {
        // Values at the borders of a label's length byte: 0x00 ends a name, 0x3f is the longest
        // label, 0x40 starts the reserved types and 0xc0 the pointers.
        for (const int value : {0x00, 0x3f, 0x40, 0xc0, 0xff}) {
            // A fresh copy each time, so that no more than one byte differs from the valid query.
            Bytes changed = whole;
            changed[at] = static_cast<uint8_t>(value);
            check(changed);
        }
    }
}

}  // namespace
