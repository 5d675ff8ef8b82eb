/*
 * Runs the blocking socket helpers against scripted peers on real connections and checks result,
 * stored bytes, errno and trace line together. The fixture stores a 5000 ms network time-out
 * first, and tests that need another value write it before they connect, because the socket takes
 * its receive time-out from the setting. Later tests put an exchange scope around the reads, which
 * adds a deadline and a cancel signal to that time-out. The trace matters because a closed peer, a
 * time-out, a passed deadline and a cancel can give the same return value.
 */
#include "verify/socket_primitives.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/cancel_signal.h"
#include "platform/unique_fd.h"
#include "shell/settings.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"
#include "verify/exchange_limits.h"

namespace {

using test::ScriptedPeer;

class SocketPrimitivesTest : public ::testing::Test {
protected:
    // The trace log lives inside the temporary home, so home has to be declared, and thereby
    // built, before trace.
    SocketPrimitivesTest() : trace(home.root() + "/trace.log") {
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 5000);
    }
    test::TempHome home;
    test::TraceCapture trace;
};

TEST_F(SocketPrimitivesTest, ReadNBytesReportsTheIndexOfTheByteThatFailed) {
    ScriptedPeer peer({ScriptedPeer::Send("ab")});
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    ASSERT_TRUE(socket);
    char buffer[8] = {};
    // The peer sends two of the eight bytes and closes. The result is -1 and not 2, but the bytes
    // that came stay in the buffer, and the trace names index 2 of 8 with error 0, which stands
    // for an orderly close.
    EXPECT_EQ(read_n_bytes(socket.get(), buffer, 8), -1);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_TRUE(trace.Has("read_n_bytes(2:8) - failed (0)"));
    // Asking for nothing succeeds with 0 even though the peer has closed.
    EXPECT_EQ(read_n_bytes(socket.get(), buffer, 0), 0);
}

TEST_F(SocketPrimitivesTest, ReadUntilCloseStopsAtCloseOrCapacity) {
    const struct {
        std::string reply;
        unsigned capacity;
        // Counts the terminating zero: "hello" gives 5 + 1 = 6, and an empty reply gives 1.
        unsigned result;
        std::string stored;
        bool closeLine;  // "read_until_close: read_n_bytes failed" written
    } cases[] = {
        {"", 16, 1, "", true},
        {"hello", 16, 6, "hello", true},
        {"exactly15bytes!", 16, 16, "exactly15bytes!", false},
        {"longer than the buffer", 8, 8, "longer ", false},
    };
    for (const auto& row : cases) {
        // Each row gets its own log, named after capacity and reply, so a close line written by
        // one row cannot satisfy the check of another.
        test::TraceCapture rowTrace(home.root() + "/row" + std::to_string(row.capacity) +
                                    row.reply + ".log");
        ScriptedPeer peer({ScriptedPeer::Send(row.reply)});
        platform::UniqueFd socket(connect_socket(peer.endpoint()));
        ASSERT_TRUE(socket);
        // Filled with a non-zero byte, so the terminator checked below must have been written by
        // the reader.
        std::string buffer(row.capacity, 'x');
        EXPECT_EQ(read_until_close(socket.get(), buffer.data(), row.capacity), row.result)
            << row.reply;
        EXPECT_EQ(std::string(buffer.c_str()), row.stored);
        // One byte of the capacity is kept for the zero. With capacity 8 the reader stores the
        // seven bytes "longer " and returns 8; the 15-byte reply fills 16 exactly, so the reader
        // stops before it could notice the close.
        EXPECT_EQ(buffer[row.result - 1], '\0');
        EXPECT_EQ(rowTrace.Has("read_until_close: read_n_bytes failed"), row.closeLine)
            << row.reply;
        if (row.closeLine) {
            EXPECT_TRUE(rowTrace.Has("read_n_bytes(0:1) - failed (0)"));
        }
    }
}

