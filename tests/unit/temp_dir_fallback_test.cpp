// Without a runtime directory the private temporary folder lies under $TMPDIR, where every user
// may create names. One that someone else took is left alone: the process works in a private
// folder of its own, which goes when its last run does, and a later sweep removes the folders of
// processes that ended without removing theirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/unique_fd.h"
#include "shell/installation.h"
#include "shell/temp_files.h"
#include "tests/support/confined_program.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

class TempDirFallbackTest : public ::testing::Test {
protected:
    TempDirFallbackTest() {
        home.SetEnv("XDG_RUNTIME_DIR", nullptr);
        fs::create_directory(tmp);
        home.SetEnv("TMPDIR", tmp.c_str());
    }

    // A folder as a process that ended left its own: with a run directory whose owner ended.
    static std::string LeftFolder(const std::string& folder) {
        fs::create_directories(folder + "/run-abcdef");
        test::WriteFile(folder + "/run-abcdef/owner.lock", "");
        test::WriteFile(folder + "/run-abcdef/vss", "launcher");
        fs::permissions(folder, fs::perms::owner_all);
        return folder;
    }

    test::TempHome home;
    test::TraceCapture trace{home.root() + "/trace.log"};
    const std::string tmp = home.root() + "/tmp";
    const std::string base = tmp + "/veilstrand-" + std::to_string(::geteuid());
};

TEST_F(TempDirFallbackTest, TakenFolderGivesAPrivateOneThatGoesWithTheLastRun) {
    const std::string elsewhere = home.root() + "/elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, base);

    std::string run;
    platform::UniqueFd lock;
    ASSERT_TRUE(CreateRunDirectory(run, lock));
    const fs::path own = fs::path(run).parent_path().parent_path();
    EXPECT_EQ(own.parent_path().string(), tmp);
    EXPECT_TRUE(own.filename().string().starts_with(fs::path(base).filename().string() + "-"))
        << run;
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(trace.Has("SRGetTempFileName: " + base + " is a symbolic link owned by " +
                          test::OwnerText(::geteuid())));
    // The other temporary files of this process go there too.
    std::string named;
    ASSERT_TRUE(SRGetTempFileName("ccodes.txt", named));
    EXPECT_EQ(named, own.string() + "/ccodes.txt");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Held while this process uses it, so that no other process's sweep takes it.
    platform::UniqueFd other(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

    lock.reset();
    ASSERT_TRUE(DeleteTree(run.c_str()));
    SweepRunDirectories();
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::is_symlink(base));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(TempDirFallbackTest, SweepRemovesTheFoldersOfEndedProcessesOnly) {
    const std::string ended = LeftFolder(base + "-aaaaaa");
    const std::string running = LeftFolder(base + "-bbbbbb");
    platform::UniqueFd runningLock(::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(runningLock.get(), LOCK_EX), 0);
    const std::string openToOthers = LeftFolder(base + "-cccccc");
    fs::permissions(openToOthers, fs::perms::all);
    const std::string linked = base + "-dddddd";
    const std::string target = LeftFolder(home.root() + "/target");
    fs::create_directory_symlink(target, linked);
    const std::string othersFolder = LeftFolder(base + "-eeeeee");
    const bool otherUser = ::geteuid() != 65534 && ::chown(othersFolder.c_str(), 65534, 65534) == 0;

    SweepRunDirectories();
    EXPECT_FALSE(fs::exists(ended));
    for (const std::string& kept : {running, openToOthers, target})
        EXPECT_TRUE(fs::exists(kept + "/run-abcdef/vss")) << kept;
    if (otherUser) {
        EXPECT_TRUE(fs::exists(othersFolder + "/run-abcdef/vss"));
    }

    runningLock.reset();
    SweepRunDirectories();
    EXPECT_FALSE(fs::exists(running));
}

}  // namespace
