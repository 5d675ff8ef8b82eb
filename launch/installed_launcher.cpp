/*
 * Locates the launcher relative to the module's directory and returns its path only if root alone
 * can change it. The check covers the file and each directory above it, because write access to a
 * directory is enough to replace what lies in it.
 */
#include "launch/installed_launcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace {

// Mode 0755 passes, while 0775 and 0757 fail.
bool RootOwnedAndClosed(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool IsRootControlledFile(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, error);
    if (error || path.empty() || path[0] != '/')
        return false;
    struct stat info {};
    // The path as given must not be a link: a link's target could be swapped for another file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !RootOwnedAndClosed(info))
        return false;
    // Climbs from the file's resolved parent up to and including the root directory, whose test
    // ends the loop.
    for (std::filesystem::path directory = file.parent_path();; directory = directory.parent_path()) {
        if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            !RootOwnedAndClosed(info))
            return false;
        if (directory == directory.root_path())
            return true;
    }
}

std::string InstalledLauncher(const std::string& moduleDirectory) {
    // An empty directory would make the path below relative to the working directory.
    if (moduleDirectory.empty())
        return "";
    std::error_code error;
    // "/usr/bin" gives "/usr/lib/veilstrand/vss". Links are resolved here, as IsRootControlledFile
    // rejects a path that is itself a link.
    const std::filesystem::path launcher = std::filesystem::weakly_canonical(
        std::filesystem::path(moduleDirectory) / ".." / "lib" / "veilstrand" / "vss", error);
    if (error)
        return "";
    return IsRootControlledFile(launcher.string()) ? launcher.string() : "";
}
