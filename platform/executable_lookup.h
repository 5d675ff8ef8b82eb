#pragma once

#include <string>

namespace platform {

// True when `path` names a regular file (symbolic links followed) that the caller may execute.
bool IsExecutableFile(const std::string& path);

// Full path of the first executable regular file called `name` in the directories of $PATH,
// as the shell would find it; empty entries of $PATH are skipped rather than taken as the
// current directory. A `name` holding a '/' is not looked up. Empty when none is found.
std::string FindInPath(const std::string& name);

}  // namespace platform
