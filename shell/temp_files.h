#pragma once

#include <string>

// Paths hold at most this many characters, the terminator included; longer ones are refused.
inline constexpr size_t kMaxPathChars = 260;

// Makes sure the private temporary directory exists, then stores in `fullName` either the path
// of `fileName` inside it or, when `fileName` is null, the path of a new, unique, empty file
// ("nhr….tmp") created in it. The directory lies in a per-user base ($XDG_RUNTIME_DIR, else
// $TMPDIR/veilstrand-<uid>); base and directory must be real directories owned by the user and
// closed to others, so that nobody else can plant the files we write there. False (with a
// trace record) on any failure.
bool SRGetTempFileName(const char* fileName, std::string& fullName);

// Deletes the directory `path` (ending with '/') and everything in it. Symbolic links are
// removed, never followed. True when the directory did not exist.
bool DeleteTree(const char* path);
