/*
 * Drives CURLReader and CLowLevelURLReader against scripted servers on real sockets and checks the
 * text returned, the number thrown on failure and the records left in the trace log. A test builds
 * a script of peer steps, points a reader at the peer's address and port, calls ReadURL, and
 * afterwards compares what the peer received with what the reader returned. The tracer is a global
 * that has to be open on a known file before a read, so the fixtures open it in SetUp and close it
 * in TearDown, and a test without the fixture does both itself. Parameterised suites cover the URL
 * forms, the handling of NUL bytes and the shapes of raw replies.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "shell/tracer.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "web/curl_reader.h"
#include "web/low_level_url_reader.h"

namespace {

using test::RefusingPort;
using test::ScriptedPeer;

// The number a call threw, or nullopt when it returned.
template <typename Code>
std::optional<Code> ThrownBy(const std::function<void()>& call) {
    // Code cannot be deduced and must be named by the caller. The catch matches that exact type
    // only: CURLReader's numbers are uint32_t and the low-level reader's are int, so asking for
    // the wrong one lets the exception pass through and fail the test.
    try {
        call();
    } catch (Code code) {
        return code;
    }
    return std::nullopt;
}

std::string Url(const ScriptedPeer& peer, const std::string& path) {
    return "http://" + peer.address() + ":" + std::to_string(peer.port()) + path;
}

// An HTTP/1.1 reply after which the server closes.
std::string Reply(const std::string& status, const std::string& body,
                  const std::string& headers = "") {
    // Each extra header must bring its own CRLF, as in "Location: /again\r\n". The CRLF added
    // after the headers is the empty line that ends the head, and without it the client would go
    // on reading the body as headers.
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// A script that answers one request with `reply`.
std::vector<ScriptedPeer::Step> Answer(const std::string& reply) {
    // The request is read up to its empty line before the reply goes out, so received() holds the
    // whole head once the client has its answer.
    return {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(reply)};
}

// No proxy from the environment, and the trace log in a file of the test's own.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.ClearProxyEnvironment();
        ASSERT_TRUE(tracer.OpenTrace(TRACE_TO_FILE, 0, TracePath().c_str()));
    }
    // TearDown runs before the members are destroyed, so the global tracer lets go of the file
    // while home_ still exists.
    void TearDown() override { tracer.OpenTrace(0, 0, nullptr); }

    std::string TracePath() const { return home_.root() + "/trace.log"; }
    std::string TraceText() const { return test::ReadFile(TracePath()); }
    bool Traced(const std::string& line) const {
        // The separator in front and the CRLF behind make this match a whole record. A search for
        // "CURLReader::ReadURL: <url>" is therefore not satisfied by the longer record that ends
        // in " - finishing".
        return TraceText().find("  |  " + line + "\r\n") != std::string::npos;
    }

    test::TempHome home_;
};

// CURLReader

class CURLReaderTest : public ReaderTest {
protected:
    void SetUp() override {
        // The base goes first, so the proxy variables are gone and the log is open before the
        // reader is initialised.
        ReaderTest::SetUp();
        ASSERT_TRUE(reader_.Initialize());
    }

    std::optional<uint32_t> ThrownFor(const std::string& url) {
        // An empty optional compares unequal to every number, so EXPECT_EQ against an error code
        // also fails when ReadURL returned normally.
        return ThrownBy<uint32_t>([&] { reader_.ReadURL(url); });
    }

    CURLReader reader_;
};

TEST_F(CURLReaderTest, ReturnsThePageAndAsksTheServerItself) {
    ScriptedPeer peer(Answer(Reply("200 OK", "hello page\n")));
    ASSERT_TRUE(reader_.Initialize()) << "a second Initialize replaces the handle";
    const std::string url = Url(peer, "/index.html");

    EXPECT_EQ(reader_.ReadURL(url), "hello page\n");

    const std::string request = peer.received();
    // A bare path in the request line also shows that no proxy is in use, since a plain HTTP
    // request to a proxy carries the whole URL.
    EXPECT_TRUE(request.starts_with("GET /index.html HTTP/1.1\r\n")) << request;
    for (const char* header : {"\r\nUser-Agent: vsatest\r\n", "\r\nCache-Control: no-cache\r\n",
                               "\r\nPragma: no-cache\r\n"})
        EXPECT_NE(request.find(header), std::string::npos) << header << " missing in " << request;
    EXPECT_TRUE(Traced("CURLReader::ReadURL: " + url));
    EXPECT_TRUE(Traced("CURLReader::ReadURL: " + url + " - finishing"));
}

TEST_F(CURLReaderTest, KeepsTheConnectionForTheNextRead) {
    // These replies are written out because Reply() adds "Connection: close". With only a
    // Content-Length the client knows where the first body ends and can send the second request on
    // the same connection.
    ScriptedPeer peer({ScriptedPeer::ReadUntil("\r\n\r\n"),
                       ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"),
                       ScriptedPeer::ReadUntil("\r\n\r\n"),
                       ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")});

    EXPECT_EQ(reader_.ReadURL(Url(peer, "/1")), "first");
    EXPECT_EQ(reader_.ReadURL(Url(peer, "/2")), "second");
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(CURLReaderTest, FollowsARedirectToAnotherServer) {
    // The target has to exist first, because its port goes into the Location header that origin
    // sends.
    ScriptedPeer target(Answer(Reply("200 OK", "final page")));
    ScriptedPeer origin(
        Answer(Reply("302 Found", "moved", "Location: " + Url(target, "/final") + "\r\n")));

    EXPECT_EQ(reader_.ReadURL(Url(origin, "/start")), "final page")
        << "the redirect's own body is not part of the result";
    EXPECT_TRUE(target.received().starts_with("GET /final HTTP/1.1\r\n")) << target.received();
}

TEST_F(CURLReaderTest, EndlessRedirectsEndWithTheirNumber) {
    // The relative Location leads back to the same peer, which closes after each reply and plays
    // its script again for the next connection. The count of connections is thus the count of
    // requests: one for /start and ten for /again, after which the next redirect is refused.
    ScriptedPeer loop(Answer(Reply("302 Found", "", "Location: /again\r\n")));
    const std::optional<uint32_t> code = ThrownFor(Url(loop, "/start"));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(loop.connections(), 11) << "the first request and ten redirects";
}

TEST_F(CURLReaderTest, ReturnsThePageOfAnErrorStatus) {
    // An HTTP error status is not a failure for the reader: the body comes back as it would for
    // 200, and nothing is thrown.
    ScriptedPeer peer(Answer(Reply("404 Not Found", "no such list")));

    EXPECT_EQ(reader_.ReadURL(Url(peer, "/missing")), "no such list");
}

TEST_F(CURLReaderTest, RefusedRequestsThrowTheirNumberAfterOneLine) {
    const RefusingPort refusing;
    // The number in each record is the one thrown, but the numbers come from two libcurl enums. 7
    // and 1 are transfer codes, while 4 is a code of the URL parser, raised because 99999 is above
    // the largest port, 65535. Small values overlap between the enums, so the record's wording is
    // what tells the failing step.
    const struct {
        std::string url;
        uint32_t code;
        std::string line;
    } cases[] = {
        {refusing.Url(), CURLE_COULDNT_CONNECT,
         "CURLReader::ReadURL: InternetOpenUrl failed with 7"},
        {"file:///etc/passwd", CURLE_UNSUPPORTED_PROTOCOL,
         "CURLReader::ReadURL: InternetOpenUrl failed with 1"},
        {"http://127.0.0.1:99999/", CURLUE_BAD_PORT_NUMBER,
         "CURLReader::ReadURL: InternetCanonicalizeUrl1 failed with 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ThrownFor(c.url), c.code);
        EXPECT_TRUE(Traced(c.line)) << TraceText();
        // The finishing record belongs to successful reads only, so it must be absent after a
        // throw.
        EXPECT_FALSE(Traced("CURLReader::ReadURL: " + c.url + " - finishing"));
    }
}

TEST_F(CURLReaderTest, RefusesARedirectToAFile) {
    // The ban on other protocols has to hold for redirect targets too, or a remote server could
    // make the reader return a local file.
    ScriptedPeer peer(Answer(Reply("302 Found", "", "Location: file:///etc/passwd\r\n")));

    EXPECT_EQ(ThrownFor(Url(peer, "/")), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_TRUE(Traced("CURLReader::ReadURL: InternetOpenUrl failed with 1")) << TraceText();
}

TEST_F(CURLReaderTest, PeerClosingInsideTheBodyIsAReadError) {
    // The head promises 100 bytes, but the script ends after the 5 of "short" and the connection
    // closes. The text received so far is not returned; the read throws instead.
    ScriptedPeer peer({ScriptedPeer::ReadUntil("\r\n\r\n"),
                       ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")});

    const std::optional<uint32_t> code = ThrownFor(Url(peer, "/"));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, CURLE_PARTIAL_FILE);
    EXPECT_TRUE(Traced("CURLReader::ReadURL: InternetReadFile failed - " + std::to_string(*code)))
        << TraceText();
}

TEST_F(CURLReaderTest, AnEndlessPageIsRefusedPastItsLimit) {
    // No length announced: only the bytes themselves can tell that the page is too large.
    ScriptedPeer peer({ScriptedPeer::ReadUntil("\r\n\r\n"),
                       ScriptedPeer::Send("HTTP/1.0 200 OK\r\n\r\n"),
                       ScriptedPeer::Send(std::string(33 * 1024 * 1024, '1'))});
    // The body is 33 MiB and has to stay larger than the reader's limit for this test to mean
    // anything. libcurl reports CURLE_WRITE_ERROR, number 23, when the write callback does not
    // accept all the bytes handed to it.
    const std::optional<uint32_t> code = ThrownFor(Url(peer, "/"));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, CURLE_WRITE_ERROR);
    EXPECT_TRUE(Traced("CURLReader::ReadURL: InternetReadFile failed - 23"));
}

TEST_F(CURLReaderTest, CancelFlagStopsBeforeAndDuringATransfer) {
    std::atomic<bool> cancel{true};
    // The reader is given a pointer, so later changes to cancel reach it without another call. The
    // flag must stay alive for as long as reads can happen.
    reader_.SetCancelFlag(&cancel);
    {
        ScriptedPeer peer(Answer(Reply("200 OK", "never fetched")));
        EXPECT_EQ(ThrownFor(Url(peer, "/")), CURLE_ABORTED_BY_CALLBACK);
        // With the flag already set the read ends before a connection is made, and the record
        // carries 42, the value of CURLE_ABORTED_BY_CALLBACK.
        EXPECT_EQ(peer.connections(), 0);
        EXPECT_TRUE(Traced("CURLReader::ReadURL: InternetOpenUrl failed with 42"));
    }

    cancel = false;
    // This peer accepts and then says nothing, so only the flag can end the read. The thread waits
    // for the connection before setting it, which places the cancel inside the transfer and not
    // ahead of it.
    ScriptedPeer silent({ScriptedPeer::Silence()});
    std::thread canceller([&] {
        while (silent.connections() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel = true;
    });
    EXPECT_EQ(ThrownFor(Url(silent, "/")), CURLE_ABORTED_BY_CALLBACK);
    // The thread uses cancel and silent by reference, so it must be finished before either goes
    // out of scope.
    canceller.join();
}

TEST(CURLReaderWithoutInitialize, ThrowsItsFixedNumber) {
    // The fixture is not used here because its SetUp would initialise the reader. The log is
    // therefore opened and closed by hand.
    test::TempHome home;
    ASSERT_TRUE(tracer.OpenTrace(TRACE_TO_FILE, 0, (home.root() + "/trace.log").c_str()));
    CURLReader reader;

    EXPECT_EQ(ThrownBy<uint32_t>([&] { reader.ReadURL("http://127.0.0.1/"); }),
              CURLReader::kNotInitialized);
    EXPECT_NE(test::ReadFile(home.root() + "/trace.log")
                  .find("  |  CURLReader::ReadURL: InternetOpenUrl failed with 2\r\n"),
              std::string::npos);
    tracer.OpenTrace(0, 0, nullptr);
}

// One URL spelling and the start of the request it must produce. requestLine includes the CRLF, so
// nothing can follow the HTTP version unnoticed.
struct CanonicalCase {
    const char* name;
    const char* scheme;  // put before host:port
    const char* path;
    const char* requestLine;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages in place of the raw bytes of the struct.
void PrintTo(const CanonicalCase& row, std::ostream* out) {
    *out << row.name;
}

class CURLReaderCanonicalTest : public CURLReaderTest,
                                public ::testing::WithParamInterface<CanonicalCase> {};

TEST_P(CURLReaderCanonicalTest, SendsTheCanonicalPath) {
    ScriptedPeer peer(Answer(Reply("200 OK", "ok")));
    const CanonicalCase& c = GetParam();
    const std::string url = c.scheme + peer.address() + ":" + std::to_string(peer.port()) + c.path;

    EXPECT_EQ(reader_.ReadURL(url), "ok");
    EXPECT_TRUE(peer.received().starts_with(c.requestLine)) << peer.received();
    EXPECT_TRUE(Traced("CURLReader::ReadURL: " + url)) << "the trace shows the URL as given";
}

INSTANTIATE_TEST_SUITE_P(
    Urls, CURLReaderCanonicalTest,
    ::testing::Values(CanonicalCase{"SpaceEscaped", "http://", "/a b", "GET /a%20b HTTP/1.1\r\n"},
                      CanonicalCase{"NoSchemeMeansHttp", "", "/plain", "GET /plain HTTP/1.1\r\n"},
                      CanonicalCase{"SchemeInCapitals", "HTTP://", "/x", "GET /x HTTP/1.1\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// `text` filled up to one whole 8192-byte chunk.
std::string Chunk(const std::string& text, char fill) {
    // The text must not be longer than 8192 bytes, or the unsigned subtraction wraps round to a
    // huge count.
    return text + std::string(8192 - text.size(), fill);
}

// The bodies are std::string because they hold NUL bytes, which would end a C string early.
struct NulCase {
    std::string name;
    std::string body;
    std::string expected;
};

void PrintTo(const NulCase& row, std::ostream* out) {
    *out << row.name;
}

std::vector<NulCase> NulCases() {
    using namespace std::string_literals;
    // A NUL drops the rest of its own 8192-byte chunk and nothing after it. Chunk("ab\0cd"s, 'x')
    // gives "ab", and the next chunk still adds "tail", hence "abtail". The s suffix matters:
    // without it the literal would already stop at "ab" when converted, and no NUL would be sent.
    return {
        {"NoNul", "plain text", "plain text"},
        {"NulInFirstChunkKeepsTheNext", Chunk("ab\0cd"s, 'x') + "tail", "ab" + "tail"s},
        {"NulStartingTheSecondChunk", Chunk("", 'a') + "\0zz"s, std::string(8192, 'a')},
        {"NulInEveryChunk", Chunk("one\0x"s, 'x') + Chunk("two\0y"s, 'y') + "three", "onetwothree"},
    };
}

class CURLReaderNulTest : public CURLReaderTest, public ::testing::WithParamInterface<NulCase> {};

TEST_P(CURLReaderNulTest, NulCutsTheRestOfItsChunk) {
    // Sent in pieces that do not line up with the chunks.
    const std::string reply = Reply("200 OK", GetParam().body);
    std::vector<ScriptedPeer::Step> script = {ScriptedPeer::ReadUntil("\r\n\r\n")};
    // Chunks are counted in bytes of the body, not in network reads, so the reader has to gather
    // pieces before it looks for a NUL. If each piece were cut by itself, the filler arriving in
    // the second piece would show up in the result.
    for (size_t at = 0; at < reply.size(); at += 3001)
        script.push_back(ScriptedPeer::Send(reply.substr(at, 3001)));
    ScriptedPeer peer(std::move(script));

    EXPECT_EQ(reader_.ReadURL(Url(peer, "/")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bodies, CURLReaderNulTest, ::testing::ValuesIn(NulCases()),
                         [](const auto& row) { return row.param.name; });

// CLowLevelURLReader

constexpr const char kRequest[] = "GET http://check.test/ HTTP/1.0\r\nHost: check.test\r\n\r\n";

// One raw exchange: the request and reply bytes on the wire, the time-out passed to ReadURL and
// the text it must return.
struct ReplyCase {
    std::string name;
    std::string request;
    std::string reply;
    int timeoutMs;
    std::string body;
};

void PrintTo(const ReplyCase& row, std::ostream* out) {
    *out << row.name;
}

std::vector<ReplyCase> ReplyCases() {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    // The head ends at the first empty line, so a later one stays in the body, and a reply without
    // one comes back whole. In LongReplyCut the limit counts head and body together: the head
    // takes 45 bytes, which leaves kReplyCapacity - 46 for the x's. The 30000 sent must remain
    // above that number.
    return {
        {"HeadDropped", kRequest, head + "body\r\n\r\nmore", 5000, "body\r\n\r\nmore"},
        {"NoEmptyLineGivesWholeReply", kRequest, "just text\r\n", 5000, "just text\r\n"},
        {"StatusAndEmptyLineGiveNothing", kRequest, "HTTP/1.0 200 OK\r\n\r\n", 5000, ""},
        {"NoTimeOut", kRequest, head + "answer", 0, "answer"},
        {"EmptyRequestSendsNothing", "", head + "unasked", 5000, "unasked"},
        {"LongReplyCut", kRequest, head + std::string(30000, 'x'), 5000,
         std::string(CLowLevelURLReader::kReplyCapacity - 1 - head.size(), 'x')},
    };
}

class LowLevelReplyTest : public ReaderTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(LowLevelReplyTest, ReturnsTheBodyOfWhatArrived) {
    const ReplyCase& c = GetParam();
    // The peer waits for an exact number of bytes and not for an empty line, because the empty
    // request never sends one. There it reads zero bytes and answers at once.
    ScriptedPeer peer({ScriptedPeer::Read(c.request.size()), ScriptedPeer::Send(c.reply)});
    CLowLevelURLReader reader;

    EXPECT_EQ(reader.ReadURL(peer.address(), peer.port(), c.request, c.timeoutMs), c.body);

    EXPECT_EQ(peer.received(), c.request) << "sent byte for byte, nothing added";
    EXPECT_TRUE(Traced("CLowLevelURLReader::ReadURL"));
    EXPECT_TRUE(Traced("IP address of host: " + peer.address() + "\n"));
    // The record holds the reply with its head, cut at the same capacity as the returned text.
    const std::string reply = c.reply.substr(0, CLowLevelURLReader::kReplyCapacity - 1);
    if (reply.size() < 4000) {  // longer records are replaced by the tracer
        EXPECT_TRUE(Traced("done - " + reply)) << TraceText();
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, LowLevelReplyTest, ::testing::ValuesIn(ReplyCases()),
                         [](const auto& row) { return row.param.name; });

TEST_F(ReaderTest, LowLevelReaderReturnsWhatArrivedWhenThePeerStaysOpen) {
    // The peer never closes, so the 200 ms time-out ends the read. Running out of time is not an
    // error here: what has arrived is returned with its head removed.
    ScriptedPeer peer({ScriptedPeer::ReadUntil("\r\n\r\n"),
                       ScriptedPeer::Send("HTTP/1.0 200 OK\r\n\r\npartial"),
                       ScriptedPeer::Silence()});
    CLowLevelURLReader reader;

    EXPECT_EQ(reader.ReadURL(peer.address(), peer.port(), kRequest, 200), "partial");
}

TEST_F(ReaderTest, LowLevelReaderThrowsTheResolverCodeWithoutConnecting) {
    CLowLevelURLReader reader;

    // The two dots leave an empty label, which makes the host name invalid. The resolver's number
    // depends on the platform, so the test asks only that it is not zero and that the record shows
    // the same one.
    const std::optional<int> code =
        ThrownBy<int>([&] { reader.ReadURL("no..such", 80, kRequest, 1000); });
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_TRUE(Traced("gethostbyname failed - " + std::to_string(*code))) << TraceText();
    EXPECT_EQ(TraceText().find("IP address of host"), std::string::npos);
    // No connect_socket record means that the throw came before any attempt to connect.
    EXPECT_EQ(TraceText().find("connect_socket"), std::string::npos);
}

TEST_F(ReaderTest, LowLevelReaderThrowsErrnoOfARefusedConnect) {
    const RefusingPort refusing;
    CLowLevelURLReader reader;

    EXPECT_EQ(
        ThrownBy<int>([&] { reader.ReadURL(refusing.address(), refusing.port(), kRequest, 1000); }),
        ECONNREFUSED);
    // 111 is ECONNREFUSED on Linux. The failure is recorded twice, first by connect_socket and
    // then by the reader, which throws the same number.
    EXPECT_TRUE(Traced("connect_socket: connect() failed - 111")) << TraceText();
    EXPECT_TRUE(Traced("connect_socket failed - 111")) << TraceText();
}

}  // namespace
