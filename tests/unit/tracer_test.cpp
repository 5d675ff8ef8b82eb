/*
 * Drives CTracer through complete runs against temporary files and compares what it wrote with the
 * expected text. The fixture's home supplies both the requested trace path and the fallback path,
 * and Messages turns a file back into its list of records. Destroying or closing a tracer writes
 * the closing line, so tests that compare finished files end the tracer before reading. The
 * CreateHierarchy tests use the shared tracer object and detach it before they read their records.
 */
#include "shell/tracer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/create_hierarchy.h"
#include "tests/support/planted_path.h"
#include "tests/support/temp_home.h"

namespace {

const std::regex kHeader(
    R"(Veilstrand Anonymizer trace file\. Created at \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\r\n)");
// The prefix is 41 characters: 16 for the bracketed id with its eight uppercase hex digits, a
// space, 10 for the date, a space, 8 for the time and 5 for the separator.
const std::regex kRecordPrefix(R"(\(tid=0x[0-9A-F]{8}\) \d\d/\d\d/\d{4} \d\d:\d\d:\d\d  \|  )");

// The records of a trace file: the text after each record prefix, up to its CR LF.
std::vector<std::string> Messages(const std::string& contents) {
    std::vector<std::string> messages;
    // The header and closing line are skipped because they lack the prefix. A message may hold
    // line feeds but no carriage return, which ends the capture. The iterators refer to this
    // regex, so it has to be a named object.
    const std::regex record(
        R"(\(tid=0x[0-9A-F]{8}\) \d\d/\d\d/\d{4} \d\d:\d\d:\d\d  \|  ([^\r]*)\r\n)");
    for (std::sregex_iterator it(contents.begin(), contents.end(), record), end; it != end; ++it)
        messages.push_back((*it)[1]);
    return messages;
}

class TracerTest : public ::testing::Test {
protected:
    std::string LogPath() const { return home.root() + "/veilstrand.log"; }
    std::string FallbackPath() const { return home.data() + "/Veilstrand/veilstrand.log"; }
    test::TempHome home;
};

TEST_F(TracerTest, WritesHeaderRecordsAndClosingLineInTheirFormats) {
    {
        CTracer log;
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, TRACE_INFO, LogPath().c_str()));
        log.Trace(TRACE_INFO, "Proxy port: %d", 1080);
        log.Trace(TRACE_ERROR, "two\nlines");
    }
    const std::string contents = test::ReadFile(LogPath());
    std::smatch header;
    ASSERT_TRUE(
        std::regex_search(contents, header, kHeader, std::regex_constants::match_continuous))
        << contents;
    const std::string rest = contents.substr(static_cast<size_t>(header.length()));
    EXPECT_TRUE(std::regex_search(rest, kRecordPrefix, std::regex_constants::match_continuous));
    EXPECT_EQ(Messages(contents).front(), "Proxy port: 1080");
    EXPECT_NE(contents.find("  |  two\nlines\r\n"), std::string::npos)
        << "line breaks kept as they are";
    // The carriage return belongs to the last record; the closing line ends in a bare line feed.
    EXPECT_TRUE(contents.ends_with("\r\nTrace file closed.\n"));
}

// A level is written when it is at or above the threshold: 20 passes 20, 30 and 40 and drops 10,
// while 41 drops all four. The header and closing line do not depend on it.
TEST_F(TracerTest, ThresholdDecidesWhichLevelsAreWritten) {
    const struct {
        int threshold;
        std::vector<std::string> written;
    } cases[] = {
        {20, {"20", "30", "40"}},
        {10, {"10", "20", "30", "40"}},
        {41, {}},
    };
    for (const auto& row : cases) {
        const std::string path = LogPath() + std::to_string(row.threshold);
        {
            CTracer log;
            ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, row.threshold, path.c_str()));
            for (int level : {TRACE_DETAIL, TRACE_INFO, TRACE_WARNING, TRACE_ERROR})
                log.Trace(level, "%d", level);
        }
        const std::string contents = test::ReadFile(path);
        EXPECT_EQ(Messages(contents), row.written) << "threshold " << row.threshold;
        EXPECT_TRUE(std::regex_search(contents, kHeader));
        EXPECT_TRUE(contents.ends_with("Trace file closed.\n"));
    }
}

