// The sealed namespace's rules as text, and what libnftables says of a ruleset it refuses.
#include "socksifier/sealed/sealed_rules.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <vector>

#include "socksifier/sealed/sealed_diagnosis.h"
#include "socksifier/sealed/sealed_namespace.h"
#include "tests/socksifier/sealed_child.h"

namespace {

// One parameter of the loopback tests: a direct set as text and the exemptions that must survive
// from it. Rows are compared as joined text, so both the choice of ranges and their order count.
struct ExemptRow {
    const char* name;
    const char* direct;  // nullptr: the default set
    // The matches in ruleset order, joined with a comma and a space; empty when no exemption may
    // be written.
    std::string expected;
};

// GoogleTest finds this by argument lookup and shows the row's name on failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const ExemptRow& row, std::ostream* out) {
    *out << row.name;
}

// Each exemption as the ruleset writes its match.
std::string Matches(const std::vector<vs_cidr>& exempt) {
    // The ports are placeholders: they land in the redirect rules, which the search below does not
    // pick up.
    const std::string text = vss::SealedRuleset(1, 2, exempt);
    std::string matches;
    // Only the divert chain's exemption lines end this way. The refuse chain repeats each range
    // with a bare accept, so matching the protocol part as well counts each exemption once.
    const std::string marker = " meta l4proto tcp accept\n";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const size_t start = text.rfind('\t', at) + 1;
        matches += (matches.empty() ? "" : ", ") + text.substr(start, at - start);
    }
    return matches;
}

// Holds no state; it exists to give the parameterized test its row type.
class LoopbackExemptionsTest : public ::testing::TestWithParam<ExemptRow> {};

