/*
 * Runs a test body in a forked process and brings its text back over a pipe. The parent drains the
 * pipe before it reaps the child, and an abnormal end is added to the text. Temporary directories
 * are handed to the same user that the body runs as.
 */
#include "tests/socksifier/sealed_child.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace sealed_test {

std::string InChild(As as, const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child < 0)
        return "no fork";
    if (child == 0) {
        ::close(ends[0]);
        std::string text;
        // The uid goes last: once it is given up, the process may no longer change its groups.
        if (as == As::Nobody &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            text = "cannot become nobody";
        else
            text = body();
        (void)!::write(ends[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[1024];
    ssize_t got;
    // Ends when the child's write end closes. Waiting for the child first could hang both once its
    // text filled the pipe.
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return text + "[child ended with status " + std::to_string(status) + "]";
    return text;
}

RunDirectory::RunDirectory(As as) {
    char pattern[] = "/tmp/sealed-test-XXXXXX";
    if (::mkdtemp(pattern)) {
        path_ = pattern;
        (void)!::chmod(pattern, 0700);
        if (as == As::Nobody)
            (void)!::chown(pattern, 65534, 65534);
    }
}

RunDirectory::~RunDirectory() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

}  // namespace sealed_test
