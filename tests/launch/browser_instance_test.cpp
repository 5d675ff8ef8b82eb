// Which programs are browsers we start as an instance of their own, and how.
#include "launch/browser_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace {

using Args = std::vector<std::string>;

// Builds a folder of programs, scripts and links and checks which family DetectBrowserFamily finds
// for each path. The file's own name can decide, or the name a link leads to, or a browser named
// in the text of a shell script.
TEST(BrowserFamilyTest, KnowsBrowsersByNameLinkAndWrapperScript) {
    test::TempHome home;
    const std::string dir = home.root() + "/bin";
    ::mkdir(dir.c_str(), 0700);
    // Returns the path it wrote, so a row of the table below can create its file and name it in
    // one expression.
    const auto file = [&](const std::string& name, const std::string& text) {
        test::WriteFile(dir + "/" + name, text);
        ::chmod((dir + "/" + name).c_str(), 0700);
        return dir + "/" + name;
    };
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the E of ELF would become part of the escape.
    file("firefox-esr",
         "\x7f"
         "ELF");
    ASSERT_EQ(::symlink((dir + "/firefox-esr").c_str(), (dir + "/x-www-browser").c_str()), 0);
    // Relative links through a folder of alternatives, as the system's choice of browser.
    ::mkdir((dir + "/alternatives").c_str(), 0700);
    // A relative link is resolved from the folder that holds it, so this one leads to chromium in
    // the folder above. That file is created only in the table below; symlink does not mind a
    // target that is not there yet.
    ASSERT_EQ(::symlink("../chromium", (dir + "/alternatives/www").c_str()), 0);
    // The second hop: gnome-www-browser leads to alternatives/www and from there to chromium.
    // Resolving either text against the wrong folder would miss the file.
    ASSERT_EQ(::symlink("alternatives/www", (dir + "/gnome-www-browser").c_str()), 0);
    // Points at itself, so following it has to end in kOther and not in an endless loop.
    ASSERT_EQ(::symlink("loop", (dir + "/loop").c_str()), 0);
    // A script that names a browser only past what is read of it is not taken for a wrapper.
    const std::string longScript = "#!/bin/sh\n" + std::string(9000, '#') + "\nexec chromium\n";
    // The names web and ff say nothing, so their scripts decide. In lookalike the browser names
    // are only parts of longer words, which does not count, and notascript has no #! line, so its
    // text does not count either. In debian-wrapper the name appears only in an assignment, and
    // that is enough.
    const struct {
        std::string path;
        BrowserFamily family;
    } cases[] = {
        {file("chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n"),
         BrowserFamily::kChromium},
        {file("google-chrome-stable",
              "\x7f"
              "ELF"),
         BrowserFamily::kChromium},
        {dir + "/x-www-browser", BrowserFamily::kFirefox},
        {file("web", "#!/bin/sh\nexec /usr/lib/chromium/chromium --flag \"$@\"\n"),
         BrowserFamily::kChromium},
        {file("ff", "#!/bin/sh\nexec /usr/bin/flatpak run org.mozilla.firefox \"$@\"\n"),
         BrowserFamily::kFirefox},
        {file("curl",
              "\x7f"
              "ELF"),
         BrowserFamily::kOther},
        {file("lookalike", "#!/bin/sh\necho chromiumish firefox-like\n"), BrowserFamily::kOther},
        {file("notascript", "exec firefox\n"), BrowserFamily::kOther},
        {file("debian-wrapper", "#!/bin/sh\nAPPNAME=chromium\nexec $LIBDIR/$APPNAME \"$@\"\n"),
         BrowserFamily::kChromium},
        {dir + "/gnome-www-browser", BrowserFamily::kChromium},
        {dir + "/loop", BrowserFamily::kOther},
        {file("long", longScript), BrowserFamily::kOther},
        {dir + "/missing", BrowserFamily::kOther},
    };
    // The whole table is built before the first lookup, so the links to chromium have their target
    // by now.
    for (const auto& row : cases)
        EXPECT_EQ(DetectBrowserFamily(row.path), row.family) << row.path;
}