TEST_F(SocketPrimitivesTest, ACutReplyLeavesTheRestUnread) {
    ScriptedPeer peer({ScriptedPeer::Send("0123456789")});
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    char buffer[5];
    // Four data bytes and the zero fill the five places, so the reader must not have taken '4'
    // from the socket; the next read gets it.
    EXPECT_EQ(read_until_close(socket.get(), buffer, sizeof buffer), 5u);
    char next = 0;
    EXPECT_EQ(read_n_bytes(socket.get(), &next, 1), 1);
    EXPECT_EQ(next, '4');
}

TEST_F(SocketPrimitivesTest, WriteNBytesSendsAllAndTreatsZeroLengthAsTheSendResult) {
    ScriptedPeer peer({ScriptedPeer::Read(5)});
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    // A zero length returns 0 and still writes the failure line, with index 0 of 0 and error 0.
    EXPECT_EQ(write_n_bytes(socket.get(), "", 0), 0);
    EXPECT_TRUE(trace.Has("write_n_bytes(0:0) - failed (0)"));
    EXPECT_EQ(write_n_bytes(socket.get(), "hello", 5), 5);
    char byte;
    // Waits for the peer's close, so that its script has run to the end before the received bytes
    // are compared.
    read_n_bytes(socket.get(), &byte, 1);  // the peer closes after its script
    EXPECT_EQ(peer.received(), "hello");
}

