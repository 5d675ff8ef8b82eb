// The socksifier end to end on loopback: programs started through vss with the hook library,
// real proxies we did not write (microsocks, danted), the judge as the destination that
// reports the address it sees, and scripted proxies for what real ones do not do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/unique_fd.h"
#include "socksifier/common/launch_report.h"
#include "tests/socksifier/socksifier_harness.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"

namespace {

using socks_test::ConfigValues;
using socks_test::kOnlyHostLoopback;
using socks_test::Launch;
using socks_test::LaunchOptions;
using socks_test::ProbePath;
using socks_test::TempDir;
using Peer = test::ScriptedPeer;

constexpr std::size_t npos = std::string::npos;

// The judge, whose "/" names the address it sees; 127.0.0.1 has a country, so that a direct
// connection stands out.
std::unique_ptr<test::JudgeProcess> StartJudge() {
    return std::make_unique<test::JudgeProcess>(
        test::JudgeSetup{.countries = {{"127.0.0.1", "US"}}});
}

std::vector<std::string> Curl(const std::string& url) {
    return {"curl", "-q", "--silent", "--show-error", "--max-time", "20", url};
}

// curl's arguments after its name, for programs that start it by a path of their own.
std::vector<std::string> CurlArguments(const std::string& url) {
    const std::vector<std::string> command = Curl(url);
    return {command.begin() + 1, command.end()};
}

// The probe's `mode` with its arguments, then /usr/bin/curl fetching `url`.
std::vector<std::string> ProbeStartsCurl(const std::vector<std::string>& mode,
                                         const std::string& url) {
    std::vector<std::string> command = {ProbePath()};
    command.insert(command.end(), mode.begin(), mode.end());
    command.push_back("/usr/bin/curl");
    for (const std::string& part : CurlArguments(url))
        command.push_back(part);
    return command;
}

// The probe emptying its environment (`emptying`), then running curl through the shell by
// `call` (system or popen).
std::vector<std::string> ProbeShellRunsCurl(const std::string& call, const std::string& emptying,
                                            const std::string& url) {
    std::string line = "/usr/bin/curl";
    for (const std::string& part : CurlArguments(url))
        line += " " + part;
    return {ProbePath(), "shell", call, emptying, line};
}

std::string Port(const test::Endpoint& endpoint) {
    return std::to_string(endpoint.port);
}

// A proxy of the lab: where it listens, the SOCKS version to speak, the address it connects
// out from.
struct LabProxy {
    std::unique_ptr<test::LabPeer> process;
    test::Endpoint endpoint;
    int version = 5;
    std::string outgoing;
};

enum class ProxyKind { kMicrosocks5, kDanted4, kDanted5 };

const char* ProxyName(ProxyKind kind);

void PrintTo(ProxyKind kind, std::ostream* out) {
    *out << ProxyName(kind);
}

LabProxy StartProxy(ProxyKind kind) {
    LabProxy proxy;
    const std::string outgoing = test::RandomLoopbackAddress();
    if (kind == ProxyKind::kMicrosocks5) {
        auto microsocks = std::make_unique<test::Microsocks>(outgoing);
        proxy.endpoint = microsocks->endpoint();
        proxy.process = std::move(microsocks);
    } else {
        auto danted = std::make_unique<test::Danted>(outgoing);
        proxy.endpoint = danted->endpoint();
        proxy.process = std::move(danted);
        proxy.version = kind == ProxyKind::kDanted4 ? 4 : 5;
    }
    proxy.outgoing = outgoing;
    return proxy;
}

const char* ProxyName(ProxyKind kind) {
    switch (kind) {
        case ProxyKind::kMicrosocks5:
            return "Microsocks5";
        case ProxyKind::kDanted4:
            return "Danted4";
        case ProxyKind::kDanted5:
        default:
            return "Danted5";
    }
}

ConfigValues Through(const test::Endpoint& endpoint, int version, int resolveDns = 0) {
    return {.server = endpoint.address,
            .port = endpoint.port,
            .version = version,
            .resolveDns = resolveDns};
}

// How the application reaches the judge.
struct ClientCase {
    const char* name;
    std::function<std::vector<std::string>(const TempDir&, const test::JudgeProcess&)> command;
    int answers = 1;  // how many answers of the judge the output holds
};

void PrintTo(const ClientCase& row, std::ostream* out) {
    *out << row.name;
}

std::vector<ClientCase> Clients() {
    return {
        {"Curl",
         [](const TempDir&, const test::JudgeProcess& judge) { return Curl(judge.Url("/")); }},
        {"ProbeBlocking",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return std::vector<std::string>{
                 ProbePath(), "http",    judge.endpoint().address, Port(judge.endpoint()),
                 "literal",   "blocking"};
         }},
        {"ProbeNonBlocking",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return std::vector<std::string>{
                 ProbePath(), "http",       judge.endpoint().address, Port(judge.endpoint()),
                 "literal",   "nonblocking"};
         }},
        {"ProbeThreads",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return std::vector<std::string>{ProbePath(), "threads", judge.endpoint().address,
                                             Port(judge.endpoint()), "6"};
         },
         6},
        // A child of the launched program, started by exec.
        {"ShellRunsCurl",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return std::vector<std::string>{
                 "sh", "-c", "curl -q --silent --show-error --max-time 20 " + judge.Url("/")};
         }},
        // Children given an environment without the hook's entries get them back: by exec
        // (env -i) and by posix_spawnp.
        {"ClearedEnvironmentExec",
         [](const TempDir&, const test::JudgeProcess& judge) {
             std::vector<std::string> command = {"env", "-i"};
             for (const std::string& part : Curl(judge.Url("/")))
                 command.push_back(part);
             return command;
         }},
        {"ClearedEnvironmentSpawn",
         [](const TempDir&, const test::JudgeProcess& judge) {
             std::vector<std::string> command = {ProbePath(), "spawn", "/usr/bin/curl"};
             for (const std::string& part : Curl(judge.Url("/")))
                 if (part != "curl")
                     command.push_back(part);
             return command;
         }},
        // A connect made through syscall() rather than connect().
        {"ProbeSyscallConnect",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return std::vector<std::string>{
                 ProbePath(), "http", judge.endpoint().address, Port(judge.endpoint()),
                 "literal",   "syscall"};
         }},
        // Exec calls other than the named ones, each with an empty environment.
        {"ExecveatRelative",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return ProbeStartsCurl({"execveat", "relative"}, judge.Url("/"));
         }},
        {"ExecveatEmptyPath",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return ProbeStartsCurl({"execveat", "empty-path"}, judge.Url("/"));
         }},
        {"SyscallExecve",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return ProbeStartsCurl({"syscall-exec"}, judge.Url("/"));
         }},
        // system() and popen() start the shell with the process environment, which the
        // application emptied first.
        {"SystemAfterClearenv",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return ProbeShellRunsCurl("system", "clearenv", judge.Url("/"));
         }},
        {"PopenAfterClearenv",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return ProbeShellRunsCurl("popen", "clearenv", judge.Url("/"));
         }},
        {"SystemWithoutEnviron",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return ProbeShellRunsCurl("system", "null", judge.Url("/"));
         }},
        {"PopenWithANewEnviron",
         [](const TempDir&, const test::JudgeProcess& judge) {
             return ProbeShellRunsCurl("popen", "new", judge.Url("/"));
         }},
        // A script file, which vss judges by its interpreter.
        {"ScriptRunsCurl",
         [](const TempDir& dir, const test::JudgeProcess& judge) {
             const std::string script =
                 dir.Write("fetch.sh",
                           "#!/bin/sh\nexec curl -q --silent --show-error --max-time 20 \"$1\"\n");
             ::chmod(script.c_str(), 0755);
             return std::vector<std::string>{script, judge.Url("/")};
         }},
    };
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class ProxiedClientTest : public ::testing::TestWithParam<std::tuple<ProxyKind, ClientCase>> {};

