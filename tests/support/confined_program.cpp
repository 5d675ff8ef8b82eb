/*
 * Runs a program in a mount namespace where one folder is read-only or full, and reports how it
 * ended. The constructor gathers strings and pointers in a plan and forks; the first child sets up
 * the namespace, sends one int through a pipe and forks again for the program itself. That first
 * child stays behind to pass on signals, copy the kept file out and exit with the program's
 * status. pid_ is the first child's, so Signal, Wait and the destructor act through it.
 */
#include "tests/support/confined_program.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/child_exit.h"
#include "tests/support/temp_home.h"

namespace test {

namespace {

// Everything the child needs, prepared before the fork: after it, the child of a process with
// threads keeps to system calls.
struct ChildPlan {
    std::vector<char*> argv;
    const char* folder;
    FolderFault fault;
    const char* kept;
    const char* keptCopy;
    const char* out;
    const char* err;
    std::string filler;  // fills the full folder
    std::string keptBytes;
    std::string uidMap;
    std::string gidMap;
    int report;  // the write end of the set-up report
};

pid_t g_program = -1;

void Forward(int signalNumber) {
    // kill with -1 would signal every process we may reach, and with 0 our own group, so nothing
    // is sent before the fork has given a pid.
    if (g_program > 0)
        ::kill(g_program, signalNumber);
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

bool WriteFileAt(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// A user namespace for the mount namespace, when we are not root. We keep our ids in it, so that
// the program sees its files as outside; the capabilities to mount end at its exec.
bool BecomeRootInUserNamespace(const ChildPlan& plan) {
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this order matters. A map such as "1000 1000 1" maps one id to itself.
    return WriteFileAt("/proc/self/setgroups", "deny") &&
           WriteFileAt("/proc/self/uid_map", plan.uidMap) &&
           WriteFileAt("/proc/self/gid_map", plan.gidMap);
}

// Only a mount can be made read-only, so the folder is first bound onto itself; the kernel ignores
// MS_RDONLY in a first bind, hence the second call.
bool MountReadOnly(const char* folder) {
    struct statvfs info {};
    if (::statvfs(folder, &info) != 0 || ::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0)
        return false;
    // A remount must keep the flags the outer namespace has locked.
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (info.f_flag & ST_NOSUID)
        flags |= MS_NOSUID;
    if (info.f_flag & ST_NODEV)
        flags |= MS_NODEV;
    if (info.f_flag & ST_NOEXEC)
        flags |= MS_NOEXEC;
    return ::mount(nullptr, folder, nullptr, flags, nullptr) == 0;
}

bool MountFull(const ChildPlan& plan) {
    if (::mount("tmpfs", plan.folder, "tmpfs", 0, "size=64k,mode=0700") != 0)
        return false;
    // The mount hides the folder's own files, so the kept one is written anew from the bytes read
    // before the fork, and first, while there is room.
    if (*plan.kept) {
        const int kept = ::open(plan.kept, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (kept < 0 || !WriteAll(kept, plan.keptBytes.data(), plan.keptBytes.size()))
            return false;
        ::close(kept);
    }
    // Whole pages first, then single bytes for what is left of the last one.
    static char block[4096];
    const int fd = ::open(plan.filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    while (::write(fd, block, sizeof block) > 0) {
    }
    while (::write(fd, block, 1) > 0) {
    }
    // errno is still that of the last failed write; close could change it. A failure other than
    // lack of space fails the set-up.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// The target is created even when the source cannot be opened, so a file the program removed
// leaves an empty copy.
bool CopyFile(const char* from, const char* to) {
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    char buffer[4096];
    ssize_t count = 0;
    while (ok && (count = ::read(in, buffer, sizeof buffer)) > 0)
        ok = WriteAll(out, buffer, static_cast<size_t>(count));
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

[[noreturn]] void Fail(const ChildPlan& plan) {
    // Saved first, since the write below may change errno.
    const int error = errno;
    WriteAll(plan.report, reinterpret_cast<const char*>(&error), sizeof error);
    ::_exit(125);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(plan.out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(plan.err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0)
        Fail(plan);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const int fd : {in, out, err}) {
        if (fd > 2)
            ::close(fd);
    }

    // Asked before unshare: in a new user namespace our id reads as the overflow id until the map
    // is written.
    const bool root = ::geteuid() == 0;
    if (::unshare(CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER)) != 0 ||
        (!root && !BecomeRootInUserNamespace(plan)) ||
        // Nothing mounted here may reach the namespace we came from.
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !(plan.fault == FolderFault::ReadOnly ? MountReadOnly(plan.folder) : MountFull(plan)))
        Fail(plan);
    const int ready = 0;
    WriteAll(plan.report, reinterpret_cast<const char*>(&ready), sizeof ready);
    ::close(plan.report);

    // Without SA_RESTART a forwarded signal interrupts the waitpid below, whose loop then goes on
    // waiting.
    struct sigaction forward {};
    forward.sa_handler = Forward;
    ::sigaction(SIGTERM, &forward, nullptr);
    ::sigaction(SIGINT, &forward, nullptr);
    // A second process runs the program, because this one must still be inside the namespace
    // afterwards to read the kept file.
    g_program = ::fork();
    if (g_program == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execv(plan.argv[0], plan.argv.data());
        ::_exit(126);
    }
    int status = 0;
    while (g_program > 0 && ::waitpid(g_program, &status, 0) < 0 && errno == EINTR) {
    }
    if (*plan.kept)
        CopyFile(plan.kept, plan.keptCopy);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

ConfinedProgram::ConfinedProgram(const std::vector<std::string>& argv, const std::string& folder,
                                 FolderFault fault, const std::string& outputStem,
                                 const std::string& kept, const std::string& keptCopy)
    : outputStem_(outputStem) {
    // The plan holds bare pointers into these strings, which must live until the fork; the child
    // then has its own copy of them.
    std::vector<std::string> arguments = argv;
    const std::string out = outputStem + ".out";
    const std::string err = outputStem + ".err";
    ChildPlan plan{{},
                   folder.c_str(),
                   fault,
                   kept.c_str(),
                   keptCopy.c_str(),
                   out.c_str(),
                   err.c_str(),
                   folder + "/filler",
                   kept.empty() ? std::string() : ReadFile(kept),
                   std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1",
                   std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1",
                   -1};
    for (std::string& argument : arguments)
        plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    plan.report = report[1];
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0)
        RunChild(plan);
    ::close(report[1]);
    int error = -1;
    // Zero means ready and another int is the errno of the failed step; with our write end closed,
    // a child that dies early gives end of file instead of a hang.
    const ssize_t count = ::read(report[0], &error, sizeof error);
    ::close(report[0]);
    if (count == sizeof error && error == 0)
        return;
    unavailable_ = std::string("no mount namespace with that folder here: ") +
                   (count == sizeof error ? std::strerror(error) : "the set-up died");
    // Reaps the child and sets pid_ to -1, so that Signal and the destructor do nothing later.
    Wait();
}

ConfinedProgram::~ConfinedProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Only SIGTERM and SIGINT are passed on; SIGKILL ends the first child, whose death then kills the
// program.
void ConfinedProgram::Signal(int signalNumber) {
    if (pid_ > 0)
        ::kill(pid_, signalNumber);
}

int ConfinedProgram::Wait() {
    return WaitForChildExit(pid_);
}

std::string ConfinedProgram::Out() const {
    return ReadFile(outputStem_ + ".out");
}

std::string ConfinedProgram::Err() const {
    return ReadFile(outputStem_ + ".err");
}

std::string OwnerText(unsigned uid) {
    const passwd* entry = ::getpwuid(uid);
    return std::string(entry ? entry->pw_name : "an unknown user") + " (uid " +
           std::to_string(uid) + ")";
}

}  // namespace test
