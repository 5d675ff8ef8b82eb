// The discovery engine end to end on loopback: a listing page, real proxies (microsocks, danted)
// and scripted ones, and the judge.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/socks_detector.h"
#include "shell/settings.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"
#include "verify/country_list.h"

namespace {

using test::ListingPage;
using test::Pair;
using test::ScriptedPeer;

// An engine that records what it reports.
class CRecordingEngine : public SocksDetector {
public:
    // The engine's threads call the overrides below, which use this class's mutex and vectors.
    // They must stop here, because those members are destroyed before the base class's destructor
    // runs.
    ~CRecordingEngine() override { StopThreads(); }

    // The base class runs first and outside the lock, so its own work never happens while mutex_
    // is held.
    void ReportStatus(const std::string& text, bool important) override {
        SocksDetector::ReportStatus(text, important);
        std::lock_guard lock(mutex_);
        statuses_.push_back(text);
        if (important)
            important_.push_back(text);
    }
    // Counts proxies, not types tried: the first test expects 2 although one of its two proxies is
    // handed out for two types.
    void CountChecked() override {
        std::lock_guard lock(mutex_);
        ++checked_;
    }

    // Returns a copy made under the lock, so the caller can read it while engine threads go on
    // reporting.
    std::vector<std::string> Important() {
        std::lock_guard lock(mutex_);
        return important_;
    }
    int Checked() {
        std::lock_guard lock(mutex_);
        return checked_;
    }

    // Every proxy the run hands out, in order.
    std::vector<std::string> Drain() {
        std::vector<std::string> found;
        while (VerifyNextProxy())
            found.push_back(GetProxyAddress() + ":" + std::to_string(GetProxyPort()) + " " +
                            std::to_string(GetProxyType()) + " " + GetProxyCountry());
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> statuses_;
    std::vector<std::string> important_;
    int checked_ = 0;
};

// Adds an overload for real servers' endpoints next to the imported test::Pair, so the tests write
// Pair for scripted and real peers alike.
std::string Pair(const test::Endpoint& endpoint) {
    return endpoint.text();
}
class EngineLabTest : public ::testing::Test {
protected:
    // The country list is a global, so one load serves the whole suite. It turns the codes given
    // to the judge into the names expected in the results, such as NL into Netherlands.
    static void SetUpTestSuite() {
        test::TempHome home;
        ASSERT_TRUE(countryList.LoadCountryList(nullptr, home.root() + "/ccodes.txt"));
    }

    // Sets a common baseline that single tests override afterwards. Turning off vendor proxies and
    // randomization leaves the listing page as the source and keeps its order, and the short
    // time-out limits how long a silent peer can hold a checker.
    EngineLabTest() : trace(home.root() + "/trace.log") {
        home.ClearProxyEnvironment();
        WriteProfileInt(kSettingsSection, "UseVendorProxies", 0);
        WriteProfileInt(kSettingsSection, "ProxyRandomization", 0);
        WriteProfileInt(kSettingsSection, "Port1080Only", 0);
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 2000);
        WriteProfileInt(kSettingsSection, "Maxt", 4);
        WriteProfileInt(kSettingsSection, "NumSuccessChecks", 3);
        WriteProfileInt(kSettingsSection, "SocksTypeFilter", 0);
    }

    // Points both ends of a search at local peers: where proxies are listed and where they are
    // judged. The tests call it before they create an engine, so the search starts with these
    // settings.
    void Use(const test::JudgeProcess& judge, const ScriptedPeer& listing) {
        test::PointChecksAt(judge);
        WriteProfileString(kSettingsSection, "ProxyListingURLs",
                           ("http://" + Pair(listing) + "/socks.htm\n").c_str());
    }

