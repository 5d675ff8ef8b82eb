/*
 * Decides before a launch whether a program can be hooked through LD_PRELOAD, and says why when it
 * cannot. FindProgram resolves a command name to a path, and ReadSharedObjectIdentity takes class,
 * byte order and machine from the hook library. CheckProgram passes both kinds of result to Check,
 * which tests the file's mode and attributes, follows "#!" lines to the interpreter, compares the
 * ELF identity and leaves the program headers to CheckElf. An empty string means no objection;
 * otherwise the text is a phrase that continues a sentence begun with the program's name.
 */
#include "socksifier/program_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vss {
namespace {

// The kernel follows at most this many "#!" levels (BINPRM_MAX_RECURSION).
constexpr int kMaxScriptDepth = 4;
// The kernel reads this much of a script's first line.
constexpr std::size_t kShebangMax = 256;
// Notes are short; a bigger PT_NOTE is read only this far.
constexpr std::size_t kNotesMax = 64 * 1024;

// Owns the descriptor and closes it on each return path. The constructor does not report a failed
// open: callers test get() for a negative value and read errno before another call can change it.
class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

    // Exactly `size` bytes at `offset`.
    bool ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped. End
        // of file counts as failure, which lets callers use the whole buffer after a true result.
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::pread(fd_, static_cast<char*>(out) + done, size - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
};

std::string Describe(const ElfIdentity& identity) {
    return std::string(identity.elfClass == ELFCLASS64 ? "64" : "32") + "-bit, machine " +
           std::to_string(identity.machine);
}

// True when a PT_NOTE segment holds a Go build note: Go programs make their system calls
// themselves, past any preloaded library.
template <typename Phdr>
bool HasGoNote(const File& file, const Phdr& header) {
    // p_filesz comes from the file being checked, so the cap also bounds the allocation below.
    const std::size_t size = header.p_filesz < kNotesMax ? header.p_filesz : kNotesMax;
    std::vector<unsigned char> notes(size);
    if (size == 0 || !file.ReadAt(header.p_offset, notes.data(), size))
        return false;
    std::size_t at = 0;
    const auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    // A note starts with three 4-byte words: name size, description size and type. The name and
    // the description follow, each padded to a multiple of four. A note at 0 with a 4-byte name
    // and a 20-byte description puts the next one at 12 + 4 + 20 = 36.
    while (at + 12 <= size) {
        std::uint32_t nameSize = 0;
        std::uint32_t descriptionSize = 0;
        std::memcpy(&nameSize, &notes[at], 4);
        std::memcpy(&descriptionSize, &notes[at + 4], 4);
        const std::size_t name = at + 12;
        // Testing nameSize alone first keeps the sum after it from wrapping where size_t has 32
        // bits.
        if (nameSize > size || name + nameSize > size)
            return false;
        // The Go linker writes the owner "Go" padded to four bytes.
        if ((nameSize == 3 || nameSize == 4) && std::memcmp(&notes[name], "Go", 3) == 0)
            return true;
        at = name + align4(nameSize) + align4(descriptionSize);
    }
    return false;
}

// Check calls this only after the class and byte order matched the hook's, so the header fields
// can be read straight into the structures.
template <typename Ehdr, typename Phdr>
std::string CheckElf(const File& file, std::uint64_t fileSize) {
    Ehdr header;
    if (!file.ReadAt(0, &header, sizeof header))
        return "is a truncated ELF file";
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
        return "is an ELF file but not a program";
    // The loop below steps by sizeof(Phdr), so the entry size in the file must agree with it. For
    // a 64-bit file with 13 headers at offset 64, the table ends at 64 + 13 * 56 = 792, which must
    // not exceed the file size.
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 ||
        header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Phdr) > fileSize)
        return "has no readable program headers";
    bool dynamic = false;
    bool go = false;
    // Runs through all segments even after PT_INTERP is found, because a note segment may come
    // later in the table.
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        if (!file.ReadAt(header.e_phoff + std::uint64_t{i} * sizeof(Phdr), &segment,
                         sizeof segment))
            return "has no readable program headers";
        if (segment.p_type == PT_INTERP)
            dynamic = true;
        else if (segment.p_type == PT_NOTE && HasGoNote(file, segment))
            go = true;
    }
    // Comes before the Go test, so a static Go program is reported as static. An ET_DYN file
    // without PT_INTERP also ends here.
    if (!dynamic)
        return "is statically linked: no dynamic loader runs in it to load the hook library";
    if (go)
        return "is a Go program, which makes its network calls without the C library, where "
               "the hook library cannot see them";
    return "";
}

