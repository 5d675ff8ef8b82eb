// The hook's rule for a browser that any program of the launched tree starts: it runs as an
// instance of its own on the anonymous profile, or not at all.
#include "socksifier/hook/browser_exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "socksifier/common/browser_family.h"
#include "tests/support/temp_home.h"

namespace {

using Args = std::vector<std::string>;

// An exec's argv as the wrappers get it: pointers into `args`, null-terminated.
struct Argv {
    // Copies the strings first and takes the pointers afterwards, so they stay valid while this
    // object keeps its strings unchanged. A copy of an Argv would still point into the original's
    // strings.
    explicit Argv(const Args& given) : args(given) {
        for (std::string& arg : args)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
    }
    char* const* get() { return pointers.data(); }
    Args args;
    std::vector<char*> pointers;
};

// A null argv gives an empty list, so a refused exec and an empty argument list look alike here;
// Run reports the refusal separately.
Args Strings(char* const* argv) {
    Args out;
    for (; argv && *argv; ++argv)
        out.emplace_back(*argv);
    return out;
}

// Each test gets a fresh home, and a zeroed hook state in which only the profile folder is set.
// The constructor creates bin_ but not base_, so a profile folder found later was made by the code
// under test or by the test itself.
class BrowserExecTest : public ::testing::Test {
protected:
    BrowserExecTest() {
        bin_ = home_.root() + "/bin";
        ::mkdir(bin_.c_str(), 0700);
        base_ = home_.data() + "/Veilstrand/browser-profiles";
        std::strcpy(hook_.settings.browser_profiles, base_.c_str());
    }

    std::string File(const std::string& name, const std::string& text) {
        const std::string path = bin_ + "/" + name;
        const size_t slash = path.rfind('/');
        ::mkdir(path.substr(0, slash).c_str(), 0700);
        test::WriteFile(path, text);
        ::chmod(path.c_str(), 0700);
        return path;
    }

    // The target is stored as given, so a relative one resolves from bin_, the folder of the link:
    // "lib/firefox-esr/firefox-esr" leads to the file of that name below bin_.
    std::string Link(const std::string& name, const std::string& target) {
        const std::string path = bin_ + "/" + name;
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        return path;
    }

    // vs_browser_argv's answer as strings; `refused` with its errno when it was null.
    Args Run(const std::string& path, const Args& args, bool& same, int& refused) {
        Argv argv(args);
        // Room for the caller's arguments, the options that may be added and the closing null.
        std::vector<char*> out(args.size() + VS_BROWSER_EXTRA_ARGS + 1, nullptr);
        std::vector<char> text(VS_BROWSER_TEXT_MAX);
        // Cleared so that no earlier error can pass for a reason. A null result that set no errno
        // would read as 0 and fail the tests that expect a refusal.
        errno = 0;
        char* const* result =
            vs_browser_argv(&hook_, path.c_str(), argv.get(), out.data(), text.data());
        refused = result ? 0 : errno;
        // Compares addresses, not contents: true only when the caller's own array came back.
        same = result == argv.get();
        // The result may point into argv, out or text, which all end with this call, so the
        // strings are copied out before returning.
        return Strings(result);
    }

