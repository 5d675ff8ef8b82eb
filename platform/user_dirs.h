#pragma once

#include <string>

namespace platform {

// The user's home directory: $HOME, else the password database entry.
std::string HomeDirectory();

// XDG base directories; a relative value in the environment is ignored, as the XDG rules say.
std::string ConfigHome();  // $XDG_CONFIG_HOME or ~/.config
std::string DataHome();    // $XDG_DATA_HOME or ~/.local/share
std::string RuntimeDir();  // $XDG_RUNTIME_DIR, or empty when unset

// The temporary directory all users share: $TMPDIR, else /tmp; no trailing slash.
std::string SharedTempDir();

// "veilstrand-<uid>" under SharedTempDir(): the per-user base where there is no runtime
// directory. Nothing is created here.
std::string SharedUserTempBase();

// Per-user base for private temporary files: $XDG_RUNTIME_DIR, else SharedUserTempBase().
std::string UserTempBase();

// The login name of `uid` from the password database, or empty when it has none.
std::string UserName(unsigned uid);

// Checks that `path` is a real directory (not a symlink) owned by the effective user, and
// takes group and other access away from it. Returns false with errno set (ENOTDIR, ELOOP,
// EPERM, ...) when another user could have planted or could replace what is inside it.
bool MakeDirectoryPrivate(const std::string& path);

}  // namespace platform
