/*
 * Copies a resource built into the program to a file on disk. CRIF settles the target path, looks
 * the resource up and checks it, then hands both to WriteResource. That fills a temporary file,
 * syncs it, sets its mode and renames it over the target. Until the rename succeeds, a PendingFile
 * guard removes the temporary file on every early return.
 */
#include "shell/embedded_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/unique_fd.h"
#include "shell/temp_files.h"
#include "shell/tracer.h"

namespace {

// Both id and type must match, and the first match wins. `type` must not be null; CRIF turns null
// into an empty string beforehand.
const EmbeddedResource* FindResource(const CResourceModule& module, int id, const char* type) {
    for (const EmbeddedResource& resource : module.resources) {
        if (resource.id == id && std::strcmp(resource.type, type) == 0)
            return &resource;
    }
    return nullptr;
}

// The process umask, read without changing it: umask(2) can only be read by setting it, which
// would briefly loosen the mode of files that other threads create meanwhile.
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The field is octal, and strtoul skips the blank before it: "Umask: 0027" gives 027.
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
    // Fallback when /proc gives no such line. The mask held between the two calls is 022, so files
    // created by other threads meanwhile are still not writable by group or others.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool IsElf(const EmbeddedResource& resource) {
    static constexpr unsigned char kMagic[] = {0x7f, 'E', 'L', 'F'};
    // The size test comes first so that memcmp never reads past a shorter resource.
    return resource.size >= sizeof(kMagic) &&
           std::memcmp(resource.data, kMagic, sizeof(kMagic)) == 0;
}

// Removes the half-made file beside the target unless it was renamed into place.
class PendingFile {
public:
    explicit PendingFile(std::string path) : path_(std::move(path)) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (!kept_) {
            // unlink may overwrite errno, which still describes the failure that led here.
            const int saved = errno;
            ::unlink(path_.c_str());
            errno = saved;
        }
    }

    const std::string& path() const { return path_; }
    void Keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

bool WriteResource(const EmbeddedResource& resource, const std::string& target) {
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // mkostemp replaces the X's in place, so `pattern` then holds the real name.
    std::string pattern = target + ".XXXXXX";
    platform::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) {
        Trace(TRACE_ERROR, "CRIF: CreateFile(%s) failure %d", target.c_str(), errno);
        return false;
    }
    PendingFile pending(std::move(pattern));

    const int size = static_cast<int>(resource.size);
    const ssize_t written = ::write(fd.get(), resource.data, resource.size);
    if (written < 0) {
        Trace(TRACE_ERROR, "CRIF: WriteFile(%s, %d) failure %d", target.c_str(), size, errno);
        return false;
    }
    // A short write counts as failure and is not continued. It sets no errno, so EIO is supplied.
    if (static_cast<size_t>(written) != resource.size) {
        errno = EIO;
        Trace(TRACE_ERROR, "CRIF: WriteFile(%s, %d) failure2 %d", target.c_str(),
              static_cast<int>(written), errno);
        return false;
    }
    // The data must be on disk before the rename makes it visible under the target name.
    if (::fsync(fd.get()) != 0) {
        Trace(TRACE_ERROR, "CRIF: WriteFile(%s, %d) failure %d", target.c_str(), size, errno);
        return false;
    }
    // mkostemp creates the file as 0600, and fchmod ignores the umask, so it is applied here: an
    // ELF file under umask 027 gets 0750.
    const mode_t mode = (IsElf(resource) ? 0755 : 0644) & ~CurrentUmask();
    if (::fchmod(fd.get(), mode) != 0) {
        Trace(TRACE_ERROR, "CRIF: chmod(%s) failure %d", pending.path().c_str(), errno);
        return false;
    }
    fd.reset();
    // A process still running from the old file keeps its inode; the name gets the new one.
    if (::rename(pending.path().c_str(), target.c_str()) != 0) {
        Trace(TRACE_ERROR, "CRIF: MoveFile(%s) failure %d", target.c_str(), errno);
        return false;
    }
    // The temporary name is gone after the rename, so the guard must not unlink it.
    pending.Keep();
    return true;
}

}  // namespace

bool CRIF(int id, const char* type, const char* fileName, std::string& outPath, bool useGivenPath,
          const CResourceModule* module) {
    if (!type)
        type = "";
    Trace(TRACE_INFO, "CRIF: (%d, %s)", id, type);

    std::string target;
    if (useGivenPath) {
        target = fileName ? fileName : "";
        if (target.empty() || target.size() >= kMaxPathChars) {
            errno = target.empty() ? EINVAL : ENAMETOOLONG;
            Trace(TRACE_ERROR, "CRIF: bad target path (%zu characters)", target.size());
            return false;
        }
    } else if (!SRGetTempFileName(fileName, target)) {
        Trace(TRACE_ERROR, "CRIF: SRGetTempFileName failure");
        return false;
    }

    const EmbeddedResource* resource =
        FindResource(module ? *module : ProgramResources(), id, type);
    if (!resource) {
        errno = ENOENT;
        Trace(TRACE_ERROR, "CRIF: FindResource failure %d", errno);
        return false;
    }
    if (resource->size == 0) {
        errno = ENODATA;
        Trace(TRACE_ERROR, "CRIF: SizeofResource failure %d", errno);
        return false;
    }
    if (!resource->data) {
        errno = EFAULT;
        Trace(TRACE_ERROR, "CRIF: LockResource failure");
        return false;
    }

    if (!WriteResource(*resource, target))
        return false;
    // Stored only on success; after a failure the caller's string is unchanged.
    if (!useGivenPath)
        outPath = std::move(target);
    return true;
}
