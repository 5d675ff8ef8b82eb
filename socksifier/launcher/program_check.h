#pragma once

#include <cstdint>
#include <string>

// Whether the hook library can enter a program. The dynamic loader preloads it only into a
// dynamically linked ELF program of its own class and machine, and ignores LD_PRELOAD for
// programs that gain privileges (set-user-ID, set-group-ID, file capabilities). A program the
// hook cannot enter would run with direct connections, so the launcher refuses it instead.

namespace vss {

struct ElfIdentity {
    unsigned char elfClass = 0;  // ELFCLASS32 or ELFCLASS64
    unsigned char data = 0;      // ELFDATA2LSB or ELFDATA2MSB
    std::uint16_t machine = 0;   // EM_X86_64, ...
};

// The identity of an ELF shared object (the hook library). False with `error` otherwise.
bool ReadSharedObjectIdentity(const std::string& path, ElfIdentity& out, std::string& error);

// `name` as execvp would find it: used as it is when it contains a '/', else looked up in
// `path` (a PATH value; null means the default "/bin:/usr/bin", an empty entry the current
// directory). Returns the path of the first regular file that is executable, or "" with
// `error` set.
std::string FindProgram(const std::string& name, const char* path, std::string& error);

// "" when the hook can enter `path`; otherwise why not, as the end of a sentence starting
// with the program's name ("is statically linked ..."). A script ("#!") is judged by its
// interpreter, as the kernel runs it (up to four levels).
std::string CheckProgram(const std::string& path, const ElfIdentity& hook);

}  // namespace vss
