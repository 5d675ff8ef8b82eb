#include "shell/tracer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/errno_guard.h"
#include "platform/owned_log_file.h"
#include "platform/system.h"
#include "shell/create_hierarchy.h"
#include "shell/data_paths.h"
#include "shell/installation.h"

CTracer tracer;

namespace {

constexpr size_t kMessageSize = 4096;       // 4095 characters and the terminator
constexpr size_t kFallbackDirLimit = 1024;  // characters of the fallback directory path
constexpr const char kTooLong[] = "<record too long>";
constexpr const char kClosingLine[] = "Trace file closed.\n";

std::tm LocalNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

// Whether `fd` is the file that `path` names now; a link there is not followed.
bool IsFileAt(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::uint64_t FileSize(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Opens a trace file for appending, created 0600 if missing; a link, FIFO or file of another
// user planted at its path in a folder others can write is refused. The exclusive lock keeps a
// second instance from interleaving its run with ours: it moves to the fallback location. A
// file its holder rotated away between our open and our lock is no longer the trace file, and
// the path is opened again.
int OpenLocked(const std::string& path) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = open_owned_log_file(path.c_str());
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        if (IsFileAt(fd, path))
            return fd;
        ::close(fd);
    }
    return -1;
}

// OpenLocked() on `path`, else on the fallback file; `opened` names the one that opened.
int OpenTraceFile(const std::string& path, std::string& opened) {
    int fd = OpenLocked(path);
    if (fd >= 0) {
        opened = path;
        return fd;
    }
    const std::string dir = UserDataDirectory();
    if (dir.size() >= kFallbackDirLimit || !CreateHierarchy((dir + "/").c_str(), nullptr))
        return -1;
    const std::string fallback = dir + "/" + kTraceFileName;
    fd = OpenLocked(fallback);
    if (fd >= 0)
        opened = fallback;
    return fd;
}

}  // namespace

CTracer::~CTracer() {
    CloseTrace();
}

void CTracer::Trace(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TraceV(level, format, args);
    va_end(args);
}

void CTracer::TraceV(int level, const char* format, va_list args) {
    if (level < threshold_.load(std::memory_order_relaxed))
        return;
    platform::ErrnoGuard keepErrno;
    const int flags = outputFlags_.load(std::memory_order_relaxed);
    if (flags == 0)
        return;

    char message[kMessageSize];
    int length = std::vsnprintf(message, sizeof message, format, args);
    if (length < 0 || static_cast<size_t>(length) >= sizeof message) {
        std::memcpy(message, kTooLong, sizeof kTooLong);
        length = static_cast<int>(sizeof kTooLong - 1);
    }

    if (flags & TRACE_TO_DEBUGGER) {
        char line[kMessageSize + 1];
        std::memcpy(line, message, static_cast<size_t>(length));
        line[length] = '\n';
        ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<size_t>(length) + 1);
        (void)ignored;
    }

    if ((flags & TRACE_TO_FILE) && fd_.load(std::memory_order_relaxed) >= 0) {
        const std::tm now = LocalNow();
        char record[64 + kMessageSize];
        int prefix =
            std::snprintf(record, 64, "(tid=0x%08X) %.02d/%.02d/%.04d %.02d:%.02d:%.02d  |  ",
                          platform::CurrentThreadId(), now.tm_mon + 1, now.tm_mday,
                          now.tm_year + 1900, now.tm_hour, now.tm_min, now.tm_sec);
        size_t size = static_cast<size_t>(prefix);
        std::memcpy(record + size, message, static_cast<size_t>(length));
        size += static_cast<size_t>(length);
        record[size++] = '\r';
        record[size++] = '\n';
        WriteText(record, size);
    }
}

bool CTracer::WriteText(const char* text, size_t length) {
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0 || text == nullptr)
        return false;
    const std::uint64_t before = size_.fetch_add(length);
    if (before > 0 && before + length > rotationBytes_ && !rotating_.test_and_set()) {
        // After a failed rotation the next try comes a limit's worth of records later.
        const bool rotated = Rotate();
        size_.store((rotated ? FileSize(fd) : 0) + length);
        rotating_.clear();
    }
    ssize_t written = ::write(fd, text, length);
    return written >= 0 && static_cast<size_t>(written) == length;
}

bool CTracer::OpenFile(const char* path) {
    const int fd = OpenTraceFile(path, path_);
    if (fd < 0)
        return false;
    size_.store(FileSize(fd));
    fd_.store(fd);
    return true;
}

// Renames the full file to "<name>.1" (what was planted there is replaced, never followed) and
// puts a fresh one under the same descriptor, so that a thread writing meanwhile reaches one
// file or the other and never a closed descriptor.
bool CTracer::Rotate() {
    const int fd = fd_.load();
    // Only our own file is renamed: the name may have passed to another process's.
    if (!IsFileAt(fd, path_) || ::rename(path_.c_str(), (path_ + ".1").c_str()) != 0)
        return false;
    // Another process may take the free name first; then we move on as a second instance
    // does. When no file opens, the records go on into the renamed one.
    std::string opened;
    const int fresh = OpenTraceFile(path_, opened);
    if (fresh < 0)
        return false;
    const bool moved = ::dup3(fresh, fd, O_CLOEXEC) == fd;
    ::close(fresh);
    if (moved)
        path_ = opened;
    return moved;
}

bool CTracer::OpenTrace(int outputFlags, int threshold, const char* path) {
    CloseTrace();
    outputFlags_.store(outputFlags);
    threshold_.store(threshold);
    if (!(outputFlags & TRACE_TO_FILE))
        return true;
    if (path == nullptr)
        return false;
    if (!OpenFile(path)) {
        outputFlags_.store(outputFlags & ~TRACE_TO_FILE);
        return true;
    }
    // O_APPEND puts every write at the end of the file.
    const std::tm now = LocalNow();
    char header[1024];
    int length = std::snprintf(header, sizeof header,
                               "%s trace file. Created at %.02d/%.02d/%.02d %.02d:%.02d:%.02d.\r\n",
                               kProductName, now.tm_mon + 1, now.tm_mday, now.tm_year + 1900,
                               now.tm_hour, now.tm_min, now.tm_sec);
    return WriteText(header, static_cast<size_t>(length));
}

bool CTracer::CloseTrace() {
    outputFlags_.store(0);
    if (fd_.load() < 0)
        return true;
    if (!WriteText(kClosingLine, sizeof kClosingLine - 1))
        return false;
    if (::close(fd_.exchange(-1)) != 0)
        return false;
    return true;
}

void Trace(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tracer.TraceV(level, format, args);
    va_end(args);
}
