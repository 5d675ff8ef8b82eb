/*
 * Starts the launcher with its standard error on a pipe, collects the text until end of file or
 * the deadline, then reaps the process and lets InterpretSealedCheck judge status and text. The
 * order matters: the parent drops its own write end before reading, and a stuck launcher is killed
 * before the wait for it.
 */
#include "launch/sealed_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/unique_fd.h"

extern char** environ;

namespace {

// The check makes a namespace and a table and ends; a launcher silent for this long is stuck.
constexpr auto kCheckBound = std::chrono::seconds(10);
constexpr size_t kMostText = 4096;

}  // namespace

SealedCheck AskLauncherForSealed(const std::string& launcher) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return InterpretSealedCheck(-1, "", errno);
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The copy on descriptor 2 survives the exec, while both original pipe ends close there by
    // O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    const char* argv[] = {launcher.c_str(), "--check-sealed", nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, launcher.c_str(), &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so that value is passed on and not errno.
    if (spawned != 0)
        return InterpretSealedCheck(-1, "", spawned);
    // While this end stayed open, read would never report end of file and even a quick answer
    // would last until the deadline.
    writeEnd.reset();

    std::string text;
    bool stuck = false;
    const auto deadline = std::chrono::steady_clock::now() + kCheckBound;
    for (;;) {
        // Worked out anew in each round, so neither interrupts nor a trickle of output can stretch
        // the bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            stuck = true;
            break;
        }
        pollfd wanted{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            stuck = ready == 0;
            break;
        }
        char buffer[512];
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Text past the limit is read but dropped, so a talkative launcher does not block on a
        // full pipe. The size is tested before appending, so up to 4095 + 512 = 4607 bytes can be
        // held.
        if (text.size() < kMostText)
            text.append(buffer, static_cast<size_t>(got));
    }
    if (stuck)
        ::kill(pid, SIGKILL);
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (stuck)
        return {false, "the launcher's check did not answer"};
    // Reaped elsewhere: the answer is unknown, and unknown is no.
    if (reaped != pid)
        return {false, "the launcher's check gave no exit status"};
    // Death by signal becomes 128 plus its number, 139 for signal 11, so it can never look like
    // the 0 that means yes.
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return InterpretSealedCheck(exitStatus, text);
}
