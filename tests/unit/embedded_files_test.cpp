/*
 * Checks that CRIF copies an embedded resource to a file whole or leaves no trace. With its flag
 * set it writes to the given path and leaves the out string alone; without it the file goes to a
 * private directory below the runtime folder and out receives the path. A null module selects the
 * program's own resources, while kTestModule offers a small table of awkward rows. Each test works
 * in a fresh temporary home, and the failure tests compare directory contents as well as the
 * return value.
 */
#include "shell/embedded_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/unique_fd.h"
#include "shell/installation.h"
#include "shell/temp_files.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Put into out before a call to show that CRIF left the string alone. An empty string could not
// reveal a call that cleared it.
const std::string kUntouched = "untouched";

constexpr unsigned char kElf[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0};
constexpr unsigned char kText[] = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};
// Matches the first three bytes of the ELF magic and stops before the fourth. A check that
// compared four bytes without looking at the size would read past this array.
constexpr unsigned char kAlmostElf[] = {0x7f, 'E', 'L'};

// Row 3 points at real bytes but has size 0, so the size alone marks it as empty. Rows 2 and 4
// share their bytes and differ in id and type, and a lookup has to match both.
constexpr EmbeddedResource kTestTable[] = {
    {1, "BINARY", kElf, sizeof(kElf)},
    {2, "BINARY", kText, sizeof(kText)},
    {3, "BINARY", kText, 0},
    {4, "OTHER", kText, sizeof(kText)},
    {5, "BINARY", kAlmostElf, sizeof(kAlmostElf)},
};
const CResourceModule kTestModule{kTestTable};

std::string Bytes(const unsigned char* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// The search resumes two characters after a hit, so hits cannot overlap. When this count equals
// the number of '\n' and the number of '\r', no character of either kind stands outside a CR LF
// pair.
int CountLineEnds(const std::string& text) {
    int count = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++count;
    return count;
}

// Takes the expected bytes straight from the resource table, so CRIF's output is compared with
// something CRIF did not produce. The result is empty when no row matches.
std::string ProgramDatabase() {
    for (const EmbeddedResource& resource : ProgramResources().resources) {
        if (resource.id == 148 && std::strcmp(resource.type, "BINARY") == 0)
            return Bytes(resource.data, resource.size);
    }
    return {};
}

TEST(EmbeddedFiles, CountryDatabaseGoesExactlyToTheGivenPath) {
    test::TempHome home;
    const std::string target = home.root() + "/ccodes.txt";
    std::string out = kUntouched;
    ASSERT_TRUE(CRIF(148, "BINARY", target.c_str(), out, true, nullptr));
    EXPECT_EQ(out, kUntouched);
    // With a path given, the private directory must not appear, not even as a place to prepare the
    // file.
    EXPECT_FALSE(fs::exists(home.runtime() + "/" + kPrivateTempDirName));

    const std::string written = test::ReadFile(target);
    EXPECT_EQ(written, ProgramDatabase());
    // The bytes must be the database file unchanged: CR LF line ends, none after the last line.
    EXPECT_EQ(written.rfind("# Veilstrand country database\r\n", 0), 0u);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 237);  // 238 lines
    EXPECT_EQ(std::count(written.begin(), written.end(), '\r'), 237);
    EXPECT_EQ(CountLineEnds(written), 237);
    EXPECT_NE(written.find("Congo, The Democratic Republic of the:CD\r\nCongo:CG"),
              std::string::npos);
    EXPECT_TRUE(written.ends_with("\r\nZimbabwe:ZW"));
}

TEST(EmbeddedFiles, WithoutGivenPathLandsInPrivateTempDirectory) {
    test::TempHome home;
    std::string out;
    ASSERT_TRUE(CRIF(148, "BINARY", "ccodes.txt", out, false, nullptr));
    EXPECT_EQ(out, home.runtime() + "/" + kPrivateTempDirName + "/ccodes.txt");
    EXPECT_EQ(test::ReadFile(out), ProgramDatabase());
    // The final name must stand alone in the directory, so a scratch file left behind would fail
    // here.
    EXPECT_EQ(Listing(fs::path(out).parent_path()), std::set<std::string>{"ccodes.txt"});
}

