// The launcher's sealed side: its command line, --check-sealed, and a sealed launch refused
// where user namespaces are off (turned off inside a user namespace of the test's own, so
// the machine's setting is never touched).
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "socksifier/launcher/launcher_args.h"
#include "tests/socksifier/sealed_child.h"
#include "tests/socksifier/socksifier_harness.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"

namespace {

using Strings = std::vector<std::string>;

// The last three fields are compared only for rows with valid true; in the others they are mere
// fillers.
struct ArgsRow {
    const char* name;
    Strings arguments;
    bool valid;
    bool checkSealed;
    vss::Isolation isolation;
    std::string application;
};

void PrintTo(const ArgsRow& row, std::ostream* out) {
    *out << row.name;
}

class SealedArgsTest : public ::testing::TestWithParam<ArgsRow> {};

TEST_P(SealedArgsTest, Parses) {
    const ArgsRow& row = GetParam();
    vss::LauncherArgs args;
    std::string error;
    ASSERT_EQ(vss::ParseLauncherArgs(row.arguments, args, error), row.valid) << error;
    // A refused command line must say why, and what it left in args is not looked at.
    if (!row.valid) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(args.checkSealed, row.checkSealed);
    EXPECT_EQ(args.isolation, row.isolation);
    EXPECT_EQ(args.application, row.application);
}

constexpr auto kHook = vss::Isolation::Hook;
constexpr auto kSealed = vss::Isolation::Sealed;

// The options may come in any order, but the first word that is not an option is the application
// and ends the launcher's own part. --check-sealed counts only as the sole argument: with more
// after it the line is refused, and after -f c -u h it is taken for the application's name, so
// checkSealed stays false. An isolation that is unknown, repeated or lacks its value is an error,
// even if the first of two was good.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, SealedArgsTest,
    ::testing::Values(
        ArgsRow{"HookByDefault", {"-f", "c", "-u", "h", "app"}, true, false, kHook, "app"},
        ArgsRow{
            "Sealed", {"-f", "c", "-u", "h", "-i", "sealed", "app"}, true, false, kSealed, "app"},
        ArgsRow{
            "HookNamed", {"-i", "hook", "-f", "c", "-u", "h", "app"}, true, false, kHook, "app"},
        ArgsRow{"SealedFirst",
                {"-i", "sealed", "-u", "h", "-f", "c", "app", "t-it"},
                true,
                false,
                kSealed,
                "app"},
        // After the application, -i is the application's.
        ArgsRow{"ApplicationsOwnOption",
                {"-f", "c", "-u", "h", "app", "t-i", "sealedt"},
                true,
                false,
                kHook,
                "app"},
        ArgsRow{"UnknownIsolation",
                {"-f", "c", "-u", "h", "-i", "tun", "app"},
                false,
                false,
                kHook,
                ""},
        ArgsRow{"IsolationTwice",
                {"-f", "c", "-u", "h", "-i", "hook", "-i", "sealed", "app"},
                false,
                false,
                kHook,
                ""},
        ArgsRow{"IsolationWithoutValue", {"-f", "c", "-u", "h", "-i"}, false, false, kHook, ""},
        ArgsRow{"Check", {"--check-sealed"}, true, true, kHook, ""},
        ArgsRow{"CheckWithMore", {"--check-sealed", "-f", "c"}, false, false, kHook, ""},
        ArgsRow{"CheckNotFirst",
                {"-f", "c", "-u", "h", "--check-sealed"},
                true,
                false,
                kHook,
                "--check-sealed"}),
    [](const ::testing::TestParamInfo<ArgsRow>& row) { return std::string(row.param.name); });

// `command` run as the user `as` says, by a shell (the harness's runner finds programs on PATH).
test::ProgramResult AsUser(sealed_test::As as, const std::string& command) {
    // Both branches go through a shell, since the callers pass one string with quoting, variable
    // assignments and redirections in it.
    if (as == sealed_test::As::Root)
        return test::RunProgram({"/bin/sh", "-c", command});
    // Changing the ids needs privilege, so the nobody cases work only when the tests themselves
    // run as root.
    return test::RunProgram(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command});
}

TEST(CheckSealedTest, SaysYesWhereNamespacesWork) {
    for (auto as : {sealed_test::As::Root, sealed_test::As::Nobody}) {
        const test::ProgramResult result =
            AsUser(as, socks_test::LauncherPath() + " --check-sealed");
        // A yes is exit code 0 and complete silence, on either user.
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, "");
    }
}

// Below a user namespace whose max_user_namespaces is 0, no user namespace can be made.
const char kNamespacesOff[] =
    "unshare -Ur sh -c 'echo 0 > /proc/sys/user/max_user_namespaces && exec \"$@\"' sh ";