TEST_P(ProxiedClientTest, TheServerSeesTheProxy) {
    const auto& [kind, client] = GetParam();
    const LabProxy proxy = StartProxy(kind);
    const auto judge = StartJudge();
    TempDir dir;
    const test::ProgramResult result =
        Launch(dir, Through(proxy.endpoint, proxy.version), client.command(dir, *judge),
               {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output << "\nproxy:\n" << proxy.process->Output();
    EXPECT_EQ(Count(result.output, proxy.outgoing + " ?? Unknown\n"),
              static_cast<std::size_t>(client.answers))
        << result.output;
    EXPECT_EQ(result.output.find("127.0.0.1 US"), npos) << result.output;
    const std::string log = judge->AccessLog();
    EXPECT_EQ(Count(log, " " + proxy.outgoing + " "), static_cast<std::size_t>(client.answers))
        << log;
    EXPECT_EQ(log.find(" 127.0.0.1 "), npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, ProxiedClientTest,
    ::testing::Combine(::testing::Values(ProxyKind::kMicrosocks5, ProxyKind::kDanted4,
                                         ProxyKind::kDanted5),
                       ::testing::ValuesIn(Clients())),
    [](const ::testing::TestParamInfo<std::tuple<ProxyKind, ClientCase>>& row) {
        return std::string(ProxyName(std::get<0>(row.param))) + std::get<1>(row.param).name;
    });

struct DirectCase {
    const char* name;
    std::function<std::optional<std::string>(const test::JudgeProcess&)> direct;
    bool proxied;
};

void PrintTo(const DirectCase& row, std::ostream* out) {
    *out << row.name;
}

class DirectSetLabTest : public ::testing::TestWithParam<DirectCase> {};

TEST_P(DirectSetLabTest, DecidesWhatGoesDirect) {
    const DirectCase& row = GetParam();
    const LabProxy proxy = StartProxy(ProxyKind::kMicrosocks5);
    const auto judge = StartJudge();
    TempDir dir;
    const test::ProgramResult result = Launch(
        dir, Through(proxy.endpoint, 5), Curl(judge->Url("/")), {.direct = row.direct(*judge)});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output,
              row.proxied ? proxy.outgoing + " ?? Unknown\n" : "127.0.0.1 US United States\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lab, DirectSetLabTest,
    ::testing::Values(
        DirectCase{"LoopbackIsDirectByDefault",
                   [](const test::JudgeProcess&) { return std::optional<std::string>{}; }, false},
        DirectCase{"ListCoveringTheServer",
                   [](const test::JudgeProcess& judge) {
                       return std::optional<std::string>("10.0.0.0/8, " + judge.endpoint().address +
                                                         "/32");
                   },
                   false},
        DirectCase{
            "ListNotCoveringTheServer",
            [](const test::JudgeProcess&) { return std::optional<std::string>(kOnlyHostLoopback); },
            true},
        DirectCase{"EmptyListProxiesEverything",
                   [](const test::JudgeProcess&) { return std::optional<std::string>(""); }, true}),
    [](const ::testing::TestParamInfo<DirectCase>& row) { return std::string(row.param.name); });

// Proxies that fail: the application's connection fails and the server hears nothing.
struct FailCase {
    const char* name;
    int version;
    std::vector<Peer::Step> script;  // empty: nothing listens at the proxy's address
    const char* probeError;
};

void PrintTo(const FailCase& row, std::ostream* out) {
    *out << row.name;
}

class FailClosedTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailClosedTest, NothingGoesDirect) {
    const FailCase& row = GetParam();
    std::unique_ptr<Peer> peer;
    std::unique_ptr<test::RefusingPort> refusing;
    test::Endpoint proxy;
    if (row.script.empty()) {
        refusing = std::make_unique<test::RefusingPort>();
        proxy = {refusing->address(), refusing->port()};
    } else {
        peer = std::make_unique<Peer>(row.script);
        proxy = {peer->address(), peer->port()};
    }
    const auto judge = StartJudge();
    TempDir dir;
    const ConfigValues config = Through(proxy, row.version);
    const test::ProgramResult curl =
        Launch(dir, config, Curl(judge->Url("/")), {.direct = kOnlyHostLoopback});
    EXPECT_NE(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(curl.output.find("127.0.0.1 US"), npos) << curl.output;
    // A blocking connect fails with the tunnel's error. A non-blocking one through the relay
    // has returned long before; the relay then resets the connection. Made inside the call,
    // without the relay, both fail in connect.
    for (const bool relay : {true, false}) {
        for (const char* mode : {"blocking", "nonblocking"}) {
            const test::ProgramResult probe =
                Launch(dir, config,
                       {ProbePath(), "http", judge->endpoint().address, Port(judge->endpoint()),
                        "literal", mode},
                       {.direct = kOnlyHostLoopback, .relay = relay});
            const bool reset = relay && std::string(mode) == "nonblocking";
            EXPECT_EQ(probe.exitCode, 1) << mode << ": " << probe.output;
            EXPECT_NE(probe.output.find(reset ? "ECONNRESET" : "connect: "), npos)
                << mode << (relay ? " through the relay: " : " in the call: ") << probe.output;
            if (!reset) {
                EXPECT_NE(probe.output.find(row.probeError), npos) << mode << ": " << probe.output;
            }
        }
    }
    EXPECT_EQ(judge->AccessLog(), "") << "a connection reached the server";
}

const std::string kSocks5Granted("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

INSTANTIATE_TEST_SUITE_P(
    Proxies, FailClosedTest,
    ::testing::Values(
        FailCase{"NothingListens", 5, {}, "ECONNREFUSED"},
        FailCase{"ClosesAfterGreeting", 5, {Peer::Read(3)}, "ECONNREFUSED"},
        FailCase{"ClosesAfterRequest",
                 5,
                 {Peer::Read(3), Peer::Send(std::string("\x05\x00", 2)), Peer::Read(10)},
                 "ECONNREFUSED"},
        FailCase{"RefusesTheTarget",
                 5,
                 {Peer::Read(3), Peer::Send(std::string("\x05\x00", 2)), Peer::Read(10),
                  Peer::Send(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10))},
                 "ECONNREFUSED"},
        FailCase{"CannotReachTheTarget",
                 5,
                 {Peer::Read(3), Peer::Send(std::string("\x05\x00", 2)), Peer::Read(10),
                  Peer::Send(std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10))},
                 "EHOSTUNREACH"},
        FailCase{"Socks4Rejects",
                 4,
                 {Peer::Read(9), Peer::Send(std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8))},
                 "ECONNREFUSED"}),
    [](const ::testing::TestParamInfo<FailCase>& row) { return std::string(row.param.name); });

// The HTTP answer of a scripted proxy after it granted the connection.
const std::string kFromTheProxy = "HTTP/1.0 200 OK\r\n\r\nanswered through the proxy\n";

// A scripted proxy that expects a request of `requestLength` bytes, grants it and answers one
// HTTP request itself.
std::vector<Peer::Step> GrantingScript(int version, std::size_t requestLength) {
    if (version == 4)
        return {Peer::Read(requestLength),
                Peer::Send(std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8)),
                Peer::ReadUntil("\r\n\r\n"), Peer::Send(kFromTheProxy)};
    return {Peer::Read(3),
            Peer::Send(std::string("\x05\x00", 2)),
            Peer::Read(requestLength),
            Peer::Send(kSocks5Granted),
            Peer::ReadUntil("\r\n\r\n"),
            Peer::Send(kFromTheProxy)};
}

