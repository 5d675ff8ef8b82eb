/*
 * Polls a child without blocking until it ends or two minutes pass, then turns its wait status
 * into one number.
 */
#include "tests/support/child_exit.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace test {

int WaitForChildExit(int& pid) {
    if (pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child ended by SIGKILL, signal 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace test
