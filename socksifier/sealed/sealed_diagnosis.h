#pragma once

// Why a sealed launch cannot be made here, in words that name the cause. The decision is a pure
// function of the failed step, its errno and the few kernel settings that explain it; reading
// those settings is the only I/O, kept apart.

#include <string>

namespace vss {

enum class SealStep {
    UserNamespace,  // unshare() of the user, network and mount namespaces
    IdentityMap,    // setgroups, uid_map, gid_map
    Network,        // loopback up, the default routes
    Listeners,      // the sockets inside
    Rules,          // the nftables ruleset
    Mounts,         // resolv.conf, nsswitch.conf, nscd's socket
};

// The kernel settings that turn user namespaces off; -1 where the file is missing.
struct UserNamespaceFacts {
    long maxUserNamespaces = -1;       // user.max_user_namespaces (per user namespace)
    int apparmorRestrict = -1;         // kernel.apparmor_restrict_unprivileged_userns
    int unprivilegedUsernsClone = -1;  // kernel.unprivileged_userns_clone (older Debian kernels)
    bool privileged = false;           // the caller is root in the initial user namespace
};

UserNamespaceFacts ReadUserNamespaceFacts();

// One line, without "vss: ". `detail` is the step's own message (for Rules, the nft error
// text; for the others, what was being done), `error` the errno of the failed call (0 when
// the step failed without one).
std::string ExplainSealFailure(SealStep step, int error, const std::string& detail,
                               const UserNamespaceFacts& facts);

}  // namespace vss
