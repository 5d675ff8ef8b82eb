#pragma once

#include <string>

// Directory of the program file, without a trailing slash; empty when it cannot be found.
std::string GetModuleDirectory();

// Directory of the program file with its trailing slash, followed by `fileName`; empty (not
// the bare name) when the directory cannot be found.
std::string GetModuleFilePath(const char* fileName);

// Whether a file or directory of that name exists; one trailing '/' is ignored.
bool PathExists(const char* path);
