// The built judge against real clients: curl, raw sockets that misbehave, many at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "judges/answer_line.h"
#include "judging/answer_signature.h"
#include "platform/unique_fd.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"

namespace {

using test::JudgeProcess;

constexpr std::size_t npos = std::string::npos;

// Reply lines; the token defaults to "x", the one JudgeProcess::Url sends, and an empty one is
// none.
std::string TokenField(const std::string& token) {
    // The colon belongs to the field: "abc123" gives "abc123:", while no token leaves no empty
    // field behind.
    return token.empty() ? "" : token + ":";
}

// With a token the judge also names the level: elite, or anonymous when a proxy header shows.
std::string AnonymousLine(const std::string& ip, const std::string& code, const std::string& name,
                          const std::string& token = "x", const std::string& level = "elite") {
    return "5EC7A1D3:1:" + ip + ":" + code + ":" + name + ":" + TokenField(token) +
           (token.empty() ? "" : level + ":") + "\r\n";
}

// Status 0 comes without address, country or level, even when the request had a token.
std::string NotAnonymousLine(const std::string& token = "x") {
    return "5EC7A1D3:0:" + TokenField(token) + "\r\n";
}

const std::string kDirectLine = AnonymousLine("127.0.0.1", "US", "United States");

// SOCK_CLOEXEC matters because the tests start curl and other programs: a child that inherited the
// descriptor would keep the connection open after the test closed it. A failed connect is recorded
// without stopping, as a gtest ASSERT cannot be used in a function that returns a value; the
// descriptor is returned either way.
platform::UniqueFd Connect(const test::Endpoint& endpoint) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Bounds a read from a server that never answers; the tests never wait that long.
    const timeval bound{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // The address has to be a numeric IPv4 one, since inet_pton resolves no names.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    ::inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot connect to " << endpoint.text();
    return fd;
}

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the judge into an error to report; without it
        // SIGPIPE would end the whole test program.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            ADD_FAILURE() << "send failed: " << std::strerror(errno);
            return;
        }
        // send may take fewer bytes than offered, which is likely with the 64 KiB row, so the loop
        // goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything the server sends until it closes.
