#include "platform/exec_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/read_until_eof.h"

namespace platform {

namespace {

constexpr size_t kMaxReport = 4096;

}  // namespace

bool CExecReport::Open(int& error) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    readEnd_.reset(ends[0]);
    childEnd_.reset(ends[1]);
    // Started with a standard stream closed, we may get the pipe under its number, where the
    // child's own /dev/null would replace it: the child's end goes above the three.
    if (childEnd_.get() <= STDERR_FILENO) {
        childEnd_.reset(::fcntl(childEnd_.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!childEnd_) {
            error = errno;
            readEnd_.reset();
            return false;
        }
    }
    text_.clear();
    ended_ = false;
    return true;
}

CExecReport::Verdict CExecReport::Wait(int timeoutMs, std::string& text) {
    if (readEnd_) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Read to the end once: a later wait must not block on a pipe that has ended.
        if (ReadUntilEof(readEnd_.get(), deadline, text_, kMaxReport)) {
            readEnd_.reset();
            ended_ = true;
        }
    }
    text = text_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!ended_)
        return Verdict::kPending;
    return text.empty() ? Verdict::kStarted : Verdict::kRefused;
}

}  // namespace platform
