/*
 * Turns a direct set into nftables text and loads that text into the kernel. The ranges from
 * LoopbackExemptions feed SealedRuleset, whose result goes to ApplySealedRules. The first two work
 * on their arguments alone, while the last changes the current network namespace and, for the
 * length of the call, redirects the standard error of the whole process.
 */
#include "socksifier/sealed/sealed_rules.h"

#include <arpa/inet.h>
#include <nftables/libnftables.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vss {
namespace {

bool Holds(const vs_cidr& range, const uint8_t* address, unsigned bits) {
    if (range.prefix > bits)
        return false;
    const unsigned whole = range.prefix / 8;
    if (std::memcmp(range.address, address, whole) != 0)
        return false;
    const unsigned rest = range.prefix % 8;
    // Also keeps a full-length prefix from reading past the address: /32 has four whole bytes and
    // no fifth to look at.
    if (rest == 0)
        return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (range.address[whole] & mask) == (address[whole] & mask);
}

std::string Text(const vs_cidr& range) {
    char address[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(range.family, range.address, address, sizeof address);
    return std::string(address) + "/" + std::to_string(range.prefix);
}

std::string Match(const vs_cidr& range) {
    return std::string(range.family == AF_INET ? "ip daddr " : "ip6 daddr ") + Text(range);
}

// What libnftables prints on standard error by itself (on a refused netlink socket it does,
// past its error buffer), caught so that the launcher's one-line refusal stays one line.
class StderrCatcher {
public:
    StderrCatcher()
        : saved_(::dup(STDERR_FILENO)), file_(::memfd_create("nft-stderr", MFD_CLOEXEC)) {
        // If any step fails, standard error stays as it was and Caught() returns an empty string.
        if (saved_ < 0 || file_ < 0 || ::dup2(file_, STDERR_FILENO) < 0)
            Restore();
    }
    ~StderrCatcher() {
        Restore();
        if (file_ >= 0)
            ::close(file_);
    }
    // A copy would restore and close the same descriptors a second time.
    StderrCatcher(const StderrCatcher&) = delete;
    StderrCatcher& operator=(const StderrCatcher&) = delete;

    std::string Caught() {
        Restore();
        std::string text;
        char buffer[512];
        ssize_t got;
        // The duplicated descriptor shares its file offset with file_, so after printing it stands
        // at the end and must go back to the start before reading.
        if (file_ >= 0 && ::lseek(file_, 0, SEEK_SET) == 0)
            while (text.size() < 4096 && (got = ::read(file_, buffer, sizeof buffer)) > 0)
                text.append(buffer, static_cast<size_t>(got));
        return text;
    }

private:
    void Restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            // Caught() and the destructor both come here; the -1 makes the second call do nothing.
            saved_ = -1;
        }
    }

    int saved_;
    int file_;
};

}  // namespace

std::vector<vs_cidr> LoopbackExemptions(const vs_direct_set& direct) {
    static const uint8_t kLoopback4[4] = {127, 0, 0, 0};
    static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<vs_cidr> exempt;
    for (size_t i = 0; i < direct.count && i < VS_DIRECT_MAX; ++i) {
        vs_cidr range = direct.ranges[i];
        if (range.family == AF_INET) {
            if (range.prefix < 8 && Holds(range, kLoopback4, 32))
                range = vs_cidr{AF_INET, {127}, 8};  // wider than loopback: its loopback part
            else if (range.prefix < 8 || range.address[0] != 127)
                continue;
        } else if (range.family == AF_INET6) {
            if (!Holds(range, kLoopback6, 128))
                continue;
            range = vs_cidr{AF_INET6, {}, 128};
            range.address[15] = 1;
        } else {
            continue;
        }
        const bool known = std::any_of(exempt.begin(), exempt.end(), [&](const vs_cidr& seen) {
            return seen.family == range.family && seen.prefix == range.prefix &&
                   std::memcmp(seen.address, range.address, sizeof seen.address) == 0;
        });
        if (!known)
            exempt.push_back(range);
    }
    return exempt;
}

std::string SealedRuleset(uint16_t tcpPort, uint16_t dnsPort, const std::vector<vs_cidr>& exempt) {
    const std::string tcp = std::to_string(tcpPort);
    const std::string dns = std::to_string(dnsPort);
    std::string text =
        "table inet veilstrand_sealed {\n"
        "\tchain divert {\n"
        "\t\ttype nat hook output priority -100; policy accept;\n"
        "\t\tmeta l4proto { tcp, udp } th dport 53 redirect to :" +
        dns + "\n";
    // These must stand before the general TCP redirect, since the first verdict that matches ends
    // the chain. Other UDP needs no rule here because only its port 53 is diverted.
    for (const vs_cidr& range : exempt)
        text += "\t\t" + Match(range) + " meta l4proto tcp accept\n";
    text += "\t\tmeta l4proto tcp redirect to :" + tcp +
            "\n"
            "\t}\n"
            "\tchain refuse {\n"
            "\t\ttype filter hook output priority 0; policy accept;\n"
            "\t\tct state established,related accept\n"
            "\t\tct status dnat accept\n";
    for (const vs_cidr& range : exempt)
        text += "\t\t" + Match(range) + " accept\n";
    text +=
        "\t\tmeta l4proto tcp reject with tcp reset\n"
        "\t\treject with icmpx admin-prohibited\n"
        "\t}\n"
        "}\n";
    return text;
}

// Expects a namespace without this table: nftables adds to a table that exists, so loading the
// text twice would append the same rules again.
bool ApplySealedRules(const std::string& ruleset, std::string& error) {
    std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> context(nft_ctx_new(NFT_CTX_DEFAULT),
                                                              &nft_ctx_free);
    if (!context) {
        error = "cannot make an nftables context";
        return false;
    }
    nft_ctx_buffer_output(context.get());
    nft_ctx_buffer_error(context.get());
    // Declared after the context, so it is destroyed first and standard error is back before the
    // context is freed.
    StderrCatcher printed;
    if (nft_run_cmd_from_buffer(context.get(), ruleset.c_str()) == 0)
        return true;
    const char* text = nft_ctx_get_error_buffer(context.get());
    const std::string aside = printed.Caught();
    // The library's buffered message comes first, then what it printed, then a fixed text. The
    // assignment copies the message, which belongs to the context and goes away with it.
    error = text && *text    ? text
            : !aside.empty() ? aside
                             : "nftables refused the rules without a message";
    return false;
}

}  // namespace vss