std::string ReadUntilClose(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and the normal end. A negative result is a failure, be it a
        // reset or the 20 seconds running out, but what arrived before it is still returned for
        // the caller's message.
        if (got <= 0) {
            if (got < 0)
                ADD_FAILURE() << "recv failed: " << std::strerror(errno);
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size is compared first because the subtraction is unsigned: for a text shorter than the
    // tail it would wrap around, and compare would throw. An empty tail matches everything.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), npos, tail) == 0;
}

// Each row is one curl call with the exact body it must produce. The header rows show where the
// judge draws the line: a foreign address in a telling header gives status 0, the client's own
// address lowers the level to anonymous, and addresses in Host or User-Agent change nothing.
TEST(JudgeLabTest, AnswersCurlDirectly) {
    const std::string client = test::RandomLoopbackAddress();
    // The two addresses get different countries, so the row that binds curl to `client` shows by
    // its NL that the judge looked up the real peer address.
    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}, {client, "NL"}}});
    const std::string url = judge.Url("/showip.php?sk=x");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int httpCode;
        std::string body;
    } cases[] = {
        {"origin form", {url}, 200, kDirectLine},
        {"absolute form",
         {"--request-target", "http://any-host/showip.php?sk=x", url},
         200,
         kDirectLine},
        {"HTTP/1.0", {"--http1.0", url}, 200, kDirectLine},
        {"bound client",
         {"--interface", client, url},
         200,
         AnonymousLine(client, "NL", "Netherlands")},
        {"X-Forwarded-For", {"-H", "X-Forwarded-For: 10.1.2.3", url}, 200, NotAnonymousLine()},
        {"Forwarded", {"-H", "Forwarded: for=10.1.2.3;proto=http", url}, 200, NotAnonymousLine()},
        {"X-ProxyUser-Ip", {"-H", "X-ProxyUser-Ip: 203.0.113.9", url}, 200, NotAnonymousLine()},
        {"made-up header, obfuscated address",
         {"-H", "X-Whatever: http://0xcb.0.0x71.011:8080/", url},
         200,
         NotAnonymousLine()},
        {"Via with an address", {"-H", "Via: 1.1 192.0.2.7 (squid)", url}, 200, NotAnonymousLine()},
        {"own address in X-Real-IP",
         {"-H", "X-Real-IP: 127.0.0.1", url},
         200,
         AnonymousLine("127.0.0.1", "US", "United States", "x", "anonymous")},
        {"addresses in ordinary headers",
         {"-H", "Host: 127.0.2.1:8080", "-A", "Mozilla/5.0 Chrome/120.0.0.0", url},
         200,
         kDirectLine},
        {"token echoed",
         {judge.Url("/showip.php?sk=abc123")},
         200,
         AnonymousLine("127.0.0.1", "US", "United States", "abc123")},
        {"token echoed when not anonymous",
         {"-H", "X-ProxyUser-Ip: 203.0.113.9", judge.Url("/showip.php?sk=abc123")},
         200,
         NotAnonymousLine("abc123")},
        {"no token",
         {judge.Url("/showip.php")},
         200,
         AnonymousLine("127.0.0.1", "US", "United States", "")},
        {"malformed token",
         {judge.Url("/showip.php?sk=abc%0d%0aX:1")},
         200,
         AnonymousLine("127.0.0.1", "US", "United States", "")},
        {"address page", {judge.Url("/")}, 200, "127.0.0.1 US United States\n"},
        {"other path", {judge.Url("/index.php")}, 404, "Not Found\n"},
        {"other method", {"--data", "x=1", url}, 405, "Method Not Allowed\n"},
    };
    for (const auto& row : cases) {
        const test::CurlResult result = test::RunCurl(row.arguments);
        // Stops the whole test, since after a failed transfer the status and body mean nothing.
        ASSERT_TRUE(result.ok) << row.name << ": " << result.error;
        EXPECT_EQ(result.httpCode, row.httpCode) << row.name;
        EXPECT_EQ(result.body, row.body) << row.name;
    }
    const std::string log = judge.AccessLog();
    // After the quoted request come the HTTP status, the verdict and the country, with "-" for
    // what does not apply: a refused POST has neither, a verdict of 0 has no country. The leading
    // space leaves whatever stands before the address out of the comparison.
    for (const std::string& line : std::vector<std::string>{
             " 127.0.0.1 \"GET /showip.php?sk=x HTTP/1.1\" 200 1 US\n",
             " 127.0.0.1 \"GET http://any-host/showip.php?sk=x HTTP/1.1\" 200 1 US\n",
             " " + client + " \"GET /showip.php?sk=x HTTP/1.1\" 200 1 NL\n",
             " 127.0.0.1 \"GET /showip.php?sk=x HTTP/1.1\" 200 0 -\n",
             " 127.0.0.1 \"POST /showip.php?sk=x HTTP/1.1\" 405 - -\n",
         })
        EXPECT_NE(log.find(line), npos) << line << "in:\n" << log;
}

TEST(JudgeLabTest, JudgesWhatARealProxyPassesOn) {
    // Started before the judge because the judge's country table needs the address this proxy
    // connects from.
    test::Tinyproxy tinyproxy(test::RandomLoopbackAddress());
    // SE stands for the proxy and US for curl itself, so an answer naming Sweden proves that the
    // request went through the proxy.
    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}, {tinyproxy.outgoing(), "SE"}}});
    const struct {
        const char* name;
        std::vector<std::string> headers;
        std::string body;
    } cases[] = {
        // Its Via names the proxy host and its version, no address.
        {"own headers",
         {},
         AnonymousLine(tinyproxy.outgoing(), "SE", "Sweden", "abc123", "anonymous")},
        {"client's header passed on",
         {"-H", "X-ProxyUser-Ip: 203.0.113.9"},
         NotAnonymousLine("abc123")},
    };
    for (const auto& row : cases) {
        // The proxy option comes first, then the row's headers, then the URL. Both rows use the
        // same token, so the header is the one difference between a verdict of 1 and of 0.
        std::vector<std::string> arguments = {"-x", "http://" + tinyproxy.endpoint().text()};
        arguments.insert(arguments.end(), row.headers.begin(), row.headers.end());
        arguments.push_back(judge.Url("/showip.php?sk=abc123"));
        const test::CurlResult result = test::RunCurl(arguments);
        ASSERT_TRUE(result.ok) << row.name << ": " << result.error << "\ntinyproxy output:\n"
                               << tinyproxy.Output();
        EXPECT_EQ(result.httpCode, 200) << row.name;
        EXPECT_EQ(result.body, row.body) << row.name;
    }
}

