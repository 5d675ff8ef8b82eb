#include "shell/data_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/user_dirs.h"
#include "shell/create_hierarchy.h"
#include "shell/installation.h"
#include "shell/module_paths.h"

namespace {

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Only then is nobody else able to plant or replace what we write there. A read-only mount
// counts as not writable, also for root.
bool IsOwnWritableDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() &&
           ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// "/usr/bin" gives "/usr". The program's folder comes from /proc/self/exe, which names no
// symbolic link, so this is the folder that ".." leads to.
std::string ParentDirectory(const std::string& dir) {
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

}  // namespace

std::string UserDataDirectory() {
    return platform::DataHome() + "/" + kTraceFallbackDirName;
}

std::string InstalledDataDirectory(const std::string& programDir) {
    const std::string dir = ParentDirectory(programDir) + "/share/veilstrand";
    return IsDirectory(dir) ? dir : std::string();
}

std::string WritableDirectory(const std::string& programDir) {
    if (InstalledDataDirectory(programDir).empty() && IsOwnWritableDirectory(programDir))
        return programDir;
    const std::string dir = UserDataDirectory();
    CreateHierarchy((dir + "/").c_str(), nullptr);  // a failure shows when a file is opened
    return dir;
}

std::string CountryDatabasePath(const std::string& programDir) {
    const std::string name = std::string("/") + kCountryDatabaseFileName;
    if (const std::string installed = InstalledDataDirectory(programDir);
        !installed.empty() && PathExists((installed + name).c_str()))
        return installed + name;
    if (PathExists((programDir + name).c_str()))
        return programDir + name;
    return WritableDirectory(programDir) + name;
}

std::string WritableFilePath(const char* fileName) {
    const std::string programDir = GetModuleDirectory();
    return programDir.empty() ? programDir : WritableDirectory(programDir) + "/" + fileName;
}
