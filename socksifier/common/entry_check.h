#pragma once

// Whether the hook library can enter a program. The dynamic loader preloads it only into a
// dynamically linked ELF program of its own class and machine, and ignores LD_PRELOAD for
// programs that gain privileges (set-user-ID, set-group-ID, file capabilities); Go programs
// make their system calls past the C library. A program the hook cannot enter would run with
// direct connections, so the launcher and the hook's exec calls refuse it instead.
//
// C, so that the hook library (which must bring no C++ runtime) and the launcher share it.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vs_elf_identity {
    unsigned char elf_class;  // ELFCLASS32 or ELFCLASS64
    unsigned char data;       // ELFDATA2LSB or ELFDATA2MSB
    uint16_t machine;         // EM_X86_64, ...
};

// The identity of an ELF shared object (the hook library). NULL on success, else why not.
const char* vs_read_object_identity(const char* path, struct vs_elf_identity* out);

// What starting a program would do. A script ("#!") is judged by its interpreter, as the
// kernel runs it (up to four levels).
enum vs_program_verdict {
    VS_PROGRAM_ENTERED,      // the hook is loaded into it
    VS_PROGRAM_UNRUNNABLE,   // exec would fail anyway: missing, not executable, no program
    VS_PROGRAM_UNPROTECTED,  // it would run without the hook: static, set-ID, capabilities, Go,
                             // another machine, or it cannot be read to tell
};

// The verdict on `path`; for any but VS_PROGRAM_ENTERED, `why` holds the reason as the end of
// a sentence starting with the program's name ("is statically linked ...").
enum vs_program_verdict vs_judge_program(const char* path, const struct vs_elf_identity* hook,
                                         char* why, size_t capacity);

// NULL when the hook can enter `path`; otherwise the reason, in `why`.
const char* vs_check_program(const char* path, const struct vs_elf_identity* hook, char* why,
                             size_t capacity);

// `name` as execvp finds it: as it is when it contains a '/', else the first executable
// regular file in `path` (a PATH value; NULL means "/bin:/usr/bin", an empty entry the current
// directory). True with the path in `out`; false with `why` set.
bool vs_find_program(const char* name, const char* path, char* out, size_t capacity,
                     const char** why);

#ifdef __cplusplus
}
#endif
