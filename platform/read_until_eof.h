#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace platform {

// Reads `fd` until end of file or `deadline`, appending to `output` at most `limit` bytes in
// all (more is read and dropped, so that a runaway writer cannot fill our memory). False when
// the deadline came first; a read error counts as the end.
bool ReadUntilEof(int fd, std::chrono::steady_clock::time_point deadline, std::string& output,
                  size_t limit);

}  // namespace platform
