#include "shell/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"
#include "resources/string_table.h"
#include "shell/create_hierarchy.h"
#include "shell/installation.h"
#include "shell/string_format.h"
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

std::string WithSlash(std::string path) {
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path;
}

std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The per-user base of the private temporary directory, ending with '/'.
std::string TempBase() {
    return WithSlash(platform::UserTempBase());
}

// What stands where a private directory of ours belongs, when it is not one: another user's
// directory, a symbolic link or a file.
struct Intruder {
    std::string path;
    const char* kind;
    unsigned uid;
    std::string user;
};

std::optional<Intruder> FindIntruder(const std::string& dir) {
    const std::string path = WithoutSlash(dir);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()))
        return std::nullopt;
    const char* kind = S_ISLNK(info.st_mode)   ? "a symbolic link"
                       : S_ISDIR(info.st_mode) ? "a folder"
                                               : "a file";
    std::string user = platform::UserName(info.st_uid);
    return Intruder{path, kind, info.st_uid, user.empty() ? "an unknown user" : user};
}

// The private directory of this process alone, "<shared base>-XXXXXX/", used when the shared
// one is taken. Its lock is held while it is in use, so that no other process sweeps it.
struct Fallback {
    std::string dir;
    platform::UniqueFd lock;
};

Fallback& OwnFallback() {
    static Fallback fallback;
    return fallback;
}

// Why the last attempt failed when the directory was taken and no fallback could be made.
std::string& Refusal() {
    static std::string text;
    return text;
}

constexpr int kFallbackAttempts = 3;

bool MakeFallback(std::string& dir) {
    Fallback& own = OwnFallback();
    if (!own.dir.empty() && platform::MakeDirectoryPrivate(own.dir)) {
        dir = own.dir;
        return true;
    }
    own = {};
    for (int attempt = 0; attempt < kFallbackAttempts; ++attempt) {
        std::string path = platform::SharedUserTempBase() + "-XXXXXX";
        if (!::mkdtemp(path.data()))
            return false;
        platform::UniqueFd lock(
            ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held {};
        struct stat named {};
        // Another process's sweep may have removed it, still empty, before it was locked.
        if (lock && ::flock(lock.get(), LOCK_EX) == 0 && ::fstat(lock.get(), &held) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            own.dir = path + "/";
            own.lock = std::move(lock);
            dir = own.dir;
            Trace(TRACE_WARNING, "SRGetTempFileName: using %s instead", dir.c_str());
            return true;
        }
    }
    errno = EAGAIN;
    return false;
}

// Makes the private temporary directory when missing and checks it; `dir` ends with '/'.
// Where the shared one is taken (only where all users may create names: without a runtime
// directory), this process gets a private directory of its own.
bool MakePrivateDirectory(std::string& dir) {
    Refusal().clear();
    if (!OwnFallback().dir.empty())
        return MakeFallback(dir);
    const std::string base = TempBase();
    Trace(TRACE_ERROR, "SRGetTempFileName: temp path %s", base.c_str());
    if (MakePrivateHierarchy(base)) {
        dir = base + kPrivateTempDirName + "/";
        Trace(TRACE_DETAIL, "SRGetTempFileName: full name %s", dir.c_str());
        if (MakePrivateHierarchy(dir))
            return true;
    }
    int error = errno;
    std::optional<Intruder> intruder = FindIntruder(base);
    if (!intruder)
        intruder = FindIntruder(base + kPrivateTempDirName);
    if (intruder) {
        Trace(TRACE_ERROR, "SRGetTempFileName: %s is %s owned by %s (uid %u)",
              intruder->path.c_str(), intruder->kind, intruder->user.c_str(), intruder->uid);
    }
    // The runtime directory is the user's alone: nobody else can have put anything there.
    if (!intruder || !platform::RuntimeDir().empty()) {
        errno = error;
        return false;
    }
    if (MakeFallback(dir))
        return true;
    error = errno;
    Trace(TRACE_ERROR, "SRGetTempFileName: no private directory of our own - %d", error);
    Refusal() = FormatResourceString(IDS_TEMP_DIR_TAKEN, intruder->path.c_str(), intruder->kind,
                                     intruder->user.c_str(), intruder->uid, std::strerror(error));
    errno = error;
    return false;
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

namespace {

// Deletes the run directories of `privateDir` whose owner has ended and whose files nobody
// maps, then `privateDir` itself when nothing else is left in it; whether it went.
bool SweepPrivateDirectory(const std::string& privateDir) {
    std::unique_ptr<DIR, DirCloser> listing(::opendir(privateDir.c_str()));
    if (!listing)
        return false;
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
    return ::rmdir(privateDir.c_str()) == 0;
}

// The fallback directories of processes that have ended: a program started from one may have
// outlived the process, which then had to leave it behind.
void SweepEndedFallbacks() {
    const std::string base = platform::SharedUserTempBase();
    const std::string parent = base.substr(0, base.rfind('/') + 1);
    const std::string prefix = base.substr(parent.size()) + "-";
    std::unique_ptr<DIR, DirCloser> listing(::opendir(parent.c_str()));
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name(entry->d_name);
        const std::string dir = parent + name + "/";
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6 ||
            dir == OwnFallback().dir)
            continue;
        platform::UniqueFd lock(
            ::open((parent + name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!lock || ::fstat(lock.get(), &info) != 0 || info.st_uid != ::geteuid() ||
            (info.st_mode & 077) != 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (SweepPrivateDirectory(dir))
            Trace(TRACE_DETAIL, "Removed the private directory of an ended process: %s",
                  dir.c_str());
    }
}

}  // namespace

void SweepRunDirectories() {
    Fallback& own = OwnFallback();
    if (!own.dir.empty()) {
        if (SweepPrivateDirectory(own.dir))
            own = {};
    } else {
        // Only directories of ours: a link planted in their place is not followed.
        const std::string base = TempBase();
        const std::string privateDir = base + kPrivateTempDirName + "/";
        if (platform::MakeDirectoryPrivate(base) && platform::MakeDirectoryPrivate(privateDir))
            SweepPrivateDirectory(privateDir);
    }
    if (platform::RuntimeDir().empty())
        SweepEndedFallbacks();
}

std::string TempDirectoryRefusal() {
    return Refusal();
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
