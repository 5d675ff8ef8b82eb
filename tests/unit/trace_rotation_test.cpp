// The trace file is started anew at its size limit, keeping one older file, without writing
// through anything planted at either name and without losing or mixing records of threads or
// processes that write meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/tracer.h"
#include "tests/support/planted_path.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Every record is this long: the prefix, a message padded to kMessageLength, CR LF.
constexpr size_t kPrefixLength = 41;
constexpr size_t kMessageLength = 80;
constexpr size_t kRecordLength = kPrefixLength + kMessageLength + 2;

// "<writer> <record>" padded with dots, so that every record has the same length.
void TraceNumbered(CTracer& log, int writer, int record) {
    char message[kMessageLength + 1];
    const int length = std::snprintf(message, sizeof message, "%d %d ", writer, record);
    std::string padded(message, static_cast<size_t>(length));
    padded.resize(kMessageLength, '.');
    log.Trace(TRACE_INFO, "%s", padded.c_str());
}

struct Contents {
    std::vector<std::pair<int, int>> records;  // (writer, record) in file order
    int headers = 0;
    int wrongLines = 0;  // neither a header, a numbered record nor the closing line
};

Contents Read(const std::string& path) {
    Contents contents;
    std::istringstream lines(test::ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        int writer = 0;
        int record = 0;
        if (line.starts_with("Veilstrand Anonymizer trace file. Created at ")) {
            ++contents.headers;
        } else if (line == "Trace file closed.") {
        } else if (line.size() == kPrefixLength + kMessageLength + 1 && line.back() == '\r' &&
                   line.starts_with("(tid=0x") &&
                   std::sscanf(line.c_str() + kPrefixLength, "%d %d ", &writer, &record) == 2) {
            contents.records.emplace_back(writer, record);
        } else {
            ++contents.wrongLines;
        }
    }
    return contents;
}

bool IsPrivateRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_mode & 07777) == 0600 && info.st_uid == ::geteuid();
}

class TraceRotationTest : public ::testing::Test {
protected:
    std::string LogPath() const { return home.root() + "/veilstrand.log"; }
    std::string OlderPath() const { return LogPath() + ".1"; }
    std::string FallbackPath() const { return home.data() + "/Veilstrand/veilstrand.log"; }

    test::TempHome home;
};

TEST_F(TraceRotationTest, KeepsOneOlderFileAndGoesOnInAFreshOne) {
    constexpr std::uint64_t kLimit = 20 * kRecordLength;
    constexpr int kRecords = 50;  // two and a half files' worth
    {
        CTracer log(kLimit);
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        for (int i = 0; i < kRecords; ++i)
            TraceNumbered(log, 0, i);
    }
    EXPECT_FALSE(fs::exists(LogPath() + ".2"));
    EXPECT_LE(fs::file_size(OlderPath()), kLimit);
    EXPECT_LE(fs::file_size(LogPath()), kLimit);
    EXPECT_TRUE(IsPrivateRegularFile(LogPath()));
    EXPECT_TRUE(IsPrivateRegularFile(OlderPath()));

    // The older file holds the records just before those of the current one.
    const Contents older = Read(OlderPath());
    const Contents current = Read(LogPath());
    EXPECT_EQ(older.wrongLines + current.wrongLines, 0);
    std::vector<std::pair<int, int>> kept = older.records;
    kept.insert(kept.end(), current.records.begin(), current.records.end());
    ASSERT_GE(kept.size(), 20u);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].second, kRecords - static_cast<int>(kept.size() - i)) << i;
}