// The request for `name`:8080 in SOCKS5 (domain, ATYP 3) or SOCKS4a form.
std::string NameRequest(int version, const std::string& name) {
    if (version == 4)
        return std::string("\x04\x01\x1f\x90\x00\x00\x00\x01\x00", 9) + name + '\0';
    return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name +
           std::string("\x1f\x90", 2);
}

class RemoteDnsTest : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(RemoteDnsTest, TheProxyGetsTheName) {
    const auto& [version, resolver] = GetParam();
    const std::string request = NameRequest(version, "localhost");
    const std::string greeting = version == 5 ? std::string("\x05\x01\x00", 3) : "";
    Peer proxy(GrantingScript(version, request.size()));
    TempDir dir;
    // With names resolved here, localhost would be 127.0.0.1, which this list sends direct.
    const test::ProgramResult result =
        Launch(dir, Through({proxy.address(), proxy.port()}, version, 1),
               {ProbePath(), "http", "localhost", "8080", resolver, "nonblocking"},
               {.direct = kOnlyHostLoopback});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("answered through the proxy"), npos) << result.output;
    EXPECT_NE(result.output.find("address 198.18."), npos)
        << "not a fake address: " << result.output;
    EXPECT_EQ(proxy.received().substr(0, greeting.size() + request.size()), greeting + request);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RemoteDnsTest,
                         ::testing::Combine(::testing::Values(5, 4),
                                            ::testing::Values("getaddrinfo", "gethostbyname",
                                                              "gethostbyname_r")),
                         [](const ::testing::TestParamInfo<std::tuple<int, const char*>>& row) {
                             return "Socks" + std::to_string(std::get<0>(row.param)) + "_" +
                                    std::get<1>(row.param);
                         });

// A name of /etc/hosts other than localhost (which curl resolves itself), so that even a
// hook that failed to catch the lookup would ask no nameserver.
std::string NameFromHostsFile() {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address;
        std::string name;
        if (!(words >> address))
            continue;
        while (words >> name) {
            const bool local =
                name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
            if (!local && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == npos)
                return name;
        }
    }
    return "";
}

TEST(RemoteDnsCurlTest, CurlsNameGoesToTheProxy) {
    const std::string name = NameFromHostsFile();
    if (name.empty())
        GTEST_SKIP() << "/etc/hosts names no host but localhost";
    const std::string request = NameRequest(5, name);
    Peer proxy(GrantingScript(5, request.size()));
    TempDir dir;
    const test::ProgramResult result =
        Launch(dir, Through({proxy.address(), proxy.port()}, 5, 1),
               {"curl", "-q", "--verbose", "--silent", "--show-error", "--max-time", "20",
                "http://" + name + ":8080/"},
               {.direct = kOnlyHostLoopback});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("answered through the proxy"), npos) << result.output;
    EXPECT_NE(result.output.find("Trying 198.18."), npos) << result.output;
    EXPECT_EQ(proxy.received().substr(3, request.size()), request);
}

