#include "socksifier/relay/relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "socksifier/common/monotonic_clock.h"

namespace vss {

bool ForkRelayProcess(const std::vector<int>& keep, bool logToStandardError,
                      const std::function<void(int program)>& serve, std::string& error) {
    // Refers to this process, which becomes the application; readable once it has ended.
    const int program = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (program < 0) {
        error = std::string("pidfd_open: ") + std::strerror(errno);
        return false;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        if (::fork() == 0) {
            std::vector<int> kept = keep;
            kept.push_back(program);
            DetachFromLauncher(kept, logToStandardError);
            serve(program);
            ::_exit(0);
        }
        ::_exit(0);
    }
    const int forkError = errno;
    ::close(program);
    int status = 0;
    while (middle > 0 && ::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (middle < 0) {
        error = std::string("fork: ") + std::strerror(forkError);
        return false;
    }
    return true;
}

// The relay's process keeps only what it serves with; everything else of the launcher's,
// above all the terminal and the pipes of whoever started the application, is let go, so
// that nobody waits for the relay to close them.
void DetachFromLauncher(const std::vector<int>& keep, bool logToStandardError) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (!logToStandardError)
            ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    std::vector<int> sorted = keep;
    std::sort(sorted.begin(), sorted.end());
    unsigned first = 3;
    for (const int fd : sorted) {
        if (fd < 0)
            continue;
        if (static_cast<unsigned>(fd) > first)
            ::close_range(first, static_cast<unsigned>(fd) - 1, 0);
        first = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(first, ~0u, 0);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    // Room for many connections: each takes six descriptors.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::prctl(PR_SET_NAME, "vss-relay");
}

void WatchInput(int epoll, Watch& watch, int fd) {
    if (fd < 0)
        return;
    watch.fd = fd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &watch;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

int64_t EarliestDeadline(const std::list<std::unique_ptr<Tunnel>>& tunnels, int64_t next) {
    for (const auto& tunnel : tunnels) {
        const int64_t deadline = tunnel->Deadline();
        if (deadline != 0 && (next == 0 || deadline < next))
            next = deadline;
    }
    return next;
}

int WaitMsUntil(int64_t deadlineMs) {
    if (deadlineMs == 0)
        return -1;
    return static_cast<int>(std::clamp<int64_t>(deadlineMs - vs_monotonic_ms() + 1, 0, 60000));
}

void ResetAndClose(int fd) {
    if (fd < 0)
        return;
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

bool LogBudget::Take(int64_t nowMs, uint64_t& heldBack) {
    if (any_ && nowMs - lastMs_ < intervalMs_) {
        ++heldBack_;
        return false;
    }
    any_ = true;
    lastMs_ = nowMs;
    heldBack = heldBack_;
    heldBack_ = 0;
    return true;
}

namespace {

// How long a listener that could not be drained stays out of the loop.
constexpr int64_t kListenerPauseMs = 100;

int OpenReserve() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

Acceptor::Acceptor(int epoll, const vs_log_target* log)
    : epoll_(epoll), log_(log), reserve_(OpenReserve()) {}

Acceptor::~Acceptor() {
    if (reserve_ >= 0)
        ::close(reserve_);
}

int Acceptor::Accept(Watch& listener, sockaddr_storage* peer, socklen_t* length) {
    for (;;) {
        if (peer)
            *length = sizeof *peer;
        const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(peer), length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
            return -1;  // EAGAIN: the backlog is empty
        const int why = errno;
        // Out of descriptors: answer the waiting connection with a reset, one by one, with
        // the descriptor held for this.
        int shed = -1;
        int shedError = why;
        if (reserve_ < 0)  // lost earlier to a full system table: perhaps there is room now
            reserve_ = OpenReserve();
        if (reserve_ >= 0) {
            ::close(reserve_);
            shed = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            shedError = errno;
            if (shed >= 0) {
                ResetAndClose(shed);
                ++shed_;
            }
            reserve_ = OpenReserve();
        }
        uint64_t heldBack = 0;
        if (shed >= 0 && budget_.Take(vs_monotonic_ms(), heldBack))
            vs_log(log_, VS_LOG_ERROR,
                   "relay out of descriptors (%s): connections reset (%llu so far, %llu lines "
                   "held back)",
                   std::strerror(why), static_cast<unsigned long long>(shed_),
                   static_cast<unsigned long long>(heldBack));
        if (shed >= 0)
            continue;
        // accept takes its descriptor before it looks for a connection: EMFILE says nothing
        // of the backlog, the accept with the reserve's descriptor does.
        if (shedError != EAGAIN)
            Pause(listener);
        return -1;
    }
}

void Acceptor::Pause(Watch& listener) {
    epoll_event event{};
    event.data.ptr = &listener;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener.fd, &event) == 0)
        paused_.emplace_back(&listener, vs_monotonic_ms() + kListenerPauseMs);
}

void Acceptor::Resume(int64_t nowMs, bool forget) {
    for (auto it = paused_.begin(); it != paused_.end();) {
        if (!forget && nowMs < it->second) {
            ++it;
            continue;
        }
        if (!forget) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = it->first;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, it->first->fd, &event);
        }
        it = paused_.erase(it);
    }
}

int64_t Acceptor::Deadline() const {
    int64_t next = 0;
    for (const auto& [watch, resumeMs] : paused_)
        if (next == 0 || resumeMs < next)
            next = resumeMs;
    return next;
}

}  // namespace vss
