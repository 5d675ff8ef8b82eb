#pragma once

#include <string>
#include <vector>

namespace platform {

// The null-terminated array of pointers that exec and posix_spawn take, pointing into
// `arguments`, which must outlive it.
inline std::vector<char*> ExecArgs(const std::vector<std::string>& arguments) {
    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace platform
