#include "socksifier/common/hook_log.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/owned_log_file.h"

enum { kLineMax = 2048 };

// Every launched program writes here for as long as it runs, so the file is set aside as
// "<name>.1" at the program's trace log limit (one older file kept) and started anew.
static const off_t kRotationBytes = 10 * 1024 * 1024;

static int PastLimit(const struct stat* file, size_t length) {
    return file->st_size > 0 && file->st_size + (off_t)length > kRotationBytes;
}

static int SameFile(const struct stat* a, const struct stat* b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// The holder only renames, so the lock is free within moments; a line never waits longer,
// neither on a process that was stopped holding it nor on the very thread a signal handler
// interrupted.
static int LockBriefly(int fd) {
    for (int tries = 0; tries < 50; ++tries) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 1;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return 0;
        const struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return 0;
}

// `fd` is open on `path` and a line of `length` bytes would take it past the limit. Many
// processes write this file: the one holding the lock renames it, and those that waited find
// a fresh file under the name, which they must not set aside again. Returns the descriptor
// to write the line to: the fresh file, or `fd` when no new one opens or the lock stays taken
// (the next line tries again).
static int Rotated(int fd, const char* path, size_t length) {
    char older[PATH_MAX + 3];
    const int printed = snprintf(older, sizeof older, "%s.1", path);
    if (printed < 0 || (size_t)printed >= sizeof older || !LockBriefly(fd))
        return fd;
    struct stat opened;
    struct stat named;
    // rename() replaces whatever was planted at "<name>.1" and never follows it.
    if (fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && SameFile(&opened, &named) &&
        PastLimit(&opened, length))
        (void)rename(path, older);
    flock(fd, LOCK_UN);
    const int fresh = open_owned_log_file(path);
    if (fresh < 0)
        return fd;
    close(fd);
    return fresh;
}

static void WriteLine(const struct vs_log_target* log, const char* text, size_t length) {
    // The file's folder may be one that others can write: a link or a file planted there
    // gets no line.
    int fd = log->file && log->file[0] ? open_owned_log_file(log->file) : STDERR_FILENO;
    if (fd < 0)
        return;
    struct stat opened;
    if (fd != STDERR_FILENO && fstat(fd, &opened) == 0 && PastLimit(&opened, length))
        fd = Rotated(fd, log->file, length);
    const ssize_t written = write(fd, text, length);
    (void)written;  // a log that cannot be written must not disturb the application
    if (fd != STDERR_FILENO)
        close(fd);
}

static void LogV(const struct vs_log_target* log, const char* format, va_list arguments) {
    char line[kLineMax];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    // UTC: localtime would read time zone files and take libc's time zone lock.
    int length = snprintf(line, sizeof line,
                          "%04d-%02d-%02d %02d:%02d:%02d.%03ldZ [%ld:%ld] %s: ", utc.tm_year + 1900,
                          utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                          now.tv_nsec / 1000000, (long)getpid(), (long)syscall(SYS_gettid),
                          log->who ? log->who : "socksifier");
    if (length < 0)
        return;
    if ((size_t)length < sizeof line) {
        const int body = vsnprintf(line + length, sizeof line - (size_t)length, format, arguments);
        if (body > 0)
            length += body;
    }
    if ((size_t)length >= sizeof line - 1)
        length = (int)sizeof line - 2;
    line[length++] = '\n';
    WriteLine(log, line, (size_t)length);
}

void vs_log(const struct vs_log_target* log, int level, const char* format, ...) {
    if (!log || !log->enabled || level > log->level)
        return;
    const int saved_errno = errno;
    va_list arguments;
    va_start(arguments, format);
    LogV(log, format, arguments);
    va_end(arguments);
    errno = saved_errno;
}

static void Write(const struct vs_log_target* log, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

static void Write(const struct vs_log_target* log, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogV(log, format, arguments);
    va_end(arguments);
}

void vs_log_bytes(const struct vs_log_target* log, const char* what, const uint8_t* bytes,
                  size_t length) {
    if (!log || !log->enabled || !log->traffic)
        return;
    const int saved_errno = errno;
    static const char kHex[] = "0123456789abcdef";
    char hex[3 * 300 + 1];
    size_t at = 0;
    for (size_t i = 0; i < length && at + 3 < sizeof hex; ++i) {
        hex[at++] = kHex[bytes[i] >> 4];
        hex[at++] = kHex[bytes[i] & 15];
        hex[at++] = ' ';
    }
    hex[at > 0 ? at - 1 : 0] = '\0';
    Write(log, "%s %s", what, hex);
    errno = saved_errno;
}
