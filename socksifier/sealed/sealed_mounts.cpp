/*
 * Replaces what the C library reads to resolve names, inside the current mount namespace.
 * SealMounts first cuts mount propagation, then resolves the two target paths, writes the
 * replacement files into a scratch directory and binds them over the targets, and last covers the
 * resolver sockets with an empty file. The scratch directory is removed when SealMounts returns,
 * on success and failure alike. Helpers report through Fail, which keeps errno intact for the
 * caller.
 */
#include "socksifier/sealed/sealed_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"

namespace vss {
namespace {

using platform::UniqueFd;

// ReadSmallFile treats a file of this size or more as unreadable instead of using a cut-off copy.
constexpr size_t kMostSystemText = 64 * 1024;

// The sockets through which a lookup would leave the namespace to a daemon outside.
const char* const kResolverSockets[] = {
    "/run/nscd/socket",
    "/var/run/nscd/socket",
    "/run/systemd/resolve/io.systemd.Resolve",
};

// Building the message may change errno, so it is saved first and put back after. With errno 0 the
// text stands alone. The fixed false result lets a caller report and return in one statement.
bool Fail(std::string& error, const std::string& what) {
    const int saved = errno;
    error = saved ? what + ": " + std::strerror(saved) : what;
    errno = saved;
    return false;
}

std::string ReadSmallFile(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // A file that cannot be opened also gives an empty string, which SealedNsswitch answers with
    // its built-in text.
    while (fd && text.size() < kMostSystemText &&
           (got = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    return text.size() < kMostSystemText ? text : std::string();
}

// The word before the colon of an nsswitch line ("hosts" in "  hosts :files").
std::string Database(const std::string& line) {
    // Blank lines and comments give an empty name, so they do not count as entries.
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#')
        return {};
    const size_t end = line.find_first_of(" \t:", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A directory of our own inside `parent`, removed with the files we put there.
class ScratchDirectory {
public:
    bool Make(const std::string& parent, std::string& error) {
        std::string pattern = parent + "/sealed-XXXXXX";
        // mkdtemp fills in the X's in place. `path_` is set only on success, so after a failure
        // the destructor has nothing to remove.
        if (!::mkdtemp(pattern.data()))
            return Fail(error, "cannot make a directory in " + parent);
        path_ = pattern;
        return true;
    }
    ~ScratchDirectory() {
        // The files go first because rmdir refuses a directory that still has entries.
        for (const std::string& name : files_)
            ::unlink((path_ + "/" + name).c_str());
        if (!path_.empty())
            ::rmdir(path_.c_str());
    }

    // Writes a new file (never through a link, never over one that is there).
    UniqueFd Write(const std::string& name, const std::string& text, mode_t mode,
                   std::string& error) {
        const std::string path = path_ + "/" + name;
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            Fail(error, "cannot write " + path);
            return fd;
        }
        // Recorded before the contents are written, so a file whose write fails halfway is still
        // unlinked.
        files_.push_back(name);
        size_t done = 0;
        // A write may take only part of the text; `done` moves on by what was accepted and the
        // rest is tried again.
        while (done < text.size()) {
            const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                Fail(error, "cannot write " + path);
                return UniqueFd();
            }
            done += static_cast<size_t>(wrote);
        }
        return fd;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Binds the file behind `source` over `target` (a resolved path), read-only. Both are named
// through descriptors, so nothing can swap a link in between.
bool BindReadOnly(int source, const std::string& target, std::string& error) {
    // O_PATH pins the target without opening it for reading, which also works for a socket, and
    // O_NOFOLLOW keeps a link put there later from being followed.
    UniqueFd place(::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!place)
        return Fail(error, "cannot open " + target);
    if (::mount(FdPath(source).c_str(), FdPath(place.get()).c_str(), nullptr, MS_BIND, nullptr) !=
        0)
        return Fail(error, "cannot mount over " + target);
    // A read-only remount must keep the flags the mount it came from has locked.
    struct statvfs info {};
    // The bind call ignores MS_RDONLY, so read-only takes this second step. MS_BIND together with
    // MS_REMOUNT limits the change to this one mount instead of the whole filesystem. The call
    // goes by path because `place` still stands for the covered file.
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    // For a source on a nosuid,nodev mount the remount asks for both again; leaving out a locked
    // flag would make the kernel refuse with EPERM.
    if (::statvfs(target.c_str(), &info) == 0) {
        flags |= (info.f_flag & ST_NOSUID) ? MS_NOSUID : 0;
        flags |= (info.f_flag & ST_NODEV) ? MS_NODEV : 0;
        flags |= (info.f_flag & ST_NOEXEC) ? MS_NOEXEC : 0;
        flags |= (info.f_flag & ST_NOATIME) ? MS_NOATIME : 0;
        flags |= (info.f_flag & ST_NODIRATIME) ? MS_NODIRATIME : 0;
        flags |= (info.f_flag & ST_RELATIME) ? MS_RELATIME : 0;
    }
    if (::mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0)
        return Fail(error, "cannot make " + target + " read-only");
    return true;
}

// The file a fixed path stands for: itself, or the end of its links. Empty with `error` set
// when it is missing or a link leads nowhere.
std::string Resolve(const char* path, std::string& error) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved))
        return resolved;
    struct stat info {};
    if (::lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
        char target[PATH_MAX] = {};
        const ssize_t length = ::readlink(path, target, sizeof target - 1);
        // The sentence already says what is wrong, so errno is cleared to keep Fail from adding
        // its text.
        errno = 0;
        Fail(error, std::string(path) + " is a symbolic link to " +
                        (length > 0 ? std::string(target, static_cast<size_t>(length))
                                    : std::string("?")) +
                        ", which does not exist, so there is no file to put the sealed one over");
    } else {
        Fail(error, std::string("cannot find ") + path);
    }
    return {};
}

}  // namespace

std::string SealedResolvConf() {
    return "# Written for a sealed launch: names go to the proxy through the relay.\n"
           "nameserver 127.0.0.53\n"
           "options edns0\n";
}

// Copies line by line, putting the fixed hosts line where the first one stood and dropping later
// ones. "passwd: files", "hosts: mdns dns", "hosts: files" becomes "passwd: files", "hosts: files
// dns". A last line without a newline gains one.
std::string SealedNsswitch(const std::string& system) {
    static const char kHosts[] = "hosts: files dns";
    std::string text;
    bool hosts = false;
    bool anything = false;
    size_t at = 0;
    while (at < system.size()) {
        size_t end = system.find('\n', at);
        if (end == std::string::npos)
            end = system.size();
        const std::string line = system.substr(at, end - at);
        at = end + 1;
        const std::string database = Database(line);
        anything = anything || !database.empty();
        if (database == "hosts") {
            if (!hosts)
                text += std::string(kHosts) + "\n";
            hosts = true;
        } else {
            text += line + "\n";
        }
    }
    // A file of nothing but comments and blank lines counts as empty, and its text is discarded.
    if (!anything)
        return "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n" +
               std::string(kHosts) +
               "\nnetworks: files\nprotocols: files\nservices: files\nethers: files\n"
               "rpc: files\n";
    if (!hosts)
        text += std::string(kHosts) + "\n";
    return text;
}

bool SealMounts(const std::string& runDirectory, std::string& error) {
    errno = 0;
    // This comes before the binds, since on a shared mount they would propagate to the namespace
    // outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(error, "cannot make the mounts private");
    const std::string resolvTarget = Resolve("/etc/resolv.conf", error);
    if (resolvTarget.empty())
        return false;
    const std::string nsswitchTarget = Resolve("/etc/nsswitch.conf", error);
    if (nsswitchTarget.empty())
        return false;

    ScratchDirectory directory;
    if (!directory.Make(runDirectory, error))
        return false;
    UniqueFd resolv = directory.Write("resolv.conf", SealedResolvConf(), 0644, error);
    // Each write runs only if the one before it succeeded, so `error` keeps the first failure and
    // testing `blank` covers all three. The system's file is read here, before the bind hides it.
    UniqueFd nsswitch =
        resolv ? directory.Write("nsswitch.conf",
                                 SealedNsswitch(ReadSmallFile("/etc/nsswitch.conf")), 0644, error)
               : UniqueFd();
    // Connecting to a regular file in place of a socket is refused, so a lookup fails there at
    // once instead of reaching the daemon.
    UniqueFd blank = nsswitch ? directory.Write("no-resolver-daemon", "", 0600, error) : UniqueFd();
    if (!blank)
        return false;
    if (!BindReadOnly(resolv.get(), resolvTarget, error) ||
        !BindReadOnly(nsswitch.get(), nsswitchTarget, error))
        return false;

    std::vector<std::string> hidden;
    for (const char* socket : kResolverSockets) {
        char resolved[PATH_MAX];
        struct stat info {};
        // A path that is absent or not a socket is skipped without error. Where /var/run links to
        // /run, the first two entries resolve to the same path and it is covered once.
        if (!::realpath(socket, resolved) || ::stat(resolved, &info) != 0 ||
            !S_ISSOCK(info.st_mode))
            continue;
        bool seen = false;
        for (const std::string& path : hidden)
            seen = seen || path == resolved;
        if (seen)
            continue;
        if (!BindReadOnly(blank.get(), resolved, error))
            return false;
        hidden.emplace_back(resolved);
    }
    return true;
}

}  // namespace vss
