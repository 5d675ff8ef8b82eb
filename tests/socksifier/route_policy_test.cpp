// Which destinations go direct, through the proxy, or nowhere: the CIDR list, the rules for
// TCP and for everything else, and the nameservers of resolv.conf.
#include "socksifier/hook/route_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "socksifier/common/direct_set.h"
#include "socksifier/hook/name_table.h"

namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so an address that does not parse
// is reported as a failure and the caller's test still goes on.
vs_endpoint Endpoint(const std::string& address, uint16_t port = 80) {
    vs_endpoint endpoint{};
    EXPECT_TRUE(vs_endpoint_parse(address.c_str(), &endpoint)) << address;
    endpoint.port = port;
    return endpoint;
}

// Rows with valid false leave both address lists empty, so only the refusal is checked for them.
// The name becomes part of the test's name, so it must be unique and free of blanks and
// punctuation.
struct CidrCase {
    const char* name;
    const char* text;
    bool valid;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's bytes.
void PrintTo(const CidrCase& row, std::ostream* out) {
    *out << row.name;
}

class DirectSetTest : public ::testing::TestWithParam<CidrCase> {};

TEST_P(DirectSetTest, ParsesAndMatches) {
    const CidrCase& row = GetParam();
    vs_direct_set set{};
    char error[160];
    ASSERT_EQ(vs_direct_parse(row.text, &set, error, sizeof error), row.valid) << error;
    if (!row.valid) {
        EXPECT_EQ(set.count, 0u) << "a bad list must leave nothing direct";
        EXPECT_NE(std::string(error), "");
    }
    for (const std::string& address : row.inside) {
        const vs_endpoint endpoint = Endpoint(address);
        EXPECT_TRUE(vs_direct_contains(&set, &endpoint)) << address;
    }
    for (const std::string& address : row.outside) {
        const vs_endpoint endpoint = Endpoint(address);
        EXPECT_FALSE(vs_direct_contains(&set, &endpoint)) << address;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, DirectSetTest,
    ::testing::Values(
        CidrCase{
            "Ipv4Range", "127.0.0.0/8", true, {"127.0.0.1", "127.255.1.2"}, {"128.0.0.1", "::1"}},
        CidrCase{"HostWithoutPrefix", "127.0.0.1", true, {"127.0.0.1"}, {"127.0.0.2"}},
        CidrCase{"SeveralWithBlanks",
                 " 10.0.0.0/8 , ::1/128,192.168.1.0/24 ",
                 true,
                 {"10.9.9.9", "::1", "192.168.1.200"},
                 {"192.168.2.1", "11.0.0.1", "::2"}},
        CidrCase{"OddPrefix",
                 "127.0.1.0/23",
                 true,
                 {"127.0.0.5", "127.0.1.255"},
                 {"127.0.2.0", "126.255.255.255"}},
        CidrCase{"HostBitsAreIgnored", "127.1.2.3/16", true, {"127.1.200.1"}, {"127.2.0.1"}},
        CidrCase{"Ipv6Range", "fd00::/8", true, {"fd12::1"}, {"fe80::1", "10.0.0.1"}},
        CidrCase{"MappedRangeIsIpv4",
                 "::ffff:127.0.0.0/104",
                 true,
                 {"127.3.4.5", "::ffff:127.0.0.9"},
                 {"128.0.0.1"}},
        CidrCase{"ZeroPrefixCoversAll", "0.0.0.0/0", true, {"203.0.113.9", "127.0.0.1"}, {"::1"}},
        CidrCase{"Empty", "", true, {}, {"127.0.0.1", "::1"}},
        CidrCase{"Blanks", "   ", true, {}, {"127.0.0.1"}},
        CidrCase{"PrefixTooLong", "127.0.0.0/33", false, {}, {}},
        CidrCase{"Ipv6PrefixTooLong", "::1/129", false, {}, {}},
        CidrCase{"NotAnAddress", "localhost", false, {}, {}},
        CidrCase{"ShortForm", "127.1", false, {}, {}},
        CidrCase{"EmptyEntry", "127.0.0.0/8,,::1", false, {}, {}},
        CidrCase{"TrailingComma", "127.0.0.0/8,", false, {}, {}},
        CidrCase{"EmptyPrefix", "127.0.0.0/", false, {}, {}},
        CidrCase{"NegativePrefix", "127.0.0.0/-1", false, {}, {}},
        CidrCase{"MappedPrefixTooShort", "::ffff:127.0.0.0/95", false, {}, {}}),
    [](const ::testing::TestParamInfo<CidrCase>& row) { return std::string(row.param.name); });

// Shares only a name with the fixture above: the table's tests are registered as
// Lists/DirectSetTest, this one as plain DirectSetTest with no parameter.
TEST(DirectSetTest, DefaultIsTheLoopbackRange) {
    vs_direct_set set{};
    vs_direct_default(&set);
    for (const char* inside : {"127.0.0.1", "127.200.3.4", "::1", "::ffff:127.0.0.1"}) {
        const vs_endpoint endpoint = Endpoint(inside);
        EXPECT_TRUE(vs_direct_contains(&set, &endpoint)) << inside;
    }
    for (const char* outside : {"10.0.0.1", "192.0.2.1", "::2", "fe80::1", "0.0.0.0"}) {
        const vs_endpoint endpoint = Endpoint(outside);
        EXPECT_FALSE(vs_direct_contains(&set, &endpoint)) << outside;
    }
}

TEST(DirectSetTest, RefusesMoreRangesThanItHolds) {
    std::string text;
    for (int i = 0; i <= VS_DIRECT_MAX; ++i)
        text.append(i ? "," : "").append("10.0.").append(std::to_string(i)).append(".0/24");
    vs_direct_set set{};
    char error[160];
    EXPECT_FALSE(vs_direct_parse(text.c_str(), &set, error, sizeof error));
    EXPECT_EQ(set.count, 0u);
}

enum class Kind { kStream, kDatagram };

struct RouteCase {
    const char* name;
    Kind kind;
    bool remoteDns;
    std::string address;
    uint16_t port;
    vs_route route;
};

void PrintTo(const RouteCase& row, std::ostream* out) {
    *out << row.name;
}

class RoutePolicyTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutePolicyTest, Routes) {
    const RouteCase& row = GetParam();
    vs_policy policy{};
    vs_direct_default(&policy.direct);
    policy.has_proxy = true;
    policy.proxy = Endpoint("203.0.113.10", 1080);
    policy.remote_dns = row.remoteDns;
    policy.nameserver_count = 2;
    policy.nameservers[0] = Endpoint("10.255.255.53", 53);
    policy.nameservers[1] = Endpoint("127.0.0.53", 53);
    const vs_endpoint to = Endpoint(row.address, row.port);
    const vs_route route =
        row.kind == Kind::kStream ? vs_route_stream(&policy, &to) : vs_route_datagram(&policy, &to);
    EXPECT_EQ(route, row.route);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, RoutePolicyTest,
    ::testing::Values(
        RouteCase{"TcpOutside", Kind::kStream, false, "192.0.2.1", 80, VS_ROUTE_PROXY},
        RouteCase{"TcpOutsideIpv6", Kind::kStream, false, "2001:db8::1", 443, VS_ROUTE_PROXY},
        RouteCase{"TcpLoopback", Kind::kStream, false, "127.0.0.1", 80, VS_ROUTE_DIRECT},
        RouteCase{"TcpMappedLoopback", Kind::kStream, false, "::ffff:127.0.0.1", 80,
                  VS_ROUTE_DIRECT},
        RouteCase{"TcpToTheProxy", Kind::kStream, false, "203.0.113.10", 1080, VS_ROUTE_DIRECT},
        RouteCase{"TcpToTheProxyHostOtherPort", Kind::kStream, false, "203.0.113.10", 80,
                  VS_ROUTE_PROXY},
        RouteCase{"TcpFakeAddressWithRemoteDns", Kind::kStream, true, "198.18.0.5", 80,
                  VS_ROUTE_FAKE_NAME},
        RouteCase{"TcpFakeIpv6WithRemoteDns", Kind::kStream, true, "100::c612:5", 80,
                  VS_ROUTE_FAKE_NAME},
        RouteCase{"TcpFakeRangeWithLocalDnsIsAnAddress", Kind::kStream, false, "198.18.0.5", 80,
                  VS_ROUTE_PROXY},
        RouteCase{"TcpDnsLocal", Kind::kStream, false, "10.255.255.53", 53, VS_ROUTE_DIRECT},
        RouteCase{"TcpDnsRemote", Kind::kStream, true, "10.255.255.53", 53, VS_ROUTE_REFUSE},
        RouteCase{"TcpLoopbackDnsRemote", Kind::kStream, true, "127.0.0.53", 53, VS_ROUTE_REFUSE},
        RouteCase{"TcpNameserverOtherPort", Kind::kStream, false, "10.255.255.53", 853,
                  VS_ROUTE_PROXY},
        RouteCase{"UdpOutside", Kind::kDatagram, false, "192.0.2.1", 9, VS_ROUTE_REFUSE},
        RouteCase{"UdpOutsideRemoteDns", Kind::kDatagram, true, "192.0.2.1", 9, VS_ROUTE_REFUSE},
        RouteCase{"UdpQuic", Kind::kDatagram, false, "2001:db8::1", 443, VS_ROUTE_REFUSE},
        RouteCase{"UdpLoopback", Kind::kDatagram, false, "127.0.0.1", 9, VS_ROUTE_DIRECT},
        RouteCase{"UdpToTheProxy", Kind::kDatagram, false, "203.0.113.10", 1080, VS_ROUTE_REFUSE},
        RouteCase{"UdpDnsLocal", Kind::kDatagram, false, "10.255.255.53", 53, VS_ROUTE_DIRECT},
        RouteCase{"UdpDnsRemote", Kind::kDatagram, true, "10.255.255.53", 53, VS_ROUTE_REFUSE},
        RouteCase{"UdpLoopbackDnsRemote", Kind::kDatagram, true, "127.0.0.53", 53, VS_ROUTE_REFUSE},
        RouteCase{"UdpOtherServerPort53", Kind::kDatagram, false, "192.0.2.53", 53,
                  VS_ROUTE_REFUSE},
        RouteCase{"UdpFakeAddress", Kind::kDatagram, true, "198.18.0.5", 53, VS_ROUTE_REFUSE}),
    [](const ::testing::TestParamInfo<RouteCase>& row) { return std::string(row.param.name); });

TEST(NameserverTest, ReadsTheNameserverLines) {
    // Four lines yield a nameserver: leading blanks, a tab, a trailing # or ; comment and a
    // missing final newline are all accepted. The line with not-an-address is skipped without
    // ending the parse, and nameservers does not pass for the keyword.
    const char* text =
        "# generated\n"
        "search example.test\n"
        "nameserver 10.255.255.53\n"
        "  nameserver\t::1  # local\n"
        "nameserver fe80::1%eth0\n"
        "nameserver not-an-address\n"
        "nameservers 192.0.2.9\n"
        "options edns0\r\n"
        "nameserver 192.0.2.53;comment";
    vs_endpoint found[VS_NAMESERVERS_MAX];
    const size_t count = vs_parse_nameservers(text, found, VS_NAMESERVERS_MAX);
    ASSERT_EQ(count, 4u);
    const char* expected[] = {"10.255.255.53", "::1", "fe80::1", "192.0.2.53"};
    for (size_t i = 0; i < count; ++i) {
        // The lines carry no port, so the parser has to supply 53. The expected fe80::1 has no
        // %eth0, so the comparison must hold without the interface.
        const vs_endpoint endpoint = Endpoint(expected[i], 53);
        EXPECT_TRUE(vs_endpoint_equal(&found[i], &endpoint)) << expected[i];
    }
    // With room for one, the result is the number stored, not the four present.
    EXPECT_EQ(vs_parse_nameservers(text, found, 1), 1u);
    EXPECT_EQ(vs_parse_nameservers("", found, VS_NAMESERVERS_MAX), 0u);
}

}  // namespace