TEST(RemoteDnsForkTest, ParentAndChildShareTheNames) {
    const std::string first = "localhost";
    const std::string second = "child-only.invalid";
    Peer proxy(Peer::EachClient({GrantingScript(5, NameRequest(5, first).size()),
                                 GrantingScript(5, NameRequest(5, second).size())}));
    TempDir dir;
    const test::ProgramResult result =
        Launch(dir, Through({proxy.address(), proxy.port()}, 5, 1),
               {ProbePath(), "fork-names", first, second, "8080"}, {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("child answered through the proxy"), npos) << result.output;
    EXPECT_NE(result.output.find("parent answered through the proxy"), npos) << result.output;
    const std::string received = proxy.received();
    EXPECT_NE(received.find(NameRequest(5, first)), npos);
    EXPECT_NE(received.find(NameRequest(5, second)), npos) << "the parent did not know the name";
}

TEST(RemoteDnsNumericTest, AnAddressStaysAnAddress) {
    const LabProxy proxy = StartProxy(ProxyKind::kMicrosocks5);
    const auto judge = StartJudge();
    TempDir dir;
    const test::ProgramResult result = Launch(dir, Through(proxy.endpoint, 5, 1),
                                              {ProbePath(), "http", judge->endpoint().address,
                                               Port(judge->endpoint()), "getaddrinfo", "blocking"},
                                              {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("address " + judge->endpoint().address + "\n"), npos)
        << result.output;
    EXPECT_NE(result.output.find(proxy.outgoing + " ?? Unknown\n"), npos) << result.output;
}

TEST(RemoteDnsExecTest, AProgramStartedByExecKnowsTheName) {
    const std::string request = NameRequest(5, "localhost");
    Peer proxy(GrantingScript(5, request.size()));
    TempDir dir;
    const test::ProgramResult result =
        Launch(dir, Through({proxy.address(), proxy.port()}, 5, 1),
               {ProbePath(), "resolve-exec", "localhost", "8080"}, {.direct = kOnlyHostLoopback});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("answered through the proxy"), npos) << result.output;
    EXPECT_EQ(proxy.received().substr(3, request.size()), request);
}

// A UDP socket of the test's own on `address`, to see whether anything arrives.
class UdpReceiver {
public:
    explicit UdpReceiver(const std::string& address)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), address_(address) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        socklen_t length = sizeof local;
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), length), 0);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    const std::string& address() const { return address_; }
    std::string port() const { return std::to_string(port_); }
    // What has arrived so far, without waiting.
    std::string Received() const {
        char buffer[256];
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    }

private:
    platform::UniqueFd fd_;
    std::string address_;
    uint16_t port_ = 0;
};

class UdpRefusalTest : public ::testing::TestWithParam<int> {};

TEST_P(UdpRefusalTest, DatagramsAroundTheProxyAreRefused) {
    const int resolveDns = GetParam();
    test::RefusingPort deadProxy;
    TempDir dir;
    const ConfigValues config = Through({deadProxy.address(), deadProxy.port()}, 5, resolveDns);
    // First make sure the hook is in charge in this set-up: a TCP connect to a server outside
    // the direct set must fail at the dead proxy (directly it would be answered). The probe
    // checks that the hook is loaded, and tries the Internet address only after every
    // datagram to loopback was refused.
    Peer server({Peer::ReadUntil("\r\n\r\n"), Peer::Send(kFromTheProxy)});
    const test::ProgramResult tcp = Launch(dir, config,
                                           {ProbePath(), "http", server.address(),
                                            std::to_string(server.port()), "literal", "blocking"},
                                           {.direct = kOnlyHostLoopback});
    ASSERT_EQ(tcp.exitCode, 1) << tcp.output;
    ASSERT_NE(tcp.output.find("(ECONNREFUSED)"), npos) << tcp.output;

    UdpReceiver outside(test::RandomLoopbackAddress());  // loopback, but not direct
    UdpReceiver allowed("127.0.0.1");
    const test::ProgramResult result =
        Launch(dir, config,
               {ProbePath(), "udp", outside.address(), outside.port(), "192.0.2.1", "9",
                allowed.address(), allowed.port()},
               {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const char* to : {"loopback", "internet"}) {
        for (const char* call : {"sendto", "sendmsg", "sendmmsg", "connect"}) {
            const std::string line = std::string(to) + " " + call + " EPERM\n";
            EXPECT_NE(result.output.find(line), npos) << line << result.output;
        }
    }
    EXPECT_NE(result.output.find("allowed OK\n"), npos) << result.output;
    EXPECT_EQ(allowed.Received(), std::string("probe", 6));
    EXPECT_EQ(outside.Received(), "");
}

INSTANTIATE_TEST_SUITE_P(Names, UdpRefusalTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param ? "RemoteDns" : "LocalDns");
                         });

