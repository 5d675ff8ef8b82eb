#pragma once

// The sealed namespace's view of name resolution: its own resolv.conf (the DNS port the rules
// redirect to, through 127.0.0.53) and nsswitch.conf (hosts from files and DNS only), so that
// the C library asks no resolver daemon outside (nss-resolve, nscd, mDNS), whose sockets
// cross network namespaces.

#include <string>

namespace vss {

// "nameserver 127.0.0.53" and "options edns0".
std::string SealedResolvConf();

// The system's nsswitch.conf with its hosts line replaced by "hosts: files dns" (added when
// missing); a sane file of our own when the system's is empty or unreadable.
std::string SealedNsswitch(const std::string& system);

// In the caller's own (new) mount namespace, which it must hold CAP_SYS_ADMIN over: makes /
// recursively private, writes the two files into a fresh directory inside `runDirectory`,
// binds them read-only over /etc/resolv.conf (over its target when it is a symbolic link;
// refused when that target is missing) and /etc/nsswitch.conf, and an empty file over
// nscd's and systemd-resolved's sockets where they exist. The directory is removed again;
// the mounts keep the files. Mount targets are fixed paths, never taken from the environment.
bool SealMounts(const std::string& runDirectory, std::string& error);

}  // namespace vss
