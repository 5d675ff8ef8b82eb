#pragma once

// Entering the sealed namespace: a user, network and (optionally) mount namespace of the
// caller's own, made without privileges, in which loopback is the only network, nftables
// redirects every TCP connection and every DNS packet to listeners made inside, and
// everything else that leaves loopback is rejected. The listeners are for the relay outside.

#include <string>
#include <vector>

#include "socksifier/common/direct_set.h"
#include "socksifier/sealed/sealed_listeners.h"

namespace vss {

struct SealedOptions {
    // Where the mounted files are written for a moment (a directory the caller owns).
    std::string runDirectory;
    // Destinations that stay inside the namespace; see LoopbackExemptions().
    std::vector<vs_cidr> loopbackExempt;
    // False: no mount namespace, the system's resolv.conf and nsswitch.conf stay visible.
    bool mounts = true;
};

// For a single-threaded process (unshare of a user namespace refuses threaded ones). Keeps the
// caller's user and group ids, mapped to themselves inside (supplementary groups become
// unmapped, and setgroups is denied); makes the process dumpable, which writing the maps
// needs. On success `out` holds the listeners, non-blocking and close-on-exec, bound inside:
// TCP and DNS (UDP and TCP) on 127.0.0.1, and on ::1 when the namespace has IPv6. On failure
// false with `error` naming the cause (sealed_diagnosis.h), nothing in `out`, and the process
// possibly inside some of the namespaces already: it should not go on to run anything.
bool EnterSealedNamespace(const SealedOptions& options, SealedListeners& out, std::string& error);

// Last step before exec: no capabilities inside the namespace for what is started (also when
// the caller is root there), none to regain by exec, and no set-ID or file-capability gains
// (no_new_privs), so the program cannot touch the rules, routes or mounts.
bool DropSealedPrivileges(std::string& error);

}  // namespace vss
