#pragma once

#include <future>
#include <string>
#include <vector>

namespace platform {

// What a started program gets besides its arguments.
struct SpawnExtras {
    // One of our descriptors that it inherits under the same number (all others stay
    // close-on-exec), or -1.
    int inheritedFd = -1;
    // "NAME=value" entries put into its environment over ours.
    std::vector<std::string> environment;
};

// Starts `argv` (argv[0] a path, or a name looked up in PATH) detached from us: in a session of
// its own, standard input and output on /dev/null, in `workingDirectory`, with our environment,
// inheriting no descriptor of ours. Never through a shell. We do not wait for it, but a
// background thread reaps it when it ends, so no zombie stays. False with `error` (an errno
// value) when it cannot be started.
bool SpawnDetached(const std::vector<std::string>& argv, const std::string& workingDirectory,
                   int& error, const SpawnExtras& extras = {});

// The same, and `ended` becomes ready with the program's exit status (128 + the signal number
// when a signal ended it) once it has ended.
bool SpawnDetached(const std::vector<std::string>& argv, const std::string& workingDirectory,
                   int& error, std::shared_future<int>& ended, const SpawnExtras& extras = {});

// Runs `argv` in `workingDirectory` (empty: ours) with our standard streams and environment,
// and waits for it.
// Returns its exit status (128 + the signal number when a signal ended it), or -1 with `error`
// (an errno value) when it could not be started. Our SIGINT and SIGQUIT are ignored while it
// runs: a Ctrl-C at the terminal is the program's to handle.
int SpawnAndWait(const std::vector<std::string>& argv, const std::string& workingDirectory,
                 int& error, const SpawnExtras& extras = {});

// Whether any process we can see has `path` mapped (a program or library that still runs from
// it), looked up in /proc/<pid>/maps.
bool IsMappedByAnyProcess(const std::string& path);

// Whether any process we can see has a file under `directory` (ending with '/') mapped.
bool IsAnythingMappedUnder(const std::string& directory);

}  // namespace platform
