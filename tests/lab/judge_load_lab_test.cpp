// The built judge under load: crowds of idle and slow clients, a source over its limit, bursts,
// and an access log that nobody reads. The judge runs with a small descriptor limit of its own,
// so that the crowds are bigger than what it can hold.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"

namespace {

using platform::UniqueFd;

constexpr std::size_t npos = std::string::npos;
// Only keeps a broken judge from hanging the test; answers come in milliseconds.
constexpr int kAnswerBoundMs = 10000;

const std::string kDirectLine = "5EC7A1D3:1:127.0.0.1:US:United States:x:elite:\r\n";
const std::string kRequest = "GET /showip.php?sk=x HTTP/1.0\r\n\r\n";

// Lets this process hold the crowds it opens.
void RaiseOwnDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Launch {
    int descriptorLimit = 0;           // 0: ours
    bool logToStandardOutput = false;  // else to a file of its own
    std::vector<std::string> arguments{};
};

// The built judge with a descriptor limit of its own, its standard output a pipe that the test
// reads only when it chooses to.
class LaunchedJudge {
public:
    explicit LaunchedJudge(const Launch& launch) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vs-judge-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        dir_ = pattern;
        test::WriteFile(dir_ + "/geoip.txt", "2130706433,2130706433,US\n");
        address_ = test::RandomLoopbackAddress();
        std::vector<std::string> argv = {test::JudgeProcess::Executable(), "--listen",
                                         address_ + ":0", "--geoip", dir_ + "/geoip.txt"};
        if (!launch.logToStandardOutput)
            argv.insert(argv.end(), {"--access-log", dir_ + "/access.log"});
        argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
        Start(argv, launch.descriptorLimit);
        ReadPort();
    }

    ~LaunchedJudge() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        test::RemoveTree(dir_);
    }

    LaunchedJudge(const LaunchedJudge&) = delete;
    LaunchedJudge& operator=(const LaunchedJudge&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    int output() const { return output_.get(); }
    std::string AccessLog() const { return test::ReadFile(dir_ + "/access.log"); }
    std::string Errors() const { return test::ReadFile(dir_ + "/stderr.log"); }
    bool Running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    void Start(const std::vector<std::string>& argv, int descriptorLimit) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        output_.reset(ends[0]);
        UniqueFd input(ends[1]);
        // The smallest pipe, so that a few requests fill it.
        ::fcntl(input.get(), F_SETPIPE_SZ, 4096);
        const UniqueFd errors(
            ::open((dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const rlimit limit{static_cast<rlim_t>(descriptorLimit),
                           static_cast<rlim_t>(descriptorLimit)};
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            ::dup2(nothing.get(), STDIN_FILENO);
            ::dup2(input.get(), STDOUT_FILENO);
            ::dup2(errors.get(), STDERR_FILENO);
            ::signal(SIGPIPE, SIG_DFL);
            if (descriptorLimit > 0)
                ::setrlimit(RLIMIT_NOFILE, &limit);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }

    // The judge names its port on its first line.
    void ReadPort() {
        const std::string marker = "listening on " + address_ + ":";
        std::string text;
        while (text.find('\n') == npos) {
            pollfd ready{output_.get(), POLLIN, 0};
            char buffer[256];
            const ssize_t got = ::poll(&ready, 1, kAnswerBoundMs) == 1
                                    ? ::read(output_.get(), buffer, sizeof buffer)
                                    : -1;
            if (got <= 0)
                throw std::runtime_error("the judge does not say where it listens: " + Errors());
            text.append(buffer, static_cast<std::size_t>(got));
        }
        if (text.rfind(marker, 0) != 0)
            throw std::runtime_error("unexpected first line: " + text);
        port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + marker.size()));
    }

    std::string dir_;
    std::string address_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    UniqueFd output_;
};

