/*
 * Configures the loopback link and its default routes by sending rtnetlink requests one at a time
 * over a single socket. Each helper fills a buffer of its own and passes it to Ask, which returns
 * only once the kernel has answered, so a later step can rely on the earlier ones. The link must
 * come up first, because the kernel refuses a route over a link that is down. Failures travel as
 * errno, to which the public function adds a message; steps already done are not undone.
 */
#include "socksifier/sealed/sealed_network.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace vss {
namespace {

using Netlink = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;

// Sends one request and waits for its acknowledgement; errno is the kernel's answer.
bool Ask(mnl_socket* socket, nlmsghdr* request) {
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0)
        return false;
    std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
    const unsigned portid = mnl_socket_get_portid(socket);
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(socket, answer.data(), answer.size());
        if (got < 0)
            return false;
        // The callback run gives a negative value with errno set for a refusal or a wrong sequence
        // number or port id, MNL_CB_STOP for a clean acknowledgement, and more than that when the
        // answer has not arrived yet, which means another read.
        const int run = mnl_cb_run(answer.data(), static_cast<size_t>(got), request->nlmsg_seq,
                                   portid, nullptr, nullptr);
        if (run <= MNL_CB_STOP)
            return run == MNL_CB_STOP;
    }
}

nlmsghdr* Header(std::vector<char>& buffer, uint16_t type, uint16_t flags, unsigned sequence) {
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer a success too; without it Ask would wait forever after a
    // request that worked.
    header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    header->nlmsg_seq = sequence;
    return header;
}

bool LinkUp(mnl_socket* socket, unsigned index, unsigned sequence) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* request = Header(buffer, RTM_NEWLINK, 0, sequence);
    auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = static_cast<int>(index);
    link->ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to alter, so the link's other flags keep their values.
    link->ifi_change = IFF_UP;
    return Ask(socket, request);
}

bool DefaultRoute(mnl_socket* socket, int family, unsigned index, unsigned sequence) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    // With NLM_F_EXCL a default route that is already there gives EEXIST instead of being
    // replaced, so a second run in the same namespace fails.
    nlmsghdr* request = Header(buffer, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, sequence);
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
    route->rtm_family = static_cast<unsigned char>(family);
    // Zero destination bits and no RTA_DST attribute make this the default route.
    route->rtm_dst_len = 0;
    route->rtm_table = RT_TABLE_MAIN;
    route->rtm_protocol = RTPROT_BOOT;
    // As "ip route add default dev lo" makes them: on-link for IPv4.
    route->rtm_scope = family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    route->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(request, RTA_OIF, index);
    // Loopback's 127.0.0.1 is host-scoped, so a link-scoped route would find no source for it:
    // a connect to an outside address would leave from 0.0.0.0 and never complete.
    if (family == AF_INET)
        mnl_attr_put_u32(request, RTA_PREFSRC, htonl(INADDR_LOOPBACK));
    return Ask(socket, request);
}

// Sets the message and keeps the errno of the call that failed.
bool Fail(std::string& error, const char* what) {
    // Assigning the string may allocate and so change errno, which callers still need.
    const int saved = errno;
    error = what;
    errno = saved;
    return false;
}

bool HaveIpv6() {
    const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}

}  // namespace

bool SetUpSealedNetwork(bool& ipv6, std::string& error) {
    ipv6 = false;
    const unsigned loopback = ::if_nametoindex("lo");
    if (loopback == 0)
        return Fail(error, "no loopback link in the namespace");
    Netlink socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC), &mnl_socket_close);
    if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return Fail(error, "cannot open a netlink socket");
    // The time is just a starting point; each request takes the next number, by which Ask matches
    // an answer to its request.
    unsigned sequence = static_cast<unsigned>(std::time(nullptr));
    if (!LinkUp(socket.get(), loopback, ++sequence))
        return Fail(error, "cannot bring the loopback link up");
    if (!DefaultRoute(socket.get(), AF_INET, loopback, ++sequence))
        return Fail(error, "cannot add the IPv4 default route over loopback");
    if (HaveIpv6()) {
        if (!DefaultRoute(socket.get(), AF_INET6, loopback, ++sequence))
            return Fail(error, "cannot add the IPv6 default route over loopback");
        ipv6 = true;
    }
    return true;
}

}  // namespace vss
