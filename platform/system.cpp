#include "platform/system.h"

#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

std::string ProgramFilePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

unsigned CurrentThreadId() {
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

bool QueryOsVersion(OsVersion& out) {
    struct utsname name {};
    if (::uname(&name) != 0)
        return false;
    out = {name.sysname, name.release, name.version, name.machine};
    return true;
}

bool SystemRandomBytes(void* buffer, size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = ::getrandom(out + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

std::string GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace platform