TEST(EmbeddedFiles, PrivateDirectoryRefusalIsReported) {
    test::TempHome home;
    // A plain file takes the private directory's name, so the directory cannot be made there and
    // CRIF has to report failure.
    test::WriteFile(home.runtime() + "/" + kPrivateTempDirName, "planted");
    std::string out = kUntouched;
    EXPECT_FALSE(CRIF(2, "BINARY", "x", out, false, &kTestModule));
    EXPECT_EQ(out, kUntouched);
}

// Resources that cannot be written: nothing may appear at the target.
struct Missing {
    const char* label;
    int id;
    const char* type;
};

class EmbeddedFilesMissing : public ::testing::TestWithParam<Missing> {};

TEST_P(EmbeddedFilesMissing, FailsWithoutCreatingTheTarget) {
    test::TempHome home;
    const std::string dir = home.root() + "/out";
    fs::create_directory(dir);
    std::string out = kUntouched;
    EXPECT_FALSE(
        CRIF(GetParam().id, GetParam().type, (dir + "/target").c_str(), out, true, &kTestModule));
    EXPECT_EQ(out, kUntouched);
    // Looks at the whole directory and not just at the target's name, so a leftover under a
    // temporary name is noticed too.
    EXPECT_TRUE(fs::is_empty(dir));
}

// TypeCaseDiffers and TypePrefix ask for a comparison of the whole type string with case
// respected; TypeOfAnotherId asks for a type that exists in the table, but under another id.
INSTANTIATE_TEST_SUITE_P(, EmbeddedFilesMissing,
                         ::testing::Values(Missing{"UnknownId", 9, "BINARY"},
                                           Missing{"TypeOfAnotherId", 1, "OTHER"},
                                           Missing{"TypeCaseDiffers", 2, "binary"},
                                           Missing{"TypePrefix", 2, "BINAR"},
                                           Missing{"EmptyResource", 3, "BINARY"},
                                           Missing{"NotInProgramTable", 148, "OTHER"}),
                         [](const auto& row) { return std::string(row.param.label); });

// Id 148 is missing from the test table, and id 2 with type BINARY must be missing from the
// program's. A fallback from one table to the other would turn one of the two expected failures
// into a success.
TEST(EmbeddedFiles, SearchesTheGivenModuleOnly) {
    test::TempHome home;
    std::string out;
    EXPECT_FALSE(CRIF(148, "BINARY", (home.root() + "/a").c_str(), out, true, &kTestModule));
    EXPECT_FALSE(CRIF(2, "BINARY", (home.root() + "/b").c_str(), out, true, nullptr));
    EXPECT_TRUE(CRIF(4, "OTHER", (home.root() + "/c").c_str(), out, true, &kTestModule));
    EXPECT_EQ(test::ReadFile(home.root() + "/c"), Bytes(kText, sizeof(kText)));
}

// Executables must be runnable once written; other data must not be.
struct ModeCase {
    const char* label;
    int id;
    mode_t expected;  // under umask 027
};

class EmbeddedFilesMode : public ::testing::TestWithParam<ModeCase> {};

