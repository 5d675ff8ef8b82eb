// rusage_launcher PROGRAM [ARGS...]: runs PROGRAM as its child and writes the child's CPU time
// and peak RSS to descriptor 3 as "USER_US SYSTEM_US MAXRSS_KIB", then exits with its status.
//
// A child's peak RSS counts the memory of the process it was started from: a program spawned
// straight from a benchmark would show the benchmark's RSS as its floor. Started from this
// small process, its floor is this one's (about 1 MiB).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: rusage_launcher PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0)
        return 127;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the benchmark may kill this process at its bound
        ::close(3);
        ::execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    char line[96];
    const int length = std::snprintf(
        line, sizeof line, "%lld %lld %ld\n",
        static_cast<long long>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec,
        static_cast<long long>(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec,
        usage.ru_maxrss);
    if (::write(3, line, static_cast<size_t>(length)) != length)
        return 126;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
