#include "shell/create_hierarchy.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "shell/module_paths.h"
#include "shell/tracer.h"

bool CreateHierarchy(const char* path, bool* created) {
    if (PathExists(path)) {
        if (created)
            *created = false;
        return true;
    }
    const std::string full(path);
    size_t position = 0;
    while ((position = full.find('/', position)) != std::string::npos) {
        position = full.find_first_not_of('/', position);
        const std::string prefix =
            full.substr(0, position == std::string::npos ? full.size() : position);
        // Mostly fails because the directory exists already; the walk goes on regardless.
        if (::mkdir(prefix.c_str(), 0700) != 0)
            Trace(TRACE_DETAIL, "utils::CreateHierarchy(%s) - error %d", prefix.c_str(), errno);
        if (position == std::string::npos)
            break;
    }
    if (PathExists(path)) {
        if (created)
            *created = true;
        return true;
    }
    Trace(TRACE_DETAIL, "utils::CreateHierarchy: FALSE");
    return false;
}
