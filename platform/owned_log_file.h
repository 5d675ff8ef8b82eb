#pragma once

// Opening a log file by a path that someone else may be able to plant something at (a folder
// they can write). In C, so that the socksifier's libraries use the same check as the program.

#ifdef __cplusplus
extern "C" {
#endif

// Opens `path` for appending, creating it with mode 0600 when it is missing. A symbolic link in
// its last component is not followed (a dangling one creates nothing), a FIFO does not block
// the open, and only a regular file of the effective user is accepted. Returns a blocking,
// close-on-exec descriptor, or -1 with errno set (ELOOP for a link, EPERM for a file of another
// kind or another user).
int open_owned_log_file(const char* path);

#ifdef __cplusplus
}
#endif