// The target exists beforehand with mode 0600, so the result shows that the mode comes from the
// content and the umask, not from the file being replaced. Under umask 027, 0777 becomes 0750 for
// the ELF data and 0666 becomes 0640 for the rest.
TEST_P(EmbeddedFilesMode, FollowsContentAndUmask) {
    test::TempHome home;
    const std::string target = home.root() + "/file";
    test::WriteFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

    // The umask belongs to the whole process, so it is put back right after the call, before an
    // ASSERT can leave the test early.
    const mode_t saved = ::umask(027);
    std::string out;
    const bool written = CRIF(GetParam().id, "BINARY", target.c_str(), out, true, &kTestModule);
    ::umask(saved);
    ASSERT_TRUE(written);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(, EmbeddedFilesMode,
                         ::testing::Values(ModeCase{"Elf", 1, 0750}, ModeCase{"Text", 2, 0640},
                                           ModeCase{"ShorterThanMagic", 5, 0640}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(EmbeddedFiles, ReplacesFileThatIsStillOpen) {
    test::TempHome home;
    const std::string dir = home.root() + "/out";
    fs::create_directory(dir);
    const std::string target = dir + "/hooks.dll";
    test::WriteFile(target, "old bytes");
    platform::UniqueFd old(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(old);

    std::string out;
    ASSERT_TRUE(CRIF(2, "BINARY", target.c_str(), out, true, &kTestModule));
    char buffer[32] = {};
    // The descriptor opened before the call still yields the nine old bytes while the path yields
    // the new ones. That holds when a new file takes over the name; overwriting the old file in
    // place would change what this descriptor reads.
    ASSERT_EQ(::pread(old.get(), buffer, sizeof(buffer), 0), 9);
    EXPECT_EQ(std::string(buffer, 9), "old bytes");
    EXPECT_EQ(test::ReadFile(target), Bytes(kText, sizeof(kText)));
    EXPECT_EQ(Listing(dir), std::set<std::string>{"hooks.dll"});
}

// Targets that cannot be written: the directory must look exactly as before.
struct BadTarget {
    const char* label;
    std::string (*prepare)(const std::string& dir);  // returns the target path
    bool needsNonRoot;
};

std::string MissingDirectory(const std::string& dir) {
    return dir + "/absent/target";
}

// A file cannot be renamed over a directory, and the file inside keeps the directory from being
// removed as an empty one.
std::string DirectoryInTheWay(const std::string& dir) {
    fs::create_directory(dir + "/target");
    test::WriteFile(dir + "/target/inside", "old");
    return dir + "/target";
}

// Pads the name so that the whole path has exactly kMaxPathChars characters: a dir of 20
// characters gets a name of kMaxPathChars - 21, and the slash makes up the rest. That length must
// already be refused.
std::string TooLong(const std::string& dir) {
    return dir + "/" + std::string(kMaxPathChars - dir.size() - 1, 'a');
}

// The target is written first, because mode 0500 then forbids adding, renaming or removing
// entries. The test sets 0700 at its end so that the directory can be emptied again.
std::string ReadOnlyDirectory(const std::string& dir) {
    test::WriteFile(dir + "/target", "old");
    ::chmod(dir.c_str(), 0500);
    return dir + "/target";
}

class EmbeddedFilesBadTarget : public ::testing::TestWithParam<BadTarget> {};

TEST_P(EmbeddedFilesBadTarget, FailsAndLeavesDirectoryAsItWas) {
    if (GetParam().needsNonRoot && ::geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere";
    test::TempHome home;
    const std::string dir = home.root() + "/out";
    fs::create_directory(dir);
    const std::string target = GetParam().prepare(dir);
    // Taken after prepare, which may add entries of its own, so a difference later can come from
    // CRIF alone.
    const std::set<std::string> before = Listing(dir);

    std::string out = kUntouched;
    EXPECT_FALSE(CRIF(2, "BINARY", target.c_str(), out, true, &kTestModule));
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(Listing(dir), before);
    // True for the ReadOnlyDirectory row alone: DirectoryInTheWay has a directory under this name,
    // and the other two rows create nothing there.
    if (fs::is_regular_file(dir + "/target")) {
        EXPECT_EQ(test::ReadFile(dir + "/target"), "old");
    }
    ::chmod(dir.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(, EmbeddedFilesBadTarget,
                         ::testing::Values(BadTarget{"MissingDirectory", MissingDirectory, false},
                                           BadTarget{"DirectoryInTheWay", DirectoryInTheWay, false},
                                           BadTarget{"TooLong", TooLong, false},
                                           BadTarget{"ReadOnlyDirectory", ReadOnlyDirectory, true}),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
