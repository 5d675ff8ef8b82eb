/*
 * Moves the calling process into new user and network namespaces, and a mount namespace on
 * request, then builds the inside step by step: identity maps, network, listeners, rules, mounts.
 * Each step relies on those before it, and the first failure closes the listeners and becomes a
 * sentence through ExplainSealFailure. DropSealedPrivileges is separate and must come after the
 * set-up, because it gives up the capabilities the set-up uses.
 */
#include "socksifier/sealed/sealed_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"
#include "socksifier/sealed/sealed_diagnosis.h"
#include "socksifier/sealed/sealed_mounts.h"
#include "socksifier/sealed/sealed_network.h"
#include "socksifier/sealed/sealed_rules.h"

namespace vss {
namespace {

using platform::UniqueFd;

// The kernel takes an id map in a single write, so a short count is a failure and is not
// continued.
bool WriteProcFile(const char* path, const std::string& text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool MapOwnIds(uid_t uid, gid_t gid, std::string& error) {
    // Without privileges outside, the kernel refuses the group map until setgroups is denied, so
    // this comes first. ENOENT is let through for kernels that lack the file.
    if (!WriteProcFile("/proc/self/setgroups", "deny") && errno != ENOENT) {
        error = "cannot deny setgroups in the user namespace";
        return false;
    }
    // Maps one id to itself: user 1000 writes "1000 1000 1", so the process keeps its own id
    // inside and no other id exists there.
    if (!WriteProcFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) {
        error = "cannot write the user id map";
        return false;
    }
    if (!WriteProcFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
        error = "cannot write the group id map";
        return false;
    }
    return true;
}

// A listening or datagram socket on loopback; `port` 0 picks one and returns it.
int Listener(int family, int type, uint16_t& port) {
    // The UniqueFd closes the socket on each early return; only the release at the end hands it to
    // the caller.
    UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
        length = sizeof *in;
    } else {
        const int on = 1;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
            return -1;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return -1;
    if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0)
        return -1;
    // A nonzero port was bound as given. For 0 the kernel has chosen one, and writing it back lets
    // the caller ask for the same number on the next socket.
    if (port == 0) {
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return -1;
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return fd.release();
}

// One TCP port, and one DNS port for UDP and TCP, each the same on both families. The
// namespace is new and empty, so a port taken on one socket type is free on the others
// unless the kernel happened to pick the same number twice: then another round.
bool OpenListeners(bool ipv6, SealedListeners& out) {
    for (int round = 0; round < 8; ++round) {
        // Drops what the last round opened and sets both ports back to 0, so the kernel picks
        // afresh.
        CloseSealedListeners(out);
        out = SealedListeners{};
        out.tcp4 = Listener(AF_INET, SOCK_STREAM, out.tcpPort);
        out.dnsUdp4 = Listener(AF_INET, SOCK_DGRAM, out.dnsPort);
        if (out.tcp4 < 0 || out.dnsUdp4 < 0)
            break;
        // TCP and UDP ports are separate, so both picks can be 40001, say. The DNS TCP socket
        // would then collide with tcp4, so the round is abandoned early.
        if (out.dnsPort == out.tcpPort)
            continue;
        out.dnsTcp4 = Listener(AF_INET, SOCK_STREAM, out.dnsPort);
        if (ipv6) {
            out.tcp6 = Listener(AF_INET6, SOCK_STREAM, out.tcpPort);
            out.dnsUdp6 = Listener(AF_INET6, SOCK_DGRAM, out.dnsPort);
            out.dnsTcp6 = Listener(AF_INET6, SOCK_STREAM, out.dnsPort);
        }
        if (out.dnsTcp4 >= 0 && (!ipv6 || (out.tcp6 >= 0 && out.dnsUdp6 >= 0 && out.dnsTcp6 >= 0)))
            return true;
    }
    // Closing sockets may change errno, which the caller still needs for its message.
    const int saved = errno;
    CloseSealedListeners(out);
    out = SealedListeners{};
    errno = saved;
    return false;
}

}  // namespace

bool EnterSealedNamespace(const SealedOptions& options, SealedListeners& out, std::string& error) {
    out = SealedListeners{};
    // Read before unshare: afterwards the process has no mapped id until the maps are written, so
    // geteuid would no longer give its real one. The ids below are taken early for the same
    // reason.
    const UserNamespaceFacts facts = ReadUserNamespaceFacts();
    // Undoes the listeners but not the namespaces: a caller that gets false after unshare has
    // succeeded is already inside the new ones.
    auto fail = [&](SealStep step, const std::string& detail) {
        const int saved = errno;
        CloseSealedListeners(out);
        out = SealedListeners{};
        error = ExplainSealFailure(step, saved, detail, facts);
        return false;
    };
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Not dumpable (after a change of user ids), /proc/self would stay root's and the maps
    // could not be written.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // When these flags go in one call, the kernel makes the user namespace first, and it owns the
    // others. That is what lets an unprivileged caller make them.
    const int kinds = CLONE_NEWUSER | CLONE_NEWNET | (options.mounts ? CLONE_NEWNS : 0);
    if (::unshare(kinds) != 0)
        return fail(SealStep::UserNamespace, "cannot make the namespaces");
    std::string detail;
    if (!MapOwnIds(uid, gid, detail))
        return fail(SealStep::IdentityMap, detail);
    bool ipv6 = false;
    if (!SetUpSealedNetwork(ipv6, detail))
        return fail(SealStep::Network, detail);
    if (!OpenListeners(ipv6, out))
        return fail(SealStep::Listeners, "cannot open the listeners on loopback");
    // Keeps an errno left by earlier calls from being reported if the rules fail without setting
    // one.
    errno = 0;
    // The ruleset is built from the ports the listeners were given, so it cannot come before them.
    if (!ApplySealedRules(SealedRuleset(out.tcpPort, out.dnsPort, options.loopbackExempt), detail))
        return fail(SealStep::Rules, detail);
    if (options.mounts && !SealMounts(options.runDirectory, detail)) {
        errno = 0;  // the message carries it
        return fail(SealStep::Mounts, detail);
    }
    return true;
}

bool DropSealedPrivileges(std::string& error) {
    auto fail = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail("cannot set no_new_privs");
    // EINVAL means a kernel without ambient capabilities, which leaves nothing to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return fail("cannot clear the ambient capabilities");
    // Numbers the kernel does not know give EINVAL and are passed over, so the loop needs no
    // knowledge of the last capability.
    for (unsigned long capability = 0; capability <= 63; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL)
            return fail("cannot drop the capability bounding set");
    }
    // Root inside would get every capability back at exec without these bits.
    const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                               SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                               SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0)
        return fail("cannot lock the secure bits");
    // Version 3 splits each 64-bit set into two 32-bit halves, hence the array; all zero empties
    // the effective, permitted and inheritable sets. This comes last because dropping the bounding
    // set and setting the secure bits both need CAP_SETPCAP.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0)
        return fail("cannot drop the capabilities");
    return true;
}

}  // namespace vss
