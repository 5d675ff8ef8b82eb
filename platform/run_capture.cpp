#include "platform/run_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/exec_args.h"
#include "platform/read_until_eof.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Output past this is read and dropped, so that a runaway child cannot fill our memory.
constexpr size_t kMaxOutput = size_t{1} << 20;

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        attrReady_ = ::posix_spawnattr_init(&attr_) == 0;
        actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actionsReady_)
            ::posix_spawn_file_actions_destroy(&actions_);
        if (attrReady_)
            ::posix_spawnattr_destroy(&attr_);
    }

    // stdout to `writeEnd`, stdin and stderr to /dev/null; a process group of its own, so that
    // a time-out also ends whatever the child started; no blocked signals, and SIGPIPE back at
    // its default should we ignore it.
    bool Prepare(int writeEnd) {
        if (!attrReady_ || !actionsReady_)
            return false;
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // The dup2 comes first: should the pipe have landed on fd 0 or 2, opening /dev/null
        // there would otherwise close it.
        return ::posix_spawnattr_setflags(&attr_, flags) == 0 &&
               ::posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
               ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, writeEnd, STDOUT_FILENO) == 0 &&
               ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                  0) == 0 &&
               ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY,
                                                  0) == 0;
    }

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool attrReady_ = false;
    bool actionsReady_ = false;
};

enum class Reaped { kExited, kLost, kStillRunning };

// Waits for the child to end until the deadline. Closing stdout does not mean the child has
// ended, hence a short poll rather than a blocking wait.
Reaped ReapBefore(pid_t pid, Clock::time_point deadline, int& status) {
    for (;;) {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid)
            return Reaped::kExited;
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return Reaped::kLost;  // Reaped elsewhere (SIGCHLD ignored): the status is unknown.
        if (MillisecondsLeft(deadline) == 0)
            return Reaped::kStillRunning;
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

void KillAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool RunAndCapture(const std::vector<std::string>& argv, int timeoutMs, std::string& output) {
    output.clear();
    if (argv.empty() || argv.front().empty())
        return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    SpawnSetup setup;
    if (!setup.Prepare(writeEnd.get()))
        return false;
    std::vector<char*> args = ExecArgs(argv);

    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ) != 0)
        return false;
    // Our copy of the write end must go, or the read below never sees end of file.
    writeEnd.reset();

    int status = 0;
    Reaped reaped = Reaped::kStillRunning;
    if (ReadUntilEof(readEnd.get(), deadline, output, kMaxOutput))
        reaped = ReapBefore(pid, deadline, status);
    if (reaped == Reaped::kStillRunning) {
        KillAndReap(pid);
        return false;
    }
    return reaped == Reaped::kExited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
