// Which programs the launcher refuses because the hook could not enter them.
#include "socksifier/launcher/program_check.h"

#include <elf.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/socksifier/socksifier_harness.h"

namespace {

using socks_test::TempDir;

// Reads the hook library's own ELF identity, the second argument of each CheckProgram call below.
// EXPECT_TRUE is used because a fatal ASSERT cannot stand in a function that returns a value; if
// the read fails, the test is marked failed but still runs on with whatever `identity` then holds.
vss::ElfIdentity HookIdentity() {
    vss::ElfIdentity identity;
    std::string error;
    EXPECT_TRUE(vss::ReadSharedObjectIdentity(socks_test::HookPath(), identity, error)) << error;
    return identity;
}

// "#!<interpreter>\n", built by appending (GCC 12 warns falsely about "a" + std::string).
std::string Shebang(const std::string& interpreter) {
    std::string text = "#!";
    text.append(interpreter).append("\n");
    return text;
}

// Copies a real program into the test's folder and gives it exactly `mode`. `name` may contain a
// folder, as in "a/tool", which must exist already, and copy_file throws when the target is there,
// so a name serves once per TempDir.
std::string Copy(const TempDir& dir, const std::string& from, const std::string& name,
                 mode_t mode) {
    std::string to = dir.path();
    to.append("/").append(name);
    std::filesystem::copy_file(from, to);
    // chmod is not subject to the umask, so the set-user-ID and set-group-ID bits and the missing
    // execute bits arrive just as the case asks.
    EXPECT_EQ(::chmod(to.c_str(), mode), 0);
    return to;
}

// Writes `text` as a file with mode 0755, so that a case is judged by its content and not refused
// as not executable. SyntheticElf passes binary content through here too, zero bytes included.
std::string Script(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.Write(name, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

// A minimal 64-bit ELF program of the hook's machine: an optional PT_INTERP and an optional
// PT_NOTE with the given owner.
std::string SyntheticElf(const TempDir& dir, const std::string& name, bool interpreter,
                         const std::string& noteOwner, uint16_t machine) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    // ET_DYN is the type of position-independent programs and of shared objects alike, so the type
    // does not tell whether a loader is involved; the cases vary PT_INTERP for that.
    header.e_type = ET_DYN;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 2;
    // The data follows the header and both program headers: 64 + 2 * 56 = 176. The interpreter
    // takes 27 characters and a NUL, so a note starts at 176 + 28 = 204, which keeps it on a
    // 4-byte boundary.
    const std::size_t dataAt = sizeof header + 2 * sizeof(Elf64_Phdr);
    std::string note;
    if (!noteOwner.empty()) {
        // A note begins with the name size, the descriptor size and the type. The name size counts
        // the NUL but not the padding: 3 for "Go", 4 for "GNU".
        const uint32_t fields[3] = {static_cast<uint32_t>(noteOwner.size() + 1), 4, 4};
        note.append(reinterpret_cast<const char*>(fields), sizeof fields);
        std::string owner = noteOwner;
        // Pads the owner and its NUL to a multiple of 4, where the descriptor must start: "Go"
        // gives (2 + 1 + 3) & ~3 = 4 bytes, and "GNU" gives 7 & ~3 = 4 as well. Both notes are
        // thus 12 + 4 + 4 = 20 bytes long and differ only in name size and owner.
        owner.resize((noteOwner.size() + 1 + 3) & ~std::size_t{3}, '\0');
        note += owner + "abcd";
    }
    const std::string interp = "/lib64/ld-linux-x86-64.so.2";
    Elf64_Phdr segments[2]{};
    // The interpreter's path is in the file either way; only the segment type changes, so the
    // static case shows that the verdict follows the program header and not the text.
    segments[0].p_type = interpreter ? PT_INTERP : PT_LOAD;
    segments[0].p_offset = dataAt;
    segments[0].p_filesz = interp.size() + 1;
    // PT_NULL marks an entry to be ignored, so e_phnum can stay 2 and the offsets stay the same
    // with or without a note.
    segments[1].p_type = note.empty() ? PT_NULL : PT_NOTE;
    segments[1].p_offset = dataAt + interp.size() + 1;
    segments[1].p_filesz = note.size();
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(segments), sizeof segments);
    bytes += interp + '\0' + note;
    return Script(dir, name, bytes);
}

struct CheckCase {
    const char* name;
    // Runs inside the test, with that test's own folder, so nothing is written while the table is
    // being built.
    std::function<std::string(const TempDir&)> make;  // the program's path
    const char* reason;                               // "" when the program is accepted
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name; without it a
// failure would print the struct as raw bytes.
void PrintTo(const CheckCase& row, std::ostream* out) {
    *out << row.name;
}

class ProgramCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ProgramCheckTest, Judges) {
    const CheckCase& row = GetParam();
    TempDir dir;
    const std::string path = row.make(dir);
    const std::string why = vss::CheckProgram(path, HookIdentity());
    // Acceptance needs its own exact comparison: find("") succeeds at position 0 in any string, so
    // the substring check below would pass for every refusal.
    if (std::string(row.reason).empty()) {
        EXPECT_EQ(why, "");
    } else {
        EXPECT_NE(why.find(row.reason), std::string::npos) << "got: " << why;
    }
}

// The synthetic files carry this machine so that the trait under test decides the verdict;
// "OtherMachine" alone passes a different one.
const uint16_t kMachine = EM_X86_64;

// The last argument names each test after its row, as in Programs/ProgramCheckTest.Judges/SetUid,
// so row names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramCheckTest,
    ::testing::Values(
        CheckCase{"Dynamic", [](const TempDir&) { return socks_test::MarkerPath(); }, ""},
        CheckCase{"Static", [](const TempDir&) { return socks_test::StaticMarkerPath(); },
                  "statically linked"},
        CheckCase{
            "SetUid",
            [](const TempDir& dir) { return Copy(dir, socks_test::MarkerPath(), "setuid", 04755); },
            "set-user-ID"},
        CheckCase{
            "SetGid",
            [](const TempDir& dir) { return Copy(dir, socks_test::MarkerPath(), "setgid", 02755); },
            "set-group-ID"},
        CheckCase{
            "NotExecutable",
            [](const TempDir& dir) { return Copy(dir, socks_test::MarkerPath(), "plain", 0644); },
            "not executable"},
        CheckCase{"ShellScript",
                  [](const TempDir& dir) { return Script(dir, "s", "#!/bin/sh\necho hi\n"); }, ""},
        CheckCase{"ScriptWithArgument",
                  [](const TempDir& dir) { return Script(dir, "s", "#! /bin/sh -e\ntrue\n"); }, ""},
        CheckCase{"ScriptForAStaticInterpreter",
                  [](const TempDir& dir) {
                      // The script itself is fine; the refusal has to come from following its
                      // first line to the interpreter.
                      return Script(dir, "s", Shebang(socks_test::StaticMarkerPath()));
                  },
                  "statically linked"},
        CheckCase{"ScriptForAMissingInterpreter",
                  [](const TempDir& dir) { return Script(dir, "s", "#!/nonexistent/sh\n"); },
                  "does not exist"},
        CheckCase{"ScriptWithoutInterpreter",
                  [](const TempDir& dir) { return Script(dir, "s", "#!\n"); },
                  "without an interpreter"},
        CheckCase{"ScriptsNestedTooDeep",
                  [](const TempDir& dir) {
                      std::string previous = "/bin/sh";
                      // Script "0" names /bin/sh, "1" names "0", and so on up to "4", which is
                      // returned: five scripts must be followed before a real program is reached.
                      for (int i = 0; i < 5; ++i)
                          previous = Script(dir, std::to_string(i), Shebang(previous));
                      return previous;
                  },
                  "nest too deep"},
        CheckCase{"TextWithoutInterpreter",
                  [](const TempDir& dir) { return Script(dir, "t", "echo hi\n"); },
                  "neither an ELF program nor a script"},
        CheckCase{"Directory", [](const TempDir& dir) { return dir.path(); }, "not a regular file"},
        CheckCase{"Missing", [](const TempDir& dir) { return dir.path() + "/missing"; },
                  "does not exist"},
        CheckCase{"SyntheticDynamic",
                  [](const TempDir& dir) { return SyntheticElf(dir, "e", true, "", kMachine); },
                  ""},
        CheckCase{"SyntheticStatic",
                  [](const TempDir& dir) { return SyntheticElf(dir, "e", false, "", kMachine); },
                  "statically linked"},
        CheckCase{"GoProgram",
                  [](const TempDir& dir) { return SyntheticElf(dir, "e", true, "Go", kMachine); },
                  "Go program"},
        CheckCase{"OtherNoteOwner",
                  [](const TempDir& dir) { return SyntheticElf(dir, "e", true, "GNU", kMachine); },
                  ""},
        CheckCase{"OtherMachine",
                  [](const TempDir& dir) { return SyntheticElf(dir, "e", true, "", EM_AARCH64); },
                  "another machine"},
        CheckCase{"Truncated",
                  [](const TempDir& dir) {
                      // The identity of the hook's machine, then nothing.
                      std::string bytes(
                          "\x7f"
                          "ELF\x02\x01\x01",
                          7);
                      bytes.resize(EI_NIDENT, '\0');
                      // The explicit length keeps the zero bytes, at the first of which a plain
                      // literal would end. The file is 16 + 6 = 22 bytes long, short of the
                      // 64-byte ELF header.
                      bytes += std::string("\x03\x00\x3e\x00\x01\x00", 6);
                      return Script(dir, "e", bytes);
                  },
                  "truncated"}),
    [](const ::testing::TestParamInfo<CheckCase>& row) { return std::string(row.param.name); });

