#pragma once

// Creates the directory `path` and every missing parent, with mode 0700. `path` names a
// directory and ends with '/': a last component without a slash after it is not created.
// `created` (may be null) tells whether anything was missing. False when the directory does
// not exist afterwards.
bool CreateHierarchy(const char* path, bool* created);
