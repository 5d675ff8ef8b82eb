#pragma once

#include <string>

// The launcher that the package installs beside the programs (../lib/veilstrand/vss from
// their directory). Where AppArmor restricts unprivileged user namespaces, only that copy may
// make them: its profile names that path, and it is the one copy nobody but root can replace.
// The copy the runner writes into the user's run directory is used everywhere else.

// Whether `path` is a launcher only root can change: a regular file (not a link) owned by
// root, writable by nobody else, in directories up to / that are owned by root and writable
// by nobody else (or sticky: none is expected here). False for anything missing.
bool IsRootControlledFile(const std::string& path);

// The installed launcher for programs in `moduleDirectory`, or "" when there is none that
// IsRootControlledFile accepts.
std::string InstalledLauncher(const std::string& moduleDirectory);
