/*
 * Starts a program as a child process and gathers its exit status and output for tests. The
 * constructor forks and sends the child's output to two numbered files. Wait hands the pid to
 * WaitForChildExit, while Out and Err read those files back at the moment they are called. RunCli
 * does these steps in order, so it reads the output only after waiting.
 */
#include "tests/cli/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/child_exit.h"
#include "tests/support/temp_home.h"

namespace test {

namespace fs = std::filesystem;

namespace {

int g_runs = 0;  // names each run's files apart

}  // namespace

std::string InstallCli(const std::string& directory) {
    fs::create_directories(directory);
    const std::string path = directory + "/veilstrand-cli";
    std::error_code error;
    // The error_code form does not throw, so a link that cannot be made, for example across file
    // systems, falls through to a real copy.
    fs::create_hard_link(VEILSTRAND_CLI, path, error);
    if (error)
        fs::copy_file(VEILSTRAND_CLI, path, fs::copy_options::overwrite_existing);
    return path;
}

CliProcess::CliProcess(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& directory, const std::string& workingDirectory) {
    const std::string stem = directory + "/run" + std::to_string(++g_runs);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    // The pointers refer into argv's strings, so argv must not change once they are taken; execv
    // needs the closing null.
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The files are opened before chdir, so a relative directory still resolves against the
        // parent's working directory. Failures leave through _exit, which skips the exit handlers
        // and stdio buffers inherited from the parent.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 ||
            (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0))
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(pointers[0], pointers.data());
        ::_exit(126);
    }
}

CliProcess::~CliProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int CliProcess::Wait() {
    return WaitForChildExit(pid_);
}

void CliProcess::Signal(int signalNumber) {
    if (pid_ > 0)
        ::kill(pid_, signalNumber);
}

std::string CliProcess::Out() const {
    return ReadFile(outPath_);
}

std::string CliProcess::Err() const {
    return ReadFile(errPath_);
}

CliResult RunCli(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::string& directory, const std::string& workingDirectory) {
    CliProcess process(executable, arguments, directory, workingDirectory);
    CliResult result;
    result.exitCode = process.Wait();
    result.out = process.Out();
    result.err = process.Err();
    return result;
}

}  // namespace test
