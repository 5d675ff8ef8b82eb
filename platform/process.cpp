/*
 * Starts other programs with posix_spawn, either detached and reaped by a background thread or in
 * the foreground with the caller waiting, and searches /proc for mapped files. A start gathers
 * file actions and attributes step by step, carries the first error in `result`, builds the
 * environment and spawns. Both SpawnDetached overloads go through StartDetached, while
 * SpawnAndWait sets up its own child and leaves the standard streams alone. Both ways turn the
 * wait status into one number with StatusOf.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "platform/exec_args.h"

extern char** environ;

namespace platform {
namespace {

// Ties init and destroy to the scope, so early returns release the actions too.
struct Actions {
    posix_spawn_file_actions_t actions;
    Actions() { posix_spawn_file_actions_init(&actions); }
    ~Actions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
    posix_spawnattr_t attributes;
    Attributes() { posix_spawnattr_init(&attributes); }
    ~Attributes() { posix_spawnattr_destroy(&attributes); }
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Our environment with `extras` put over it; `storage` holds the strings the pointers name.
std::vector<char*> Environment(const SpawnExtras& extras, std::vector<std::string>& storage) {
    storage.clear();
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const size_t equals = text.find('=');
        // The name keeps its '=': "PATH=/bin" gives "PATH=", which an extra "PATHEXT=x" does not
        // match. An entry without '=' gives an empty name and is passed on unchanged.
        const std::string name = text.substr(0, equals == std::string::npos ? 0 : equals + 1);
        bool replaced = false;
        for (const std::string& extra : extras.environment)
            replaced = replaced || (!name.empty() && extra.compare(0, name.size(), name) == 0);
        if (!replaced)
            storage.push_back(text);
    }
    storage.insert(storage.end(), extras.environment.begin(), extras.environment.end());
    return ExecArgs(storage);
}

// The inherited descriptor: a dup2 onto itself clears its close-on-exec flag in the child.
int AddInherited(posix_spawn_file_actions_t& actions, const SpawnExtras& extras) {
    return extras.inheritedFd >= 0
               ? posix_spawn_file_actions_adddup2(&actions, extras.inheritedFd, extras.inheritedFd)
               : 0;
}

int StatusOf(int waitStatus) {
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
}

// The detached start; the started process's id, or -1 with `error`.
pid_t StartDetached(const std::vector<std::string>& argv, const std::string& workingDirectory,
                    int& error, const SpawnExtras& extras) {
    if (argv.empty() || argv[0].empty()) {
        error = ENOENT;
        return -1;
    }
    std::vector<char*> args = ExecArgs(argv);

    Actions files;
    Attributes attributes;
    // The posix_spawn family returns its error number instead of setting errno, so `result` is
    // tested before each further step and the first failure is kept.
    int result =
        posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (result == 0)
        result = posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null",
                                                  O_WRONLY, 0);
    // Actions run in the order they were added, so standard error copies a standard output that is
    // already /dev/null.
    if (result == 0)
        result = posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO);
    // The directory changes before the exec, so a relative program path with a slash is resolved
    // from `workingDirectory`.
    if (result == 0 && !workingDirectory.empty())
        result = posix_spawn_file_actions_addchdir_np(&files.actions, workingDirectory.c_str());
    if (result == 0)
        result = AddInherited(files.actions, extras);
    // The mask and the default set given below take effect only with their flags set here.
    if (result == 0)
        result = posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSID |
                                                                      POSIX_SPAWN_SETSIGMASK |
                                                                      POSIX_SPAWN_SETSIGDEF);
    // The child starts with no signal blocked and the ones we catch at their defaults.
    sigset_t none, caught;
    sigemptyset(&none);
    sigemptyset(&caught);
    // An ignored signal stays ignored across an exec, so it has to be reset explicitly.
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&caught, signalNumber);
    if (result == 0)
        result = posix_spawnattr_setsigmask(&attributes.attributes, &none);
    if (result == 0)
        result = posix_spawnattr_setsigdefault(&attributes.attributes, &caught);

    // Declared out here because the pointers in `environment` refer to its strings, which must
    // live until the spawn returns.
    std::vector<std::string> storage;
    const std::vector<char*> environment = Environment(extras, storage);
    pid_t pid = -1;
    if (result == 0) {
        // Only a name without a slash is searched for in PATH.
        result = argv[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, args[0], &files.actions, &attributes.attributes,
                                    args.data(), environment.data())
                     : posix_spawn(&pid, args[0], &files.actions, &attributes.attributes,
                                   args.data(), environment.data());
    }
    if (result != 0) {
        error = result;
        return -1;
    }
    return pid;
}

}  // namespace

bool SpawnDetached(const std::vector<std::string>& argv, const std::string& workingDirectory,
                   int& error, std::shared_future<int>& ended, const SpawnExtras& extras) {
    const pid_t pid = StartDetached(argv, workingDirectory, error, extras);
    if (pid < 0)
        return false;
    // Shared with the thread, which may outlive this call and the caller's interest in the result.
    auto status = std::make_shared<std::promise<int>>();
    ended = status->get_future().share();
    std::thread([pid, status] {
        int waitStatus = 0;
        // waitpid is repeated when a signal interrupts it; otherwise the child could be left
        // unreaped.
        while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        status->set_value(StatusOf(waitStatus));
    }).detach();
    return true;
}

bool SpawnDetached(const std::vector<std::string>& argv, const std::string& workingDirectory,
                   int& error, const SpawnExtras& extras) {
    // Dropping this future does not block, since it comes from a promise and not from std::async.
    std::shared_future<int> unwatched;
    return SpawnDetached(argv, workingDirectory, error, unwatched, extras);
}

int SpawnAndWait(const std::vector<std::string>& argv, const std::string& workingDirectory,
                 int& error, const SpawnExtras& extras) {
    if (argv.empty() || argv[0].empty()) {
        error = ENOENT;
        return -1;
    }
    std::vector<char*> args = ExecArgs(argv);

    Actions files;
    Attributes attributes;
    int result = 0;
    // No new session and no redirection here: the child stays on our terminal, where Ctrl-C
    // reaches it as well as us.
    if (!workingDirectory.empty())
        result = posix_spawn_file_actions_addchdir_np(&files.actions, workingDirectory.c_str());
    if (result == 0)
        result = AddInherited(files.actions, extras);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // SIGINT and SIGQUIT must be in this set, since we ignore them before the spawn and the child
    // would otherwise inherit that.
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, signalNumber);
    if (result == 0)
        result = posix_spawnattr_setflags(&attributes.attributes,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (result == 0)
        result = posix_spawnattr_setsigmask(&attributes.attributes, &none);
    if (result == 0)
        result = posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);

    // Set before the spawn, so there is no moment in which the child runs and a Ctrl-C would still
    // end us.
    struct sigaction ignore {
    }, oldInt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);
    std::vector<std::string> storage;
    const std::vector<char*> environment = Environment(extras, storage);
    pid_t pid = -1;
    // Unlike the detached start, this takes argv[0] as a path even without a slash; PATH is not
    // searched.
    if (result == 0)
        result = posix_spawn(&pid, args[0], &files.actions, &attributes.attributes, args.data(),
                             environment.data());
    int status = 0;
    // A failed start skips the wait but still passes the two restoring calls below before it
    // returns.
    if (result == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    if (result != 0) {
        error = result;
        return -1;
    }
    return StatusOf(status);
}

namespace {

// Whether any process we can see maps a file whose path `matches`; the path is the last field
// of a line of /proc/<pid>/maps, with " (deleted)" after it when the file was replaced.
template <typename Matches>
bool AnyMapping(const Matches& matches) {
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc)
        return false;
    static const std::string kDeleted = " (deleted)";
    while (const dirent* entry = ::readdir(proc.get())) {
        // Process directories have numeric names; the other entries of /proc are passed over.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        // A process whose maps we may not read yields no lines and so counts as mapping nothing.
        std::ifstream maps(std::string("/proc/") + entry->d_name + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            // The first " /" starts the path, and the rest of the line is taken whole, so spaces
            // in file names survive. Anonymous memory and names such as [heap] have no such match.
            const size_t at = line.find(" /");
            if (at == std::string::npos)
                continue;
            std::string path = line.substr(at + 1);
            if (path.ends_with(kDeleted))
                path.resize(path.size() - kDeleted.size());
            if (matches(path))
                return true;
        }
    }
    return false;
}

}  // namespace

bool IsMappedByAnyProcess(const std::string& path) {
    // Plain string comparison: `path` has to be spelled as the kernel lists it, absolute and with
    // symbolic links resolved.
    return AnyMapping([&](const std::string& mapped) { return mapped == path; });
}

bool IsAnythingMappedUnder(const std::string& directory) {
    // The closing '/' matters: "/opt/app/" matches "/opt/app/lib.so" but not "/opt/app2/lib.so",
    // while "/opt/app" would match both.
    return AnyMapping([&](const std::string& mapped) { return mapped.starts_with(directory); });
}

}  // namespace platform
