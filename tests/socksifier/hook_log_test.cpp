// The socksifier's log file: its folder may be one that others can write.
#include "socksifier/hook_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Plants, HookLogPlantTest, ::testing::ValuesIn(test::kAllPlants),
                         [](const auto& row) { return test::PlantName(row.param); });

}  // namespace
