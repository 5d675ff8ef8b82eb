/*
 * Drives a detector's loader thread against loopback HTTP peers and checks what it fetched, queued
 * and reported. A test writes settings into a private home, starts a search, waits for the loader
 * to end, then compares the queue with the expected one. The queue itself is not read: it is
 * rebuilt from trace messages, while statuses and totals come from hooks that the detector calls
 * on its own threads. Settings and flags have to be in place before the search starts. Tests that
 * must act in the middle of a download use a peer that withholds its reply until released.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/list_order.h"
#include "engine/socks_detector.h"
#include "platform/unique_fd.h"
#include "shell/pseudo_random.h"
#include "shell/settings.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"

namespace {

using test::RefusingPort;
using test::ScriptedPeer;

// The bound only keeps a broken loader from hanging the suite; no test relies on it.
constexpr auto kGenerousBound = std::chrono::seconds(60);

// Calls `done` on the calling thread about every 10 ms, so the predicate must be able to run while
// the loader works. It is tried once before the clock is looked at, so a condition that already
// holds returns true without sleeping.
template <typename Predicate>
bool WaitUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The reply carries no Content-Length. Under HTTP/1.0 the body then runs until the server closes
// the connection, so the peer has to close after sending or the download would not end.
std::string HttpReply(const std::string& body) {
    return "HTTP/1.0 200 OK\r\n\r\n" + body;
}

// A peer that serves `body` as an HTTP page to every client.
std::unique_ptr<ScriptedPeer> Serving(const std::string& body) {
    // The reply waits for the blank line that ends the request head, so the client is not answered
    // halfway through its request.
    return std::make_unique<ScriptedPeer>(std::vector<ScriptedPeer::Step>{
        ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(HttpReply(body))});
}

// The path is appended unchanged. It needs its own leading slash and may contain a %s, which is
// how the vendor tests build their request templates.
std::string Url(const ScriptedPeer& peer, const std::string& path) {
    return "http://" + peer.address() + ":" + std::to_string(peer.port()) + path;
}

// Serves one HTTP request, but holds the reply back until the test releases it, so that the
// test can act while the loader is inside that download.
class GatedPeer {
public:
    // Binds, listens and learns its port before returning, so Url() is valid and a client can
    // connect at once, even if the serving thread has not run yet. A setup failure throws before
    // the thread exists, which leaves no joinable thread behind.
    explicit GatedPeer(std::string body) : reply_(HttpReply(body)) {
        const std::string address = test::RandomLoopbackAddress();
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The zeroed sin_port asks the kernel for a free port, so parallel runs do not fight over
        // a fixed one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        // getsockname() both reads and writes this length, and fills `local` with the port that
        // was really chosen.
        socklen_t length = sizeof local;
        if (!listener_ ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            throw std::runtime_error("gated peer cannot listen on " + address);
        // The port comes back in network byte order, hence ntohs() before it is printed into the
        // URL.
        url_ = "http://" + address + ":" + std::to_string(ntohs(local.sin_port));
        // Started last, because Serve() uses the listener and the reply without waiting for the
        // constructor.
        thread_ = std::thread([this] { Serve(); });
    }
    GatedPeer(const GatedPeer&) = delete;
    GatedPeer& operator=(const GatedPeer&) = delete;
    // Ends Serve() wherever it stands: the polling loops see the flag within a round, and the wait
    // for the release is woken by the notification. The join has to come before the members are
    // destroyed, since the thread still uses them.
    ~GatedPeer() {
        {
            // The flag changes under the mutex so that the notification cannot fall between
            // Serve() testing its condition and going to sleep, where it would be lost.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    std::string Url(const std::string& path) const { return url_ + path; }

    // Waits until a whole request head has arrived; false if none came.
    bool WaitForRequest() {
        // requested_ is never reset, so a request that came before this call is still seen and the
        // wait returns immediately.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerousBound, [this] { return requested_; });
    }
    // May be called before the request arrives: released_ stays set, and Serve() then answers
    // without pausing.
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    bool Stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }
    // Polls in short rounds so that the destructor is never kept waiting on a silent client.
    bool WaitReadable(int fd) {
        // poll() also returns a positive count for a hang-up or an error. The caller's next accept
        // or recv then finds out what happened, instead of this loop spinning on it.
        pollfd readable{fd, POLLIN, 0};
        while (!Stopping()) {
            if (::poll(&readable, 1, 20) > 0)
                return true;
        }
        return false;
    }
    // Handles a single connection: accept, read the head, announce it, wait for the release,
    // answer. The socket closes when `client` leaves scope, and that close marks the end of the
    // body for the HTTP client.
    void Serve() {
        if (!WaitReadable(listener_.get()))
            return;
        const platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char buffer[512];
        // The search runs over everything received so far, not just the last chunk, so a blank
        // line split between two recv() calls is still found.
        while (client && request.find("\r\n\r\n") == std::string::npos &&
               WaitReadable(client.get())) {
            const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
            // A client that closes or fails before finishing its head leaves requested_ false, so
            // WaitForRequest() reports false after its bound.
            if (got <= 0)
                return;
            request.append(buffer, static_cast<size_t>(got));
        }
        std::unique_lock lock(mutex_);
        requested_ = true;
        changed_.notify_all();
        // The wait gives up the mutex while sleeping, which lets Release() and the destructor set
        // their flags. Either flag ends it.
        changed_.wait(lock, [this] { return released_ || stopping_; });
        // Unlocked before the send, which may block and must not keep others from the mutex.
        lock.unlock();
        // The client may already have gone, as after a cancelled download. MSG_NOSIGNAL turns the
        // SIGPIPE that would kill the whole test program into an error return, which is ignored.
        if (client)
            (void)::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }

    // reply_ and url_ are written before the thread starts and not changed afterwards, so both are
    // read without the mutex.
    std::string reply_;
    std::string url_;
    platform::UniqueFd listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool released_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The engine with its hooks recorded; they are called from the loader thread.
class RecordingDetector : public SocksDetector {
public:
    // The threads must stop here and not in the base destructor. By the time that one runs, the
    // mutex and vectors used by the hooks are gone, and so are the overrides themselves.
    ~RecordingDetector() override { StopThreads(); }

    // Importance is remembered for the run as a whole: once one status was important,
    // AnyImportant() stays true.
    void ReportStatus(const std::string& text, bool important) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(text);
        anyImportant_ = anyImportant_ || important;
    }
    // Keeps the separate calls rather than a sum, so a test can see what each source contributed,
    // including a source that gave 0.
    void AddToTotal(int count) override {
        std::lock_guard lock(mutex_);
        totals_.push_back(count);
    }
    // A lone counter needs no mutex. Tests poll it while checker threads raise it.
    void CountChecked() override { checked_.fetch_add(1); }
    // The loader is under test, not the judges: one stands ready, and nobody is asked.
    ProbeOutcome AskJudges(const CheckSettings&) override {
        judges::LiveJudge judge;
        judge.target.urlTemplate = "http://192.0.2.250/?sk=%s";
        judge.target.host = "192.0.2.250";
        judge.target.port = 80;
        // The address is stored in network byte order. Byte by byte, 0xC0 is 192, 0x00 is 0, 0x02
        // is 2 and 0xFA is 250.
        judge.ipv4 = htonl(0xC00002FAu);  // 192.0.2.250: a tunnel is asked for, never reached
        judge.ipv4Text = "192.0.2.250";
        return {std::make_shared<judges::CJudgePool>(std::vector<judges::LiveJudge>{judge},
                                                     std::vector<judging::IpAddress>{}),
                ""};
    }

    // Returns a copy made under the lock, so the caller can walk it while the loader keeps
    // appending.
    std::vector<std::string> Statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // The statuses other than "Retrieving URL ...": what the rules and failures said.
    std::vector<std::string> Complaints() const {
        // Filters the copy from Statuses(), so the lock is not held here. Taking it again around
        // that call would deadlock, as the mutex is not recursive.
        std::vector<std::string> complaints;
        for (const std::string& status : Statuses()) {
            if (!status.starts_with("Retrieving URL "))
                complaints.push_back(status);
        }
        return complaints;
    }
    std::vector<int> Totals() const {
        std::lock_guard lock(mutex_);
        return totals_;
    }
    bool AnyImportant() const {
        std::lock_guard lock(mutex_);
        return anyImportant_;
    }
    int Checked() const { return checked_.load(); }

private:
    std::atomic<int> checked_{0};
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> statuses_;
    std::vector<int> totals_;
    bool anyImportant_ = false;
};

// Has to match the loader's wording exactly. Complaints() relies on the same opening words to drop
// these statuses, so the two change together.
std::string Retrieving(const std::string& url) {
    return "Retrieving URL " + url + "...";
}

// A private home with both sources off, no checker threads and no proxy from the environment;
// each test turns on what it reads.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libcurl honours variables such as http_proxy. One set on the developer's machine would
        // send these loopback downloads elsewhere.
        home_.ClearProxyEnvironment();
        // With no checkers, nothing takes entries off the list or adds statuses of its own, so the
        // results are the loader's alone. The checker tests raise this value themselves.
        SetInt("Maxt", 0);
        SetInt("UseVendorProxies", 0);
        SetInt("UseCustomProxies", 0);
        SetInt("ProxyRandomization", 0);
    }

    // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
    // with its next line.
    void SetInt(const char* key, int value) {
        ASSERT_TRUE(WriteProfileInt(kSettingsSection, key, value));
    }
    void SetString(const char* key, const std::string& value) {
        ASSERT_TRUE(WriteProfileString(kSettingsSection, key, value.c_str()));
    }
    // The templates contain a %s where the loader puts the country suffix. With no country filter
    // it becomes nothing, so "/http%s" is requested as "/http".
    void UseVendorLists(const std::string& httpTemplate, const std::string& socksTemplate) {
        SetInt("UseVendorProxies", 1);
        SetString("VendorHTTPListRequest", httpTemplate);
        SetString("VendorSOCKSListRequest", socksTemplate);
    }
    // Stores the list as one string with a newline after each URL, and turns the page source on.
    void UsePages(const std::vector<std::string>& urls) {
        SetInt("UseCustomProxies", 1);
        std::string list;
        for (const std::string& url : urls)
            list += url + "\n";
        SetString("ProxyListingURLs", list);
    }

    // Returns once the loader has ended, so results can be compared without further waiting.
    // Settings must be written before this call, because a running search keeps those it started
    // with.
    void RunLoader(RecordingDetector& detector) {
        ASSERT_TRUE(detector.StartSearch());
        ASSERT_TRUE(WaitUntil([&] { return detector.IsLoaderDone(); }));
    }

    // "address : port" of every entry put on the check list, in queuing order.
    std::vector<std::string> Queued() const {
        // Both strings mirror the loader's trace wording. If that changes, Queued() comes back
        // empty and the tests that expect entries fail.
        static const std::string kPrefix = "URLLoaderThread: putting proxy ";
        static const std::string kSuffix = " to check list";
        std::vector<std::string> queued;
        for (const std::string& message : trace_.Messages()) {
            if (message.starts_with(kPrefix) && message.ends_with(kSuffix))
                queued.push_back(message.substr(kPrefix.size(),
                                                message.size() - kPrefix.size() - kSuffix.size()));
        }
        return queued;
    }

    // Must be declared before trace_, whose initializer uses its path. The reverse order of
    // destruction also ends the capture before the home. A detector is a local of the test body,
    // so its threads stop before either goes.
    test::TempHome home_;
    test::TraceCapture trace_{home_.root() + "/trace.log"};
};

// Page order

TEST_F(LoaderTest, WithoutRandomizationPagesAndEntriesKeepTheirOrder) {
    const auto first = Serving(
        "<tr><td>192.0.2.3</td><td>3128</td></tr>\n192.0.2.1:1080\n"
        "192.0.2.2 : 8080\n192.0.2.1:1080\n");
    const auto second = Serving("no proxies today");
    const auto third = Serving("198.51.100.9:80 198.51.100.1:1080");
    SetInt("UseCustomProxies", 1);
    // Empty lines are skipped; a list written with CR LF reads the same.
    SetString("ProxyListingURLs", "\n" + Url(*first, "/a") + "\r\n\r\n" + Url(*second, "/b") +
                                      "\r\n" + Url(*third, "/c"));
    RecordingDetector detector;
    RunLoader(detector);

    EXPECT_EQ(Queued(), (std::vector<std::string>{"192.0.2.3 : 3128", "192.0.2.1 : 1080",
                                                  "192.0.2.2 : 8080", "192.0.2.1 : 1080",
                                                  "198.51.100.9 : 80", "198.51.100.1 : 1080"}))
        << "duplicates stay";
    EXPECT_EQ(detector.Statuses(), (std::vector<std::string>{Retrieving(Url(*first, "/a")),
                                                             Retrieving(Url(*second, "/b")),
                                                             Retrieving(Url(*third, "/c"))}));
    // One total for each page, in reading order: the first counts its repeated entry and gives 4,
    // the page without proxies still reports 0.
    EXPECT_EQ(detector.Totals(), (std::vector<int>{4, 0, 2}));
    EXPECT_FALSE(detector.AnyImportant());
    EXPECT_TRUE(trace_.Has("URLLoaderThread: checking " + Url(*second, "/b")));
    EXPECT_TRUE(trace_.Has("URLLoaderThread: done"));
}

TEST_F(LoaderTest, RandomizationFollowsTheSeededGenerator) {
    // Every entry is unique across the pages, so the queue shows both the order of the pages and
    // the order inside each one.
    const std::vector<std::vector<std::string>> pages{
        {"192.0.2.1 : 1001", "192.0.2.2 : 1002", "192.0.2.3 : 1003"},
        {"198.51.100.1 : 2001", "198.51.100.2 : 2002", "198.51.100.3 : 2003",
         "198.51.100.4 : 2004"},
        {"203.0.113.1 : 3001", "203.0.113.2 : 3002", "203.0.113.3 : 3003", "203.0.113.4 : 3004",
         "203.0.113.5 : 3005"}};
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::vector<std::string> urls;
    // Keyed by URL so that a page's entries can still be found once the URLs have been shuffled.
    std::map<std::string, std::vector<std::string>> entriesOf;
    std::vector<std::string> inPageOrder;
    for (const auto& page : pages) {
        std::string text;
        for (const std::string& entry : page)
            text += entry + "<br>\n";
        peers.push_back(Serving(text));
        urls.push_back(Url(*peers.back(), "/list"));
        entriesOf[urls.back()] = page;
        inPageOrder.insert(inPageOrder.end(), page.begin(), page.end());
    }
    UsePages(urls);
    SetInt("ProxyRandomization", 1);

    // The loader draws for the URL list first, then for each page after reading it.
    constexpr uint32_t kSeed = 7;
    // The expected order is worked out by replaying the loader's draws with the same
    // ShuffleList(). The draws must come in the same sequence, as each one advances the shared
    // generator: shuffling a page before the URL list would change every result after it.
    SeedPseudoRandom(kSeed);
    std::vector<std::string> shuffledUrls = urls;
    ShuffleList(shuffledUrls);
    std::vector<std::string> expected;
    std::vector<std::string> expectedStatuses;
    for (const std::string& url : shuffledUrls) {
        std::vector<std::string> entries = entriesOf[url];
        ShuffleList(entries);
        expected.insert(expected.end(), entries.begin(), entries.end());
        expectedStatuses.push_back(Retrieving(url));
    }
    // If this seed happened to leave the order alone, a loader that ignored the setting would pass
    // as well.
    ASSERT_NE(shuffledUrls, urls) << "pick a seed that moves the pages";
    ASSERT_NE(expected, inPageOrder);

    // Seeded again because the replay above has moved the generator on. The loader must begin from
    // the same state.
    SeedPseudoRandom(kSeed);
    RecordingDetector detector;
    RunLoader(detector);
    EXPECT_EQ(Queued(), expected);
    EXPECT_EQ(detector.Statuses(), expectedStatuses);
}

// Vendor lists

struct MergeCase {
    // Also becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    // A vendor line is address:port:score:flag. A higher score is queued earlier, and a flag of 1
    // marks SSL support, which matters only when that rule is on.
    const char* httpList;
    const char* socksList;
    std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages in
// place of a dump of its bytes.
void PrintTo(const MergeCase& row, std::ostream* out) {
    *out << row.name;
}

// The fixture already derives from Test, so the parameter comes in through WithParamInterface.
// Each row runs on a fresh fixture with its own home.
class VendorMergeTest : public LoaderTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(VendorMergeTest, BothListsAreSortedTogetherByScore) {
    const MergeCase& row = GetParam();
    const auto http = Serving(row.httpList);
    const auto socks = Serving(row.socksList);
    UseVendorLists(Url(*http, "/http%s"), Url(*socks, "/socks%s"));
    RecordingDetector detector;
    // Without this the HTTP vendor list is not requested at all, and there would be nothing to
    // merge.
    detector.SetAllowHttp(true);
    RunLoader(detector);

    EXPECT_EQ(Queued(), row.expected);
    EXPECT_EQ(detector.Statuses(), (std::vector<std::string>{Retrieving(Url(*http, "/http")),
                                                             Retrieving(Url(*socks, "/socks"))}))
        << "the HTTP list is read first";
    EXPECT_FALSE(detector.AnyImportant());
}

// The first two rows swap the scores, so neither list can win merely by being read first. In the
// last row the scores 4, 2.5, 1 and 0.5 alternate between HTTP and SOCKS, which putting one list
// after the other could not produce.
const MergeCase kMergeCases[] = {
    {"HttpScore5BeforeSocksScore3",
     "192.0.2.10:8080:5:1\n",
     "198.51.100.7:1080:3:0\n",
     {"192.0.2.10 : 8080", "198.51.100.7 : 1080"}},
    {"SocksScore5BeforeHttpScore3",
     "192.0.2.10:8080:3:1\n",
     "198.51.100.7:1080:5:0\n",
     {"198.51.100.7 : 1080", "192.0.2.10 : 8080"}},
    {"Interleaved",
     "192.0.2.1:80:1:1\n192.0.2.2:80:4:1\n",
     "198.51.100.1:1080:0.5:0\n198.51.100.2:1080:2.5:0\n",
     {"192.0.2.2 : 80", "198.51.100.2 : 1080", "192.0.2.1 : 80", "198.51.100.1 : 1080"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, VendorMergeTest, ::testing::ValuesIn(kMergeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(LoaderTest, WithoutAllowHttpTheHttpListIsNeverRequested) {
    // Its score of 9 would put this entry at the head of the queue if the list were read after
    // all.
    const auto http = Serving("192.0.2.10:8080:9:1\n");
    const auto socks = Serving("198.51.100.7:1080:1:0\n198.51.100.8:1080:2:0\n");
    const auto page = Serving("203.0.113.5:3128");
    UseVendorLists(Url(*http, "/http%s"), Url(*socks, "/socks%s"));
    UsePages({Url(*page, "/")});
    RecordingDetector detector;
    RunLoader(detector);

    EXPECT_EQ(http->connections(), 0);
    EXPECT_EQ(Queued(), (std::vector<std::string>{"198.51.100.8 : 1080", "198.51.100.7 : 1080",
                                                  "203.0.113.5 : 3128"}))
        << "vendor entries by score, then the pages";
    // The vendor entries are added in one call, here 2, and the page adds its 1 separately.
    EXPECT_EQ(detector.Totals(), (std::vector<int>{2, 1}));
}

struct CountryCase {
    const char* name;
    int enabled;
    // One country code on each line; blank lines are allowed.
    const char* codes;
    // The exact text expected in place of %s in both vendor templates.
    const char* suffix;
};

void PrintTo(const CountryCase& row, std::ostream* out) {
    *out << row.name;
}

class VendorCountryTest : public LoaderTest, public ::testing::WithParamInterface<CountryCase> {};

TEST_P(VendorCountryTest, SuffixReachesBothVendorRequests) {
    const CountryCase& row = GetParam();
    // The bodies are empty because only the request line matters here.
    const auto http = Serving("");
    const auto socks = Serving("");
    UseVendorLists(Url(*http, "/http%s"), Url(*socks, "/socks%s"));
    SetInt("CountryFilterEnabled", row.enabled);
    SetString("CountryFilterAdvanced", row.codes);
    RecordingDetector detector;
    detector.SetAllowHttp(true);
    RunLoader(detector);

    // Matching up to " HTTP/" also proves that nothing follows the suffix. For the first row the
    // line begins "GET /http?cc='US','DE' HTTP/".
    EXPECT_TRUE(http->received().starts_with("GET /http" + std::string(row.suffix) + " HTTP/"))
        << http->received();
    EXPECT_TRUE(socks->received().starts_with("GET /socks" + std::string(row.suffix) + " HTTP/"))
        << socks->received();
}

// Codes are quoted and joined with commas, and blank lines add no empty code: "\nUS\n\nDE\n" gives
// the same suffix as "US\nDE". A filter that is on but has no codes adds nothing to the URL.
const CountryCase kCountryCases[] = {
    {"FilterOn", 1, "US\nDE", "?cc='US','DE'"},
    {"FilterOnWithEmptyLines", 1, "\nUS\n\nDE\n", "?cc='US','DE'"},
    {"FilterOff", 0, "US\nDE", ""},
    {"FilterOnWithoutCodes", 1, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, VendorCountryTest, ::testing::ValuesIn(kCountryCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Port and SSL rules

struct RuleCase {
    const char* name;
    // Applied on top of the fixture's settings. A rule that a row does not mention is left unset
    // in the fresh home.
    std::vector<std::pair<const char*, int>> intSettings;
    std::vector<std::pair<const char*, const char*>> stringSettings;
    const char* httpList;
    const char* socksList;
    const char* page;
    std::vector<std::string> queued;
    // One message for each refused entry, in the order in which the loader came to them.
    std::vector<std::string> complaints;
};

void PrintTo(const RuleCase& row, std::ostream* out) {
    *out << row.name;
}

class QueueRulesTest : public LoaderTest, public ::testing::WithParamInterface<RuleCase> {};

// Entries from the HTTP list, the SOCKS list and the page go through the loader together, so each
// row shows which of them a rule touches. Page entries follow the SOCKS rules: Port1080Only
// refuses them, while the HTTP port filter and the SSL rule let them pass.
TEST_P(QueueRulesTest, RulesApplyToTheirTypeOnly) {
    const RuleCase& row = GetParam();
    const auto http = Serving(row.httpList);
    const auto socks = Serving(row.socksList);
    const auto page = Serving(row.page);
    UseVendorLists(Url(*http, "/http%s"), Url(*socks, "/socks%s"));
    UsePages({Url(*page, "/")});
    for (const auto& [key, value] : row.intSettings)
        SetInt(key, value);
    for (const auto& [key, value] : row.stringSettings)
        SetString(key, value);
    RecordingDetector detector;
    detector.SetAllowHttp(true);
    RunLoader(detector);

    EXPECT_EQ(Queued(), row.queued);
    EXPECT_EQ(detector.Complaints(), row.complaints);
    // A refused entry is routine and must not be flagged as important.
    EXPECT_FALSE(detector.AnyImportant());
}

// Vendor scores fall from list to list, so the sort keeps the order written here.
const RuleCase kRuleCases[] = {
    {"Port1080OnlyRefusesSocksOnly",
     {{"Port1080Only", 1}},
     {},
     "192.0.2.1:3128:9:0\n192.0.2.2:8080:8:1\n",
     "198.51.100.1:3128:7:0\n198.51.100.2:1080:6:0\n",
     "203.0.113.1:3128 203.0.113.2:1080",
     {"192.0.2.1 : 3128", "192.0.2.2 : 8080", "198.51.100.2 : 1080", "203.0.113.2 : 1080"},
     {"Port not accepted (3128)", "Port not accepted (3128)"}},
    {"PortFilterRefusesHttpOnly",
     {{"FastHttpProxyPortFilterEnabled", 1}},
     {{"FastHttpProxyPortFilter", "80, 8080"}},
     "192.0.2.1:80:9:0\n192.0.2.2:3128:8:1\n192.0.2.3:8080:7:0\n",
     "198.51.100.1:3128:6:0\n",
     "203.0.113.1:3128",
     {"192.0.2.1 : 80", "192.0.2.3 : 8080", "198.51.100.1 : 3128", "203.0.113.1 : 3128"},
     {"Port not accepted by rules (3128)"}},
    {"PortFilterOff",
     {{"FastHttpProxyPortFilterEnabled", 0}},
     {{"FastHttpProxyPortFilter", "80"}},
     "192.0.2.2:3128:8:1\n",
     "",
     "",
     {"192.0.2.2 : 3128"},
     {}},
    {"SslRuleRefusesHttpOnly",
     {{"RequireHttpSslProxy", 1}},
     {},
     "192.0.2.1:8080:9:1\n192.0.2.2:8080:8:0\n192.0.2.3:8080:7\n",
     "198.51.100.1:1080:6:0\n",
     "203.0.113.1:1080",
     {"192.0.2.1 : 8080", "198.51.100.1 : 1080", "203.0.113.1 : 1080"},
     {"Proxy doesn't support SSL, skipping", "Proxy doesn't support SSL, skipping"}},
    {"PortRuleBeforeSslRule",
     {{"FastHttpProxyPortFilterEnabled", 1}, {"RequireHttpSslProxy", 1}},
     {{"FastHttpProxyPortFilter", "8080"}},
     "192.0.2.1:3128:9:0\n192.0.2.2:8080:8:0\n192.0.2.3:8080:7:1\n",
     "",
     "",
     {"192.0.2.3 : 8080"},
     {"Port not accepted by rules (3128)", "Proxy doesn't support SSL, skipping"}},
    {"AllRulesTogether",
     {{"FastHttpProxyPortFilterEnabled", 1}, {"RequireHttpSslProxy", 1}, {"Port1080Only", 1}},
     {{"FastHttpProxyPortFilter", "3128"}},
     "192.0.2.1:3128:9:1\n",
     "198.51.100.1:8080:8:1\n198.51.100.2:1080:7:0\n",
     "",
     {"192.0.2.1 : 3128", "198.51.100.2 : 1080"},
     {"Port not accepted (8080)"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, QueueRulesTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Failures and the end of a run

TEST_F(LoaderTest, FailedDownloadCountsAsEmptySource) {
    const RefusingPort refusing;
    const auto page = Serving("203.0.113.1:1080 203.0.113.2:1080");
    // The HTTP template can stay blank because SetAllowHttp() is not called and that list is
    // skipped.
    UseVendorLists("", refusing.Url("/socks%s"));
    UsePages({refusing.Url("/a"), Url(*page, "/b")});
    RecordingDetector detector;
    RunLoader(detector);

    // Taken from libcurl's constant, whose value is 7, so the expected status ends in "(error 7)".
    const int error = static_cast<int>(CURLE_COULDNT_CONNECT);
    EXPECT_EQ(detector.Statuses(),
              (std::vector<std::string>{Retrieving(refusing.Url("/socks")),
                                        "Failed to retrieve url " + refusing.Url("/socks") +
                                            " (error " + std::to_string(error) + ")",
                                        Retrieving(refusing.Url("/a")),
                                        "Failed to retrieve url " + refusing.Url("/a") +
                                            " (error " + std::to_string(error) + ")",
                                        Retrieving(Url(*page, "/b"))}));
    // A failed source still reports a total of 0, and the loader goes on to the next one: the
    // vendor list and page /a give 0, page /b gives 2.
    EXPECT_EQ(detector.Totals(), (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(Queued(), (std::vector<std::string>{"203.0.113.1 : 1080", "203.0.113.2 : 1080"}));
}

TEST_F(LoaderTest, BothSourcesOffFetchNothing) {
    const auto http = Serving("192.0.2.10:8080:5:1\n");
    const auto socks = Serving("198.51.100.7:1080:3:0\n");
    const auto page = Serving("203.0.113.1:1080");
    // Written directly rather than through UseVendorLists() and UsePages(), which would also
    // switch the sources on. The addresses are valid, so only the two switches keep the loader
    // from connecting.
    SetString("VendorHTTPListRequest", Url(*http, "/http%s"));
    SetString("VendorSOCKSListRequest", Url(*socks, "/socks%s"));
    SetString("ProxyListingURLs", Url(*page, "/") + "\n");
    RecordingDetector detector;
    detector.SetAllowHttp(true);
    RunLoader(detector);

    EXPECT_EQ(http->connections() + socks->connections() + page->connections(), 0);
    EXPECT_TRUE(detector.Statuses().empty());
    EXPECT_TRUE(detector.Totals().empty());
    EXPECT_TRUE(Queued().empty());
    EXPECT_TRUE(trace_.Has("URLLoaderThread started"));
    EXPECT_TRUE(trace_.Has("URLLoaderThread: done"));
}

TEST_F(LoaderTest, CancelBeforeTheSearchReadsNothing) {
    const auto http = Serving("192.0.2.10:8080:5:1\n");
    const auto socks = Serving("198.51.100.7:1080:3:0\n");
    const auto first = Serving("203.0.113.1:1080");
    const auto second = Serving("203.0.113.2:1080");
    UseVendorLists(Url(*http, "/http%s"), Url(*socks, "/socks%s"));
    UsePages({Url(*first, "/"), Url(*second, "/")});
    RecordingDetector detector;
    detector.SetAllowHttp(true);
    // Set before the search starts, so the test also requires that StartSearch() does not clear
    // the flag.
    detector.SetCancel(true);
    RunLoader(detector);

    EXPECT_EQ(
        http->connections() + socks->connections() + first->connections() + second->connections(),
        0);
    // Each vendor list notices the cancellation for itself, hence two equal messages. The pages
    // give a single one, because their loop ends at the first URL.
    EXPECT_EQ(detector.Statuses(),
              (std::vector<std::string>{"SocksDetector::LoadVendorList: canceled",
                                        "SocksDetector::LoadVendorList: canceled",
                                        "URL reader: canceled"}));
    EXPECT_FALSE(detector.AnyImportant());
    EXPECT_TRUE(detector.Totals().empty());
    EXPECT_TRUE(Queued().empty());
    // The trace names the source before the cancellation is looked at, so it appears here although
    // nothing was downloaded.
    EXPECT_TRUE(trace_.Has("SocksDetector::LoadVendorList: checking " + Url(*http, "/http")));
    EXPECT_TRUE(trace_.Has("URLLoaderThread: checking " + Url(*first, "/")));
    EXPECT_FALSE(trace_.Has("URLLoaderThread: checking " + Url(*second, "/")))
        << "the page loop is left at the first URL";
}

TEST_F(LoaderTest, CancelAbortsTheVendorListInFlight) {
    GatedPeer http("192.0.2.1:80:1:1\n192.0.2.2:8080:4:1\n");  // holds its answer back
    const auto socks = Serving("198.51.100.7:1080:9:0\n");
    const auto page = Serving("203.0.113.1:1080");
    UseVendorLists(http.Url("/http%s"), Url(*socks, "/socks%s"));
    UsePages({Url(*page, "/")});
    RecordingDetector detector;
    detector.SetAllowHttp(true);
    ASSERT_TRUE(detector.StartSearch());
    // Makes sure the download is really under way. Cancelling earlier would only repeat the case
    // of a search cancelled before it starts.
    ASSERT_TRUE(http.WaitForRequest());
    detector.SetCancel(true);
    // The server still holds the list: only the cancellation can end the download.
    ASSERT_TRUE(WaitUntil([&] { return detector.IsLoaderDone(); }));
    // Lets the peer finish. Its client has already hung up, so the reply goes nowhere.
    http.Release();

    EXPECT_TRUE(Queued().empty());
    // Error 42 is libcurl's CURLE_ABORTED_BY_CALLBACK, the result when a transfer is stopped from
    // within a callback. The aborted list is reported as a failed download, and the later sources
    // then as canceled.
    EXPECT_EQ(detector.Statuses(),
              (std::vector<std::string>{
                  Retrieving(http.Url("/http")),
                  "Failed to retrieve url " + http.Url("/http") + " (error 42)",
                  "SocksDetector::LoadVendorList: canceled", "URL reader: canceled"}));
    EXPECT_EQ(socks->connections(), 0);
    EXPECT_EQ(page->connections(), 0);
}

// The settings of a search

TEST_F(LoaderTest, ASearchKeepsTheSettingsItStartedWith) {
    GatedPeer first("192.0.2.1:3128");
    const auto second = Serving("192.0.2.2:3128");
    UsePages({first.Url("/a"), Url(*second, "/b")});
    RecordingDetector detector;
    ASSERT_TRUE(detector.StartSearch());
    // Once the request has arrived the search must have read its settings, so the writes below are
    // certain to come after that.
    ASSERT_TRUE(first.WaitForRequest());
    // Written while the search runs, as another program of the user's may write them.
    SetInt("Port1080Only", 1);
    // If these values were picked up, port 3128 would be refused and the second page might not be
    // read. Both entries in the queue show that neither change reached the running search.
    SetInt("UseCustomProxies", 0);
    SetString("ProxyListingURLs", "");
    first.Release();
    ASSERT_TRUE(WaitUntil([&] { return detector.IsLoaderDone(); }));

    EXPECT_EQ(Queued(), (std::vector<std::string>{"192.0.2.1 : 3128", "192.0.2.2 : 3128"}));
    // GoogleTest evaluates the streamed part only when the check fails, and then the list has at
    // least one element, so front() is valid.
    EXPECT_TRUE(detector.Complaints().empty()) << detector.Complaints().front();
}

TEST_F(LoaderTest, CheckersKeepTheSettingsTheSearchStartedWith) {
    // A SOCKS proxy that takes the first request and closes: it tells which type came.
    ScriptedPeer proxy({ScriptedPeer::Read(1)});
    // The page lists the scripted proxy itself as the one candidate.
    GatedPeer page(Pair(proxy));
    UsePages({page.Url("/")});
    SetInt("Maxt", 1);
    SetInt("SocksTypeFilter", 5);
    SetInt("NumSuccessChecks", 1);
    RecordingDetector detector;
    ASSERT_TRUE(detector.StartSearch());
    ASSERT_TRUE(page.WaitForRequest());
    // Written while the page is held back, so no candidate exists yet. The checker that handles it
    // must therefore use the stored value 5, not read the setting afresh.
    SetInt("SocksTypeFilter", 4);
    page.Release();

    // Waits for the search to run out and returns false because no proxy passed. That is why the
    // counters below can be compared at once.
    EXPECT_FALSE(detector.VerifyNextProxy());
    EXPECT_EQ(detector.Checked(), 1);
    EXPECT_EQ(proxy.connections(), 1) << "one type tried";
    // The first byte a SOCKS client sends is the protocol version: 5 here, where a SOCKS4 request
    // would begin with 4.
    EXPECT_EQ(proxy.received(), std::string(1, '\x05')) << "SOCKS5, as at the start";
}

// Checker threads

int CheckersStarted(const test::TraceCapture& trace) {
    // Kept in a local so that begin() and end() belong to the same list; two calls to Messages()
    // would give two.
    const auto messages = trace.Messages();
    return static_cast<int>(
        std::count(messages.begin(), messages.end(), "ProxyCheckerThread started"));
}

struct CheckerCase {
    const char* name;
    size_t candidates;
    int maxt;
    // The smaller of candidates and maxt.
    int started;
};

void PrintTo(const CheckerCase& row, std::ostream* out) {
    *out << row.name;
}

class CheckerStartTest : public LoaderTest, public ::testing::WithParamInterface<CheckerCase> {};

TEST_P(CheckerStartTest, ThreadsStartForTheCandidatesWithinMaxt) {
    const CheckerCase& row = GetParam();
    // Proxies that never answer hold each checker in its first check.
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    std::string list;
    for (size_t i = 0; i < row.candidates; ++i) {
        silent.push_back(std::make_unique<ScriptedPeer>(
            std::vector<ScriptedPeer::Step>{ScriptedPeer::Silence()}));
        list += Pair(*silent.back()) + "\n";
    }
    const auto page = Serving(list);
    UsePages({Url(*page, "/")});
    SetInt("Maxt", row.maxt);
    // Long enough that no check times out during the test. A checker that moved on to a second
    // candidate would push Checked() past the expected number, and the exact comparison below
    // could miss it.
    SetInt("NetworkTimeout", 60000);
    SetInt("SocksTypeFilter", 5);
    RecordingDetector detector;
    ASSERT_TRUE(detector.StartSearch());
    // Both conditions are needed: the loader may end before its checkers have begun, and a checker
    // may begin while the loader is still queuing. With Maxt at 0 the count already matches, so
    // only the loader is waited for.
    ASSERT_TRUE(
        WaitUntil([&] { return detector.IsLoaderDone() && detector.Checked() == row.started; }));

    // The loader, the only one to start checkers, has ended: no more can come.
    EXPECT_EQ(CheckersStarted(trace_), row.started);
}

// The limits in numbers: 3 candidates under a limit of 13 start 3 threads, 20 under a limit of 4
// start 4, and a limit of 0 starts none however many are queued.
const CheckerCase kCheckerCases[] = {
    {"FewerCandidatesThanMaxt", 3, 13, 3},
    {"MoreCandidatesThanMaxt", 20, 4, 4},
    {"NoneWithMaxtZero", 5, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, CheckerStartTest, ::testing::ValuesIn(kCheckerCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(LoaderTest, IdleCheckersEndWhenTheLoaderEndsWithNothingMore) {
    const RefusingPort refusing;
    // The first page is just the address of a port that refuses connections, so its candidate
    // fails quickly.
    const auto first = Serving(refusing.address() + ":" + std::to_string(refusing.port()));
    // Keeps the loader alive after the first page, so the checker runs out of work while more
    // could still come.
    GatedPeer second("no proxies on this page");
    UsePages({Url(*first, "/a"), second.Url("/b")});
    SetInt("Maxt", 4);
    SetInt("SocksTypeFilter", 5);
    RecordingDetector detector;
    ASSERT_TRUE(detector.StartSearch());
    // Pages are read in order, so a request for the second one means the first has been read and
    // its candidate queued.
    ASSERT_TRUE(second.WaitForRequest());
    // The one checker's candidate is refused; it waits for more while the loader is held.
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& message : trace_.Messages()) {
            if (message.starts_with("CheckProxy: finished checking "))
                return true;
        }
        return false;
    }));
    // The loader now finds nothing on the page and ends. That end has to wake the idle checker, or
    // VerifyNextProxy() below would keep waiting.
    second.Release();

    EXPECT_FALSE(detector.VerifyNextProxy());
    EXPECT_EQ(detector.Statuses().back(), "Sorry, no valid proxies found.");
    // Up to 4 checkers were allowed, but a single candidate starts a single one, and the empty
    // second page adds none.
    EXPECT_EQ(CheckersStarted(trace_), 1);
    EXPECT_TRUE(trace_.Has("ProxyCheckerThread: no work left for this thread, exiting"));
}

}  // namespace
