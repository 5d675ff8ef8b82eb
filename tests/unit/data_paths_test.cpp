/*
 * Checks which folder the program writes to and which country database it reads, given the folder
 * it runs from. Each table row builds a layout in a temporary home and compares both answers. The
 * program's own folder is written to only when it is neither part of an installation, nor another
 * user's, nor read-only; otherwise a private folder in the user's data directory is used. An
 * existing database is read where it lies, and without one the path points into the folder written
 * to.
 */
#include "shell/data_paths.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

enum class Place { kNone, kBin, kShare, kData };

struct LayoutRow {
    const char* name;
    bool installed;   // <prefix>/share/veilstrand/ exists beside <prefix>/bin
    bool foreignBin;  // the program's folder belongs to another user (made by root)
    // kNone leaves the layout without a database; Dir() has no folder for it and returns an empty
    // string.
    Place database;   // where a ccodes.txt lies before the start
    Place writesTo;
    Place readsFrom;
};

class DataPathsTest : public ::testing::TestWithParam<LayoutRow> {
protected:
    DataPathsTest() { fs::create_directories(Bin()); }

    std::string Bin() const { return home.root() + "/usr/bin"; }
    std::string Dir(Place place) const {
        switch (place) {
            case Place::kBin:
                return Bin();
            case Place::kShare:
                return home.root() + "/usr/share/veilstrand";
            case Place::kData:
                return home.data() + "/Veilstrand";
            case Place::kNone:
                break;
        }
        return "";
    }

    test::TempHome home;
    test::TraceCapture trace{home.root() + "/trace.log"};
};

TEST_P(DataPathsTest, ChooseTheFolderToWriteAndTheDatabaseToRead) {
    const LayoutRow& row = GetParam();
    // Only root can give the folder to another user. Root could also write into it, so these rows
    // show that the owner decides and not mere access.
    if (row.foreignBin && ::geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root";
    if (row.installed)
        fs::create_directories(Dir(Place::kShare));
    if (row.database != Place::kNone) {
        ::mkdir(Dir(row.database).c_str(), 0700);
        // The folder may exist already, in which case the mkdir above fails and its result is
        // ignored.
        test::WriteFile(Dir(row.database) + "/ccodes.txt", "Lab Land:LL\n");
    }
    if (row.foreignBin) {
        ASSERT_EQ(::chown(Bin().c_str(), kNobody, kNobody), 0);
    }
    // Has to be read before the calls below, since WritableDirectory may create the folder. The
    // mode is checked only for a folder it made itself, not for one made by this test.
    const bool dataExisted = fs::exists(Dir(Place::kData));

    EXPECT_EQ(WritableDirectory(Bin()), Dir(row.writesTo));
    EXPECT_EQ(CountryDatabasePath(Bin()), Dir(row.readsFrom) + "/ccodes.txt");
    struct stat data {};
    if (row.writesTo == Place::kBin) {
        EXPECT_FALSE(fs::exists(Dir(Place::kData))) << "nothing of ours in the user's data folder";
    } else if (!dataExisted) {
        ASSERT_EQ(::stat(Dir(Place::kData).c_str(), &data), 0);
        // The mask drops the file type from st_mode and keeps the permission and special bits.
        EXPECT_EQ(data.st_mode & 07777, 0700u);
    }
}

const LayoutRow kLayoutRows[] = {
    {"BuildFolder", false, false, Place::kNone, Place::kBin, Place::kBin},
    {"Installed", true, false, Place::kShare, Place::kData, Place::kShare},
    {"InstalledWithoutDatabase", true, false, Place::kNone, Place::kData, Place::kData},
    {"InstalledWithDatabaseWrittenBefore", true, false, Place::kData, Place::kData, Place::kData},
    {"InstalledWithDatabaseBesideTheProgram", true, false, Place::kBin, Place::kData, Place::kBin},
    {"FolderOfAnotherUser", false, true, Place::kNone, Place::kData, Place::kData},
    {"FolderOfAnotherUserWithDatabase", false, true, Place::kBin, Place::kData, Place::kBin},
};

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, DataPathsTest, ::testing::ValuesIn(kLayoutRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Root may write into any folder of a writable mount: a read-only mount (as a system folder
// often is) is the folder of its own that it cannot write.
TEST(DataPathsMountTest, ReadOnlyFolderOfTheUserIsNotWrittenTo) {
    test::TempHome home;
    test::TraceCapture trace(home.root() + "/trace.log");
    const std::string bin = home.root() + "/bin";
    fs::create_directory(bin);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The mounts are made in a child so that its new mount namespace leaves the test process as it
    // was.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // Differs from the 0 and 1 the child ends with after its write, so the parent can tell a
        // missing privilege from a wrong result.
        constexpr int kNoMountNamespace = 77;
        // The order matters. Mounts are made private first so that nothing spreads out of the
        // namespace, then the folder is bound onto itself to become a mount of its own, and only a
        // second call can make that bind read-only.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, bin.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            ::_exit(kNoMountNamespace);
        const std::string dir = WritableDirectory(bin);
        const ssize_t written = ::write(pipeFds[1], dir.data(), dir.size());
        ::_exit(written == static_cast<ssize_t>(dir.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end by now; otherwise the loop would never see the end
    // of the pipe after the child exits.
    std::string chosen;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        chosen.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no read-only mount can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(chosen, home.data() + "/Veilstrand");
}

}  // namespace