// Writing to a broken connection raises SIGPIPE by default, which would end the whole test
// program. Reaching the checks with an error in errno shows that the helper keeps the signal from
// being delivered.
TEST_F(SocketPrimitivesTest, WritingToAClosedPeerFailsWithoutASignal) {
    ScriptedPeer peer({});  // closes at once
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    char byte;
    // Returns once the peer's close has arrived, so that the writes start on a connection the
    // other side has left.
    read_n_bytes(socket.get(), &byte, 1);
    const std::string data(1 << 20, 'x');
    // The first sends may still land in the socket buffer before the peer's reset arrives.
    int result = 1;
    // Stops at the first failure and gives up after ten sends of 1 MiB, so a helper that never
    // failed could not hang the test.
    for (int attempt = 0; attempt < 10 && result > 0; ++attempt)
        result = write_n_bytes(socket.get(), data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST_F(SocketPrimitivesTest, ConnectFailuresLeaveNoSocketAndNameTheError) {
    const std::string address = test::RandomLoopbackAddress();
    const sockaddr_in nobody = MakeEndpoint(inet_addr(address.c_str()), 9);
    // Cleared first, so that the value checked below was set by the failed connect.
    errno = 0;
    EXPECT_EQ(connect_socket(nobody), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(trace.Has("connect_socket: connect() failed - 111"));

    // A negative time-out is refused by setsockopt with EDOM, number 33 on Linux. The function
    // must return -1 here too and not hand out a socket without its time-out.
    WriteProfileInt(kSettingsSection, "NetworkTimeout", -5);
    EXPECT_EQ(connect_socket(nobody), -1);
    EXPECT_TRUE(trace.Has("connect_socket: setsockopt() failed - 33"));
}

TEST_F(SocketPrimitivesTest, ReceiveTimeOutComesFromTheSetting) {
    ScriptedPeer peer({ScriptedPeer::Silence()});
    const struct {
        // Milliseconds, split into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero
        // gives {0, 0}, which for SO_RCVTIMEO means waiting without limit.
        int setting;
        timeval expected;
    } cases[] = {{0, {0, 0}}, {1500, {1, 500000}}, {5000, {5, 0}}};
    for (const auto& row : cases) {
        WriteProfileInt(kSettingsSection, "NetworkTimeout", row.setting);
        platform::UniqueFd socket(connect_socket(peer.endpoint()));
        ASSERT_TRUE(socket);
        // Read back from the kernel, so the test sees what is in force on the socket and not what
        // was asked for.
        timeval actual{};
        socklen_t length = sizeof actual;
        ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &actual, &length), 0);
        EXPECT_EQ(actual.tv_sec, row.expected.tv_sec) << row.setting;
        EXPECT_EQ(actual.tv_usec, row.expected.tv_usec) << row.setting;
    }
}

TEST_F(SocketPrimitivesTest, SilentPeerEndsTheReadAtTheTimeOut) {
    WriteProfileInt(kSettingsSection, "NetworkTimeout", 200);
    ScriptedPeer peer({ScriptedPeer::Send("partial"), ScriptedPeer::Silence()});
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    char buffer[64];
    // Seven bytes and the zero make 8. The result is the same as after a close, so the trace line
    // is what tells the time-out apart.
    EXPECT_EQ(read_until_close(socket.get(), buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "partial");
    EXPECT_TRUE(trace.Has("read_n_bytes(0:1) - failed (11)"));  // EAGAIN: the time-out
}

TEST_F(SocketPrimitivesTest, ConnectToAPeerThatNeverAcceptsIsBounded) {
    // A listener whose queue is full drops further handshakes, as a dead host would.
    const std::string address = test::RandomLoopbackAddress();
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose a free port; getsockname then puts the chosen one into local
    // for the connects below.
    sockaddr_in local = MakeEndpoint(inet_addr(address.c_str()), 0);
    socklen_t length = sizeof local;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&local), length), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    WriteProfileInt(kSettingsSection, "NetworkTimeout", 300);
    // Keeps the connected sockets open, since closing them could change the state of the queue
    // this test wants full.
    std::vector<platform::UniqueFd> queued;
    int result = 0;
    // How many connects succeed before the queue is full is up to the kernel, so the loop runs
    // until the first failure, with eight attempts as its limit.
    for (int attempt = 0; attempt < 8 && result >= 0; ++attempt) {
        result = connect_socket(local);
        queued.emplace_back(result);
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(trace.Has("connect_socket: connect() failed - 110"));  // ETIMEDOUT
}

TEST_F(SocketPrimitivesTest, HostNamesAndDottedAddressesResolve) {
    EXPECT_EQ(get_host_addr("127.1.2.3"), inet_addr("127.1.2.3"));
    EXPECT_EQ(get_host_addr("localhost"), inet_addr("127.0.0.1"));
    // The empty label between the dots makes the name invalid, so the lookup cannot find a host.
    EXPECT_EQ(get_host_addr("no..such"), kInvalidAddress);
    bool traced = false;
    for (const std::string& message : trace.Messages())
        traced |= message.starts_with("get_host_addr: gethostbyname(no..such) failed - ");
    EXPECT_TRUE(traced);
}

// The readers take as many bytes per call as have arrived. Each row runs without an exchange
// scope and inside one whose limits play no part: either way the reader must hand back exactly
// the bytes asked for and leave the rest to the next reader, however the peer cuts them up.
class ReadingTest : public SocketPrimitivesTest, public ::testing::WithParamInterface<bool> {
protected:
    // The body runs after all members are built, so cancel exists when its address is passed on.
    // The deadline five minutes ahead lies far beyond what these tests need.
    ReadingTest() {
        if (GetParam())
            scope.emplace(ExchangeClock::now() + std::chrono::minutes(5), &cancel);
    }
    // Declared before scope, so it is destroyed after it and outlives the scope that was given its
    // address.
    platform::CCancelSignal cancel;
    std::optional<CExchangeScope> scope;
};

TEST_P(ReadingTest, EachReaderTakesItsBytesAndLeavesTheNextStepsBytes) {
    const struct {
        const char* how;
        ScriptedPeer::Step step;
    } cases[] = {
        // A handshake reply and the tunnelled exchange's reply in one send.
        {"in one segment", ScriptedPeer::Send("HEADnext step")},
        {"one byte at a time", ScriptedPeer::Drip("HEADnext step", 5)},
    };
    for (const auto& row : cases) {
        ScriptedPeer peer({row.step});
        platform::UniqueFd socket(connect_socket(peer.endpoint()));
        char head[4];
        ASSERT_EQ(read_n_bytes(socket.get(), head, sizeof head), 4) << row.how;
        EXPECT_EQ(std::string(head, 4), "HEAD") << row.how;
        char rest[64];
        // The nine bytes of "next step" and the zero make 10. A reader that fetched more than its
        // four bytes and kept the surplus to itself would leave this count short.
        EXPECT_EQ(read_until_close(socket.get(), rest, sizeof rest), 10u) << row.how;
        EXPECT_STREQ(rest, "next step") << row.how;
    }
}

TEST_P(ReadingTest, AnEarlyCloseKeepsWhatArrived) {
    ScriptedPeer peer({ScriptedPeer::Send("ab")});
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    char buffer[4] = {};
    EXPECT_EQ(read_n_bytes(socket.get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_TRUE(trace.Has("read_n_bytes(2:4) - failed (0)"));
}

TEST_P(ReadingTest, TheTimeOutBoundsEachWaitNotTheWholeRead) {
    // The drip takes 6 x 150 = 900 ms, longer than the 600 ms time-out. The read succeeds because
    // the limit starts anew with each wait, and each wait is about 150 ms.
    WriteProfileInt(kSettingsSection, "NetworkTimeout", 600);
    {
        // Six bytes over 0.9 s, each well inside the time-out.
        ScriptedPeer peer({ScriptedPeer::Drip("abcdef", 150)});
        platform::UniqueFd socket(connect_socket(peer.endpoint()));
        char buffer[6];
        EXPECT_EQ(read_n_bytes(socket.get(), buffer, sizeof buffer), 6);
        EXPECT_EQ(std::string(buffer, 6), "abcdef");
    }
    // One byte comes and then nothing, so the second wait runs out: index 1 of 2, with EAGAIN
    // (11).
    ScriptedPeer peer({ScriptedPeer::Send("a"), ScriptedPeer::Silence()});
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    char buffer[2];
    errno = 0;
    EXPECT_EQ(read_n_bytes(socket.get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(trace.Has("read_n_bytes(1:2) - failed (11)"));
}

INSTANTIATE_TEST_SUITE_P(, ReadingTest, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "InAScope" : "WithoutAScope"; });

TEST_F(SocketPrimitivesTest, AScopesDeadlineCutsADripInsideTheTimeOut) {
    // The whole drip would take about 10 s, and its 100 ms gaps stay far below the 5000 ms
    // time-out. So nothing but the scope's 300 ms deadline can end the read, and it reports
    // ETIMEDOUT where a receive time-out gives EAGAIN.
    ScriptedPeer peer({ScriptedPeer::Drip(std::string(100, 'x'), 100)});
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    const CExchangeScope scope(ExchangeClock::now() + std::chrono::milliseconds(300), nullptr);
    char buffer[100];
    errno = 0;
    EXPECT_EQ(read_n_bytes(socket.get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    char reply[100];
    // The deadline has passed by now and holds for the whole scope, so this read fails at its
    // first byte and stores just the terminator.
    EXPECT_EQ(read_until_close(socket.get(), reply, sizeof reply), 1u);
    EXPECT_TRUE(trace.Has("read_n_bytes(0:1) - failed (110)"));
}

TEST_F(SocketPrimitivesTest, CancellingEndsAWaitInProgress) {
    ScriptedPeer peer({ScriptedPeer::Send("a"), ScriptedPeer::Silence()});
    platform::UniqueFd socket(connect_socket(peer.endpoint()));
    // The peer's byte must be waiting before the thread below starts. If the socket were still
    // empty, the thread's first peek would fail and it would cancel before the read had taken
    // anything.
    pollfd arrived{socket.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 5000), 1);
    platform::CCancelSignal cancel;
    const CExchangeScope scope(ExchangeClock::now() + std::chrono::minutes(5), &cancel);
    std::thread user([&] {
        // Cancel once the reader has taken the byte the peer sent and waits for more.
        char peek;
        // MSG_PEEK leaves the byte for the reader and MSG_DONTWAIT keeps the call from blocking.
        // The loop goes on while the byte is still there and ends when the reader has taken it.
        while (::recv(socket.get(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.Raise();
    });
    char buffer[4];
    errno = 0;
    EXPECT_EQ(read_n_bytes(socket.get(), buffer, sizeof buffer), -1);
    // Saved before the join and the checks, since later calls may change errno.
    const int error = errno;
    user.join();
    EXPECT_EQ(error, ECANCELED);
    EXPECT_EQ(buffer[0], 'a');
    // Index 1 of 4 shows that the first byte was read and the wait for the second was cut short;
    // 125 is ECANCELED.
    EXPECT_TRUE(trace.Has("read_n_bytes(1:4) - failed (125)"));
}

}  // namespace
