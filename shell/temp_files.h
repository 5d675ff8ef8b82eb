#pragma once

#include <string>

#include "platform/unique_fd.h"

// Paths hold at most this many characters, the terminator included; longer ones are refused.
inline constexpr size_t kMaxPathChars = 260;

// Makes sure the private temporary directory exists, then stores in `fullName` either the path
// of `fileName` inside it or, when `fileName` is null, the path of a new, unique, empty file
// ("nhr….tmp") created in it. The directory lies in a per-user base ($XDG_RUNTIME_DIR, else
// $TMPDIR/veilstrand-<uid>); base and directory must be real directories owned by the user and
// closed to others, so that nobody else can plant the files we write there. Where $TMPDIR's
// base or directory is taken (another user's, a link, a file), the trace names it and its
// owner, and this process uses a fresh private directory of its own instead,
// $TMPDIR/veilstrand-<uid>-XXXXXX/, until a sweep finds it empty. False (with a trace record)
// on any failure.
bool SRGetTempFileName(const char* fileName, std::string& fullName);

// Deletes the directory `path` (ending with '/') and everything in it. Symbolic links are
// removed, never followed. True when the directory did not exist.
bool DeleteTree(const char* path);

// A directory of this process's own for the files that the programs it starts run from:
// "run-XXXXXX/" inside the private temporary directory, so that another process of ours
// (the window program, each veilstrand-cli) never deletes them. Its owner file stays locked
// while `lock` (close-on-exec) is open; `path` ends with '/'. False (traced) on failure.
bool CreateRunDirectory(std::string& path, platform::UniqueFd& lock);

// Deletes the run directories whose owner has ended and whose files no process maps any more
// (a program started from one may outlive its owner), then the private temporary directory
// when nothing else is left in it; the same in the own directories of processes that ended.
void SweepRunDirectories();

// After a failure above: the message that tells the user which directory is taken, by whom,
// and why no private one could be made in its place; empty when the failure had another cause.
std::string TempDirectoryRefusal();
