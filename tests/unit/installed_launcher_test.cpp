// Which launcher copy may be trusted with user namespaces: only one that nobody but root can
// replace, in a path nobody but root can change.
#include "launch/installed_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A root-owned tree below a root-owned, closed path, or a skip where there is none (not root,
// or a world-writable directory such as /tmp above the build directory).
class InstalledLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can own what the check trusts";
        // The process id keeps runs in the same build directory apart. The path is made absolute
        // because the check under test refuses relative ones.
        root_ = fs::absolute(fs::path("installed_launcher_tree") / std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "lib" / "veilstrand");
        // Climbs from root_ to the top and looks at the owner and the write bits of each
        // directory, since one open directory above the tree would rule out the positive answers
        // the test expects. A /tmp with mode 1777, for example, has S_IWOTH set and leads to a
        // skip.
        for (fs::path at = root_; !at.empty(); at = at.parent_path()) {
            struct stat info {};
            if (::stat(at.c_str(), &info) != 0 || info.st_uid != 0 ||
                (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                fs::remove_all(root_);
                GTEST_SKIP() << at << " is not closed to other users";
            }
            // The parent of / is / again, so the loop's own test for an empty path would not end
            // it.
            if (at == at.root_path())
                break;
        }
        launcher_ = root_ / "lib" / "veilstrand" / "vss";
        std::ofstream(launcher_) << "#!/bin/sh\n";
        // Sets mode 0755 outright, so the launcher's mode does not depend on the umask the tests
        // run under.
        fs::permissions(launcher_, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    }
    void TearDown() override {
        // root_ is still empty when SetUp skipped before setting it; TearDown runs even then.
        if (!root_.empty())
            fs::remove_all(root_);
    }

    fs::path root_;
    fs::path launcher_;
};

TEST_F(InstalledLauncherTest, TrustsOnlyWhatNobodyButRootCanReplace) {
    EXPECT_TRUE(IsRootControlledFile(launcher_.string()));
    // The argument is the bin directory, and the launcher is expected in lib/veilstrand beside it,
    // not inside it.
    EXPECT_EQ(InstalledLauncher((root_ / "bin").string()), launcher_.string());

    const fs::path link = root_ / "lib" / "veilstrand" / "link";
    fs::create_symlink(launcher_, link);
    EXPECT_FALSE(IsRootControlledFile(link.string())) << "a link can be pointed elsewhere";
    EXPECT_FALSE(IsRootControlledFile("lib/veilstrand/vss")) << "relative";
    EXPECT_FALSE(IsRootControlledFile((root_ / "missing").string()));

    // The write bit is taken away again before the next step, and the owner is restored further
    // down, so a refusal has a single possible cause.
    fs::permissions(launcher_, fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(IsRootControlledFile(launcher_.string())) << "group-writable file";
    fs::permissions(launcher_, fs::perms::group_write, fs::perm_options::remove);

    ASSERT_EQ(::chown(launcher_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(IsRootControlledFile(launcher_.string())) << "owned by another user";
    EXPECT_EQ(InstalledLauncher((root_ / "bin").string()), "");
    ASSERT_EQ(::chown(launcher_.c_str(), 0, 0), 0);

    // The launcher itself is in order again. Write access to a directory two levels above is
    // enough to swap the folder that holds it, so the check has to look at the whole path.
    fs::permissions(root_ / "lib", fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(IsRootControlledFile(launcher_.string())) << "a directory others can change";
}

TEST(InstalledLauncherAbsentTest, NoneBesideADevelopmentBuild) {
    EXPECT_EQ(InstalledLauncher(""), "");
    EXPECT_EQ(InstalledLauncher(fs::absolute("no-such-dir/bin").string()), "");
}

}  // namespace