    // Must stay declared before trace, whose file path is built from home.root() during
    // construction.
    test::TempHome home;
    test::TraceCapture trace;
};

TEST_F(EngineLabTest, ProxiesGoodForBothTypesComeOutTwiceSocks4First) {
    test::Danted danted(test::RandomLoopbackAddress());
    test::Microsocks microsocks(test::RandomLoopbackAddress());
    // The judge is told a country for the address each proxy connects out from, which can differ
    // from the address it listens on.
    test::JudgeProcess judge(
        {.countries = {{danted.external(), "NL"}, {microsocks.outgoing(), "DE"}}});
    const auto listing = ListingPage({Pair(danted.endpoint()), Pair(microsocks.endpoint())});
    Use(judge, *listing);
    WriteProfileInt(kSettingsSection, "Maxt", 1);  // one checker: a predictable order

    CRecordingEngine engine;
    engine.LoadCountryFilter();
    ASSERT_TRUE(engine.StartSearch());
    // danted passes as type 4 and as type 5, so it fills two entries; microsocks passes only as
    // type 5 and fills one.
    EXPECT_EQ(engine.Drain(), (std::vector<std::string>{
                                  Pair(danted.endpoint()) + " 4 Netherlands",
                                  Pair(danted.endpoint()) + " 5 Netherlands",
                                  Pair(microsocks.endpoint()) + " 5 Germany",
                              }));
    // Drain's last call finds nothing more and reports this, even though three results came before
    // it.
    EXPECT_EQ(engine.Important(), std::vector<std::string>{"Sorry, no valid proxies found."});
    EXPECT_EQ(engine.Checked(), 2);
    EXPECT_TRUE(trace.Has("VerifyNextProxy: checked list empty and proxy checkers done"));
}

TEST_F(EngineLabTest, SocksTypeFilterRestrictsTheTypesTried) {
    test::Danted danted(test::RandomLoopbackAddress());
    test::JudgeProcess judge({.countries = {{danted.external(), "NL"}}});
    const auto listing = ListingPage({Pair(danted.endpoint())});
    Use(judge, *listing);
    // The server is the same in both rows and handles both types, so only the filter can account
    // for the single result.
    const struct {
        int filter;
        std::vector<std::string> found;
    } cases[] = {
        {4, {Pair(danted.endpoint()) + " 4 Netherlands"}},
        {5, {Pair(danted.endpoint()) + " 5 Netherlands"}},
    };
    for (const auto& row : cases) {
        WriteProfileInt(kSettingsSection, "SocksTypeFilter", row.filter);
        CRecordingEngine engine;
        ASSERT_TRUE(engine.StartSearch());
        EXPECT_EQ(engine.Drain(), row.found) << row.filter;
    }
}

TEST_F(EngineLabTest, AProxyMustPassEveryConfirmation) {
    test::JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    WriteProfileInt(kSettingsSection, "SocksTypeFilter", 5);
    // With 3 checks the first success is followed by refusals and the proxy is dropped. With 1 the
    // first success is enough, and 0 behaves the same way: it does not mean that no check is made.
    const struct {
        int checks;
        size_t found;
        bool multipleFailure;
    } cases[] = {{3, 0, true}, {1, 1, false}, {0, 1, false}};
    for (const auto& row : cases) {
        // Grants the first tunnel and answers as the service would; refuses every later one.
        const std::string grant("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
        // The explicit lengths matter because the replies contain zero bytes: without them the
        // string would end at the first zero. The peer is created anew for each row, so its one
        // good answer is available again.
        ScriptedPeer flaky(ScriptedPeer::EachClient(
            {{ScriptedPeer::Read(3), ScriptedPeer::Send(std::string("\x05\x00", 2)),
              ScriptedPeer::Read(10), ScriptedPeer::Send(grant),
              ScriptedPeer::ReadUntil("\r\n\r\n"),
              ScriptedPeer::SendEchoingToken("5EC7A1D3:1:10.0.0.1:US:United States:{sk}:")},
             {ScriptedPeer::Read(3), ScriptedPeer::Send(std::string("\x05\xff", 2))}}));
        const auto listing = ListingPage({Pair(flaky)});
        Use(judge, *listing);
        // Each row traces to its own file, such as row3.log, so the failure message of the first
        // row cannot be found by the later ones.
        test::TraceCapture rowTrace(home.root() + "/row" + std::to_string(row.checks) + ".log");
        WriteProfileInt(kSettingsSection, "NumSuccessChecks", row.checks);

        CRecordingEngine engine;
        ASSERT_TRUE(engine.StartSearch());
        EXPECT_EQ(engine.Drain().size(), row.found) << row.checks;
        EXPECT_EQ(rowTrace.Has("Multiple failure!"), row.multipleFailure) << row.checks;
        // Only the end of the message is compared, since its beginning is not fixed here. It is
        // expected even for 1 and 0 checks, where no further success is needed.
        bool tryingMore = false;
        for (const std::string& message : rowTrace.Messages())
            tryingMore |= message.ends_with("Trying a couple of times more...");
        EXPECT_TRUE(tryingMore) << "said after every first success";
    }
}

// The search itself still starts; what matters is that VerifyNextProxy returns false at once
// instead of waiting for results that no checker will deliver.
TEST_F(EngineLabTest, WithoutCheckersNothingCanBeFound) {
    test::JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    const auto listing = ListingPage({"127.0.0.1:1"});
    Use(judge, *listing);
    WriteProfileInt(kSettingsSection, "Maxt", 0);
    CRecordingEngine engine;
    ASSERT_TRUE(engine.StartSearch());
    EXPECT_FALSE(engine.VerifyNextProxy());
    EXPECT_EQ(engine.Important(), std::vector<std::string>{"Sorry, no valid proxies found."});
}

// Linux lists one entry per live thread of the process in this folder, so the count includes the
// threads of test helpers as well as the engine's.
size_t ThreadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

// Proxies that accept and never answer keep every checker inside a check.
std::vector<std::unique_ptr<ScriptedPeer>> SilentProxies(size_t count) {
    // The caller must keep the returned vector alive for as long as an engine may connect to its
    // peers. Both tests declare it before the engine, so it is destroyed after it.
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    for (size_t i = 0; i < count; ++i)
        silent.push_back(std::make_unique<ScriptedPeer>(
            std::vector<ScriptedPeer::Step>{ScriptedPeer::Silence()}));
    return silent;
}

TEST_F(EngineLabTest, CancelEndsTheWaitForAProxy) {
    test::JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    // Four peers match the four checkers set by the fixture, so there is a silent proxy for each
    // of them.
    const auto silent = SilentProxies(4);
    std::vector<std::string> pairs;
    for (const auto& peer : silent)
        pairs.push_back(Pair(*peer));
    const auto listing = ListingPage(pairs);
    Use(judge, *listing);
    CRecordingEngine engine;
    ASSERT_TRUE(engine.StartSearch());
    // VerifyNextProxy blocks the test's own thread, so the cancel has to come from another one.
    // Waiting for the first count makes sure that the search is under way when it arrives.
    std::thread user([&] {
        // The user presses Cancel once the checkers are busy.
        while (engine.Checked() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        engine.SetCancel(true);
    });
    EXPECT_FALSE(engine.VerifyNextProxy());
    user.join();
    // The exact comparison also shows that a cancelled wait does not add the message about finding
    // no valid proxies.
    EXPECT_EQ(engine.Important(),
              std::vector<std::string>{"Waiting for checked proxies - canceled"});
}

TEST_F(EngineLabTest, DestructionJoinsEveryThreadWhileChecksAreInFlight) {
    test::JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    const auto silent = SilentProxies(20);
    std::vector<std::string> pairs;
    for (const auto& peer : silent)
        pairs.push_back(Pair(*peer));
    const auto listing = ListingPage(pairs);
    Use(judge, *listing);
    // With 13 checkers and 20 proxies, 7 proxies are still queued when the checkers are all
    // occupied, so destruction has to deal with waiting work too.
    WriteProfileInt(kSettingsSection, "Maxt", 13);
    // Taken after the judge, listing and silent peers have started, so any threads of theirs count
    // on both sides of the comparison.
    const size_t threadsBefore = ThreadCount();
    std::chrono::steady_clock::time_point destroying;
    {
        // The inner scope ends the engine's life before the measurements below.
        CRecordingEngine engine;
        ASSERT_TRUE(engine.StartSearch());
        while (engine.Checked() < 13)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Last statement in the scope, so the measured time covers the engine's destruction and
        // not the wait for busy checkers.
        destroying = std::chrono::steady_clock::now();
    }
    // Reported, not asserted: the bound (twice the time-out plus a second) is measured here.
    RecordProperty("destruction_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - destroying)
                                        .count()));
    EXPECT_EQ(ThreadCount(), threadsBefore) << "an engine thread outlived its engine";
    EXPECT_TRUE(trace.Has("JoinCheckerThreads: finished"));
}

}  // namespace
