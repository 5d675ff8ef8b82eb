#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Real servers for tests, each on loopback addresses of its own: the judge we build, and
// proxies that we did not write (microsocks, danted, tinyproxy). Every server runs in a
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

}  // namespace test