    test::TempHome home_;
    vs_hook_state hook_{};
    std::string bin_;
    std::string base_;
};

// The literal is split because a hex escape takes every hex digit after it: written as one, the E
// of ELF would become part of the escape.
const char kElf[] =
    "\x7f"
    "ELF";

TEST_F(BrowserExecTest, PutsTheBrowserOnItsAnonymousProfileOnceWhateverStartsIt) {
    const std::string chromiumBinary = File("lib/chromium/chromium", kElf);
    const std::string firefoxBinary = File("lib/firefox-esr/firefox-esr", kElf);
    const std::string wrapper =
        File("chromium", "#!/bin/sh\nAPPNAME=chromium\nexec $LIBDIR/$APPNAME \"$@\"\n");
    // Two links in a row, and neither name says Firefox, so the family has to come from the file
    // at the end of the chain.
    Link("alternatives-x-www-browser", "lib/firefox-esr/firefox-esr");
    const std::string chosen = Link("x-www-browser", "alternatives-x-www-browser");
    // Chromium takes its profile as one argument joined by "=", Firefox as two, with --no-remote
    // before them in the rows below.
    const std::string chromium = "--user-data-dir=" + base_ + "/chromium";
    const std::string firefox = base_ + "/firefox";
    const struct {
        const char* what;
        std::string path;
        Args argv;
        Args expected;  // empty: argv itself, untouched
    } cases[] = {
        {"the wrapper script", wrapper, {"chromium", "u"}, {"chromium", chromium, "u"}},
        {"the wrapper's own exec of the browser: nothing twice",
         chromiumBinary,
         {"chromium", chromium, "u"},
         {}},
        {"the browser itself", chromiumBinary, {"chromium"}, {"chromium", chromium}},
        {"a profile the caller names", chromiumBinary, {"c", "--user-data-dir=/mine"}, {}},
        {"Chromium's helper processes", chromiumBinary, {"c", "--type=zygote"}, {}},
        {"through links",
         chosen,
         {"x-www-browser", "u"},
         {"x-www-browser", "--no-remote", "--profile", firefox, "u"}},
        {"Firefox with a named profile",
         firefoxBinary,
         {"ff", "-P", "work"},
         {"ff", "--no-remote", "-P", "work"}},
        {"Firefox after its own wrapper",
         firefoxBinary,
         {"ff", "--no-remote", "--profile", firefox, "u"},
         {}},
        {"Firefox's content processes",
         firefoxBinary,
         {"ff", "-contentproc", "-ipcHandle", "0"},
         {}},
        {"another program", File("curl", kElf), {"curl", "--user-data-dir=x"}, {}},
        {"a program that is not there", bin_ + "/missing", {"missing"}, {}},
    };
    // The rows share one home, so later rows also meet the profile folders that earlier ones left
    // in place.
    for (const auto& row : cases) {
        bool same = false;
        int refused = 0;
        const Args got = Run(row.path, row.argv, same, refused);
        EXPECT_EQ(refused, 0) << row.what;
        if (row.expected.empty()) {
            // An equal copy would not do: untouched means that the caller's own array is handed
            // on.
            EXPECT_TRUE(same) << row.what;
        } else {
            EXPECT_EQ(got, row.expected) << row.what;
        }
    }
    for (const char* family : {"chromium", "firefox"}) {
        struct stat info {};
        // lstat does not follow links, so a link to a directory at this name would fail the check
        // below.
        ASSERT_EQ(::lstat((base_ + "/" + family).c_str(), &info), 0) << family;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << family;
    }
}

TEST_F(BrowserExecTest, RefusesABrowserItCannotPutOnItsProfileAndNothingElse) {
    const std::string chromium = File("chromium", kElf);
    const std::string curl = File("curl", kElf);
    bool same = false;
    int refused = 0;

    // Another user's link where the profile goes would hand the browser their directory.
    ::mkdir((home_.data() + "/Veilstrand").c_str(), 0700);
    ::mkdir(base_.c_str(), 0700);
    // The link leads to a directory that exists, so a check that followed it would find nothing
    // wrong.
    ASSERT_EQ(::symlink(home_.root().c_str(), (base_ + "/chromium").c_str()), 0);
    Run(chromium, {"chromium", "u"}, same, refused);
    EXPECT_NE(refused, 0);
    // The planted link is still there, but a program that is not a browser has no use for the
    // profile and keeps its argv.
    Run(curl, {"curl", "u"}, same, refused);
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(same);

    // Settings without the place of the profiles.
    hook_.settings.browser_profiles[0] = '\0';
    Run(chromium, {"chromium", "u"}, same, refused);
    EXPECT_EQ(refused, EACCES);
    Run(curl, {"curl", "u"}, same, refused);
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(same);
    // A helper of a browser that runs already takes its profile from that browser.
    Run(chromium, {"chromium", "--type=renderer"}, same, refused);
    // Both obstacles, the planted link and the empty setting, are still in place here, so this
    // passes only if the helper is recognised before the profile is needed.
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(same);
}

// The openers of the desktop are scripts that mention browsers; they must not get a
// browser's options, or they would take them for the file to open.
TEST(BrowserFamilyOfSystemProgramsTest, TheDesktopsOpenersAreNotBrowsers) {
    for (const char* path :
         {"/usr/bin/xdg-open", "/usr/bin/sensible-browser", "/bin/sh", "/usr/bin/env"}) {
        // Which of these programs exist depends on the system; one that is absent is passed over.
        if (::access(path, X_OK) == 0) {
            EXPECT_EQ(vs_browser_family_of(path), VS_BROWSER_OTHER) << path;
        }
    }
}

}  // namespace
