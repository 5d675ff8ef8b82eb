#include "shell/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "shell/installation.h"
#include "shell/tracer.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/temp_home.h"
#include "tests/ui/wait_until.h"
#include "ui/qt_desktop.h"

namespace {

namespace fs = std::filesystem;

std::string SocketPath() { return SingleInstanceDirectory() + "/veilstrand.socket"; }

// Each call opens the lock anew, so a second call in one process stands for a second instance.
TEST(SingleInstanceTest, SecondInstanceAsksTheFirstToRaiseItsWindowWithoutABox) {
    test::TempHome home;
    test::RecordingDesktop desktop;
    ASSERT_EQ(CheckSingleInstance(), 1);
    EXPECT_EQ(CheckSingleInstance(), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !desktop.raisedWindows().empty(); }));
    EXPECT_EQ(desktop.raisedWindows(), std::vector<std::string>{"Veilstrand Anonymizer"});
    EXPECT_TRUE(desktop.messages().empty()) << desktop.messages()[0].text;
}

// The window itself comes back: minimised, behind another, it ends shown, normal and active.
TEST(SingleInstanceTest, TheFirstInstancesWindowComesBackActive) {
    test::TempHome home;
    std::unique_ptr<CDesktop> previous = SetDesktop(std::make_unique<CQtDesktop>());
    {
        QWidget window;
        window.setWindowTitle(QString::fromUtf8(kProductName));
        QWidget other;
        other.setWindowTitle(QStringLiteral("another program"));
        window.show();
        other.show();
        other.activateWindow();
        window.showMinimized();
        ASSERT_TRUE(test::WaitUntil([&] { return other.isActiveWindow(); }));

        ASSERT_EQ(CheckSingleInstance(), 1);
        EXPECT_EQ(CheckSingleInstance(), 0);
        EXPECT_TRUE(test::WaitUntil([&] {
            return window.isVisible() && !window.isMinimized() && window.isActiveWindow();
        }));
    }
    SetDesktop(std::move(previous));
}

// A first instance that holds the lock but cannot be reached (it could not listen): the second
// cannot bring anything forward, so it says in a box why it stops.
TEST(SingleInstanceTest, UnreachableFirstInstanceIsToldInABox) {
    test::TempHome home;
    test::RecordingDesktop desktop;
    fs::create_directories(SingleInstanceDirectory());
    const platform::UniqueFd held(::open(
        (SingleInstanceDirectory() + "/" + kSingleInstanceName + ".lock").c_str(),
        O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(CheckSingleInstance(), 0);
    ASSERT_EQ(desktop.messages().size(), 1u);
    EXPECT_EQ(desktop.messages()[0].text, "Application is already running.");
    EXPECT_EQ(desktop.messages()[0].icon, MessageIcon::Warning);
    EXPECT_TRUE(desktop.raisedWindows().empty());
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

// Another user on the same machine, as a child process that drops to "nobody" and sends a raise
// request: it neither reaches the socket as made nor, where the socket's mode would let it in (a
// file system that ignores modes, stood in for by opening the mode), gets the window raised.
enum class OtherUserResult { Refused = 10, Connected = 11, SetupFailed = 12 };

OtherUserResult RaiseAsOtherUser(const std::string& socketPath) {
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(static_cast<int>(OtherUserResult::SetupFailed));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(static_cast<int>(OtherUserResult::Refused));
        const char request[] = "raise\n";
        (void)!::write(fd, request, sizeof request - 1);
        ::close(fd);
        ::_exit(static_cast<int>(OtherUserResult::Connected));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return OtherUserResult::SetupFailed;
    return static_cast<OtherUserResult>(WEXITSTATUS(status));
}

TEST(SingleInstanceTest, AnotherUserCannotRaiseTheWindow) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a child as another user";
    test::TempHome home;
    // A directory anyone may pass through, so that only the socket itself keeps others out.
    const std::string open = home.root() + "/open-runtime";
    fs::create_directory(open);
    ASSERT_EQ(::chmod(home.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0711), 0);
    home.SetEnv("XDG_RUNTIME_DIR", open.c_str());
    const std::string log = home.root() + "/trace.log";
    tracer.OpenTrace(TRACE_TO_FILE, TRACE_INFO, log.c_str());
    test::RecordingDesktop desktop;
    ASSERT_EQ(CheckSingleInstance(), 1);

    struct stat made{};
    ASSERT_EQ(::stat(SocketPath().c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 077, 0u) << "the socket is open to its user alone";
    EXPECT_EQ(RaiseAsOtherUser(SocketPath()), OtherUserResult::Refused);

    ASSERT_EQ(::chmod(SocketPath().c_str(), 0777), 0);
    EXPECT_EQ(RaiseAsOtherUser(SocketPath()), OtherUserResult::Connected);
    EXPECT_TRUE(test::WaitUntil([&] {
        return test::ReadFile(log).find("  |  CheckSingleInstance: refused a request from user "
                                        "65534\r\n") != std::string::npos;
    }));
    // Our own request after it is served, so the other's would have been by now.
    EXPECT_EQ(CheckSingleInstance(), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return !desktop.raisedWindows().empty(); }));
    EXPECT_EQ(desktop.raisedWindows().size(), 1u);
    tracer.OpenTrace(0, 0, nullptr);
}

}  // namespace
