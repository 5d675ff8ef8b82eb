/*
 * Judges from a program's file, without running it, whether a preloaded library would get into it.
 * Check looks at the file's type, mode bits, capabilities and first bytes; a script leads it on to
 * the interpreter by recursion, and an ELF file that fits the hook's identity goes to CheckElf,
 * which searches the program headers for a loader request and a Go note. The reason goes into the
 * caller's buffer, and the verdict beside it tells a failing exec from a run without the hook.
 * Separate helpers read a shared object's identity and resolve a name through a PATH value.
 */
#include "socksifier/common/entry_check.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// The kernel follows at most this many "#!" levels (BINPRM_MAX_RECURSION).
enum { kMaxScriptDepth = 4 };
// The kernel reads this much of a script's first line.
enum { kShebangMax = 256 };
// Notes are short; a bigger PT_NOTE is read only this far.
enum { kNotesMax = 64 * 1024 };

// Exactly `size` bytes at `offset`.
static bool ReadAt(int fd, uint64_t offset, void* out, size_t size) {
    // pread leaves the descriptor's own offset alone, so callers can jump around the file in any
    // order. Reaching the end of the file early is a failure, and `out` may then be partly filled.
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, (char*)out + done, size - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += (size_t)got;
    }
    return true;
}

// Returns `why` itself, so that a caller can fill the buffer and hand back the reason in one
// expression. A text too long for `capacity` is cut.
static const char* Say(char* why, size_t capacity, const char* text) {
    snprintf(why, capacity, "%s", text);
    return why;
}

// The reasons after which exec would fail by itself; every other reason means the program
// would run without the hook.
static void Unrunnable(enum vs_program_verdict* verdict) {
    *verdict = VS_PROGRAM_UNRUNNABLE;
}

// True when a PT_NOTE segment holds a Go build note. Read note by note, without a buffer for
// the whole segment: exec calls may come from several threads at once.
static bool HasGoNote(int fd, uint64_t offset, uint64_t segmentSize) {
    const uint64_t size = segmentSize < kNotesMax ? segmentSize : kNotesMax;
    uint64_t at = 0;
    // A note header is three 32-bit words, 12 bytes in both ELF classes. `at` grows by at least
    // that much each round, so the loop ends on a damaged segment too.
    while (at + 12 <= size) {
        uint32_t header[3];  // name size, description size, type
        if (!ReadAt(fd, offset + at, header, sizeof header))
            return false;
        const uint64_t name = at + 12;
        // A name that would reach past the part being read ends the search as "no Go note".
        if (header[0] > size || name + header[0] > size)
            return false;
        // The Go linker writes the owner "Go" padded to four bytes.
        char owner[3];
        // Size 3 counts the terminator, size 4 the padding as well. Comparing three bytes takes in
        // the terminator, so an owner that merely begins with "Go" does not match.
        if ((header[0] == 3 || header[0] == 4) && ReadAt(fd, offset + name, owner, 3) &&
            memcmp(owner, "Go", 3) == 0)
            return true;
        // Name and description are each padded to four bytes: from `at` 0, a name of 4 and a
        // description of 83 put the next header at 12 + 4 + 84 = 100.
        at = name + ((header[0] + 3u) & ~3u) + ((header[1] + 3u) & ~3u);
    }
    return false;
}

// The program headers of either class, read into one shape.
struct segment {
    uint32_t type;
    uint64_t offset;
    // The bytes held in the file (p_filesz), not the size in memory, since notes are read from the
    // file.
    uint64_t size;
};

static bool ReadSegment(int fd, bool is64, uint64_t at, struct segment* out) {
    if (is64) {
        Elf64_Phdr header;
        if (!ReadAt(fd, at, &header, sizeof header))
            return false;
        *out = (struct segment){header.p_type, header.p_offset, header.p_filesz};
    } else {
        Elf32_Phdr header;
        if (!ReadAt(fd, at, &header, sizeof header))
            return false;
        *out = (struct segment){header.p_type, header.p_offset, header.p_filesz};
    }
    return true;
}