TEST(ProgramCheckTest, RefusesFileCapabilities) {
    TempDir dir;
    const std::string path = Copy(dir, socks_test::MarkerPath(), "capable", 0755);
    // A version 2 capability set with cap_net_raw permitted and effective.
    const unsigned char value[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Setting this attribute needs privilege and a file system that supports it, so a refusal here
    // skips the test instead of failing it. The file is otherwise a plain 0755 copy of the program
    // that "Dynamic" expects to be accepted.
    if (::setxattr(path.c_str(), "security.capability", value, sizeof value, 0) != 0)
        GTEST_SKIP() << "cannot set file capabilities here: " << std::strerror(errno);
    EXPECT_NE(vss::CheckProgram(path, HookIdentity()).find("file capabilities"), std::string::npos);
}

TEST(ProgramCheckTest, TheHookIsASharedObjectAndTheLauncherIsNot) {
    vss::ElfIdentity identity;
    std::string error;
    EXPECT_TRUE(vss::ReadSharedObjectIdentity(socks_test::HookPath(), identity, error));
    // Checked before the calls below, which reuse `identity` and are expected to fail.
    EXPECT_EQ(identity.elfClass, ELFCLASS64);
    EXPECT_FALSE(vss::ReadSharedObjectIdentity(socks_test::StaticMarkerPath(), identity, error));
    EXPECT_FALSE(vss::ReadSharedObjectIdentity("/nonexistent", identity, error));
}

TEST(FindProgramTest, SearchesLikeExecvp) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() + "/a");
    std::filesystem::create_directory(dir.path() + "/b");
    Copy(dir, socks_test::MarkerPath(), "a/tool", 0644);  // not executable: skipped
    const std::string found = Copy(dir, socks_test::MarkerPath(), "b/tool", 0755);
    // The folder with the unusable copy comes first, so finding b/tool proves that the search goes
    // on past a match it cannot run.
    const std::string path = dir.path() + "/a:" + dir.path() + "/b";
    std::string error;
    EXPECT_EQ(vss::FindProgram("tool", path.c_str(), error), found);
    EXPECT_EQ(vss::FindProgram("missing-tool", path.c_str(), error), "");
    EXPECT_NE(error.find("not found"), std::string::npos);
    // A name with a slash is used as it is, never searched.
    EXPECT_EQ(vss::FindProgram(found, "/nonexistent", error), found);
    // The path has a slash, so the good copy in b is no substitute, and the error differs from the
    // "not found" of a failed search.
    EXPECT_EQ(vss::FindProgram(dir.path() + "/a/tool", path.c_str(), error), "");
    EXPECT_NE(error.find("not an executable"), std::string::npos);
    // A null search path stands for an unset PATH; this relies on the machine having sh in one of
    // the default folders.
    EXPECT_EQ(vss::FindProgram("sh", nullptr, error).empty(), false) << "default /bin:/usr/bin";
}

}  // namespace