// Goes from text to parsed set to exemptions to rule text, so a row covers the parser and the rule
// writer along with the loopback filter between them.
TEST_P(LoopbackExemptionsTest, KeepsOnlyLoopback) {
    vs_direct_set direct{};
    // A null pointer asks for the built-in set, whereas the text " " is parsed and gives a set
    // with nothing in it. The Default and Empty rows depend on that difference.
    if (GetParam().direct) {
        char why[160];
        // Stops at a parse failure, since comparing exemptions of a half-read set would only hide
        // the parser's reason.
        ASSERT_TRUE(vs_direct_parse(GetParam().direct, &direct, why, sizeof why)) << why;
    } else {
        vs_direct_default(&direct);
    }
    EXPECT_EQ(Matches(vss::LoopbackExemptions(direct)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    DirectSets, LoopbackExemptionsTest,
    ::testing::Values(ExemptRow{"Default", nullptr, "ip daddr 127.0.0.0/8, ip6 daddr ::1/128"},
                      ExemptRow{"LabSet", "127.0.0.1/32", "ip daddr 127.0.0.1/32"},
                      ExemptRow{"LoopbackPartOfAMixedSet",
                                "10.0.0.0/8, 127.0.5.0/24, 192.168.0.0/16",
                                "ip daddr 127.0.5.0/24"},
                      ExemptRow{"NoLoopbackAtAll", "10.0.0.0/8, 2001:db8::/32", ""},
                      ExemptRow{"Empty", " ", ""},
                      // Wider than loopback: only its loopback part stays inside.
                      ExemptRow{"EverythingIpv4", "0.0.0.0/0", "ip daddr 127.0.0.0/8"},
                      ExemptRow{"EverythingIpv6", "::/0", "ip6 daddr ::1/128"},
                      ExemptRow{"Ipv6OtherThanLoopback", "::2, fe80::/10", ""},
                      ExemptRow{"MappedLoopback", "::ffff:127.0.0.1", "ip daddr 127.0.0.1/32"},
                      ExemptRow{"Repeated", "127.0.0.1, 127.0.0.1/32, ::1, ::1",
                                "ip daddr 127.0.0.1/32, ip6 daddr ::1/128"},
                      ExemptRow{"LoopbackWithPrefixSeven", "126.0.0.0/7", "ip daddr 127.0.0.0/8"},
                      ExemptRow{"NeighbourOfLoopback", "126.0.0.0/8, 128.0.0.0/8", ""}),
    [](const ::testing::TestParamInfo<ExemptRow>& row) { return std::string(row.param.name); });

// Two listener ports and a direct set, with the complete ruleset they must produce.
struct RulesetRow {
    const char* name;
    // Where TCP that is neither DNS nor exempt is redirected: the last rule of the divert chain.
    uint16_t tcpPort;
    // Where port 53 is redirected, for TCP and UDP alike: the first rule of the divert chain.
    uint16_t dnsPort;
    const char* direct;
    const char* expected;
};

void PrintTo(const RulesetRow& row, std::ostream* out) {
    *out << row.name;
}

// Stateless like the fixture above, but bound to rows that carry whole rulesets.
class SealedRulesetTest : public ::testing::TestWithParam<RulesetRow> {};

// The whole text: the order of the rules is what they mean.
TEST_P(SealedRulesetTest, IsTheRulesetInOrder) {
    const RulesetRow& row = GetParam();
    vs_direct_set direct{};
    char why[160];
    ASSERT_TRUE(vs_direct_parse(row.direct, &direct, why, sizeof why)) << why;
    // Compares the text exactly, tabs and newlines included, so a change in the generator's layout
    // fails here even if nftables would read it the same way.
    EXPECT_EQ(vss::SealedRuleset(row.tcpPort, row.dnsPort, vss::LoopbackExemptions(direct)),
              row.expected);
}

// In a chain the first verdict wins. The port 53 redirect comes before the exemptions, so DNS to a
// loopback resolver is diverted too; the exemptions come before the general TCP redirect, which
// would otherwise swallow loopback connections. The nat chain at -100 runs before the filter chain
// at 0, where "ct status dnat accept" lets redirected traffic through. TCP gets its reset before
// the catch-all ICMP reject. The second row drops the exemptions from both chains and uses 1 and
// 65535, the ends of the port range.
INSTANTIATE_TEST_SUITE_P(
    Rulesets, SealedRulesetTest,
    ::testing::Values(RulesetRow{"DefaultExemptions", 40000, 40001, "127.0.0.0/8, ::1",
                                 "table inet veilstrand_sealed {\n"
                                 "\tchain divert {\n"
                                 "\t\ttype nat hook output priority -100; policy accept;\n"
                                 "\t\tmeta l4proto { tcp, udp } th dport 53 redirect to :40001\n"
                                 "\t\tip daddr 127.0.0.0/8 meta l4proto tcp accept\n"
                                 "\t\tip6 daddr ::1/128 meta l4proto tcp accept\n"
                                 "\t\tmeta l4proto tcp redirect to :40000\n"
                                 "\t}\n"
                                 "\tchain refuse {\n"
                                 "\t\ttype filter hook output priority 0; policy accept;\n"
                                 "\t\tct state established,related accept\n"
                                 "\t\tct status dnat accept\n"
                                 "\t\tip daddr 127.0.0.0/8 accept\n"
                                 "\t\tip6 daddr ::1/128 accept\n"
                                 "\t\tmeta l4proto tcp reject with tcp reset\n"
                                 "\t\treject with icmpx admin-prohibited\n"
                                 "\t}\n"
                                 "}\n"},
                      RulesetRow{"NothingExempt", 1, 65535, "",
                                 "table inet veilstrand_sealed {\n"
                                 "\tchain divert {\n"
                                 "\t\ttype nat hook output priority -100; policy accept;\n"
                                 "\t\tmeta l4proto { tcp, udp } th dport 53 redirect to :65535\n"
                                 "\t\tmeta l4proto tcp redirect to :1\n"
                                 "\t}\n"
                                 "\tchain refuse {\n"
                                 "\t\ttype filter hook output priority 0; policy accept;\n"
                                 "\t\tct state established,related accept\n"
                                 "\t\tct status dnat accept\n"
                                 "\t\tmeta l4proto tcp reject with tcp reset\n"
                                 "\t\treject with icmpx admin-prohibited\n"
                                 "\t}\n"
                                 "}\n"}),
    [](const ::testing::TestParamInfo<RulesetRow>& row) { return std::string(row.param.name); });

// libnftables' own words come back when it refuses, as the launcher's reason will show them.
TEST(ApplySealedRulesTest, ReportsWhatNftablesSays) {
    // The lambda's string becomes the report, so each way out returns text that tells which point
    // was reached. Its returns must all be std::string for the type to be deduced, hence the
    // explicit conversion of "accepted".
    const std::string report = sealed_test::InChild(sealed_test::As::Nobody, [] {
        vss::SealedOptions options;
        // Loading rules concerns the network alone, so the mount part is switched off and cannot
        // be what fails here.
        options.mounts = false;
        vss::SealedListeners listeners;
        std::string error;
        // The prefix keeps a failure to enter the namespace apart from a refusal by nftables,
        // which is the subject of the test.
        if (!vss::EnterSealedNamespace(options, listeners, error))
            return "not sealed: " + error;
        // A redirect belongs in a nat chain.
        if (vss::ApplySealedRules("table ip t { chain c { type filter hook output priority 0; "
                                  "tcp dport 1 redirect to :2; } }",
                                  error))
            return std::string("accepted");
        // Reached only when the rules were refused; error then holds the text that the two checks
        // below search.
        return error;
    });
    // Two fragments are checked instead of the full message, whose wording can differ between
    // library versions. "accepted" contains neither, so a ruleset that loads fails the test and is
    // printed.
    EXPECT_NE(report.find("Error:"), std::string::npos) << report;
    EXPECT_NE(report.find("redirect"), std::string::npos) << report;
}

// One failure as the launcher would meet it: the step, its error, and what is known of the
// system's namespace settings.
struct ReasonRow {
    const char* name;
    vss::SealStep step;
    // An errno value, or 0 where the detail alone carries the cause, as in the NoNfTables and
    // Mounts rows.
    int error;
    // Text from the failing step; it may span several lines, as the nftables message does, and may
    // be empty.
    const char* detail;
    vss::UserNamespaceFacts facts;
    const char* expected;  // a part of the reason that names the cause
};

void PrintTo(const ReasonRow& row, std::ostream* out) {
    *out << row.name;
}

// Needs no namespace or privilege: the facts are passed in, so any system's settings can be
// imitated.
class ExplainSealFailureTest : public ::testing::TestWithParam<ReasonRow> {};

TEST_P(ExplainSealFailureTest, NamesTheCause) {
    const ReasonRow& row = GetParam();
    const std::string reason = vss::ExplainSealFailure(row.step, row.error, row.detail, row.facts);
    // Looks for a part of the reason, which leaves the surrounding wording free to change.
    EXPECT_NE(reason.find(row.expected), std::string::npos) << reason;
    // The reason must stay on one line. The NoNfTables row tests this with a detail of two lines
    // that both end in a newline.
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
}

using Step = vss::SealStep;
// In order: the user.max_user_namespaces limit, the AppArmor restriction, the unprivileged clone
// switch, and whether the caller is root. With -1 neither switch is blamed, so EPERM falls through
// to the general "security policy" reason.
constexpr vss::UserNamespaceFacts kOpen{1000, -1, -1, false};
// A limit of 0 explains the failure by itself, so the rows expect the same reason for ENOSPC and
// EPERM.
constexpr vss::UserNamespaceFacts kNone{0, -1, -1, false};
constexpr vss::UserNamespaceFacts kAppArmor{1000, 1, -1, false};
// The same restriction as kAppArmor, but with root set it must not be named as the cause.
constexpr vss::UserNamespaceFacts kAppArmorRoot{1000, 1, -1, true};
// Here 0 is the blocking value, whereas the AppArmor setting blocks at 1.
constexpr vss::UserNamespaceFacts kNoClone{1000, -1, 0, false};

// The rows fix which evidence wins. ENOSPC with a limit of 1000 means the namespaces are used up,
// not forbidden. The AppArmor setting is blamed for EPERM or EACCES at the later steps as well as
// at the unshare. It does not take over every failure: the Mounts row has the same facts with
// error 0, and the detail must still come through.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ExplainSealFailureTest,
    ::testing::Values(
        ReasonRow{"SysctlZero", Step::UserNamespace, ENOSPC, "", kNone,
                  "user.max_user_namespaces is 0"},
        ReasonRow{"SysctlZeroWhateverTheErrno", Step::UserNamespace, EPERM, "", kNone,
                  "user.max_user_namespaces is 0"},
        ReasonRow{"NoneLeft", Step::UserNamespace, ENOSPC, "", kOpen,
                  "no user namespace left (user.max_user_namespaces is 1000)"},
        ReasonRow{"AppArmorAtUnshare", Step::UserNamespace, EPERM, "", kAppArmor,
                  "kernel.apparmor_restrict_unprivileged_userns is 1"},
        // AppArmor lets the unshare through and refuses what needs the capabilities.
        ReasonRow{"AppArmorAtTheMaps", Step::IdentityMap, EPERM, "cannot write the user id map",
                  kAppArmor, "AppArmor restricts unprivileged user namespaces"},
        ReasonRow{"AppArmorAtTheNetwork", Step::Network, EACCES, "cannot bring", kAppArmor,
                  "AppArmor"},
        ReasonRow{"AppArmorDoesNotBindRoot", Step::UserNamespace, EPERM, "", kAppArmorRoot,
                  "a security policy forbids user namespaces"},
        ReasonRow{"OldDebianSwitch", Step::UserNamespace, EPERM, "", kNoClone,
                  "kernel.unprivileged_userns_clone is 0"},
        ReasonRow{"Seccomp", Step::UserNamespace, EPERM, "", kOpen,
                  "a security policy forbids user namespaces here"},
        ReasonRow{"NoKernelSupport", Step::UserNamespace, EINVAL, "", kOpen,
                  "cannot make user and network namespaces"},
        ReasonRow{"NoNfTables", Step::Rules, 0,
                  "Error: Could not process rule: Operation not supported\nadd table inet x\n",
                  kOpen,
                  "(no nf_tables in this kernel?): Error: Could not process rule: "
                  "Operation not supported"},
        ReasonRow{"OtherStep", Step::Network, EEXIST, "cannot add the IPv4 default route", kOpen,
                  "cannot add the IPv4 default route: File exists"},
        ReasonRow{"Mounts", Step::Mounts, 0,
                  "/etc/resolv.conf is a symbolic link to ../run/x, which does not exist",
                  kAppArmor, "/etc/resolv.conf is a symbolic link"}),
    [](const ::testing::TestParamInfo<ReasonRow>& row) { return std::string(row.param.name); });

}  // namespace
