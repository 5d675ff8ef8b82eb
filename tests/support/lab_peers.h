#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Real servers for tests, each on loopback addresses of its own: the judge we build, proxies
// that we did not write (microsocks, danted, tinyproxy), and stand-ins for the public judges
// (httpbin, and the CGI-dump, bare-address, garbage and silent kinds). Every server runs in a
// process group of its own with its output in a private temporary directory; the object's
// destructor ends the whole group and reaps it. Constructors wait until the server accepts
// connections and throw std::runtime_error, naming the program and quoting its output, when
// it is missing or does not come up.

namespace test {

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;

    std::string text() const { return address + ":" + std::to_string(port); }
};

// A random address 127.x.y.z outside 127.0.0.0/16 (which the lab scripts use) and a port that
// was free on it, so that parallel tests never meet.
Endpoint PickLoopbackEndpoint();

// Output and exit code of a finished program.
struct ProgramResult {
    int exitCode = -1;   // -1: killed, or did not finish in time
    std::string output;  // standard output and standard error together
};

// Runs `argv` (argv[0] a path or a name on PATH) to its end, at most `timeoutMs`, without
// the proxy variables of our environment.
ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = 30000);

struct CurlResult {
    bool ok = false;  // curl exited 0
    int httpCode = 0;
    std::string body;
    std::string error;  // curl's message when !ok
};

// Runs curl with `arguments` (URL, proxy options, headers): no configuration file, no proxy
// from the environment, bounded time.
CurlResult RunCurl(const std::vector<std::string>& arguments);

// One server program in a process group of its own.
class LabPeer {
public:
    LabPeer(const LabPeer&) = delete;
    LabPeer& operator=(const LabPeer&) = delete;
    virtual ~LabPeer();

    // The private directory (configuration, log) and what the program wrote so far.
    const std::string& dir() const { return dir_; }
    std::string Output() const;
    // True while the program has not ended.
    bool Running() const;

protected:
    explicit LabPeer(std::string program);

    // Finds the program (PATH, then /usr/sbin and /sbin) or throws.
    std::string Locate() const;
    void Start(const std::vector<std::string>& argv);
    // Waits until `endpoint` accepts a connection; throws when the program ends first or it
    // does not come up within a bound.
    void WaitUntilAccepting(const Endpoint& endpoint) const;
    [[noreturn]] void Fail(const std::string& what) const;

    std::string program_;
    std::string dir_;

private:
    void Stop();

    int pid_ = -1;
};

// A country for the judge's table: one address, one code.
struct GeoEntry {
    std::string address;
    std::string code;
};

struct JudgeSetup {
    std::vector<GeoEntry> countries{};     // the geo table (at least one); others are unknown
    std::vector<std::string> arguments{};  // more command-line options
};

// The built veilstrand-judge with a geo table of its own, listening on a port of its choice;
// its access log goes to a file of its own.
class JudgeProcess : public LabPeer {
public:
    explicit JudgeProcess(const JudgeSetup& setup = {});

    const Endpoint& endpoint() const { return endpoint_; }
    // "http://127.x.y.z:port" + `pathAndQuery`.
    std::string Url(std::string_view pathAndQuery = "/showip.php?sk=x") const;
    std::string AccessLog() const;

    // The path of the built judge.
    static std::string Executable();

private:
    Endpoint endpoint_;
};

// Points the program's checks at `judge` in the settings: the tunnel target (`ContentHost`,
// `ContentPort`) and the absolute URL that an HTTP proxy forwards, by address so that no name
// has to be resolved.
void PointChecksAt(const JudgeProcess& judge);

// microsocks: SOCKS5, connections out bound to `outgoing`.
class Microsocks : public LabPeer {
public:
    explicit Microsocks(std::string outgoing);

    const Endpoint& endpoint() const { return endpoint_; }
    const std::string& outgoing() const { return outgoing_; }

private:
    Endpoint endpoint_;
    std::string outgoing_;
};

// danted: SOCKS4 and SOCKS5 without authentication for 127.0.0.0/8, connections out from
// `external`.
class Danted : public LabPeer {
public:
    explicit Danted(std::string external);