// 4095 characters is the longest message kept. From 4096 on, the text is replaced rather than cut,
// and the record still takes its place in the order.
TEST_F(TracerTest, MessageOverTheLimitIsReplacedAsAWhole) {
    {
        CTracer log;
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        log.Trace(TRACE_INFO, "%s", std::string(4095, 'a').c_str());
        log.Trace(TRACE_INFO, "%s", std::string(4096, 'b').c_str());
        log.Trace(TRACE_INFO, "%s", std::string(5000, 'c').c_str());
    }
    const std::vector<std::string> messages = Messages(test::ReadFile(LogPath()));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], std::string(4095, 'a'));
    EXPECT_EQ(messages[1], "<record too long>");
    EXPECT_EQ(messages[2], "<record too long>");
}

// Each run adds its own header, directly after the closing line of the one before, and leaves
// earlier records in place.
TEST_F(TracerTest, RunsAppendToTheSameFile) {
    for (const char* run : {"first", "second"}) {
        CTracer log;
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        log.Trace(TRACE_INFO, "%s run", run);
    }
    const std::string contents = test::ReadFile(LogPath());
    EXPECT_EQ(Messages(contents), (std::vector<std::string>{"first run", "second run"}));
    const auto headers = std::distance(
        std::sregex_iterator(contents.begin(), contents.end(), kHeader), std::sregex_iterator());
    EXPECT_EQ(headers, 2);
    EXPECT_NE(contents.find("Trace file closed.\nVeilstrand Anonymizer trace file."),
              std::string::npos);
}

TEST_F(TracerTest, FileHeldByAnotherInstanceSendsRecordsToTheFallback) {
    // Stays open for the whole life of the second, which is what forces the fallback. Two tracers
    // in one process are enough for that.
    CTracer first;
    ASSERT_TRUE(first.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
    {
        CTracer second;
        ASSERT_TRUE(second.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        second.Trace(TRACE_INFO, "from the second instance");
    }
    first.Trace(TRACE_INFO, "from the first instance");
    first.CloseTrace();

    EXPECT_EQ(Messages(test::ReadFile(LogPath())),
              std::vector<std::string>{"from the first instance"});
    const std::string fallback = test::ReadFile(FallbackPath());
    EXPECT_EQ(Messages(fallback), std::vector<std::string>{"from the second instance"});
    EXPECT_TRUE(fallback.ends_with("Trace file closed.\n"));
}

TEST_F(TracerTest, UnwritableLocationsLeaveTheRunWithoutATraceFile) {
    const std::string blocked = home.root() + "/not-a-dir";
    // An empty regular file where both paths need a directory, so neither location can be created.
    test::WriteFile(blocked, "");
    home.SetEnv("XDG_DATA_HOME", blocked.c_str());  // the fallback cannot be created under a file
    CTracer log;
    // The result stays true with no file at all, so callers cannot learn from it whether records
    // are kept.
    EXPECT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, (blocked + "/veilstrand.log").c_str()));
    log.Trace(TRACE_ERROR, "goes nowhere");
    EXPECT_TRUE(log.CloseTrace());
    EXPECT_EQ(test::ReadFile(blocked), "");
}