// The mode and attribute tests apply to interpreters too, since a script leads back into this
// function with depth one higher.
std::string Check(const std::string& path, const ElfIdentity& hook, int depth) {
    File file(path);
    if (file.get() < 0) {
        if (errno == ENOENT)
            return "does not exist";
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::string("cannot be examined: ") + std::strerror(errno);
    if (!S_ISREG(status.st_mode))
        return "is not a regular file";
    if (status.st_mode & S_ISUID)
        return "is set-user-ID: the dynamic loader ignores LD_PRELOAD for it";
    if (status.st_mode & S_ISGID)
        return "is set-group-ID: the dynamic loader ignores LD_PRELOAD for it";
    // access answers for the calling user, while the mode test demands that at least one execute
    // bit is set at all.
    if (::access(path.c_str(), X_OK) != 0 || (status.st_mode & 0111) == 0)
        return "is not executable";
    // With a size of 0 the call only reports how long the value is, so any result from 0 up means
    // the attribute exists.
    if (::fgetxattr(file.get(), "security.capability", nullptr, 0) >= 0)
        return "has file capabilities: the dynamic loader ignores LD_PRELOAD for it";

    // A file shorter than the buffer is fine here, hence a single pread instead of ReadAt. A
    // failed read gives length 0 and ends at the "neither" message below.
    unsigned char start[kShebangMax] = {};
    const ssize_t got = ::pread(file.get(), start, sizeof start, 0);
    const std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (length >= 2 && start[0] == '#' && start[1] == '!') {
        // The program itself has depth 0, so scripts at depths 0 to 3 are followed and one at
        // depth 4 is refused.
        if (depth >= kMaxScriptDepth)
            return "is a script whose interpreters nest too deep";
        std::size_t at = 2;
        while (at < length && (start[at] == ' ' || start[at] == '\t'))
            ++at;
        // In "#! /bin/sh -e" the path runs from 3 to 10, giving "/bin/sh"; the argument is
        // ignored.
        std::size_t end = at;
        while (end < length && start[end] != ' ' && start[end] != '\t' && start[end] != '\n' &&
               start[end] != '\0')
            ++end;
        if (end == at)
            return "is a script without an interpreter";
        const std::string interpreter(reinterpret_cast<const char*>(start) + at, end - at);
        // It is the interpreter that gets executed and must load the hook library, so its verdict
        // becomes the script's. Reasons nest into one sentence, such as "is a script for /bin/x,
        // which does not exist".
        const std::string why = Check(interpreter, hook, depth + 1);
        return why.empty() ? "" : "is a script for " + interpreter + ", which " + why;
    }
    if (length < EI_NIDENT || std::memcmp(start, ELFMAG, SELFMAG) != 0)
        return "is neither an ELF program nor a script";
    const ElfIdentity identity{start[EI_CLASS], start[EI_DATA], 0};
    // The field lies at offset 18, while a file of 16 bytes already passes the length test; the
    // zero-filled buffer makes the absent bytes read as 0.
    std::uint16_t machine = 0;
    // e_machine sits right after e_ident and e_type in both classes.
    std::memcpy(&machine, start + EI_NIDENT + 2, sizeof machine);
    if (identity.elfClass != hook.elfClass || identity.data != hook.data ||
        machine != hook.machine) {
        ElfIdentity program = identity;
        program.machine = machine;
        return "is built for another machine (" + Describe(program) + ") than the hook library (" +
               Describe(hook) + ")";
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    return identity.elfClass == ELFCLASS64 ? CheckElf<Elf64_Ehdr, Elf64_Phdr>(file, fileSize)
                                           : CheckElf<Elf32_Ehdr, Elf32_Phdr>(file, fileSize);
}

}  // namespace

// Needs just the first 20 bytes: 16 of e_ident, then e_type and e_machine. When the type is wrong,
// `out` has already been filled although the result is false.
bool ReadSharedObjectIdentity(const std::string& path, ElfIdentity& out, std::string& error) {
    File file(path);
    unsigned char start[EI_NIDENT + 4] = {};
    if (file.get() < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!file.ReadAt(0, start, sizeof start) || std::memcmp(start, ELFMAG, SELFMAG) != 0) {
        error = "not an ELF file";
        return false;
    }
    std::uint16_t type = 0;
    std::memcpy(&type, start + EI_NIDENT, sizeof type);
    std::memcpy(&out.machine, start + EI_NIDENT + 2, sizeof out.machine);
    out.elfClass = start[EI_CLASS];
    out.data = start[EI_DATA];
    if (type != ET_DYN) {
        error = "not a shared object";
        return false;
    }
    return true;
}

std::string FindProgram(const std::string& name, const char* path, std::string& error) {
    // Directories can pass the X_OK test as well, so the regular-file test is what keeps them out.
    const auto usable = [](const std::string& candidate) {
        struct stat status {};
        return ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    // A name with a slash is taken as a path and PATH is not searched, as in a shell.
    if (name.find('/') != std::string::npos) {
        if (usable(name))
            return name;
        error = ::access(name.c_str(), F_OK) == 0 ? "is not an executable file" : "does not exist";
        return "";
    }
    const std::string directories = path ? path : "/bin:/usr/bin";
    std::size_t at = 0;
    for (;;) {
        // The last entry has no colon after it, so it is tried before the loop ends. With "/bin:"
        // the second entry is empty and becomes "./name".
        const std::size_t colon = directories.find(':', at);
        const std::size_t end = colon == std::string::npos ? directories.size() : colon;
        // An empty entry is the current directory.
        std::string candidate = end == at ? std::string(".") : directories.substr(at, end - at);
        candidate += '/';
        candidate += name;
        if (usable(candidate))
            return candidate;
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    error = "is not found in PATH";
    return "";
}

std::string CheckProgram(const std::string& path, const ElfIdentity& hook) {
    return Check(path, hook, 0);
}

}  // namespace vss
