#include "platform/user_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/system.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

std::string AbsoluteEnv(const char* name) {
    std::string value = GetEnv(name);
    return (!value.empty() && value.front() == '/') ? value : std::string();
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::string HomeDirectory() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty())
        return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::string ConfigHome() {
    std::string dir = AbsoluteEnv("XDG_CONFIG_HOME");
    return dir.empty() ? HomeDirectory() + "/.config" : dir;
}

std::string DataHome() {
    std::string dir = AbsoluteEnv("XDG_DATA_HOME");
    return dir.empty() ? HomeDirectory() + "/.local/share" : dir;
}

std::string RuntimeDir() {
    return AbsoluteEnv("XDG_RUNTIME_DIR");
}

std::string SharedTempDir() {
    const std::string tmp = AbsoluteEnv("TMPDIR");
    return WithoutTrailingSlashes(tmp.empty() ? "/tmp" : tmp);
}

std::string SharedUserTempBase() {
    return SharedTempDir() + "/veilstrand-" + std::to_string(::geteuid());
}

std::string UserTempBase() {
    std::string runtime = RuntimeDir();
    return runtime.empty() ? SharedUserTempBase() : runtime;
}

std::string UserName(unsigned uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found || !found->pw_name)
        return {};
    return found->pw_name;
}

bool MakeDirectoryPrivate(const std::string& path) {
    // O_NOFOLLOW only refuses a symlink in the last component, and only without a trailing slash.
    UniqueFd fd(::open(WithoutTrailingSlashes(path).c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return false;
    if (info.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return false;
    return true;
}

}  // namespace platform