TEST_F(TracerTest, NewTraceFilesAreTheUsersAlone) {
    CTracer first;
    ASSERT_TRUE(first.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
    CTracer second;  // held by the first: goes to the fallback
    ASSERT_TRUE(second.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
    for (const std::string& path : {LogPath(), FallbackPath()}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
}

// The program's folder may be writable by others, who can put anything at the trace path.
class TracerPlantTest : public TracerTest, public ::testing::WithParamInterface<test::Plant> {};

TEST_P(TracerPlantTest, IsNotWrittenThroughAndTheRunGoesToTheFallback) {
    test::PlantedPath plant(GetParam(), LogPath(), home.root() + "/victim");
    if (!plant.planted())
        GTEST_SKIP() << "a file of another user needs root";
    {
        CTracer log;
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        log.Trace(TRACE_INFO, "a record");
    }
    // Checked after the tracer is gone, so that the closing line is covered as well as the record.
    EXPECT_TRUE(plant.Untouched());
    EXPECT_EQ(Messages(test::ReadFile(FallbackPath())), std::vector<std::string>{"a record"});
}

// The fallback's folder is made first because the plant needs a parent to stand in. Separate
// victims let a write through either path be told apart.
TEST_P(TracerPlantTest, AlsoAtTheFallbackLeavesTheRunWithoutATraceFile) {
    ::mkdir((home.data() + "/Veilstrand").c_str(), 0700);
    test::PlantedPath primary(GetParam(), LogPath(), home.root() + "/victim");
    test::PlantedPath fallback(GetParam(), FallbackPath(), home.root() + "/fallback-victim");
    if (!primary.planted() || !fallback.planted())
        GTEST_SKIP() << "a file of another user needs root";
    CTracer log;
    EXPECT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
    log.Trace(TRACE_ERROR, "goes nowhere");
    EXPECT_TRUE(log.CloseTrace());
    EXPECT_TRUE(primary.Untouched());
    EXPECT_TRUE(fallback.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Plants, TracerPlantTest, ::testing::ValuesIn(test::kAllPlants),
                         [](const auto& row) { return test::PlantName(row.param); });

TEST_F(TracerTest, OpenWithoutPathOrWithTracingOff) {
    CTracer log;
    EXPECT_FALSE(log.OpenTrace(TRACE_TO_FILE, 0, nullptr));
    // With no output selected a path is not needed, and records are dropped without reaching
    // standard error.
    EXPECT_TRUE(log.OpenTrace(0, 0, nullptr));

    ::testing::internal::CaptureStderr();
    log.Trace(TRACE_ERROR, "silent");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    CTracer fresh;  // before OpenTrace every record goes to standard error
    ::testing::internal::CaptureStderr();
    // The expected text is exact: the bare message and a line feed, without the prefix that file
    // records carry.
    fresh.Trace(TRACE_DETAIL, "early %s", "record");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "early record\n");
}

TEST_F(TracerTest, LeavesErrnoAsItWas) {
    CTracer log;
    ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE | TRACE_TO_DEBUGGER, 0, LogPath().c_str()));
    ::testing::internal::CaptureStderr();
    // Set after the capture starts, because that makes system calls of its own. Both outputs are
    // on, so the calls behind either one could disturb errno.
    errno = ENOTSOCK;
    log.Trace(TRACE_ERROR, "error %d", errno);
    EXPECT_EQ(errno, ENOTSOCK);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(TracerTest, RecordsOfManyThreadsStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 300;
    {
        CTracer log;
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The counter is copied because the loop goes on changing it, while the tracer is
            // shared by reference. Joining inside the block keeps the tracer alive until the last
            // thread is done.
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kRecords; ++i)
                    log.Trace(TRACE_INFO, "thread %d record %d %s", t, i,
                              std::string(200, 'x').c_str());
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    const std::string contents = test::ReadFile(LogPath());
    EXPECT_EQ(Messages(contents).size(), static_cast<size_t>(kThreads * kRecords));
    // Every line is a header, a whole record or the closing line.
    std::istringstream lines(contents);
    std::string line;
    int wrong = 0;
    while (std::getline(lines, line)) {
        // getline removes the line feed but leaves a carriage return, so the closing line alone
        // can be compared whole. The tail of a record torn in two has no prefix and counts as
        // wrong.
        if (line != "Trace file closed." && !std::regex_search(line, kRecordPrefix) &&
            !line.starts_with("Veilstrand Anonymizer trace file."))
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

class CreateHierarchyTest : public TracerTest {
protected:
    void SetUp() override { ASSERT_TRUE(tracer.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str())); }
    std::vector<std::string> Traced() {
        // Reopening with no output closes the trace file, so it is complete before it is read.
        // Records made afterwards are lost, so this comes last in a test.
        tracer.OpenTrace(0, 0, nullptr);
        return Messages(test::ReadFile(LogPath()));
    }
};

TEST_F(CreateHierarchyTest, ExistingDirectoryIsReportedNotCreated) {
    // Starts as the opposite of the expected answer, so an untouched flag would fail.
    bool created = true;
    EXPECT_TRUE(CreateHierarchy((home.root() + "/").c_str(), &created));
    EXPECT_FALSE(created);
    EXPECT_TRUE(Traced().empty());
}

TEST_F(CreateHierarchyTest, CreatesNestedDirectoriesFromTheOutermost) {
    const std::string path = home.root() + "/a/b/c/";
    bool created = false;
    EXPECT_TRUE(CreateHierarchy(path.c_str(), &created));
    EXPECT_TRUE(created);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::vector<std::string> traced = Traced();
    ASSERT_FALSE(traced.empty());
    // Error 17 is EEXIST: creation starts at the root, which is already there, and goes on past
    // that failure down to c.
    EXPECT_EQ(traced.front(), "utils::CreateHierarchy(/) - error 17") << "the root is attempted";
}

TEST_F(CreateHierarchyTest, PathBelowAFileFails) {
    test::WriteFile(home.root() + "/file", "");
    bool created = true;
    EXPECT_FALSE(CreateHierarchy((home.root() + "/file/sub/").c_str(), &created));
    const std::vector<std::string> traced = Traced();
    ASSERT_FALSE(traced.empty());
    EXPECT_EQ(traced.back(), "utils::CreateHierarchy: FALSE");
}

}  // namespace