    const Endpoint& endpoint() const { return endpoint_; }
    const std::string& external() const { return external_; }

private:
    Endpoint endpoint_;
    std::string external_;
};

struct TinyproxyOptions {
    bool xTinyproxy = false;                // XTinyproxy Yes: tells the server who the client is
    bool disableVia = false;                // DisableViaHeader Yes
    std::vector<std::string> anonymous{};   // Anonymous "<header>" lines: only these pass
    std::vector<std::string> extraLines{};  // raw configuration lines
};

// tinyproxy: an HTTP proxy for 127.0.0.0/8, connections out bound to `outgoing`.
class Tinyproxy : public LabPeer {
public:
    explicit Tinyproxy(std::string outgoing, const TinyproxyOptions& options = {});

    const Endpoint& endpoint() const { return endpoint_; }
    const std::string& outgoing() const { return outgoing_; }

private:
    Endpoint endpoint_;
    std::string outgoing_;
};

// Debian's httpbin (python3-httpbin) under gunicorn, both of the system Python: the JSON echo
// judge of public proxy checkers. GET /get?show_env=1 answers {"args", "headers", "origin",
// "url"}, where "origin" is the TCP peer or, when the request carries one, the
// X-Forwarded-For header; without show_env=1 it hides proxy headers such as Via. Over HTTPS it
// serves a certificate for its address and kHttpsName from a test CA made for this server
// alone (constrained to loopback addresses and names under .lab, its key deleted once it has
// signed); clients trust it only through caFile(). Its access log names the TCP peer of each
// request.
class Httpbin : public LabPeer {
public:
    enum class Scheme { kHttp, kHttps };
    // The name in the HTTPS certificate besides the address; clients map it to the address
    // themselves (curl --resolve).
    static constexpr char kHttpsName[] = "judge-https.lab";

    explicit Httpbin(Scheme scheme = Scheme::kHttp);

    const Endpoint& endpoint() const { return endpoint_; }
    // "http://127.x.y.z:port" (https with kHttps) + `pathAndQuery`.
    std::string Url(std::string_view pathAndQuery = "/get?show_env=1") const;
    // The test CA's certificate, PEM; empty over HTTP.
    const std::string& caFile() const { return caFile_; }
    std::string AccessLog() const;
    // Waits, within a bound, until the access log holds `text`; whether it does. gunicorn
    // writes a request's line after the reply has gone.
    bool AccessLogHas(const std::string& text) const;

private:
    Scheme scheme_;
    Endpoint endpoint_;
    std::string caFile_;
};

// The other kinds of public judge, as tools/lab/public_judge.py plays them (one process per
// kind, on an address of its own; the system Python):
//   kCgiDump      an "azenv" page, HTML around lines "NAME = value": REMOTE_ADDR, REMOTE_PORT,
//                 REQUEST_METHOD, REQUEST_URI, QUERY_STRING, the headers as HTTP_* variables
//   kBareAddress  the client's address and a newline
//   kGarbage      200 with random words: no digit, no address, no echo of the query
//   kSilent       accepts and reads, never answers
// A dead judge is an address where nothing listens: RefusingPort (scripted_peer.h).
// Every kind writes the TCP peer of each request (kSilent: of each connection, "accepted")
// to AccessLog(), as `PEER "REQUEST LINE" STATUS BYTES`; the constructor's own probe shows
// there as a connection from 127.0.0.1.
enum class PublicJudgeKind { kCgiDump, kBareAddress, kGarbage, kSilent };

// The --mode name of `kind` ("cgi-dump", "bare-address", "garbage", "silent").
const char* PublicJudgeMode(PublicJudgeKind kind);

class PublicJudge : public LabPeer {
public:
    explicit PublicJudge(PublicJudgeKind kind);

    PublicJudgeKind kind() const { return kind_; }
    const Endpoint& endpoint() const { return endpoint_; }
    // "http://127.x.y.z:port" + `pathAndQuery`.
    std::string Url(std::string_view pathAndQuery = "/") const;
    std::string AccessLog() const;

private:
    PublicJudgeKind kind_;
    Endpoint endpoint_;
};

}  // namespace test