TEST(JudgeLabTest, SurvivesMalformedClientsAndAnswersTheNext) {
    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    // A fixed pattern, so a failure can be repeated. As 151 is odd, each run of 256 steps yields
    // every byte value once, starting 7, 158, 53; zero bytes, control characters and line ends are
    // all among them.
    std::string garbage;
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>((i * 151 + 7) % 256);
    const struct {
        const char* name;
        // A std::string and not a C string, because the TLS row contains zero bytes and needs its
        // length of 11.
        std::string bytes;
        bool shutWrite;  // a client that closes its side after sending
        // The start and end of the answer are compared, not the headers between them. An empty
        // text matches any answer, so the row that sends nothing asks for a connection that ends
        // without an error and without a verdict of 1.
        std::string start;
        std::string end;
    } cases[] = {
        {"binary garbage", garbage, true, "HTTP/1.0 400 ", "Bad Request\n"},
        {"TLS hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), true,
         "HTTP/1.0 400 ", "Bad Request\n"},
        // No line end ever; the client keeps its side open and still reads the refusal.
        {"endless head", std::string(64 * 1024, 'A'), false, "HTTP/1.0 431 ", "\n"},
        {"endless header", "GET /showip.php?sk=x HTTP/1.0\r\nX: " + std::string(40000, 'b'), false,
         "HTTP/1.0 431 ", "\n"},
        {"malformed header", "GET /showip.php?sk=x HTTP/1.0\r\nno colon\r\n\r\n", false,
         "HTTP/1.0 400 ", "\r\n\r\n5EC7A1D3:2:x:\r\n"},
        {"head cut short by the client's close", "GET /showip.php?sk=x HTTP/1.0\r\n", true,
         "HTTP/1.0 200 OK\r\n", "\r\n\r\n" + kDirectLine},
        {"nothing at all", "", true, "", ""},
    };
    for (const auto& row : cases) {
        const platform::UniqueFd fd = Connect(judge.endpoint());
        // Everything is sent before anything is read. For the two oversized heads the judge
        // therefore has to deal with input beyond its limit: closing a socket with unread data
        // resets the connection, and the client could lose the refusal.
        SendAll(fd.get(), row.bytes);
        if (row.shutWrite)
            ::shutdown(fd.get(), SHUT_WR);
        const std::string answer = ReadUntilClose(fd.get());
        EXPECT_EQ(answer.substr(0, row.start.size()), row.start) << row.name << ": " << answer;
        EXPECT_TRUE(EndsWith(answer, row.end)) << row.name << ": " << answer;
        // A verdict of 1 has to appear exactly in the rows whose `end` has one. The malformed
        // header expects "5EC7A1D3:2:x:", so a passing line anywhere in its answer fails the row.
        EXPECT_EQ(answer.find("5EC7A1D3:1:127") != npos, row.end.find("5EC7A1D3:1:") != npos)
            << row.name;
    }
    ASSERT_TRUE(judge.Running()) << judge.Output();
    const test::CurlResult result = test::RunCurl({judge.Url("/showip.php?sk=x")});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.body, kDirectLine);
    // Control characters never reach the log.
    const std::string log = judge.AccessLog();
    // The doubled backslashes make this a search for visible text: byte 0x16 is logged as the four
    // characters \x16.
    EXPECT_NE(log.find("\"\\x16\\x03\\x01\\x00"), npos) << log;
    // Bytes from 0x80 up fail as well, whether char is signed (then they are below 0x20) or
    // unsigned (then they are above 0x7e). The failure prints the number, not the raw character.
    for (const char c : log)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int{c};
}

TEST(JudgeLabTest, TimesOutAStalledClientWhileServingOthers) {
    // One second keeps the test short and is far below the 20 seconds a read may take in Connect,
    // so the judge's limit is the one that strikes.
    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}, .arguments = {"--timeout", "1"}});
    const platform::UniqueFd stalled = Connect(judge.endpoint());
    // The request line is complete but the head breaks off inside the Host header, so the judge
    // has to keep waiting for more.
    SendAll(stalled.get(), "GET /showip.php?sk=x HTTP/1.0\r\nHost: j");

    // Runs while the first client is still connected and unanswered; a judge that served one
    // client at a time would hold this one up.
    const test::CurlResult result = test::RunCurl({judge.Url("/showip.php?sk=x")});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.body, kDirectLine);

    const std::string answer = ReadUntilClose(stalled.get());
    // The 25 characters end at "Time", which leaves the rest of the reason phrase open.
    EXPECT_EQ(answer.substr(0, 25), "HTTP/1.0 408 Request Time") << answer;
    // The request line had arrived whole, so it is logged, but with "-" for verdict and country
    // because nothing was judged.
    EXPECT_NE(judge.AccessLog().find("\"GET /showip.php?sk=x HTTP/1.0\" 408 - -"), npos)
        << judge.AccessLog();
}

