// A launched program that ends at once with an error is told to the user; one that ends well or
// keeps running is not.
#include <gtest/gtest.h>

#include <QPushButton>
#include <filesystem>

#include "launch/socks_runner.h"
#include "tests/ui/modal_script.h"
#include "tests/ui/ui_fixture.h"
#include "tests/ui/wait_until.h"
#include "ui/main_dialog.h"
#include "ui/selecting_proxy_dialog.h"

namespace {

namespace fs = std::filesystem;

// Owns a main window with its deleter, and holds back the teardown until the deleter has worked
// through what a launch left to it.
class EarlyExitTest : public test::UiTest {
protected:
    // The marker sets the flag when it is deleted, which shows that the deleter has got as far as
    // this post. The flag is shared with the marker, so it stays valid even if the wait gives up
    // first. Members are still alive here; they are destroyed after this body.
    ~EarlyExitTest() override {
        auto deleted = std::make_shared<std::atomic<bool>>(false);
        deleter.Post(std::make_unique<test::DeletionMarker>(deleted));
        EXPECT_TRUE(test::WaitUntil([&] { return deleted->load(); }));
    }

    // Must come before the window, which is given it and has to be destroyed first.
    CDeferredDeleter deleter;
    CMainDialog window{deleter};
};

TEST_F(EarlyExitTest, AProgramThatEndsAtOnceWithAnErrorIsTold) {
    home.SetEnv("PATH", std::getenv("PATH"));
    const bool created = socksRunner.CreateInstance();
    if (!created)
        GTEST_SKIP() << "this build does not carry the socksifier files";
    WriteProfileInt(kSettingsSection, "ProxySelectionType", 0);
    SetProxy("127.0.0.1", 9, 5);
    const std::string stop = home.root() + "/stop";
    // `$$` is the shell's own process id, so the second script ends itself with SIGTERM, which is
    // signal 15. The last script outlives its row and runs on until the stop file appears.
    const struct {
        const char* name;
        std::string script;
        std::string told;  // "" for nothing told
    } rows[] = {
        {"exits 1", "exit 1", "ended with exit status 1 right after it started"},
        {"ended by a signal", "kill -TERM $$", "was ended by signal 15 right after it started"},
        {"exits 0", "exit 0", ""},
        // Bounded: it gives up after a minute even if the test never says stop.
        {"keeps running",
         "i=0; while [ ! -e '" + stop + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done",
         ""},
    };
    for (const auto& row : rows) {
        const std::string program = home.root() + "/program";
        test::WriteFile(program, "#!/bin/sh\n" + row.script + "\n");
        // Writing the file does not make it executable; without this the launch could not start
        // it.
        fs::permissions(program, fs::perms::owner_all);
        // Messages pile up over the rows. The first row leaves one, so the second starts from 1
        // and looks only at what was added after that.
        const size_t before = desktop.messages().size();
        test::ModalScript script;
        script.On<CSelectingProxyDialog>("confirmation", [](CSelectingProxyDialog& dialog) {
            test::ClickLater(dialog.findChild<QPushButton*>("okButton"));
        });
        window.RunApplication(program);
        EXPECT_TRUE(script.Done()) << row.name << ": " << script.Pending();
        // The launch itself went as asked.
        EXPECT_TRUE(trace.Has("Run success")) << row.name;
        const std::vector<std::string> all = MessageTexts();
        const std::vector<std::string> messages(all.begin() + static_cast<long>(before), all.end());
        if (row.told.empty()) {
            EXPECT_EQ(messages, std::vector<std::string>{}) << row.name;
        } else {
            // Stops here if there is no message, since the next check reads the first one.
            ASSERT_EQ(messages.size(), 1u) << row.name;
            EXPECT_NE(messages[0].find("The program " + program + " " + row.told),
                      std::string::npos)
                << messages[0];
        }
    }
    // Ends the loop of the last script at its next look, about a tenth of a second later, before
    // the runner is taken down.
    test::WriteFile(stop, "");
    socksRunner.TerminateSocksRunner();
}

}  // namespace
