#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Full path of the running executable (from /proc/self/exe); empty when it cannot be read.
std::string ProgramFilePath();

// Kernel identifier of the calling thread.
unsigned CurrentThreadId();

struct OsVersion {
    std::string system;   // "Linux"
    std::string release;  // "6.1.0-18-amd64"
    std::string version;  // build text of the kernel
    std::string machine;  // "x86_64"
};

// The running kernel as uname(2) reports it; false (errno set) when the query fails.
bool QueryOsVersion(OsVersion& out);

// Fills `buffer` from the system's random source (getrandom, waiting for it to be seeded);
// false (errno set) when it cannot.
bool SystemRandomBytes(void* buffer, size_t length);

// Value of an environment variable, or empty when it is unset.
std::string GetEnv(const char* name);

}  // namespace platform