// Checks the argument list a browser is started with when /p is our profile directory. Options of
// ours go in front of the user's arguments, which keep their order and spelling.
TEST(BrowserFamilyTest, StartsAnInstanceOfItsOwnUnlessTheUserNamedAProfile) {
    // Profile and instance are decided separately for Firefox: with "-P work" it still gets
    // --no-remote but no --profile. A --user-data-dir= without a path names no profile, so ours is
    // added before it. In the same way --type= without a value marks no helper process, and
    // -contentproc marks one only where it comes first: after "u" it is an ordinary argument.
    const struct {
        BrowserFamily family;
        Args arguments;
        Args expected;
    } cases[] = {
        {BrowserFamily::kChromium, {"https://a.test/"}, {"--user-data-dir=/p", "https://a.test/"}},
        {BrowserFamily::kChromium, {"--user-data-dir=/mine", "x"}, {"--user-data-dir=/mine", "x"}},
        {BrowserFamily::kFirefox,
         {"https://a.test/"},
         {"--no-remote", "--profile", "/p", "https://a.test/"}},
        {BrowserFamily::kFirefox, {"-P", "work"}, {"--no-remote", "-P", "work"}},
        {BrowserFamily::kFirefox,
         {"-no-remote", "--profile", "/mine"},
         {"-no-remote", "--profile", "/mine"}},
        // Chromium reads its switches with one dash too, and none after "--".
        {BrowserFamily::kChromium, {"-user-data-dir=/mine"}, {"-user-data-dir=/mine"}},
        {BrowserFamily::kChromium,
         {"--", "--user-data-dir=/x"},
         {"--user-data-dir=/p", "--", "--user-data-dir=/x"}},
        {BrowserFamily::kChromium,
         {"--user-data-dir="},
         {"--user-data-dir=/p", "--user-data-dir="}},
        // Firefox reads its options in any case.
        {BrowserFamily::kFirefox,
         {"-NO-REMOTE", "-Profile", "/mine"},
         {"-NO-REMOTE", "-Profile", "/mine"}},
        // A browser's own helper processes take the browser's profile; an option would break them.
        {BrowserFamily::kChromium,
         {"--type=renderer", "--lang=en"},
         {"--type=renderer", "--lang=en"}},
        {BrowserFamily::kChromium, {"--type=", "u"}, {"--user-data-dir=/p", "--type=", "u"}},
        {BrowserFamily::kFirefox,
         {"-contentproc", "-ipcHandle", "4"},
         {"-contentproc", "-ipcHandle", "4"}},
        {BrowserFamily::kFirefox,
         {"u", "-contentproc"},
         {"--no-remote", "--profile", "/p", "u", "-contentproc"}},
        {BrowserFamily::kFirefox, {}, {"--no-remote", "--profile", "/p"}},
        {BrowserFamily::kOther, {"-v", ""}, {"-v", ""}},
    };
    for (const auto& row : cases)
        EXPECT_EQ(IsolatedBrowserArguments(row.family, "/p", row.arguments), row.expected);
}

TEST(BrowserProfileTest, LivesPrivatelyInTheDataDirectoryAndNeverBehindALink) {
    test::TempHome home;
    // The call creates the directory as well as naming it; the checks below look at the result on
    // disk.
    const std::string chromium = AnonymousProfileDirectory(BrowserFamily::kChromium);
    EXPECT_EQ(chromium, home.data() + "/Veilstrand/browser-profiles/chromium");
    struct stat info {};
    // lstat does not follow a link, so a link to a directory would fail the S_ISDIR check where
    // stat would let it pass.
    ASSERT_EQ(::lstat(chromium.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Kept across launches.
    test::WriteFile(chromium + "/Bookmarks", "kept");
    EXPECT_EQ(AnonymousProfileDirectory(BrowserFamily::kChromium), chromium);
    EXPECT_EQ(test::ReadFile(chromium + "/Bookmarks"), "kept");

    // A link planted where the profile goes would hand the browser someone else's directory.
    const std::string firefox = home.data() + "/Veilstrand/browser-profiles/firefox";
    // The parent folder exists only because the Chromium profile was made above. The link leads to
    // a real directory, so a check that followed links would accept it.
    ASSERT_EQ(::symlink(home.root().c_str(), firefox.c_str()), 0);
    EXPECT_EQ(AnonymousProfileDirectory(BrowserFamily::kFirefox), "");
    EXPECT_EQ(AnonymousProfileDirectory(BrowserFamily::kOther), "");
}

TEST(HttpProxyArgumentsTest, OnlyTheChromiumFamilyTakesItOnTheCommandLine) {
    // The second switch is needed because WebRTC can send UDP past an HTTP proxy, which would show
    // the machine's own address.
    EXPECT_EQ(HttpProxyArguments(BrowserFamily::kChromium, "127.0.1.16:8888"),
              (Args{"--proxy-server=http://127.0.1.16:8888",
                    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"}));
    EXPECT_EQ(HttpProxyArguments(BrowserFamily::kFirefox, "127.0.1.16:8888"), Args{});
    // Must agree with HttpProxyArguments: a family that gets no arguments there cannot be given
    // the proxy for its process.
    EXPECT_TRUE(TakesProcessHttpProxy(BrowserFamily::kChromium));
    EXPECT_FALSE(TakesProcessHttpProxy(BrowserFamily::kFirefox));
    EXPECT_FALSE(TakesProcessHttpProxy(BrowserFamily::kOther));
}

}  // namespace