// Unusual but valid socket calls, which the kernel accepts: each one goes to the (dead) proxy
// or is refused, and the destination hears nothing.
TEST(AddressFormsTest, NoFormGoesAroundTheProxy) {
    test::RefusingPort deadProxy;
    TempDir dir;
    const ConfigValues config = Through({deadProxy.address(), deadProxy.port()}, 5);
    Peer tcpServer({Peer::ReadUntil("\r\n\r\n")});
    UdpReceiver udpServer(tcpServer.address());
    const test::ProgramResult result = Launch(dir, config,
                                              {ProbePath(), "forms", tcpServer.address(),
                                               std::to_string(tcpServer.port()), udpServer.port()},
                                              {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const struct {
        const char* form;
        const char* error;
    } cases[] = {
        {"tcp6-24-bytes", "ECONNREFUSED"}, {"tcp6-mapped", "ECONNREFUSED"},
        {"tcp-__connect", "ECONNREFUSED"}, {"udp6-to-ipv4", "EPERM"},
        {"udp6-24-bytes", "EPERM"},        {"udp-unspec", "EAFNOSUPPORT"},
        {"udp-syscall-sendto", "EPERM"},   {"udp-syscall-sendmsg", "EPERM"},
        {"udp-syscall-sendmmsg", "EPERM"},
    };
    for (const auto& row : cases) {
        const std::string line = std::string(row.form) + " " + row.error + "\n";
        EXPECT_NE(result.output.find(line), npos) << line << result.output;
    }
    EXPECT_EQ(tcpServer.connections(), 0);
    EXPECT_EQ(udpServer.Received(), "");
}

// microsocks listening on ::1.
class Ipv6Microsocks : public test::LabPeer {
public:
    explicit Ipv6Microsocks(std::string outgoing)
        : LabPeer("microsocks"), outgoing_(std::move(outgoing)) {
        platform::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            Fail("found no free port on ::1");
        port_ = ntohs(address.sin6_port);
        probe.reset();
        Start({Locate(), "-i", "::1", "-p", std::to_string(port_), "-b", outgoing_});
        for (int attempt = 0;; ++attempt) {
            platform::UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) == 0)
                break;
            if (!Running() || attempt > 3000)
                Fail("does not accept connections on [::1]:" + std::to_string(port_));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    uint16_t port() const { return port_; }
    const std::string& outgoing() const { return outgoing_; }

private:
    std::string outgoing_;
    uint16_t port_ = 0;
};

TEST(Ipv6Test, DestinationGoesAsAnIpv6Address) {
    if (!socks_test::HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    const std::string loopback6 = std::string(15, '\0') + '\x01';
    const std::string request = std::string("\x05\x01\x00\x04", 4) + loopback6 + "\x1f\x90";
    Peer proxy(GrantingScript(5, request.size()));
    TempDir dir;
    // The application's AF_INET6 socket reaches the IPv4 proxy through a mapped address.
    const test::ProgramResult result =
        Launch(dir, Through({proxy.address(), proxy.port()}, 5),
               {ProbePath(), "http", "::1", "8080", "literal", "nonblocking"},
               {.direct = kOnlyHostLoopback});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("answered through the proxy"), npos) << result.output;
    EXPECT_EQ(proxy.received().substr(3, request.size()), request);
}

TEST(Ipv6Test, Socks4RefusesAnIpv6Destination) {
    if (!socks_test::HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    Peer proxy({Peer::Silence()});
    TempDir dir;
    const test::ProgramResult result = Launch(
        dir, Through({proxy.address(), proxy.port()}, 4),
        {ProbePath(), "http", "::1", "8080", "literal", "blocking"}, {.direct = kOnlyHostLoopback});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("(ENETUNREACH)"), npos) << result.output;
}

TEST(Ipv6Test, Ipv4ApplicationReachesAnIpv6Proxy) {
    if (!socks_test::HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    Ipv6Microsocks proxy(test::RandomLoopbackAddress());
    const auto judge = StartJudge();
    TempDir dir;
    const test::ProgramResult result =
        Launch(dir, {.server = "::1", .port = proxy.port(), .version = 5}, Curl(judge->Url("/")),
               {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output << "\nproxy:\n" << proxy.Output();
    EXPECT_EQ(result.output, proxy.outgoing() + " ?? Unknown\n");
}

TEST(LauncherLogTest, LogsToTheConfiguredFileNotToStandardOutput) {
    const LabProxy proxy = StartProxy(ProxyKind::kMicrosocks5);
    const auto judge = StartJudge();
    TempDir dir;
    ConfigValues config = Through(proxy.endpoint, 5);
    config.log = 1;
    config.logLevel = 1;
    config.logTraffic = 1;
    config.logFile = dir.path() + "/socks.log";
    const test::ProgramResult result =
        Launch(dir, config, Curl(judge->Url("/")), {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, proxy.outgoing + " ?? Unknown\n");
    const std::string log = test::ReadFile(config.logFile);
    EXPECT_NE(log.find("vss: starting "), npos) << log;
    EXPECT_NE(log.find("relay: connected to " + judge->endpoint().text() + " through SOCKS5"), npos)
        << log;
    EXPECT_NE(log.find("relay: to proxy 05 01 00\n"), npos) << log;

    config.log = 0;
    config.logFile = dir.path() + "/quiet.log";
    EXPECT_EQ(Launch(dir, config, Curl(judge->Url("/")), {.direct = kOnlyHostLoopback}).exitCode,
              0);
    EXPECT_FALSE(std::filesystem::exists(config.logFile));
}

// What the launcher refuses: it exits with `status`, says why on standard error, and starts
// nothing.
struct RefusalCase {
    const char* name;
    // Prepares the launch in `dir`; returns the command; may change the config and options.
    std::function<std::vector<std::string>(const TempDir& dir, const std::string& marker,
                                           std::string& config, LaunchOptions& options)>
        prepare;
    int status;
    const char* message;
};

void PrintTo(const RefusalCase& row, std::ostream* out) {
    *out << row.name;
}

std::string Executable(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.Write(name, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

class LauncherRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LauncherRefusalTest, StartsNothing) {
    const RefusalCase& row = GetParam();
    TempDir dir;
    const std::string marker = dir.path() + "/marker.txt";
    std::string config =
        dir.Write("config.xml", socks_test::ConfigText({.server = "127.0.1.1", .port = 1080}));
    LaunchOptions options{.direct = kOnlyHostLoopback};
    const std::vector<std::string> command = row.prepare(dir, marker, config, options);
    const test::ProgramResult result = socks_test::RunThroughLauncher(config, command, options);
    EXPECT_EQ(result.exitCode, row.status) << result.output;
    EXPECT_NE(result.output.find(row.message), npos) << result.output;
    EXPECT_EQ(result.output.rfind("vss: ", 0), 0u) << result.output;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the application ran";

    // A caller with a report pipe gets the same line there, and standard error stays quiet.
    const socks_test::ReportedLaunch reported =
        socks_test::RunThroughLauncherReporting(config, command, options);
    EXPECT_EQ(reported.result.exitCode, row.status) << reported.result.output;
    EXPECT_EQ(reported.report, result.output.substr(0, result.output.find_last_not_of('\n') + 1));
    EXPECT_EQ(reported.result.output, "");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the application ran";
}

std::string CopyMarker(const TempDir& dir, const std::string& name, mode_t mode) {
    const std::string path = dir.path() + "/" + name;
    std::filesystem::copy_file(socks_test::MarkerPath(), path);
    ::chmod(path.c_str(), mode);
    return path;
}

std::vector<RefusalCase> RefusalCases() {
    return {
        {"StaticProgram",
         [](const TempDir&, const std::string& marker, std::string&, LaunchOptions&) {
             return std::vector<std::string>{socks_test::StaticMarkerPath(), marker};
         },
         4, "statically linked"},
        {"SetUidProgram",
         [](const TempDir& dir, const std::string& marker, std::string&, LaunchOptions&) {
             return std::vector<std::string>{CopyMarker(dir, "suid", 04755), marker};
         },
         4, "set-user-ID"},
        {"SetGidProgram",
         [](const TempDir& dir, const std::string& marker, std::string&, LaunchOptions&) {
             return std::vector<std::string>{CopyMarker(dir, "sgid", 02755), marker};
         },
         4, "set-group-ID"},
        {"ScriptForAStaticInterpreter",
         [](const TempDir& dir, const std::string& marker, std::string&, LaunchOptions&) {
             return std::vector<std::string>{
                 Executable(dir, "s", "#!" + socks_test::StaticMarkerPath() + "\n"), marker};
         },
         4, "statically linked"},
        {"NotAProgram",
         [](const TempDir& dir, const std::string& marker, std::string&, LaunchOptions&) {
             return std::vector<std::string>{Executable(dir, "t", "touch x\n"), marker};
         },
         4, "neither an ELF program nor a script"},
        {"MissingApplication",
         [](const TempDir& dir, const std::string& marker, std::string&, LaunchOptions&) {
             return std::vector<std::string>{dir.path() + "/missing", marker};
         },
         4, "does not exist"},
        {"ApplicationNotInPath",
         [](const TempDir&, const std::string& marker, std::string&, LaunchOptions&) {
             return std::vector<std::string>{"veilstrand-no-such-program", marker};
         },
         4, "not found in PATH"},
        {"MissingConfiguration",
         [](const TempDir& dir, const std::string& marker, std::string& config, LaunchOptions&) {
             config = dir.path() + "/missing.xml";
             return std::vector<std::string>{socks_test::MarkerPath(), marker};
         },
         3, "cannot open"},
        {"GarbageConfiguration",
         [](const TempDir& dir, const std::string& marker, std::string& config, LaunchOptions&) {
             config = dir.Write("garbage.xml", "<freecap><Main>");
             return std::vector<std::string>{socks_test::MarkerPath(), marker};
         },
         3, "XML"},
        {"Version3",
         [](const TempDir& dir, const std::string& marker, std::string& config, LaunchOptions&) {
             config = dir.Write("v3.xml", socks_test::ConfigText(
                                              {.server = "127.0.1.1", .port = 1080, .version = 3}));
             return std::vector<std::string>{socks_test::MarkerPath(), marker};
         },
         3, "Version must be 4 or 5"},
        {"BadPort",
         [](const TempDir& dir, const std::string& marker, std::string& config, LaunchOptions&) {
             config = dir.Write("port.xml",
                                socks_test::ConfigText({.server = "127.0.1.1", .port = 70000}));
             return std::vector<std::string>{socks_test::MarkerPath(), marker};
         },
         3, "Port must be 1 to 65535"},
        {"BadDirectList",
         [](const TempDir&, const std::string& marker, std::string&, LaunchOptions& options) {
             options.direct = "127.0.0.0/33";
             return std::vector<std::string>{socks_test::MarkerPath(), marker};
         },
         3, "VEILSTRAND_DIRECT"},
        {"MissingHook",
         [](const TempDir& dir, const std::string& marker, std::string&, LaunchOptions& options) {
             options.hook = dir.path() + "/hooks.dll";
             return std::vector<std::string>{socks_test::MarkerPath(), marker};
         },
         3, "hook library"},
        {"HookWithoutProxyLibrary",
         [](const TempDir& dir, const std::string& marker, std::string&, LaunchOptions& options) {
             options.hook = dir.path() + "/hooks.dll";
             std::filesystem::copy_file(socks_test::HookPath(), options.hook);
             return std::vector<std::string>{socks_test::MarkerPath(), marker};
         },
         3, "proxy32.dll is missing"},
        {"HookPathWithBlank",
         [](const TempDir& dir, const std::string& marker, std::string&, LaunchOptions& options) {
             const std::filesystem::path blank = dir.path() + "/with blank";
             std::filesystem::create_directory(blank);
             const std::filesystem::path built =
                 std::filesystem::path(socks_test::HookPath()).parent_path();
             for (const char* file : {"hooks.dll", "proxy32.dll"})
                 std::filesystem::copy_file(built / file, blank / file);
             options.hook = (blank / "hooks.dll").string();
             return std::vector<std::string>{socks_test::MarkerPath(), marker};
         },
         3, "blanks"},
    };
}

INSTANTIATE_TEST_SUITE_P(Launches, LauncherRefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(LauncherTest, RefusesAnIncompleteCommandLine) {
    const test::ProgramResult result =
        test::RunProgram({socks_test::LauncherPath(), "-f", "/nonexistent/config"});
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find("usage: vss -f"), npos) << result.output;
}

TEST(LauncherTest, StartsTheApplicationWithItsParameters) {
    TempDir dir;
    const std::string marker = dir.path() + "/marker.txt";
    const std::string config =
        dir.Write("config.xml", socks_test::ConfigText({.server = "127.0.1.1", .port = 1080}));
    // An existing preload stays, and the hook comes after it.
    const std::string other =
        (std::filesystem::path(socks_test::HookPath()).parent_path() / "proxy32.dll").string();
    const test::ProgramResult result = test::RunProgram(
        {"env", "LD_PRELOAD=" + other, socks_test::LauncherPath(), "-f", config, "-u",
         socks_test::HookPath(), socks_test::MarkerPath(), "t" + marker, "-a", "b c", "dt"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(test::ReadFile(marker),
              "arg -a\narg b c\narg d\nLD_PRELOAD " + other + ":" + socks_test::HookPath() + "\n");
}

// The report pipe closes without a word when the application starts, and neither the pipe nor
// its variable reaches the application.
TEST(LauncherTest, AReportPipeEndsSilentlyWhenTheApplicationStarts) {
    TempDir dir;
    const std::string config =
        dir.Write("config.xml", socks_test::ConfigText({.server = "127.0.1.1", .port = 1080}));
    const socks_test::ReportedLaunch launch = socks_test::RunThroughLauncherReporting(
        config, {"/bin/sh", "-c",
                 "echo \"variable ${" VS_REPORT_VARIABLE
                 "-unset}\"; for f in /proc/$$/fd/*; do readlink \"$f\"; done; true"});
    ASSERT_EQ(launch.result.exitCode, 0) << launch.result.output;
    EXPECT_EQ(launch.report, "");
    EXPECT_TRUE(launch.result.output.starts_with("variable unset\n")) << launch.result.output;
    EXPECT_EQ(launch.result.output.find(launch.pipe), npos) << launch.result.output;
}

TEST(LauncherTest, EmptyParametersSurviveAtEitherEnd) {
    TempDir dir;
    const std::string marker = dir.path() + "/marker.txt";
    const std::string config =
        dir.Write("config.xml", socks_test::ConfigText({.server = "127.0.1.1", .port = 1080}));
    // The marker file, "", "-a", "": the letters t wrap the first and the last.
    const test::ProgramResult result =
        test::RunProgram({socks_test::LauncherPath(), "-f", config, "-u", socks_test::HookPath(),
                          socks_test::MarkerPath(), "t" + marker, "", "-a", "t"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(test::ReadFile(marker).starts_with("arg \narg -a\narg \n"))
        << test::ReadFile(marker);
}

// A program the hook cannot enter, started by the launched program, is refused rather than run
// with direct connections.
TEST(ChildRefusalTest, AStaticChildIsNotStarted) {
    TempDir dir;
    const std::string marker = dir.path() + "/marker.txt";
    const std::string byName = socks_test::StaticMarkerPath() + " is statically linked";
    const struct {
        const char* name;
        std::vector<std::string> command;
        std::string refusal;  // in the line on standard error: the file as the call named it
    } cases[] = {
        {"exec from a shell",
         {"sh", "-c", "exec \"$0\" \"$1\"", socks_test::StaticMarkerPath(), marker},
         byName},
        {"posix_spawnp", {ProbePath(), "spawn", socks_test::StaticMarkerPath(), marker}, byName},
        {"execveat relative to its folder",
         {ProbePath(), "execveat", "relative", socks_test::StaticMarkerPath(), marker},
         "/socksifier_static_marker is statically linked"},
        {"execveat of a descriptor",
         {ProbePath(), "execveat", "empty-path", socks_test::StaticMarkerPath(), marker},
         " is statically linked"},
        {"syscall(SYS_execve)",
         {ProbePath(), "syscall-exec", socks_test::StaticMarkerPath(), marker},
         byName},
    };
    for (const auto& row : cases) {
        const test::ProgramResult result =
            Launch(dir, socks_test::ConfigValues{.server = "127.0.1.1", .port = 1080}, row.command);
        EXPECT_NE(result.exitCode, 0) << row.name << ": " << result.output;
        const std::size_t line = result.output.find("veilstrand hooks: ");
        EXPECT_NE(line, npos) << row.name << ": " << result.output;
        EXPECT_NE(result.output.find(row.refusal, line == npos ? 0 : line), npos)
            << row.name << ": " << result.output;
        EXPECT_FALSE(std::filesystem::exists(marker)) << row.name;
    }
}

// rcmd and rexec connect through the C library's internal calls, past the hook: refused, and
// the host hears nothing. The peer answers as a daemon that refuses, so that a call that does
// get through ends.
TEST(RemoteCommandTest, RcmdAndRexecAreRefused) {
    Peer host({Peer::Send("\x01no\n")});
    TempDir dir;
    const test::ProgramResult result =
        Launch(dir, socks_test::ConfigValues{.server = "127.0.1.1", .port = 1080},
               {ProbePath(), "remote", host.address(), std::to_string(host.port())},
               {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const char* call : {"rcmd", "rcmd_af", "rexec", "rexec_af"}) {
        EXPECT_NE(result.output.find(std::string(call) + " EACCES\n"), npos)
            << call << ": " << result.output;
    }
    EXPECT_EQ(host.connections(), 0) << result.output;
}

// Programs that could not load the hook library where LD_PRELOAD names it (a sandbox hides it,
// or it is gone) are refused: the loader would skip the hook and the program would connect
// directly.
struct HiddenHookCase {
    const char* name;
    std::vector<std::string> available;  // exits 0 where the sandbox can be made
    // The sandbox around `curl`, given the hook library's path and folder and a private
    // directory.
    std::function<std::vector<std::string>(const std::string& hook, const std::string& folder,
                                           const std::vector<std::string>& curl,
                                           const TempDir& dir)>
        command;
    const char* reason;  // ends the refusal's "could not load the hook library <path>: ..."
    // The launch uses a copy of the libraries in a folder of the test's own, which the
    // command may remove.
    bool ownCopy = false;
};

void PrintTo(const HiddenHookCase& row, std::ostream* out) {
    *out << row.name;
}

class HiddenHookTest : public ::testing::TestWithParam<HiddenHookCase> {};

TEST_P(HiddenHookTest, AProgramThatCannotLoadTheHookIsNotStarted) {
    const HiddenHookCase& row = GetParam();
    if (test::RunProgram(row.available).exitCode != 0)
        GTEST_SKIP() << row.available[0] << " is missing or cannot make its namespaces here (it "
                     << "needs root or unprivileged user namespaces)";
    const auto judge = StartJudge();
    TempDir dir;
    std::string hook = socks_test::HookPath();
    if (row.ownCopy) {
        const std::filesystem::path built(hook);
        const std::filesystem::path copy = std::filesystem::path(dir.path()) / "libraries";
        std::filesystem::create_directory(copy);
        for (const char* name : {"hooks.dll", "proxy32.dll"})
            std::filesystem::copy_file(built.parent_path() / name, copy / name);
        hook = (copy / "hooks.dll").string();
    }
    const std::string folder = std::filesystem::path(hook).parent_path().string();
    const test::ProgramResult result =
        Launch(dir, socks_test::ConfigValues{.server = "127.0.1.1", .port = 1080},
               row.command(hook, folder, Curl(judge->Url("/")), dir),
               {.direct = kOnlyHostLoopback, .hook = hook});
    EXPECT_NE(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("veilstrand hooks: /usr/bin/curl could not load the hook "
                                 "library " +
                                 hook + ": " + row.reason + "; not started"),
              npos)
        << result.output;
    EXPECT_EQ(result.output.find("127.0.0.1 US"), npos) << result.output;
    EXPECT_EQ(judge->AccessLog(), "") << "a connection reached the server";
}

std::vector<std::string> Then(std::vector<std::string> command,
                              const std::vector<std::string>& more) {
    command.insert(command.end(), more.begin(), more.end());
    return command;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, HiddenHookTest,
    ::testing::Values(
        HiddenHookCase{"BubblewrapTmpfsOverTheFolder",
                    {"bwrap", "--dev-bind", "/", "/", "true"},
                    [](const std::string&, const std::string& folder,
                       const std::vector<std::string>& curl, const TempDir&) {
                        return Then({"bwrap", "--dev-bind", "/", "/", "--tmpfs", folder}, curl);
                    },
                    "bubblewrap hides it"},
        // Another file at the library's path: the loader would not find the hook in it.
        HiddenHookCase{"BubblewrapAnotherFileAtThePath",
                    {"bwrap", "--dev-bind", "/", "/", "true"},
                    [](const std::string& hook, const std::string& folder,
                       const std::vector<std::string>& curl, const TempDir&) {
                        return Then({"bwrap", "--dev-bind", "/", "/", "--tmpfs", folder,
                                     "--ro-bind", socks_test::MarkerPath(), hook},
                                    curl);
                    },
                    "bubblewrap hides it"},
        // A sandbox the hook does not know by name: bubblewrap's program under another one.
        HiddenHookCase{"UnknownSandbox",
                    {"bwrap", "--dev-bind", "/", "/", "true"},
                    [](const std::string&, const std::string& folder,
                       const std::vector<std::string>& curl, const TempDir& dir) {
                        const std::string jail = dir.path() + "/jail";
                        std::filesystem::copy_file("/usr/bin/bwrap", jail);
                        return Then({jail, "--dev-bind", "/", "/", "--tmpfs", folder}, curl);
                    },
                    "it is not there"},
        // The libraries' folder removed while the application runs (the runner's temporary
        // directory, say).
        HiddenHookCase{"FolderRemovedWhileRunning",
                       {"true"},
                       [](const std::string&, const std::string& folder,
                          const std::vector<std::string>& curl, const TempDir&) {
                           std::string line = "rm -r \"$0\" && exec";
                           for (const std::string& part : curl)
                               line += " " + part;
                           return std::vector<std::string>{"sh", "-c", line, folder};
                       },
                       "it is not there",
                       true}),
    [](const ::testing::TestParamInfo<HiddenHookCase>& row) { return std::string(row.param.name); });

// The runner writes its files by renaming new copies into place: a program started after the
// hook library was replaced by such a copy still starts, with the hook.
TEST(HiddenHookCopyTest, AFreshCopyOfTheLibraryCountsAsTheLibrary) {
    const LabProxy proxy = StartProxy(ProxyKind::kMicrosocks5);
    const auto judge = StartJudge();
    TempDir dir;
    const std::filesystem::path built(socks_test::HookPath());
    const std::filesystem::path copy = std::filesystem::path(dir.path()) / "libraries";
    std::filesystem::create_directory(copy);
    for (const char* name : {"hooks.dll", "proxy32.dll"})
        std::filesystem::copy_file(built.parent_path() / name, copy / name);
    std::string line = "cp \"$0/hooks.dll\" \"$0/new.dll\" && mv \"$0/new.dll\" \"$0/hooks.dll\" && exec";
    for (const std::string& part : Curl(judge->Url("/")))
        line += " " + part;
    const test::ProgramResult result =
        Launch(dir, Through(proxy.endpoint, 5), {"sh", "-c", line, copy.string()},
               {.direct = kOnlyHostLoopback, .hook = (copy / "hooks.dll").string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, proxy.outgoing + " ?? Unknown\n");
}

// A proxy that accepts and never answers holds a blocking connect no longer than the caller's
// own send time-out, as the kernel's connect would.
TEST(ConnectTimeoutTest, TheCallersSendTimeOutBoundsABlockingConnect) {
    Peer silent({Peer::Silence()});
    TempDir dir;
    const test::ProgramResult result =
        Launch(dir, Through({silent.address(), silent.port()}, 5),
               {ProbePath(), "connect-timeout", test::RandomLoopbackAddress(), "80", "300"},
               {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream line(result.output.substr(result.output.find("connect ")));
    std::string word, error;
    long long taken = 0;
    line >> word >> error >> taken;
    EXPECT_EQ(error, "ETIMEDOUT") << result.output;
    // Well inside the socksifier's own deadline of 20 s.
    EXPECT_LT(taken, 5000) << result.output;
}

// An event loop's thread is never held: with a proxy that says nothing at all, every
// non-blocking connect returns at once, the socket turns writable, and getpeername names the
// destination, not the relay.
TEST(EventLoopTest, NonBlockingConnectsReturnAtOnceWhileTheProxyIsSilent) {
    Peer silent({Peer::Silence()});
    TempDir dir;
    const std::string destination = test::RandomLoopbackAddress();
    const test::ProgramResult result =
        Launch(dir, Through({silent.address(), silent.port()}, 5),
               {ProbePath(), "nonblocking-connects", destination, "8080", "30"},
               {.direct = kOnlyHostLoopback});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    int returned = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("connect ", 0) == 0) {
            EXPECT_TRUE(line == "connect EINPROGRESS" || line == "connect OK") << line;
            ++returned;
        }
    }
    EXPECT_EQ(returned, 30) << result.output;
    EXPECT_NE(result.output.find("writable 1\npeer " + destination + ":8080\n"), npos)
        << result.output;
}

}  // namespace
