/*
 * Tries the sealed set-up in a forked child and turns the result into a bool and a sentence. The
 * child's exit status carries the verdict and a pipe carries its error text, so the parent reads
 * the pipe to its end before it reaps the child.
 */
#include "socksifier/sealed/sealed_check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"
#include "socksifier/sealed/sealed_namespace.h"
#include "socksifier/sealed/sealed_rules.h"

namespace vss {

bool CheckSealed(const std::string& runDirectory, std::string& reason) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    platform::UniqueFd reader(ends[0]);
    platform::UniqueFd writer(ends[1]);
    SealedOptions options;
    options.runDirectory = runDirectory;
    vs_direct_set direct{};
    vs_direct_default(&direct);
    options.loopbackExempt = LoopbackExemptions(direct);
    const pid_t child = ::fork();
    if (child < 0) {
        reason = std::string("cannot fork: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        reader.reset();
        SealedListeners listeners;
        std::string error;
        const bool sealed = EnterSealedNamespace(options, listeners, error);
        if (!sealed)
            (void)!::write(writer.get(), error.data(), error.size());
        ::_exit(sealed ? 0 : 1);
    }
    // While the parent held a write end of its own, the read loop below would never reach end of
    // file.
    writer.reset();
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(reader.get(), buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as a failure too, with the fixed sentence when it wrote
    // nothing.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    reason = !text.empty() ? text : "the check ended without an answer";
    return false;
}

}  // namespace vss
