#pragma once

#include <string>
#include <vector>

namespace test {

// A private copy of the built veilstrand-cli in `directory` (a hard link where it can be), so
// that the country list and the trace log it keeps beside itself belong to one test.
std::string InstallCli(const std::string& directory);

// veilstrand-cli (or any program) running with our environment, its standard output and
// standard error in files of its own under `directory`, in `workingDirectory` (empty: ours).
// The destructor kills and reaps it when it still runs.
class CliProcess {
public:
    CliProcess(const std::string& executable, const std::vector<std::string>& arguments,
               const std::string& directory, const std::string& workingDirectory = "");
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;
    ~CliProcess();

    // Waits for the end within a generous bound: the exit status, 128 + the signal number
    // when a signal ended it, -1 when it did not end in time (it is killed then).
    int Wait();
    void Signal(int signalNumber);

    std::string Out() const;
    std::string Err() const;
    const std::string& errPath() const { return errPath_; }

private:
    int pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs to the end.
CliResult RunCli(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::string& directory, const std::string& workingDirectory = "");

}  // namespace test
