// What the user is told about a launched program that ended at once.
#include "launch/early_exit.h"

#include <gtest/gtest.h>

namespace {

// Checks how EndedWithError reads a status. A program without a status has not ended and is no
// failure, nor is 0; anything else here is, including 128 + 9 = 137, the form for a program killed
// by signal 9.
TEST(EarlyExitTest, OnlyAnErrorStatusIsAFailure) {
    const struct {
        std::optional<int> status;
        bool failed;
    } rows[] = {{std::nullopt, false}, {0, false}, {1, true}, {127, true}, {128 + 9, true}};
    for (const auto& row : rows)
        EXPECT_EQ(EndedWithError(row.status), row.failed) << row.status.value_or(-1);
}

TEST(EarlyExitTest, MessageNamesTheProgramAndHowItEnded) {
    // Above 128 the status stands for a signal: 133 - 128 = 5. 128 itself would be signal 0, which
    // does not exist, so it is told as a plain exit status.
    const struct {
        int status;
        bool asRoot;
        const char* says;
    } rows[] = {
        {1, false, "The program /usr/bin/chromium ended with exit status 1 right after it started"},
        {128, false, "ended with exit status 128 right after"},
        {133, false, "The program /usr/bin/chromium was ended by signal 5 right after it started"},
        {1, true, "Web browsers such as Chromium refuse to run as root"},
    };
    for (const auto& row : rows) {
        const std::string text = EarlyExitMessage("/usr/bin/chromium", row.status, row.asRoot);
        EXPECT_NE(text.find(row.says), std::string::npos) << text;
        // Works in both directions: the hint about root must appear for root and must not confuse
        // other users.
        EXPECT_EQ(text.find("root") != std::string::npos, row.asRoot) << text;
        // Turning the browser's sandbox off would be harmful advice.
        EXPECT_EQ(text.find("sandbox"), std::string::npos) << text;
    }
}

// Not ended, or never started: nothing to tell, and no wait.
TEST(EarlyExitTest, NothingToldWhileRunningOrWithoutAProgram) {
    // Never given a value, so a call that waited for the end without a limit would hang the test.
    std::promise<int> running;
    EXPECT_FALSE(TellIfEndedWithError(nullptr, "/bin/x", running.get_future().share()));
    // A default-made future has no shared state, and waiting on it is undefined, so it must be
    // tested with valid() first.
    EXPECT_FALSE(TellIfEndedWithError(nullptr, "/bin/x", std::shared_future<int>()));
    std::promise<int> ok;
    ok.set_value(0);
    EXPECT_FALSE(TellIfEndedWithError(nullptr, "/bin/x", ok.get_future().share()));
    std::promise<int> failed;
    failed.set_value(1);
    EXPECT_TRUE(TellIfEndedWithError(nullptr, "/bin/x", failed.get_future().share()));
}

}  // namespace