TEST(JudgeLabTest, ServesManyClientsAtOnce) {
    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    // All connected and half-way through their requests before any is finished, so the
    // judge holds them all at the same time.
    constexpr int kClients = 200;
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Connect(judge.endpoint()));
        // Each client has its own number as token and stops right after it, without a space or
        // line end, so no request can be answered yet.
        SendAll(clients.back().get(), "GET /showip.php?sk=" + std::to_string(i));
    }
    for (const platform::UniqueFd& fd : clients)
        SendAll(fd.get(), " HTTP/1.0\r\n\r\n");
    // Each gets the answer to its own check.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string answer = ReadUntilClose(clients[i].get());
        const std::string line =
            AnonymousLine("127.0.0.1", "US", "United States", std::to_string(i));
        // The blank line in front makes the line the whole body, so nothing may precede it.
        EXPECT_TRUE(EndsWith(answer, "\r\n\r\n" + line)) << i << ": " << answer;
    }
}

TEST(JudgeLabTest, CommandLineOptionsAndTheirErrors) {
    // Not queried here: it lends its geoip file to the rows and occupies the address for the last
    // of them.
    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}});
    const std::string geoip = judge.dir() + "/geoip.txt";
    // Port 0 lets the system pick a free port, so a row with this address fails for the option
    // under test and not for a port in use.
    const std::string free = test::RandomLoopbackAddress() + ":0";
    const std::string missing = judge.dir() + "/missing.txt";
    const std::string malformed = judge.dir() + "/malformed.txt";
    test::WriteFile(malformed, "# geoip\n1,2\n");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        // 0 for help, 2 for an option or file that cannot be used, and 1 when the options are fine
        // but the address cannot be listened on.
        int exitCode;
        // A part of the output, mostly the offending value or path, so that the operator can see
        // what to correct.
        std::string output;
    } cases[] = {
        {"help", {"--help"}, 0, "--geoip"},
        {"bad port", {"--listen", "127.0.2.1:99999", "--geoip", geoip}, 2, "'127.0.2.1:99999'"},
        {"no geoip", {"--listen", free}, 2, "--geoip"},
        {"missing geoip file", {"--listen", free, "--geoip", missing}, 2, missing},
        {"malformed geoip file", {"--listen", free, "--geoip", malformed}, 2, "line 2"},
        {"missing countries file",
         {"--listen", free, "--geoip", geoip, "--countries", missing},
         2,
         missing},
        {"bad guid", {"--listen", free, "--geoip", geoip, "--guid", "xyz"}, 2, "'xyz'"},
        {"unwritable access log",
         {"--listen", free, "--geoip", geoip, "--access-log", missing + "/log"},
         2,
         missing},
        {"address in use",
         {"--listen", judge.endpoint().text(), "--geoip", geoip},
         1,
         "cannot listen on " + judge.endpoint().text()},
    };
    for (const auto& row : cases) {
        std::vector<std::string> argv = {JudgeProcess::Executable()};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const test::ProgramResult result = test::RunProgram(argv);
        EXPECT_EQ(result.exitCode, row.exitCode) << row.name << ": " << result.output;
        EXPECT_NE(result.output.find(row.output), npos) << row.name << ": " << result.output;
    }

    // A GUID and a country list of the operator's own.
    const std::string countries = judge.dir() + "/countries.txt";
    // The file has a comment and CRLF line ends; a carriage return left on the code or the name
    // would show up in the answer below.
    test::WriteFile(countries, "# lab\r\nLab Land:US\r\n");
    JudgeProcess custom({.countries = {{"127.0.0.1", "US"}},
                         .arguments = {"--guid", "00ff00aa", "--countries", countries}});
    // An empty sk counts as no token, so the answer has neither a token nor a level.
    const test::CurlResult result = test::RunCurl({custom.Url("/showip.php?sk=")});
    ASSERT_TRUE(result.ok) << result.error;
    // The identifier was given in lower case and is answered in upper case.
    EXPECT_EQ(result.body, "00FF00AA:1:127.0.0.1:US:Lab Land:\r\n");
}

