#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

// A child that has been created but not yet started: forked, it waits on a socket for its
// release before it execs the program. Until then it runs nothing of the program, and a child
// whose creator lets it go (or ends) exits without running it. Environment assignments may be
// given to it while it waits; they apply to the program it execs.
//
// The child is detached from us (a session of its own, standard input and output on
// /dev/null, no descriptor of ours) and reaped by a background thread when it ends.
// User-interface thread only; AddSuspendedEnvironment may be called from any thread.
class CSuspendedProcess {
public:
    CSuspendedProcess() = default;
    CSuspendedProcess(const CSuspendedProcess&) = delete;
    CSuspendedProcess& operator=(const CSuspendedProcess&) = delete;
    // Lets go of a child that was never released: it exits without running the program.
    ~CSuspendedProcess();

    // Creates the child for `commandLine` in the current directory. An unquoted program path
    // with blanks is resolved by trying the line up to each blank in turn, the first
    // executable file winning; the rest is split into arguments. False with `error` (an errno
    // value) when no program can be found or the child cannot be created.
    bool Create(const std::string& commandLine, int& error);

    int Pid() const { return pid_; }

    // Lets the child exec the program. False with `error` when the child is gone or the exec
    // failed (the program then never ran).
    bool Resume(int& error);

private:
    int pid_ = -1;
    int control_ = -1;  // our end of the release socket
    int status_ = -1;   // reports a failed exec; closed by a successful one
};

// Gives the waiting child `pid` the environment variable `name`=`value`. 0, or an errno value:
// ESRCH when no waiting child of ours has that id, EINVAL for a name that cannot be one.
int AddSuspendedEnvironment(int pid, const std::string& name, const std::string& value);

// The program and arguments that `commandLine` starts, resolved as Create() does; empty with
// `error` when no executable is found.
std::vector<std::string> ResolveCommandLine(const std::string& commandLine, int& error);

}  // namespace platform