TEST(CheckSealedTest, NamesTheSysctlThatTurnsNamespacesOff) {
    for (auto as : {sealed_test::As::Root, sealed_test::As::Nobody}) {
        // unshare -Ur makes the caller root in a new user namespace, which lets it write that
        // namespace's own limit. The && keeps the launcher from running if the write fails. The sh
        // at the end of the prefix becomes $0, so the launcher and its options arrive whole in
        // "$@".
        const test::ProgramResult result =
            AsUser(as, kNamespacesOff + socks_test::LauncherPath() + " --check-sealed");
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_EQ(result.output,
                  "vss: user namespaces are turned off (user.max_user_namespaces is 0)\n");
    }
}

TEST(SealedLaunchTest, RefusesAndStartsNothingWhereNamespacesAreOff) {
    socks_test::TempDir dir;
    const std::string config = dir.Write("cfg", socks_test::ConfigText({"127.0.0.1", 1080}));
    const std::string marker = dir.path() + "/started";
    // The application is a touch of the marker, so the file's absence afterwards proves that
    // nothing was started. The t before and after the path only frame the application's arguments.
    const test::ProgramResult result =
        AsUser(sealed_test::As::Root, kNamespacesOff + socks_test::LauncherPath() + " -f " +
                                          config + " -u " + socks_test::HookPath() +
                                          " -i sealed /usr/bin/touch t" + marker + "t");
    // Differs from --check-sealed, which ends with 1 for the same cause.
    EXPECT_EQ(result.exitCode, 6) << result.output;
    // rfind with position 0 is a prefix test: the message must begin the output, with nothing
    // before it.
    EXPECT_EQ(result.output.rfind("vss: sealed launch unavailable: ", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("user.max_user_namespaces is 0"), std::string::npos)
        << result.output;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the application ran unsealed";
}

// A whole sealed launch as the lab runs one: only 127.0.0.1 direct, so a page on another
// loopback address is reached through the relay and a real proxy; a static program, which
// the hook cannot enter, starts sealed all the same, with nothing preloaded.
class SealedLaunchLabTest : public ::testing::TestWithParam<sealed_test::As> {};

TEST_P(SealedLaunchLabTest, ReachesAPageThroughTheProxyAndStartsAStaticProgram) {
    using Step = test::ScriptedPeer;
    test::Microsocks proxy("127.0.0.1");
    // Answers only after the blank line that ends the request headers. Content-Length 6 is the
    // length of "sealed", the text curl must print.
    test::ScriptedPeer page({Step::ReadUntil("\r\n\r\n"),
                             Step::Send("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nsealed")});
    sealed_test::RunDirectory dir(GetParam());
    const std::string config = dir.path() + "/launch.xml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a launch reads it. The proxy has to exist by now, as its port goes into the text.
    std::ofstream(config) << socks_test::ConfigText(
        {proxy.endpoint().address, proxy.endpoint().port});
    const std::string launch = "VEILSTRAND_DIRECT=127.0.0.1/32 " + socks_test::LauncherPath() +
                               " -f " + config + " -u " + socks_test::HookPath() + " -i sealed ";

    const test::ProgramResult fetched =
        AsUser(GetParam(), launch + "curl t-sS -m 20 http://" + page.address() + ":" +
                               std::to_string(page.port()) + "/t");
    EXPECT_EQ(fetched.exitCode, 0) << fetched.output;
    EXPECT_EQ(fetched.output, "sealed");
    // The request is for / and not /t, which shows that the framing t at the end of the URL was
    // removed before curl saw it.
    EXPECT_EQ(page.received().rfind("GET / HTTP/1.1\r\n", 0), 0u) << page.received();

    const std::string marker = dir.path() + "/marker";
    const test::ProgramResult started =
        AsUser(GetParam(), launch + socks_test::StaticMarkerPath() + " t" + marker + "t 2>&1");
    EXPECT_EQ(started.exitCode, 0) << started.output;
    // A marker that was never written leaves this empty, so the comparison below also fails when
    // the program did not run.
    std::stringstream written;
    written << std::ifstream(marker).rdbuf();
    EXPECT_EQ(written.str(), "LD_PRELOAD (unset)\n");
}

INSTANTIATE_TEST_SUITE_P(Users, SealedLaunchLabTest,
                         ::testing::Values(sealed_test::As::Root, sealed_test::As::Nobody),
                         [](const ::testing::TestParamInfo<sealed_test::As>& row) {
                             // Without this the two runs would be told apart only by their index.
                             return std::string(row.param == sealed_test::As::Root ? "Root"
                                                                                   : "Nobody");
                         });

}  // namespace
