#pragma once

#include <string>
#include <vector>

namespace platform {

// Runs `argv` (argv[0] looked up on PATH, no shell) with stdin and stderr on /dev/null and
// collects what it writes to stdout into `output` (the first MiB; the rest is read and
// dropped). The child runs in a process group of its own; when it has not finished within
// `timeoutMs`, the whole group is killed and the child reaped, and `output` keeps what arrived
// so far. Returns true only when the child exited with status 0. Blocks the calling thread for
// at most about `timeoutMs`.
bool RunAndCapture(const std::vector<std::string>& argv, int timeoutMs, std::string& output);

}  // namespace platform
