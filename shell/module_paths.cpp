/*
 * Derives paths from the location of the program file and tests whether a path exists.
 * GetModuleDirectory and GetModuleFilePath share one helper and pass on its empty result when no
 * folder is found.
 */
#include "shell/module_paths.h"

#include <sys/stat.h>

#include "platform/system.h"

namespace {

// The program file's directory with its trailing slash, or empty.
std::string ModuleDirectoryWithSlash() {
    std::string path = platform::ProgramFilePath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string GetModuleDirectory() {
    std::string dir = ModuleDirectoryWithSlash();
    if (!dir.empty())
        dir.pop_back();
    return dir;
}

std::string GetModuleFilePath(const char* fileName) {
    std::string dir = ModuleDirectoryWithSlash();
    return dir.empty() ? dir : dir + fileName;
}

bool PathExists(const char* path) {
    std::string name(path);
    // "/a/b/" is tested as "/a/b", so a plain file passes too; "/" stays whole.
    if (name.size() > 1 && (name.back() == '/' || name.back() == '\\'))
        name.pop_back();
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0;
}
