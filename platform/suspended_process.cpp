/*
 * Creates a process that waits before running its program, so that environment variables can still
 * be added to it. Create resolves the command line, forks and registers the child;
 * AddSuspendedEnvironment sends assignments by process id over a socket; Resume sends an empty
 * record, on which the child builds its environment and calls execve. A second channel, a pipe,
 * brings back the errno of a failed exec. The registry of waiting children is shared by all
 * threads under registryMutex, and destroying the object before Resume makes the child exit
 * without running the program.
 */
#include "platform/suspended_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/command_line.h"
#include "platform/exec_args.h"
#include "platform/executable_lookup.h"

extern char** environ;

namespace platform {
namespace {

// What a waiting child can take: its assignments and their count. Allocated before the fork,
// as the child of a threaded process may not allocate.
constexpr size_t kControlBufferSize = 64 * 1024;
// Counts distinct names; assigning the same name again reuses its slot.
constexpr size_t kMaxAssignments = 64;

// Waiting children by process id, with our end of their release socket.
std::mutex registryMutex;
// Callers hold registryMutex for as long as they use the map or a descriptor found in it.
std::map<int, int>& Registry() {
    static std::map<int, int> registry;
    return registry;
}

int SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // With MSG_NOSIGNAL a child that has already died gives EPIPE here instead of a SIGPIPE
        // that could end us.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return 0;
}

// An empty range is skipped: when the lower kept descriptor is 3, the first call asks for 3 to 2.
void CloseRange(int first, int last) {
    if (first <= last)
        ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0);
}

// "PATH=/bin" and "PATH=/usr" both stop at '=' and match; against "PATHEXT=1" the first stops at
// '=' and the second at 'E', so they differ.
bool SameName(const char* a, const char* b) {
    while (*a && *a != '=' && *a == *b) {
        ++a;
        ++b;
    }
    return (*a == '=' || *a == '\0') && (*b == '=' || *b == '\0');
}

// The child: only async-signal-safe calls from here to the exec.
[[noreturn]] void RunChild(int control, int status, int devNull, char* const* argv, char* buffer,
                           const char** overrides, const char** envp) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
        ::sigaction(signalNumber, &defaults, nullptr);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::dup2(devNull, fd);
    // With control 5 and status 8 this closes 3 to 4, 6 to 7 and 9 upwards. Among them is our
    // inherited copy of the parent's socket end; left open, it would keep the read below from ever
    // seeing the end of the stream.
    const int low = control < status ? control : status;
    const int high = control < status ? status : control;
    CloseRange(3, low - 1);
    CloseRange(low + 1, high - 1);
    CloseRange(high + 1, 0x7fffffff);

    // Records "name=value\0"; an empty record is the release. The end of the stream before it
    // means we were let go: the program is never run.
    size_t used = 0, start = 0, count = 0;
    for (;;) {
        // Records stay in the buffer because `overrides` points into it, so its size bounds all
        // assignments together. Without this test a read of zero bytes would look like the end of
        // the stream.
        if (used == kControlBufferSize)
            ::_exit(126);
        const ssize_t got = ::read(control, buffer + used, kControlBufferSize - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            ::_exit(127);
        used += static_cast<size_t>(got);
        bool released = false;
        // For "A=1\0\0" the NUL at 3 completes a record and moves `start` to 4; the NUL at 4
        // equals `start` and releases. `start` outlives the read, so a record split over two reads
        // is completed by the second.
        for (size_t at = start; at < used && !released; ++at) {
            if (buffer[at] != '\0')
                continue;
            if (at == start) {
                released = true;
                break;
            }
            const char* record = buffer + start;
            size_t slot = 0;
            // A later assignment replaces the earlier one of that name. Otherwise `slot` ends at
            // `count`, and a 65th distinct name exits with 126.
            while (slot < count && !SameName(overrides[slot], record))
                ++slot;
            if (slot == kMaxAssignments)
                ::_exit(126);
            overrides[slot] = record;
            if (slot == count)
                ++count;
            start = at + 1;
        }
        if (released)
            break;
    }
    size_t out = 0;
    // Kept entries come first, then the overrides. Create sized `envp` for the whole environment,
    // kMaxAssignments and the final null.
    for (char** entry = environ; *entry; ++entry) {
        bool replaced = false;
        for (size_t slot = 0; slot < count && !replaced; ++slot)
            replaced = SameName(*entry, overrides[slot]);
        if (!replaced)
            envp[out++] = *entry;
    }
    for (size_t slot = 0; slot < count; ++slot)
        envp[out++] = overrides[slot];
    envp[out] = nullptr;
    ::close(control);
    ::execve(argv[0], argv, const_cast<char* const*>(envp));
    // Reached only when execve failed; a successful one closes `status` through its close-on-exec
    // flag.
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(status, &error, sizeof error);
    ::_exit(127);
}

// The program that `candidate` names: a path as it is, a bare name through PATH.
std::string ResolveProgram(const std::string& candidate, bool& exists) {
    if (candidate.find('/') == std::string::npos)
        return FindInPath(candidate);
    // `exists` lets the caller tell a path that is there but cannot be run from one that is
    // missing. A bare name leaves it unchanged.
    if (::access(candidate.c_str(), F_OK) == 0)
        exists = true;
    return IsExecutableFile(candidate) ? candidate : std::string();
}

}  // namespace