TEST(JudgeLabTest, SignsItsAnswersWithTheKeyItMade) {
    // Declared before the judge, so the directory with the key file outlives the process that uses
    // it.
    test::TempHome home;
    const std::string keyFile = home.root() + "/judge.pem";
    const test::ProgramResult made =
        test::RunProgram({JudgeProcess::Executable(), "--new-key", keyFile});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The one line printed is the key to pin, and nothing else.
    const std::string publicKey = made.output.substr(0, made.output.find('\n'));
    ASSERT_TRUE(judging::IsPublicKeyText(publicKey)) << made.output;
    EXPECT_EQ(made.output, publicKey + "\n");

    JudgeProcess judge({.countries = {{"127.0.0.1", "US"}}, .arguments = {"--key-file", keyFile}});
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string signedText;  // empty: not signed
    } cases[] = {
        {"elite",
         {judge.Url("/showip.php?sk=abc123")},
         "5EC7A1D3:1:127.0.0.1:US:United States:abc123:elite:"},
        {"anonymous",
         {"-H", "Via: 1.1 proxyhost", judge.Url("/showip.php?sk=abc123")},
         "5EC7A1D3:1:127.0.0.1:US:United States:abc123:anonymous:"},
        {"not anonymous",
         {"-H", "X-Forwarded-For: 10.1.2.3", judge.Url("/showip.php?sk=abc123")},
         "5EC7A1D3:0:abc123:"},
        {"no token", {judge.Url("/showip.php")}, ""},
    };
    // The three rows with a token are signed, a verdict of 0 included. The token is part of the
    // signed text, so a signature made for one check does not fit an answer with another token.
    for (const auto& row : cases) {
        const test::CurlResult result = test::RunCurl(row.arguments);
        ASSERT_TRUE(result.ok) << row.name << ": " << result.error;
        // Read as the program reads it, and checked against the printed key.
        const judges::AnswerLine answer = judges::ParseAnswerLine(result.body);
        ASSERT_TRUE(answer.parsed) << row.name << ": " << result.body;
        // The signed text runs from the identifier up to and including the last colon before the
        // signature.
        EXPECT_EQ(answer.signedText, row.signedText) << row.name << ": " << result.body;
        // Without a token the answer is the plain line, with no signature field at all.
        if (row.signedText.empty()) {
            EXPECT_EQ(result.body, "5EC7A1D3:1:127.0.0.1:US:United States:\r\n") << row.name;
            continue;
        }
        // Putting the parts together again shows that the parser dropped nothing: signed text,
        // signature, a colon and the line end.
        EXPECT_EQ(result.body, row.signedText + answer.signature + ":\r\n") << row.name;
        EXPECT_TRUE(judging::VerifyAnswer(publicKey, answer.signedText, answer.signature))
            << row.name << ": " << result.body;
    }
    const test::CurlResult page = test::RunCurl({judge.Url("/")});
    ASSERT_TRUE(page.ok) << page.error;
    // With a key the address page gains a second line, from which the operator's users can copy
    // the key to pin.
    EXPECT_EQ(page.body, "127.0.0.1 US United States\npublic key " + publicKey + "\n");
    EXPECT_NE(judge.Output().find("answers signed by public key " + publicKey), npos)
        << judge.Output();

    // The key is never replaced, and a judge meant to sign never starts without it.
    const std::string keyText = test::ReadFile(keyFile);
    // The same command as before, now with the file in place. It has to fail and leave the file
    // byte for byte as it was, or every client that pinned the old key would refuse the judge.
    const test::ProgramResult again =
        test::RunProgram({JudgeProcess::Executable(), "--new-key", keyFile});
    EXPECT_EQ(again.exitCode, 2) << again.output;
    EXPECT_NE(again.output.find("already exists"), npos) << again.output;
    EXPECT_EQ(test::ReadFile(keyFile), keyText);
    ::chmod(keyFile.c_str(), 0644);
    // Mode 0644 lets other users read the private key. The remaining options are valid and the
    // port is free, so the key file is the one reason left to refuse.
    const test::ProgramResult exposed = test::RunProgram(
        {JudgeProcess::Executable(), "--listen", test::RandomLoopbackAddress() + ":0", "--geoip",
         judge.dir() + "/geoip.txt", "--key-file", keyFile});
    EXPECT_EQ(exposed.exitCode, 2) << exposed.output;
    EXPECT_NE(exposed.output.find(keyFile), npos) << exposed.output;
    // The refusal has to come before the judge opens its port, so that no client gets an unsigned
    // answer.
    EXPECT_EQ(exposed.output.find("listening on"), npos) << exposed.output;
}

}  // namespace
