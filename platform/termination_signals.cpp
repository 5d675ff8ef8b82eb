#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace platform {
namespace {

int g_writeEnd = -1;
volatile sig_atomic_t g_requested = 0;

void OnSignal(int signalNumber) {
    const int saved = errno;
    g_requested = 1;
    const char byte = static_cast<char>(signalNumber);
    ssize_t ignored = ::write(g_writeEnd, &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

int TerminationSignalFd() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    g_writeEnd = ends[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(signalNumber, &action, nullptr) != 0)
            return -1;
    }
    return ends[0];
}

bool TerminationRequested() {
    return g_requested != 0;
}

}  // namespace platform
