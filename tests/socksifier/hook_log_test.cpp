// The socksifier's log file: its folder may be one that others can write, and every launched
// program writes it for as long as it runs.
#include "socksifier/common/hook_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/planted_path.h"
#include "tests/support/temp_home.h"

namespace {

class HookLogTest : public ::testing::Test {
protected:
    void Log(const char* message) {
        const vs_log_target log{1, VS_LOG_DETAIL, 0, path.c_str(), "hooks"};
        vs_log(&log, VS_LOG_ERROR, "%s", message);
    }

    test::TempHome home;
    const std::string path = home.root() + "/socksifier.log";
};

TEST_F(HookLogTest, ANewLogFileIsTheUsersAlone) {
    Log("first line");
    Log("second line");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string contents = test::ReadFile(path);
    EXPECT_NE(contents.find("hooks: first line\n"), std::string::npos) << contents;
    EXPECT_TRUE(contents.ends_with("hooks: second line\n")) << contents;
}

class HookLogPlantTest : public HookLogTest, public ::testing::WithParamInterface<test::Plant> {};

TEST_P(HookLogPlantTest, GetsNoLineAndTheApplicationsErrnoStays) {
    test::PlantedPath plant(GetParam(), path, home.root() + "/victim");
    if (!plant.planted())
        GTEST_SKIP() << "a file of another user needs root";
    errno = ECONNREFUSED;
    Log("connect refused");
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(plant.Untouched());
}

constexpr off_t kRotationBytes = 10 * 1024 * 1024;

// A log just short of the limit: a first line, then a hole up to `size` bytes.
void PresizeLog(const std::string& path, off_t size) {
    test::WriteFile(path, "oldest line\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// The "writer W line L" lines of a log file, each once.
std::multiset<std::string> NumberedLines(const std::string& path) {
    std::multiset<std::string> lines;
    std::istringstream text(test::ReadFile(path));
    for (std::string line; std::getline(text, line);) {
        if (const size_t at = line.find("hooks: writer "); at != std::string::npos)
            lines.insert(line.substr(at + 7));
    }
    return lines;
}

TEST_F(HookLogTest, IsSetAsideAtTheLimitByOneOfTheProcessesWritingIt) {
    PresizeLog(path, kRotationBytes - 100);
    constexpr int kWriters = 4;
    constexpr int kLines = 100;
    std::vector<pid_t> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const vs_log_target log{1, VS_LOG_DETAIL, 0, path.c_str(), "hooks"};
            for (int line = 0; line < kLines; ++line)
                vs_log(&log, VS_LOG_ERROR, "writer %d line %d", writer, line);
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // The full file is the older one, set aside once: no process moved a fresh file over it.
    const std::string older = path + ".1";
    struct stat info {};
    ASSERT_EQ(::stat(older.c_str(), &info), 0);
    EXPECT_GE(info.st_size, kRotationBytes - 100);
    EXPECT_TRUE(test::ReadFile(older).starts_with("oldest line\n"));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_LT(info.st_size, kRotationBytes / 2);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Every line is in one of the two files, once.
    std::multiset<std::string> lines = NumberedLines(older);
    lines.merge(NumberedLines(path));
    std::multiset<std::string> expected;
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int line = 0; line < kLines; ++line)
            expected.insert("writer " + std::to_string(writer) + " line " + std::to_string(line));
    }
    EXPECT_EQ(lines, expected);
}

// Whether process `pid` has `path` open, as its /proc/PID/fd links show.
bool HasOpen(pid_t pid, const std::string& path) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            return true;
    }
    return false;
}

// The log at its limit, with its lock held by the test, and a process that writes one line.
class HookLogLockTest : public HookLogTest {
protected:
    void LockFullLogAndStartWriter(const char* line) {
        PresizeLog(path, kRotationBytes - 10);
        full = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(full, 0);
        ASSERT_EQ(::flock(full, LOCK_EX), 0);
        writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const vs_log_target log{1, VS_LOG_DETAIL, 0, path.c_str(), "hooks"};
            vs_log(&log, VS_LOG_ERROR, "%s", line);
            ::_exit(0);
        }
    }

    int full = -1;
    pid_t writer = -1;
};

TEST_F(HookLogLockTest, AProcessThatFoundTheLockTakenLeavesTheFreshFileAlone) {
    // We play the process that rotates: it holds the lock while the writer reaches the limit.
    ASSERT_NO_FATAL_FAILURE(LockFullLogAndStartWriter("after the lock"));
    // Once the writer has the full file open, it is past the limit and waits for the lock.
    for (int i = 0; i < 1000 && !HasOpen(writer, path); ++i)
        ::usleep(1000);
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    test::WriteFile(path, "fresh line\n");
    ::flock(full, LOCK_UN);
    ::close(full);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);

    // Whether the writer got the lock once we let go (then it must not move the fresh file) or
    // gave up waiting (then its line went to the file it had open), the full file is the
    // older one, the fresh file stays at the name, and the line is in one of them.
    const std::string older = test::ReadFile(path + ".1");
    const std::string fresh = test::ReadFile(path);
    EXPECT_TRUE(older.starts_with("oldest line\n"));
    EXPECT_GE(older.size(), static_cast<size_t>(kRotationBytes - 10));
    EXPECT_TRUE(fresh.starts_with("fresh line\n")) << fresh;
    EXPECT_NE(older.ends_with("hooks: after the lock\n"),
              fresh.ends_with("hooks: after the lock\n"));
}

TEST_F(HookLogLockTest, ALockThatStaysTakenDoesNotHoldTheLineBack) {
    // A process stopped while it holds the lock, or the thread a signal handler interrupted.
    ASSERT_NO_FATAL_FAILURE(LockFullLogAndStartWriter("beside the lock"));
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
        ended = ::waitpid(writer, &status, WNOHANG);
        if (ended == 0)
            ::usleep(10 * 1000);
    }
    if (ended == 0) {
        ::kill(writer, SIGKILL);
        ::waitpid(writer, &status, 0);
    }
    ::close(full);
    ASSERT_EQ(ended, writer) << "the line waited on the lock for ever";
    EXPECT_TRUE(test::ReadFile(path).ends_with("hooks: beside the lock\n"));
}

// What another user may plant at the older file's name, in a folder they can write, before
// the log reaches its limit: the rename replaces it.
class HookLogOlderPlantTest : public HookLogTest,
                              public ::testing::WithParamInterface<test::Plant> {};

TEST_P(HookLogOlderPlantTest, IsReplacedNotWrittenThrough) {
    PresizeLog(path, kRotationBytes - 10);
    test::PlantedPath plant(GetParam(), path + ".1", home.root() + "/victim");
    ASSERT_TRUE(plant.planted());
    Log("past the limit");
    EXPECT_TRUE(plant.Untouched());
    EXPECT_TRUE(test::ReadFile(path).ends_with("hooks: past the limit\n"));
    struct stat info {};
    ASSERT_EQ(::lstat((path + ".1").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, kRotationBytes - 10);
}

INSTANTIATE_TEST_SUITE_P(Plants, HookLogPlantTest, ::testing::ValuesIn(test::kAllPlants),
                         [](const auto& row) { return test::PlantName(row.param); });
INSTANTIATE_TEST_SUITE_P(Plants, HookLogOlderPlantTest,
                         ::testing::Values(test::Plant::kLinkToVictim, test::Plant::kDanglingLink,
                                           test::Plant::kFifoWithReader),
                         [](const auto& row) { return test::PlantName(row.param); });

}  // namespace