// Returns NULL when the file asks for a dynamic loader and carries no Go note. It has no access to
// the verdict, so a reason given here leaves the one Check has set, unprotected.
static const char* CheckElf(int fd, bool is64, uint64_t fileSize, char* why, size_t capacity) {
    Elf64_Ehdr header64;
    Elf32_Ehdr header32;
    uint16_t type, phentsize, phnum;
    uint64_t phoff;
    if (is64) {
        if (!ReadAt(fd, 0, &header64, sizeof header64))
            return Say(why, capacity, "is a truncated ELF file");
        type = header64.e_type, phentsize = header64.e_phentsize, phnum = header64.e_phnum;
        phoff = header64.e_phoff;
    } else {
        if (!ReadAt(fd, 0, &header32, sizeof header32))
            return Say(why, capacity, "is a truncated ELF file");
        type = header32.e_type, phentsize = header32.e_phentsize, phnum = header32.e_phnum;
        phoff = header32.e_phoff;
    }
    const size_t entry = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (type != ET_EXEC && type != ET_DYN)
        return Say(why, capacity, "is an ELF file but not a program");
    // The table is walked in steps of our own struct's size, so the file must declare the same
    // entry size and the table must end within the file: 13 entries of 56 bytes at offset 64 need
    // at least 792 bytes.
    if (phentsize != entry || phnum == 0 || phoff + (uint64_t)phnum * entry > fileSize)
        return Say(why, capacity, "has no readable program headers");
    bool dynamic = false;
    bool go = false;
    for (unsigned i = 0; i < phnum; ++i) {
        struct segment segment;
        if (!ReadSegment(fd, is64, phoff + (uint64_t)i * entry, &segment))
            return Say(why, capacity, "has no readable program headers");
        // PT_INTERP names the dynamic loader. The type tested above cannot settle this, as a
        // static position-independent program is ET_DYN too.
        if (segment.type == PT_INTERP)
            dynamic = true;
        else if (segment.type == PT_NOTE && HasGoNote(fd, segment.offset, segment.size))
            go = true;
    }
    // Tested before the Go note, so a static Go program is reported as static.
    if (!dynamic)
        return Say(why, capacity,
                   "is statically linked: no dynamic loader runs in it to load the hook library");
    if (go)
        return Say(why, capacity,
                   "is a Go program, which makes its network calls without the C library, where "
                   "the hook library cannot see them");
    return NULL;
}

// Returns NULL for a program the hook can enter, else `why`. The verdict starts as unprotected and
// changes to unrunnable only where exec would fail, so it means something only together with a
// reason: after a NULL return it still says unprotected.
static const char* Check(const char* path, const struct vs_elf_identity* hook, int depth, char* why,
                         size_t capacity, enum vs_program_verdict* verdict) {
    *verdict = VS_PROGRAM_UNPROTECTED;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A file with execute but no read permission can still be started, so EACCES with X_OK
        // granted keeps the unprotected verdict.
        if (error != EACCES || access(path, X_OK) != 0)
            Unrunnable(verdict);
        if (error == ENOENT)
            return Say(why, capacity, "does not exist");
        snprintf(why, capacity, "cannot be read: %s", strerror(error));
        return why;
    }
    const char* result = NULL;
    struct stat status;
    unsigned char start[kShebangMax];
    memset(start, 0, sizeof start);
    if (fstat(fd, &status) != 0) {
        snprintf(why, capacity, "cannot be examined: %s", strerror(errno));
        result = why;
    } else if (!S_ISREG(status.st_mode)) {
        Unrunnable(verdict);
        result = Say(why, capacity, "is not a regular file");
    } else if (status.st_mode & S_ISUID) {
        result = Say(why, capacity, "is set-user-ID: the dynamic loader ignores LD_PRELOAD for it");
    } else if (status.st_mode & S_ISGID) {
        result =
            Say(why, capacity, "is set-group-ID: the dynamic loader ignores LD_PRELOAD for it");
    } else if (access(path, X_OK) != 0 || (status.st_mode & 0111) == 0) {
        Unrunnable(verdict);
        result = Say(why, capacity, "is not executable");
    } else if (fgetxattr(fd, "security.capability", NULL, 0) >= 0) {
        // With size 0, fgetxattr only reports the attribute's length, so a result of 0 or more
        // means that the file has capabilities.
        result = Say(why, capacity,
                     "has file capabilities: the dynamic loader ignores LD_PRELOAD for it");
    } else {
        // A single pread rather than ReadAt, because a script may well be shorter than the buffer;
        // `length` then bounds the parsing below.
        const ssize_t got = pread(fd, start, sizeof start, 0);
        const size_t length = got > 0 ? (size_t)got : 0;
        if (length >= 2 && start[0] == '#' && start[1] == '!') {
            // The first file has depth 0, so four scripts in a row are followed and a fifth is
            // refused.
            if (depth >= kMaxScriptDepth) {
                result = Say(why, capacity, "is a script whose interpreters nest too deep");
            } else {
                // Takes only the first word after "#!". For "#!/usr/bin/env python3" that is
                // /usr/bin/env, so env is judged here, not python3.
                size_t at = 2;
                while (at < length && (start[at] == ' ' || start[at] == '\t'))
                    ++at;
                size_t end = at;
                while (end < length && start[end] != ' ' && start[end] != '\t' &&
                       start[end] != '\n' && start[end] != '\0')
                    ++end;
                if (end == at) {
                    Unrunnable(verdict);
                    result = Say(why, capacity, "is a script without an interpreter");
                } else {
                    char interpreter[kShebangMax];
                    // At most 254 bytes can follow the "#!" in `start`, so the terminator fits.
                    memcpy(interpreter, start + at, end - at);
                    interpreter[end - at] = '\0';
                    char inner[512];
                    // The inner call sets the same verdict, so a script gets that of its
                    // interpreter. `inner` has to be a buffer of its own because `why` is composed
                    // from it.
                    if (Check(interpreter, hook, depth + 1, inner, sizeof inner, verdict)) {
                        snprintf(why, capacity, "is a script for %s, which %s", interpreter, inner);
                        result = why;
                    }
                }
            }
        } else if (length < EI_NIDENT || memcmp(start, ELFMAG, SELFMAG) != 0) {
            // exec fails with ENOEXEC; execvp then hands it to /bin/sh, which has the hook.
            Unrunnable(verdict);
            result = Say(why, capacity, "is neither an ELF program nor a script");
        } else {
            uint16_t machine = 0;
            // e_machine sits right after e_ident and e_type in both classes.
            memcpy(&machine, start + EI_NIDENT + 2, sizeof machine);
            // The machine alone is not enough: x32 programs are EM_X86_64 with ELFCLASS32, and a
            // 64-bit library cannot be loaded into them.
            if (start[EI_CLASS] != hook->elf_class || start[EI_DATA] != hook->data ||
                machine != hook->machine) {
                snprintf(why, capacity,
                         "is built for another machine (%s-bit, machine %u) than the hook "
                         "library (%s-bit, machine %u)",
                         start[EI_CLASS] == ELFCLASS64 ? "64" : "32", (unsigned)machine,
                         hook->elf_class == ELFCLASS64 ? "64" : "32", (unsigned)hook->machine);
                result = why;
            } else {
                result = CheckElf(fd, start[EI_CLASS] == ELFCLASS64, (uint64_t)status.st_size, why,
                                  capacity);
            }
        }
    }
    close(fd);
    return result;
}