// A client socket connected to the judge, from `source` when one is given.
UniqueFd Connect(const LaunchedJudge& judge, const std::string& source = "") {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval bound{kAnswerBoundMs / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!source.empty()) {
        ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind to " << source;
    }
    address.sin_port = htons(judge.port());
    ::inet_pton(AF_INET, judge.address().c_str(), &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
    return fd;
}

void Send(int fd, const std::string& bytes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "send failed: " << std::strerror(errno);
}

// Everything the judge sends until it closes; a reset or the bound ends it with a failure.
std::string ReadAnswer(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return received;
        if (got < 0) {
            ADD_FAILURE() << "recv failed after \"" << received << "\": " << std::strerror(errno);
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string Ask(const LaunchedJudge& judge, const std::string& request = kRequest,
                const std::string& source = "") {
    const UniqueFd fd = Connect(judge, source);
    Send(fd.get(), request);
    return ReadAnswer(fd.get());
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), npos, tail) == 0;
}

class JudgeLoadLabTest : public ::testing::Test {
protected:
    void SetUp() override { RaiseOwnDescriptorLimit(); }
};

TEST_F(JudgeLoadLabTest, IdleAndSlowCrowdsDoNotShutOutAGoodClient) {
    LaunchedJudge judge({.descriptorLimit = 256});
    // Four times what the judge can hold: half say nothing, half start a head and stall.
    std::vector<UniqueFd> crowd;
    for (int i = 0; i < 1000; ++i) {
        crowd.push_back(Connect(judge));
        if (i % 2 == 1)
            Send(crowd.back().get(), "GET /showip.php?sk=slow HTTP/1.0\r\nHost: j");
    }
    for (int round = 0; round < 3; ++round)
        EXPECT_TRUE(EndsWith(Ask(judge), "\r\n\r\n" + kDirectLine)) << round;

    // The oldest made room, with a 503 and not a reset.
    for (const int i : {0, 1}) {
        const std::string answer = ReadAnswer(crowd[i].get());
        EXPECT_EQ(answer.substr(0, 13), "HTTP/1.0 503 ") << i << ": " << answer;
    }
    EXPECT_NE(judge.AccessLog().find("\"GET /showip.php?sk=slow HTTP/1.0\" 503 - -"), npos);
    EXPECT_TRUE(judge.Running()) << judge.Errors();
}

TEST_F(JudgeLoadLabTest, BurstOfShortRequestsIsServed) {
    LaunchedJudge judge({.descriptorLimit = 256});
    // Eight times what the judge can hold, all sent before any answer is read.
    std::vector<UniqueFd> burst;
    for (int i = 0; i < 2000; ++i) {
        burst.push_back(Connect(judge));
        Send(burst.back().get(), kRequest);
    }
    int served = 0;
    for (const UniqueFd& fd : burst)
        served += EndsWith(ReadAnswer(fd.get()), "\r\n\r\n" + kDirectLine) ? 1 : 0;
    EXPECT_EQ(served, 2000);
    EXPECT_EQ(judge.AccessLog().find("\" 503 "), npos);
}

TEST_F(JudgeLoadLabTest, SourceOverItsLimitReadsA503) {
    LaunchedJudge judge({.arguments = {"--max-per-address", "3", "--timeout", "60"}});
    const std::string source = test::RandomLoopbackAddress();
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(Connect(judge, source));
        Send(slow.back().get(), "GET /showip.php?sk=slow" + std::to_string(i) + " HTTP/1.0\r\n");
    }
    // Requests that arrive whole are served, from that source too.
    EXPECT_TRUE(EndsWith(Ask(judge, kRequest, source), ":x:elite:\r\n"));
    EXPECT_TRUE(EndsWith(Ask(judge), "\r\n\r\n" + kDirectLine));

    // Once the four are slow, one of them is one too many.
    std::vector<pollfd> waiting;
    for (const UniqueFd& fd : slow)
        waiting.push_back({fd.get(), POLLIN, 0});
    ASSERT_EQ(::poll(waiting.data(), waiting.size(), kAnswerBoundMs), 1);
    std::size_t refused = 0;
    while (!(waiting[refused].revents & POLLIN))
        ++refused;
    const std::string answer = ReadAnswer(slow[refused].get());
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.0 503 ") << answer;
    const std::string logged = " " + source + " \"GET /showip.php?sk=slow" +
                               std::to_string(refused) + " HTTP/1.0\" 503 - -\n";
    EXPECT_NE(judge.AccessLog().find(logged), npos) << judge.AccessLog();
}

TEST_F(JudgeLoadLabTest, UnreadLogPipeNeitherStopsTheJudgeNorHidesItsLosses) {
    LaunchedJudge judge({.logToStandardOutput = true});
    // Long request lines, each logged in full: far more than the pipe and the judge's buffer
    // hold while nobody reads.
    const std::string request = "GET /" + std::string(400, 'p') + " HTTP/1.0\r\n\r\n";
    for (int batch = 0; batch < 16; ++batch) {
        std::vector<UniqueFd> clients;
        for (int i = 0; i < 50; ++i) {
            clients.push_back(Connect(judge));
            Send(clients.back().get(), request);
        }
        for (const UniqueFd& fd : clients)
            ASSERT_EQ(ReadAnswer(fd.get()).substr(0, 13), "HTTP/1.0 404 ") << batch;
    }
    EXPECT_TRUE(EndsWith(Ask(judge), "\r\n\r\n" + kDirectLine));

    // Read now, the log tells how much it lost.
    std::string log;
    std::size_t found = npos;
    while ((found = log.find(" lines dropped\n")) == npos) {
        pollfd ready{judge.output(), POLLIN, 0};
        char buffer[65536];
        ASSERT_EQ(::poll(&ready, 1, kAnswerBoundMs), 1) << "no count of dropped lines";
        const ssize_t got = ::read(judge.output(), buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        log.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t start = log.rfind(' ', found - 1) + 1;
    EXPECT_GT(std::atoi(log.c_str() + start), 0) << log.substr(start, found - start);
}

}  // namespace
