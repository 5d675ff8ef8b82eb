/*
 * Checks on a real file system how temporary names are formed, which directory layouts are
 * refused, when sweeps delete run directories and what deleting a tree may touch. A test::TempHome
 * comes first in every test and supplies the directories that the expected paths are built from.
 * The checks read modes, links and contents back from disk, so they cover a call's effects as well
 * as its return value.
 */
#include "shell/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/installation.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

const std::string kUntouched = "untouched";

// The permission bits of a real directory, or -1 for anything else (symlinks included).
int DirectoryMode(const std::string& path) {
    // lstat looks at the entry itself. With stat, a link to a 0700 directory would report its
    // target's mode and pass for a private directory.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

std::string PrivateDir(const std::string& base) {
    return base + "/" + kPrivateTempDirName;
}

TEST(TempFiles, NamedFileLiesInPrivateDirectoryOfRuntimeDir) {
    test::TempHome home;
    std::string path;
    ASSERT_TRUE(SRGetTempFileName("hooks.dll", path));
    EXPECT_EQ(path, PrivateDir(home.runtime()) + "/hooks.dll");
    EXPECT_EQ(DirectoryMode(home.runtime()), 0700);
    EXPECT_EQ(DirectoryMode(PrivateDir(home.runtime())), 0700);
    EXPECT_FALSE(fs::exists(path));  // only named, not created
}

TEST(TempFiles, BaseFallsBackToTmpdirWithoutRuntimeDir) {
    test::TempHome home;
    home.SetEnv("XDG_RUNTIME_DIR", nullptr);
    // The trailing slash matters: the expected base has a single slash after tmp, so a plain
    // append would fail the comparison.
    home.SetEnv("TMPDIR", (home.root() + "/tmp/").c_str());
    const std::string base = home.root() + "/tmp/veilstrand-" + std::to_string(::geteuid());

    std::string path;
    ASSERT_TRUE(SRGetTempFileName("ccodes.txt", path));
    EXPECT_EQ(path, PrivateDir(base) + "/ccodes.txt");
    EXPECT_EQ(DirectoryMode(base), 0700);
    EXPECT_EQ(DirectoryMode(PrivateDir(base)), 0700);
}

// A null name asks for a file that is created at once. The first still exists when the second is
// made, so two equal names would be a collision.
TEST(TempFiles, UnnamedCallsCreateDistinctEmptyFiles) {
    test::TempHome home;
    std::string first, second;
    ASSERT_TRUE(SRGetTempFileName(nullptr, first));
    ASSERT_TRUE(SRGetTempFileName(nullptr, second));
    EXPECT_NE(first, second);
    for (const std::string& path : {first, second}) {
        SCOPED_TRACE(path);
        const fs::path file(path);
        EXPECT_EQ(file.parent_path().string(), PrivateDir(home.runtime()));
        EXPECT_EQ(file.filename().string().rfind("nhr", 0), 0u);
        EXPECT_EQ(file.extension().string(), ".tmp");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(fs::file_size(file), 0u);
    }
}

TEST(TempFiles, OpenPrivateDirectoryIsClosedToOthers) {
    test::TempHome home;
    const std::string dir = PrivateDir(home.runtime());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, chmod's is not, so this makes the directory 0777 whatever
    // the umask of the test run.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    std::string path;
    ASSERT_TRUE(SRGetTempFileName("x", path));
    EXPECT_EQ(DirectoryMode(dir), 0700);
}

// The limit includes the terminating null. With a limit of 100 and a prefix of 40 characters, a
// name of 59 gives a path of 99 and fits; a name of 60 gives 100, leaves no room for the
// terminator and is refused.
TEST(TempFiles, PathLengthLimitCountsTheTerminator) {
    test::TempHome home;
    const std::string prefix = PrivateDir(home.runtime()) + "/";
    // Keeps the unsigned subtractions below from wrapping and leaves at least one letter for the
    // name.
    ASSERT_LT(prefix.size(), kMaxPathChars - 1);

    std::string path;
    const std::string fits(kMaxPathChars - 1 - prefix.size(), 'a');
    ASSERT_TRUE(SRGetTempFileName(fits.c_str(), path));
    EXPECT_EQ(path.size(), kMaxPathChars - 1);

    path = kUntouched;
    const std::string tooLong(kMaxPathChars - prefix.size(), 'a');
    EXPECT_FALSE(SRGetTempFileName(tooLong.c_str(), path));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(path, kUntouched);
}

TEST(TempFiles, UnnamedFileInTooDeepBaseIsRefusedBeforeCreation) {
    test::TempHome home;
    // Deep enough that "<base><private dir>/nhrXXXXXX.tmp" reaches the limit.
    std::string base = home.root() + "/";
    // Two characters are added per turn, so the sum ends at the limit or one past it; such a path
    // has no room for its terminator.
    while (base.size() + sizeof(kPrivateTempDirName) + std::strlen("nhrXXXXXX.tmp") < kMaxPathChars)
        base += "d/";
    home.SetEnv("XDG_RUNTIME_DIR", base.c_str());

    std::string path = kUntouched;
    EXPECT_FALSE(SRGetTempFileName(nullptr, path));
    EXPECT_EQ(path, kUntouched);
    // is_empty throws for a missing path, so this also shows that the directories were made and
    // the refusal came before the file. The cut drops the slash that PrivateDir adds itself.
    EXPECT_TRUE(fs::is_empty(PrivateDir(base.substr(0, base.size() - 1))));
}

// Directory layouts that another user could have arranged to make us write where they want.
struct Refusal {
    const char* label;
    void (*prepare)(test::TempHome& home);
};

void BaseIsSymlink(test::TempHome& home) {
    fs::create_directory(home.root() + "/elsewhere");
    // The target is a real directory, so a write that followed the link would land in it, and the
    // test would find it there.
    fs::create_directory_symlink(home.root() + "/elsewhere", home.root() + "/link");
    home.SetEnv("XDG_RUNTIME_DIR", (home.root() + "/link").c_str());
}

void PrivateDirIsSymlink(test::TempHome& home) {
    fs::create_directory(home.root() + "/elsewhere");
    fs::create_directory_symlink(home.root() + "/elsewhere", PrivateDir(home.runtime()));
}

void PrivateDirIsFile(test::TempHome& home) {
    test::WriteFile(PrivateDir(home.runtime()), "planted");
}

class TempFilesRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TempFilesRefusal, FailsAndLeavesOutputAlone) {
    test::TempHome home;
    GetParam().prepare(home);
    // Both ways of asking are tried, since a named path is merely formed while an unnamed one
    // creates a file. The cast gives the list a single element type, which a bare nullptr would
    // prevent.
    for (const char* name : {"hooks.dll", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? name : "(unnamed)");
        std::string path = kUntouched;
        EXPECT_FALSE(SRGetTempFileName(name, path));
        EXPECT_EQ(path, kUntouched);
    }
    const std::string elsewhere = home.root() + "/elsewhere";
    if (fs::exists(elsewhere)) {
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    if (fs::is_regular_file(PrivateDir(home.runtime()))) {
        EXPECT_EQ(test::ReadFile(PrivateDir(home.runtime())), "planted");
    }
}

INSTANTIATE_TEST_SUITE_P(, TempFilesRefusal,
                         ::testing::Values(Refusal{"BaseIsSymlink", BaseIsSymlink},
                                           Refusal{"PrivateDirIsSymlink", PrivateDirIsSymlink},
                                           Refusal{"PrivateDirIsFile", PrivateDirIsFile}),
                         [](const auto& row) { return std::string(row.param.label); });

// Run directories

// A file of `dir` mapped into this process, as a program maps the libraries it runs from.
class Mapping {
public:
    // The descriptor is closed once the mapping exists, and the mapping outlives it. What shows
    // the file in use is then the mapping alone, with no open descriptor left.
    explicit Mapping(const std::string& path) {
        test::WriteFile(path, "library");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        address_ = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
    }
    ~Mapping() { ::munmap(address_, 4096); }
    // A failed open passes -1 to mmap, which then fails too, so this one test covers both.
    bool valid() const { return address_ != MAP_FAILED; }

private:
    void* address_ = MAP_FAILED;
};

TEST(RunDirectories, SweepsRemoveOnlyRunsWhoseOwnerEndedAndWhoseFilesNobodyMaps) {
    test::TempHome home;
    // A run's directory with the descriptor that holds its owner lock; resetting the descriptor
    // plays the end of the owning process.
    struct Run {
        std::string path;
        platform::UniqueFd lock;
    } mine, ended, stillUsed;
    for (Run* run : {&mine, &ended, &stillUsed}) {
        ASSERT_TRUE(CreateRunDirectory(run->path, run->lock));
        EXPECT_TRUE(run->path.starts_with(PrivateDir(home.runtime()) + "/run-")) << run->path;
        EXPECT_EQ(DirectoryMode(run->path), 0700) << run->path;
        test::WriteFile(run->path + "vss", "launcher");
    }
    EXPECT_NE(mine.path, ended.path);
    EXPECT_NE(ended.path, stillUsed.path);
    auto used = std::make_unique<Mapping>(stillUsed.path + "hooks.dll");
    ASSERT_TRUE(used->valid());
    // Their processes have ended: nothing holds the owner locks any more.
    ended.lock.reset();
    stillUsed.lock.reset();

    SweepRunDirectories();
    EXPECT_TRUE(fs::exists(mine.path + "vss")) << "its owner runs";
    EXPECT_FALSE(fs::exists(ended.path));
    EXPECT_TRUE(fs::exists(stillUsed.path + "vss")) << "a program still maps its files";

    used.reset();
    SweepRunDirectories();
    EXPECT_FALSE(fs::exists(stillUsed.path));
    EXPECT_TRUE(fs::exists(mine.path + "vss"));

    mine.lock.reset();
    SweepRunDirectories();
    EXPECT_FALSE(fs::exists(PrivateDir(home.runtime()))) << "nothing was left in it";
}

// DeleteTree

struct MissingCase {
    const char* label;
    const char* relativePath;
    bool expected;
};

class DeleteTreeMissing : public ::testing::TestWithParam<MissingCase> {};

// A missing target is success, whether the last part or its parent is absent. Below a regular file
// the system reports ENOTDIR instead of ENOENT, and that must come back as failure.
TEST_P(DeleteTreeMissing, OnlyAnAbsentDirectoryCountsAsDeleted) {
    test::TempHome home;
    test::WriteFile(home.root() + "/file", "x");
    EXPECT_EQ(DeleteTree((home.root() + "/" + GetParam().relativePath).c_str()),
              GetParam().expected);
    EXPECT_TRUE(fs::exists(home.root() + "/file"));
}

INSTANTIATE_TEST_SUITE_P(, DeleteTreeMissing,
                         ::testing::Values(MissingCase{"Absent", "absent/", true},
                                           MissingCase{"AbsentParent", "absent/child/", true},
                                           MissingCase{"UnderAFile", "file/child/", false}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(DeleteTree, RemovesNestedTreeWithReadOnlyParts) {
    test::TempHome home;
    const std::string tree = home.root() + "/tree";
    fs::create_directories(tree + "/sub/deeper");
    fs::create_directories(tree + "/empty");
    test::WriteFile(tree + "/plain", "1");
    test::WriteFile(tree + "/readonly", "2");
    test::WriteFile(tree + "/sub/inner", "3");
    test::WriteFile(tree + "/sub/deeper/readonly", "4");
    ASSERT_EQ(::chmod((tree + "/readonly").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((tree + "/sub/deeper/readonly").c_str(), 0444), 0);
    // Mode 0500 takes away the write permission needed to unlink entries, so an ordinary user's
    // deletion has to restore it. The files' own 0444 does not hinder unlinking. The modes are
    // changed after the files are written, since creating them needs that permission.
    ASSERT_EQ(::chmod((tree + "/sub/deeper").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((tree + "/sub").c_str(), 0500), 0);

    EXPECT_TRUE(DeleteTree((tree + "/").c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(home.runtime()));
}

TEST(DeleteTree, RemovesSymlinksWithoutFollowingThem) {
    test::TempHome home;
    const std::string outside = home.root() + "/outside";
    const std::string tree = home.root() + "/tree";
    fs::create_directories(outside + "/nested");
    test::WriteFile(outside + "/keep", "keep");
    test::WriteFile(outside + "/nested/keep", "keep");
    fs::create_directories(tree + "/sub");
    // The link to a directory occurs at two depths, because a deletion that recursed by following
    // it would empty the outside folder. The dangling link has no target to examine and must be
    // removed as an entry.
    fs::create_directory_symlink(outside, tree + "/dirlink");
    fs::create_directory_symlink(outside, tree + "/sub/dirlink");
    fs::create_symlink(outside + "/keep", tree + "/filelink");
    fs::create_symlink(home.root() + "/nowhere", tree + "/dangling");

    EXPECT_TRUE(DeleteTree((tree + "/").c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::ReadFile(outside + "/keep"), "keep");
    EXPECT_EQ(test::ReadFile(outside + "/nested/keep"), "keep");
}

}  // namespace
