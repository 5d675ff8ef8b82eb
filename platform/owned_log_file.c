/*
 * Opens first and then checks the descriptor with fstat, so the file that was checked is the one
 * written to, even if the path changes meanwhile.
 */
#include "platform/owned_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_owned_log_file(const char* path) {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the caller.
    const int fd =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat info;
    int error = 0;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        error = EPERM;
    } else {
        const int flags = fcntl(fd, F_GETFL);
        // Only the open needed O_NONBLOCK; later writes should block as usual.
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
    }
    if (error != 0) {
        close(fd);
        // Put back because close may have changed it.
        errno = error;
        return -1;
    }
    return fd;
}
