/*
 * Tries the directories of PATH from left to right and returns the first joined path that passes a
 * stat and access check, keeping no state between calls.
 */
#include "platform/executable_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/system.h"

namespace platform {

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    // A searchable directory also passes access with X_OK, so the S_ISREG test is what keeps
    // directories out.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string FindInPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const std::string path = GetEnv("PATH");
    std::string_view rest = path;
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // With "/usr/bin:/bin" the first round takes "/usr/bin" and leaves "/bin"; the second
        // finds no colon, takes it whole and ends the loop.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty())
            continue;
        std::string candidate(dir);
        if (candidate.back() != '/')
            candidate += '/';
        candidate += name;
        if (IsExecutableFile(candidate))
            return candidate;
    }
    return {};
}

}  // namespace platform
