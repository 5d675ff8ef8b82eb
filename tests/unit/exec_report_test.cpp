// The exec-status pipe with real children: what a child writes before exec is its refusal, a
// close without a word means it started.
#include "platform/exec_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace {

using Verdict = platform::CExecReport::Verdict;

// Runs `script` with the report's end inherited; its number is in $REPORT.
Verdict RunReporting(const std::string& script, std::string& text) {
    platform::CExecReport report;
    int error = 0;
    EXPECT_TRUE(report.Open(error)) << error;
    const platform::SpawnExtras extras{report.ChildEnd(),
                                       {"REPORT=" + std::to_string(report.ChildEnd())}};
    EXPECT_EQ(platform::SpawnAndWait({"/bin/sh", "-c", script}, "", error, extras), 0) << error;
    report.CloseChildEnd();
    return report.Wait(10000, text);
}

TEST(ExecReportTest, AWordBeforeTheEndIsARefusalAndSilenceIsAStart) {
    const struct {
        const char* script;
        Verdict verdict;
        std::string text;
    } cases[] = {
        {"echo 'vss: refusing to start x' >&$REPORT", Verdict::kRefused,
         "vss: refusing to start x"},
        {"printf 'two\\nlines\\n' >&$REPORT", Verdict::kRefused, "two\nlines"},
        {"true", Verdict::kStarted, ""},
    };
    for (const auto& row : cases) {
        std::string text = "untouched";
        EXPECT_EQ(RunReporting(row.script, text), row.verdict) << row.script;
        EXPECT_EQ(text, row.text) << row.script;
    }
}

TEST(ExecReportTest, TheChildsEndNeverTakesAStandardStreamsNumber) {
    // As when we were started with standard input and output closed: both ends of a new pipe
    // would land there.
    const int savedIn = ::dup(STDIN_FILENO);
    const int savedOut = ::dup(STDOUT_FILENO);
    ASSERT_GE(savedIn, 0);
    ASSERT_GE(savedOut, 0);
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    platform::CExecReport report;
    int error = 0;
    const bool opened = report.Open(error);
    const int childEnd = report.ChildEnd();
    ::dup2(savedIn, STDIN_FILENO);
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedIn);
    ::close(savedOut);
    ASSERT_TRUE(opened) << error;
    EXPECT_GT(childEnd, STDERR_FILENO);
}

}  // namespace
