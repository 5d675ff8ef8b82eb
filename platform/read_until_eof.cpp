/*
 * Alternates poll and read on one descriptor, working out the time left anew in each round so that
 * interruptions do not extend the deadline.
 */
#include "platform/read_until_eof.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

bool ReadUntilEof(int fd, std::chrono::steady_clock::time_point deadline, std::string& output,
                  size_t limit) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return true;
        if (ready == 0)
            return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A closed pipe wakes poll through POLLHUP, and read then returns 0.
        if (got <= 0)
            return true;
        // With limit 10 and 7 bytes held, 5 new bytes add 3. The min keeps the subtraction from
        // wrapping when `output` already exceeds the limit.
        const size_t room = limit - std::min(limit, output.size());
        output.append(buffer, std::min(room, static_cast<size_t>(got)));
    }
}

}  // namespace platform
