#include "shell/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/process.h"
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

// The per-user base of the private temporary directory, ending with '/'.
std::string TempBase() {
    std::string base = platform::UserTempBase();
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base;
}

// Makes the private temporary directory when missing and checks it; `dir` ends with '/'.
bool MakePrivateDirectory(std::string& dir) {
    const std::string base = TempBase();
    Trace(TRACE_ERROR, "SRGetTempFileName: temp path %s", base.c_str());
    if (!MakePrivateHierarchy(base))
        return false;
    dir = base + kPrivateTempDirName + "/";
    Trace(TRACE_DETAIL, "SRGetTempFileName: full name %s", dir.c_str());
    return MakePrivateHierarchy(dir);
}

constexpr char kRunPrefix[] = "run-";
constexpr char kOwnerFile[] = "owner.lock";
constexpr int kRunDirectoryAttempts = 3;

// Makes one run directory with its owner file locked. It is made under another name and
// renamed into place once the lock is held, so that a sweep never finds it unowned.
bool TryMakeRunDirectory(const std::string& privateDir, std::string& path,
                         platform::UniqueFd& lock) {
    std::string pending = privateDir + ".new-XXXXXX";
    if (!::mkdtemp(pending.data()))
        return false;
    platform::UniqueFd owner(::open((pending + "/" + kOwnerFile).c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const std::string suffix = pending.substr(pending.size() - 6);
    const std::string target = privateDir + kRunPrefix + suffix;
    if (!owner || ::flock(owner.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        DeleteTree((pending + "/").c_str());
        errno = error;
        return false;
    }
    path = target + "/";
    lock = std::move(owner);
    return true;
}

}  // namespace

bool CreateRunDirectory(std::string& path, platform::UniqueFd& lock) {
    // A sweep of another process may remove the empty private directory meanwhile: made again.
    for (int attempt = 0; attempt < kRunDirectoryAttempts; ++attempt) {
        std::string privateDir;
        if (!MakePrivateDirectory(privateDir))
            return false;
        if (TryMakeRunDirectory(privateDir, path, lock))
            return true;
    }
    Trace(TRACE_ERROR, "CreateRunDirectory failed - %d", errno);
    return false;
}

void SweepRunDirectories() {
    const std::string privateDir = TempBase() + kPrivateTempDirName + "/";
    std::unique_ptr<DIR, DirCloser> listing(::opendir(privateDir.c_str()));
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name(entry->d_name);
        const std::string dir = privateDir + name + "/";
        struct stat info {};
        // Without the slash, so that a symbolic link is not followed.
        if (!name.starts_with(kRunPrefix) || ::lstat((privateDir + name).c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode))
            continue;
        // Held by its owner, or by this sweep until the directory is gone.
        platform::UniqueFd owner(
            ::open((dir + kOwnerFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!owner || ::flock(owner.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (platform::IsAnythingMappedUnder(dir))
            continue;
        if (DeleteTree(dir.c_str()))
            Trace(TRACE_DETAIL, "Removed the files of an ended run: %s", dir.c_str());
    }
    listing.reset();
    // Only succeeds when empty: what others still use keeps it.
    ::rmdir(privateDir.c_str());
}

bool SRGetTempFileName(const char* fileName, std::string& fullName) {
    std::string dir;
    if (!MakePrivateDirectory(dir))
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
