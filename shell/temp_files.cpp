#include "shell/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/unique_fd.h"
#include "platform/user_dirs.h"
#include "shell/create_hierarchy.h"
#include "shell/installation.h"
#include "shell/tracer.h"

namespace {

// Creates `dir` (ending with '/') when missing and checks that only we can use it: a symlink or
// a directory open to others would let another user plant the files we hand to applications.
bool MakePrivateHierarchy(const std::string& dir) {
    if (CreateHierarchy(dir.c_str(), nullptr) && platform::MakeDirectoryPrivate(dir))
        return true;
    Trace(TRACE_ERROR, "SRGetTempFileName: CreateHierarchy failed - %d", errno);
    return false;
}

bool RefuseTooLong(const std::string& path) {
    if (path.size() < kMaxPathChars)
        return false;
    errno = ENAMETOOLONG;
    Trace(TRACE_ERROR, "SRGetTempFileName: path too long (%zu characters)", path.size());
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool SRGetTempFileName(const char* fileName, std::string& fullName) {
    std::string dir = platform::UserTempBase();
    Trace(TRACE_ERROR, "SRGetTempFileName: temp path %s", dir.c_str());
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    if (!MakePrivateHierarchy(dir))
        return false;

    dir += kPrivateTempDirName;
    dir += '/';
    Trace(TRACE_DETAIL, "SRGetTempFileName: full name %s", dir.c_str());
    if (!MakePrivateHierarchy(dir))
        return false;

    std::string path;
    if (fileName) {
        path = dir + fileName;
        if (RefuseTooLong(path))
            return false;
    } else {
        static constexpr char kSuffix[] = ".tmp";
        path = dir + "nhrXXXXXX" + kSuffix;
        // Checked before creating, so that a refused name leaves no file behind.
        if (RefuseTooLong(path))
            return false;
        platform::UniqueFd fd(::mkostemps(path.data(), sizeof(kSuffix) - 1, O_CLOEXEC));
        if (!fd) {
            Trace(TRACE_ERROR, "SRGetTempFileName: GetTempFileName failed (%d)", errno);
            return false;
        }
    }
    Trace(TRACE_DETAIL, "SRGetTempFileName: full_name = %s", path.c_str());
    fullName = std::move(path);
    return true;
}

bool DeleteTree(const char* path) {
    std::unique_ptr<DIR, DirCloser> listing(::opendir(path));
    if (!listing)
        return errno == ENOENT;
    const std::string dir(path);
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const std::string child = dir + name;
        struct stat info {};
        if (::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            // A read-only subdirectory could be neither listed nor emptied without this.
            ::chmod(child.c_str(), (info.st_mode & 07777) | S_IRWXU);
            if (!DeleteTree((child + '/').c_str()))
                return false;
        } else {
            // Files and symbolic links alike; a link is removed, never followed.
            ::unlink(child.c_str());
        }
    }
    listing.reset();
    return ::rmdir(path) == 0;
}