std::vector<std::string> ResolveCommandLine(const std::string& commandLine, int& error) {
    bool exists = false;
    if (!commandLine.empty() && commandLine.front() == '"') {
        std::vector<std::string> argv = SplitCommandLine(commandLine);
        std::string program = argv.empty() ? std::string() : ResolveProgram(argv[0], exists);
        if (program.empty()) {
            error = exists ? EACCES : ENOENT;
            return {};
        }
        argv[0] = program;
        return argv;
    }
    // Unquoted: the program is the longest guess only when no shorter one names a program.
    for (size_t end = 0; end <= commandLine.size(); ++end) {
        // Each blank ends a guess, and so does the end of the line.
        if (end < commandLine.size() && commandLine[end] != ' ' && commandLine[end] != '\t')
            continue;
        if (end == 0)
            continue;
        const std::string program = ResolveProgram(commandLine.substr(0, end), exists);
        if (program.empty())
            continue;
        // For "/opt/my app/run -v", if "/opt/my" is no program, "/opt/my app/run" is tried next.
        // The splitter then sees "x -v", so the spaces in the path do not split it, and the
        // placeholder x gives way to the program.
        std::vector<std::string> argv = SplitCommandLine("x" + commandLine.substr(end));
        argv[0] = program;
        return argv;
    }
    error = exists ? EACCES : ENOENT;
    return {};
}

CSuspendedProcess::~CSuspendedProcess() {
    if (control_ >= 0) {
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            // Removed under the lock before the close, so AddSuspendedEnvironment cannot send to a
            // descriptor number that has been reused. The close then ends the child's read.
            Registry().erase(pid_);
        }
        ::close(control_);
    }
    if (status_ >= 0)
        ::close(status_);
}

bool CSuspendedProcess::Create(const std::string& commandLine, int& error) {
    // pid_ stays set after Resume, so an object that has created a process refuses another.
    if (pid_ >= 0) {
        error = EBUSY;
        return false;
    }
    const std::vector<std::string> arguments = ResolveCommandLine(commandLine, error);
    if (arguments.empty())
        return false;
    // These pointers and the three vectors below are prepared before the fork and belong to this
    // frame, which the child has as its own copy.
    std::vector<char*> argv = ExecArgs(arguments);
    size_t environmentSize = 0;
    for (char** entry = environ; *entry; ++entry)
        ++environmentSize;
    std::vector<char> buffer(kControlBufferSize);
    std::vector<const char*> overrides(kMaxAssignments);
    std::vector<const char*> envp(environmentSize + kMaxAssignments + 1);

    int control[2] = {-1, -1};
    int status[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        error = errno;
        return false;
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        error = errno;
        for (int fd : {control[0], control[1], devNull})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        RunChild(control[1], status[1], devNull, argv.data(), buffer.data(), overrides.data(),
                 envp.data());
    // Read before the closes can change errno; it has meaning only when fork failed.
    error = errno;
    // The child's ends must go: with our copy of the pipe's write end open, Resume would wait
    // forever for the end of file.
    for (int fd : {control[1], status[1], devNull})
        ::close(fd);
    if (pid < 0) {
        ::close(control[0]);
        ::close(status[0]);
        return false;
    }
    pid_ = pid;
    control_ = control[0];
    status_ = status[0];
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        Registry()[pid_] = control_;
    }
    // Takes only the process id, so it can outlive this object; it reaps the child whether or not
    // it was resumed.
    std::thread([pid] {
        int childStatus = 0;
        while (::waitpid(pid, &childStatus, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool CSuspendedProcess::Resume(int& error) {
    if (control_ < 0) {
        error = ESRCH;
        return false;
    }
    {
        // Taken out before the release, so no assignment can be sent after it. One in progress
        // holds the lock and is finished first.
        std::lock_guard<std::mutex> lock(registryMutex);
        Registry().erase(pid_);
    }
    const char release = '\0';
    error = SendAll(control_, &release, 1);
    ::close(control_);
    control_ = -1;
    // The status pipe is then left to the destructor.
    if (error != 0)
        return false;
    // A successful exec closes the child's end without a word.
    int childError = 0;
    ssize_t got;
    while ((got = ::read(status_, &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(status_);
    status_ = -1;
    // A full int is the errno of the failed exec; end of file gives 0 bytes and counts as started.
    if (got == static_cast<ssize_t>(sizeof childError)) {
        error = childError;
        return false;
    }
    return true;
}

int AddSuspendedEnvironment(int pid, const std::string& name, const std::string& value) {
    // A NUL would end the record early, and a '=' in the name would move the boundary to the
    // value. The explicit length 2 keeps the NUL in the search set.
    if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos)
        return EINVAL;
    // Name "A" with value "1" makes four bytes, "A=1" and the NUL. An empty value still leaves
    // "A=", so it cannot be taken for the release.
    const std::string record = name + "=" + value + std::string(1, '\0');
    // Held through the send, so records from two threads do not mix and the socket stays open
    // meanwhile.
    std::lock_guard<std::mutex> lock(registryMutex);
    const auto found = Registry().find(pid);
    if (found == Registry().end())
        return ESRCH;
    return SendAll(found->second, record.data(), record.size());
}

}  // namespace platform
