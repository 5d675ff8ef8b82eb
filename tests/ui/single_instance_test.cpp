#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include "shell/tracer.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"
#include "tests/ui/wait_until.h"

namespace {

// Each call opens the lock anew, so a second call in one process stands for a second instance.
TEST(SingleInstanceTest, SecondInstanceIsToldAndTheFirstRaisesItsWindow) {
    test::TempHome home;
    test::RecordingDesktop desktop;
    ASSERT_EQ(CheckSingleInstance(), 1);
    EXPECT_TRUE(desktop.messages().empty());

    EXPECT_EQ(CheckSingleInstance(), 0);
    ASSERT_EQ(desktop.messages().size(), 1u);
    EXPECT_EQ(desktop.messages()[0].text, "Application is already running.");
    EXPECT_EQ(desktop.messages()[0].icon, MessageIcon::Warning);

    EXPECT_TRUE(test::WaitUntil([&] { return !desktop.raisedWindows().empty(); }));
    EXPECT_EQ(desktop.raisedWindows(), std::vector<std::string>{"Veilstrand Anonymizer"});
}

TEST(SingleInstanceTest, WithoutALockFileStartUpGoesOnUnprotected) {
    test::TempHome home;
    const std::string notADirectory = home.root() + "/file";
    test::WriteFile(notADirectory, "");
    home.SetEnv("XDG_RUNTIME_DIR", notADirectory.c_str());
    const std::string log = home.root() + "/trace.log";
    tracer.OpenTrace(TRACE_TO_FILE, TRACE_INFO, log.c_str());

    EXPECT_EQ(CheckSingleInstance(), 1);

    tracer.OpenTrace(0, 0, nullptr);
    EXPECT_NE(test::ReadFile(log).find("  |  CheckSingleInstance: CreateEvent failed - 20\r\n"),
              std::string::npos);
}

}  // namespace