TEST_F(TraceRotationTest, AFileAlreadyPastTheLimitIsSetAsideBeforeTheRun) {
    const std::string earlier(3000, 'x');
    test::WriteFile(LogPath(), earlier);
    ::chmod(LogPath().c_str(), 0600);
    {
        CTracer log(2000);
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        TraceNumbered(log, 0, 0);
    }
    EXPECT_EQ(test::ReadFile(OlderPath()), earlier);
    const Contents current = Read(LogPath());
    EXPECT_EQ(current.headers, 1);
    EXPECT_EQ(current.records, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_TRUE(IsPrivateRegularFile(LogPath()));
}

// What another user may plant, in a folder they can write, at the older file's name before a
// rotation, or at the trace file's name after our file was moved away from it.
struct PlantRow {
    const char* name;
    test::Plant kind;
    bool atOlder;
};

class TraceRotationPlantTest : public TraceRotationTest,
                               public ::testing::WithParamInterface<PlantRow> {};

TEST_P(TraceRotationPlantTest, IsReplacedOrLeftAloneButNeverWrittenThrough) {
    const PlantRow& row = GetParam();
    const std::string moved = home.root() + "/moved.log";
    std::vector<std::pair<int, int>> written;
    {
        CTracer log(10 * kRecordLength);
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        if (!row.atOlder)
            fs::rename(LogPath(), moved);
        test::PlantedPath plant(row.kind, row.atOlder ? OlderPath() : LogPath(),
                                home.root() + "/victim");
        ASSERT_TRUE(plant.planted());
        for (int i = 0; i < 15; ++i) {
            TraceNumbered(log, 0, i);
            written.emplace_back(0, i);
        }
        log.CloseTrace();
        EXPECT_TRUE(plant.Untouched());
    }
    if (row.atOlder) {
        // The planted entry was replaced by our full file; nothing went through it.
        EXPECT_TRUE(IsPrivateRegularFile(OlderPath()));
        std::vector<std::pair<int, int>> kept = Read(OlderPath()).records;
        const Contents current = Read(LogPath());
        kept.insert(kept.end(), current.records.begin(), current.records.end());
        EXPECT_EQ(kept, written);
        EXPECT_TRUE(IsPrivateRegularFile(LogPath()));
    } else {
        // The name is not ours any more: nothing is renamed, the records stay in our file.
        EXPECT_EQ(Read(moved).records, written);
        EXPECT_FALSE(fs::exists(OlderPath()));
    }
}

const PlantRow kPlantRows[] = {
    {"LinkAtOlder", test::Plant::kLinkToVictim, true},
    {"DanglingLinkAtOlder", test::Plant::kDanglingLink, true},
    {"FifoWithReaderAtOlder", test::Plant::kFifoWithReader, true},
    {"LinkAtName", test::Plant::kLinkToVictim, false},
    {"DanglingLinkAtName", test::Plant::kDanglingLink, false},
    {"FifoWithReaderAtName", test::Plant::kFifoWithReader, false},
};

INSTANTIATE_TEST_SUITE_P(Plants, TraceRotationPlantTest, ::testing::ValuesIn(kPlantRows),
                         [](const auto& row) { return std::string(row.param.name); });

// With a limit past half of everything written, each file is rotated at most once, so every
// record must be found exactly once in the two files (or their fallbacks).
std::map<std::pair<int, int>, int> CountRecords(const std::vector<std::string>& paths,
                                                int& wrongLines) {
    std::map<std::pair<int, int>, int> seen;
    wrongLines = 0;
    for (const std::string& path : paths) {
        const Contents contents = Read(path);
        wrongLines += contents.wrongLines;
        for (const auto& record : contents.records)
            ++seen[record];
    }
    return seen;
}

TEST_F(TraceRotationTest, RecordsOfManyThreadsStayWholeAndAreKeptAcrossARotation) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    constexpr std::uint64_t kLimit = kThreads * kRecords * kRecordLength * 6 / 10;
    {
        CTracer log(kLimit);
        ASSERT_TRUE(log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kRecords; ++i)
                    TraceNumbered(log, t, i);
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    ASSERT_TRUE(fs::exists(OlderPath()));
    int wrongLines = 0;
    const auto seen = CountRecords({OlderPath(), LogPath()}, wrongLines);
    EXPECT_EQ(wrongLines, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
    for (const auto& [record, count] : seen)
        EXPECT_EQ(count, 1) << record.first << " " << record.second;
}

// Two processes, each starting many short runs at once with the other: a run finds the trace
// file or its fallback free, whatever rotations the other makes meanwhile.
TEST_F(TraceRotationTest, ProcessesWritingAtOnceLoseAndMixNothing) {
    constexpr int kProcesses = 2;
    constexpr int kRuns = 20;
    constexpr int kRecords = 40;
    constexpr std::uint64_t kRunBytes = kRecords * kRecordLength + 100;  // and header, closing
    constexpr std::uint64_t kLimit = kProcesses * kRuns * kRunBytes * 6 / 10;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(start[1]);
            char go;
            if (::read(start[0], &go, 1) != 0)
                ::_exit(2);
            for (int run = 0; run < kRuns; ++run) {
                CTracer log(kLimit);
                log.OpenTrace(TRACE_TO_FILE, 0, LogPath().c_str());
                for (int i = 0; i < kRecords; ++i)
                    TraceNumbered(log, p, run * kRecords + i);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);  // both start now
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    int wrongLines = 0;
    const auto seen =
        CountRecords({OlderPath(), LogPath(), FallbackPath() + ".1", FallbackPath()}, wrongLines);
    EXPECT_EQ(wrongLines, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kRuns * kRecords));
    for (const auto& [record, count] : seen)
        EXPECT_EQ(count, 1) << record.first << " " << record.second;
}

}  // namespace