enum vs_program_verdict vs_judge_program(const char* path, const struct vs_elf_identity* hook,
                                         char* why, size_t capacity) {
    enum vs_program_verdict verdict = VS_PROGRAM_ENTERED;
    // Without a reason the program is entered, whatever value Check left in `verdict`.
    return Check(path, hook, 0, why, capacity, &verdict) ? verdict : VS_PROGRAM_ENTERED;
}

const char* vs_check_program(const char* path, const struct vs_elf_identity* hook, char* why,
                             size_t capacity) {
    return vs_judge_program(path, hook, why, capacity) == VS_PROGRAM_ENTERED ? NULL : why;
}

// Reads just e_ident, e_type and e_machine, which have the same places in both classes. `out` is
// already filled when the type turns out not to be ET_DYN, so go by the return value and not by
// its contents.
const char* vs_read_object_identity(const char* path, struct vs_elf_identity* out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    unsigned char start[EI_NIDENT + 4];
    const bool read = ReadAt(fd, 0, start, sizeof start);
    close(fd);
    if (!read || memcmp(start, ELFMAG, SELFMAG) != 0)
        return "not an ELF file";
    uint16_t type = 0;
    memcpy(&type, start + EI_NIDENT, sizeof type);
    memcpy(&out->machine, start + EI_NIDENT + 2, sizeof out->machine);
    out->elf_class = start[EI_CLASS];
    out->data = start[EI_DATA];
    return type == ET_DYN ? NULL : "not a shared object";
}

// stat follows links, so a link to an executable file passes. The regular-file test keeps out
// directories, for which X_OK only means that they may be searched.
static bool Usable(const char* candidate) {
    struct stat status;
    return stat(candidate, &status) == 0 && S_ISREG(status.st_mode) && access(candidate, X_OK) == 0;
}

bool vs_find_program(const char* name, const char* path, char* out, size_t capacity,
                     const char** why) {
    if (strchr(name, '/')) {
        if (strlen(name) < capacity && Usable(name)) {
            memcpy(out, name, strlen(name) + 1);
            return true;
        }
        *why = access(name, F_OK) == 0 ? "is not an executable file" : "does not exist";
        return false;
    }
    const char* directories = path ? path : "/bin:/usr/bin";
    // For the value "/a::/b" and the name "x" this tries /a/x, ./x and /b/x. Each try overwrites
    // `out`, so its contents mean nothing after a false return.
    for (const char* at = directories;;) {
        const char* colon = strchr(at, ':');
        const size_t length = colon ? (size_t)(colon - at) : strlen(at);
        // An empty entry is the current directory.
        const int written = length == 0 ? snprintf(out, capacity, "./%s", name)
                                        : snprintf(out, capacity, "%.*s/%s", (int)length, at, name);
        // A candidate cut short by `capacity` is passed over, since the shortened path could name
        // a different file.
        if (written > 0 && (size_t)written < capacity && Usable(out))
            return true;
        if (!colon)
            break;
        at = colon + 1;
    }
    *why = "is not found in PATH";
    return false;
}
