// judges_bench: what the judge pool costs. Not a test: it asserts nothing and only prints
// numbers.
//
// 1. CPU per confirmed proxy through an HTTPS judge beside a plain-HTTP one. Debian's httpbin
//    under gunicorn serves the JSON echo on 127.220.0.1 over HTTP and on 127.220.0.2 over
//    HTTPS, with a certificate of a test CA made for the run (tools/lab/test_ca.sh, trusted
//    through VEILSTRAND_CA_FILE); microsocks on 127.220.1.1 leaves from 127.220.1.2. Per
//    scheme: a profile of its own whose two judges are the same httpbin URL twice (so that two
//    judges confirm this computer's address), one SocksDetector, its probe (not measured),
//    then --checks sequential checks of the SOCKS5 proxy, with the process's CPU time and the
//    wall time around the checks alone. A third row runs HTTPS against the same httpbin behind
//    one shared server TLS context: gunicorn 20.1 wraps every connection in a context of its
//    own, whose session tickets no later connection can use, so the stock server never lets a
//    client resume; the third row shows what resumption saves. A gunicorn hook counts, server
//    side, the requests whose TLS session was resumed.
// 2. The probe of ten judges: seven veilstrand-judge processes on 127.220.2.1-7, two dead
//    judges (127.220.3.1-2: bound, never listening, so connections are refused) and a silent
//    one (127.220.3.3: listening, never read, so the kernel completes the connect and nothing
//    ever answers). ProbeJudges with NetworkTimeout 2000, --runs times, beside its deadline.
//
//   judges_bench [--checks N] [--runs R]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/socks_detector.h"
#include "judges/judge_client.h"
#include "platform/unique_fd.h"
#include "shell/default_configuration.h"
#include "shell/installation.h"
#include "shell/settings.h"
#include "shell/tracer.h"
#include "verify/check_settings.h"
#include "verify/country_list.h"
#include "verify/exchange_limits.h"
#include "verify/judge_probe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// Loopback addresses of this bench, away from the lab (127.0.1.0-127.0.3.255) and the other
// benches (127.66/16, 127.77/16, 127.200/16, 127.201/16, 127.210/16).
const char kHttpbinAddress[] = "127.220.0.1";
const char kHttpsAddress[] = "127.220.0.2";  // the certificate's address
const char kSocksAddress[] = "127.220.1.1";
const char kSocksExit[] = "127.220.1.2";
const char kJudgePrefix[] = "127.220.2.";  // .1 to .7
const char kDeadPrefix[] = "127.220.3.";   // .1, .2 dead; .3 silent
constexpr int kLiveJudges = 7;
constexpr int kSocks5 = 5;
constexpr int kCheckTimeoutMs = 5000;
constexpr int kProbeTimeoutMs = 2000;

const char kPython[] = "/usr/bin/python3";  // Debian's httpbin is the system Python's

struct Options {
    int checks = 200;
    int runs = 3;
};

const char kUsage[] =
    "usage: judges_bench [--checks N] [--runs R]\n"
    "  --checks N  sequential proxy checks per judge scheme (200)\n"
    "  --runs R    probes of the ten-judge pool (3)\n"
    "Needs microsocks, openssl, python3-httpbin and gunicorn (tools/install-deps.sh --lab).\n";

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "judges_bench: %s\n", message.c_str());
    std::exit(1);
}

int ToInt(const std::string& text, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 1'000'000)
        Die(std::string("bad ") + what + ": " + text);
    return static_cast<int>(value);
}

Options ParseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc)
            Die("missing value after " + name + "\n" + kUsage);
        const std::string value = argv[++i];
        if (name == "--checks")
            options.checks = ToInt(value, "--checks");
        else if (name == "--runs")
            options.runs = ToInt(value, "--runs");
        else
            Die("unknown option " + name + "\n" + kUsage);
    }
    return options;
}

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vs-judges-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            Die(std::string("mkdtemp: ") + std::strerror(errno));
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// ---------------------------------------------------------------------------------------------
// The peers: child processes, ended at exit whatever path it takes.

std::vector<pid_t> children;

void EndChildren() {
    for (const pid_t pid : children)
        ::kill(pid, SIGTERM);
    for (const pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    children.clear();
}

void OnSignal(int) {
    for (const pid_t pid : children)
        ::kill(pid, SIGTERM);
    ::_exit(130);
}

// Starts `argv` with standard output and error into `logPath` (or a pipe, when `outPipe` is
// given: the write end goes to standard output).
pid_t Spawn(std::vector<std::string> argv, const std::string& logPath, int outPipe = -1) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (outPipe >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, outPipe, STDOUT_FILENO);
    else
        ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        Die("cannot start " + argv[0] + ": " + std::strerror(error));
    children.push_back(pid);
    return pid;
}

bool Exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

sockaddr_in Endpoint(const std::string& address, int port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        Die("bad address " + address);
    return endpoint;
}

// A socket bound to `address` on a port of the system's choice, listening or not. Returns the
// port.
int BindSocket(UniqueFd& fd, const std::string& address, bool listening) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in endpoint = Endpoint(address, 0);
    socklen_t length = sizeof endpoint;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&endpoint), length) != 0 ||
        (listening && ::listen(fd.get(), 16) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&endpoint), &length) != 0)
        Die("cannot bind " + address + ": " + std::strerror(errno));
    return ntohs(endpoint.sin_port);
}

// A port free on `address` now, for a peer that wants one on its command line.
int FreePort(const std::string& address) {
    UniqueFd fd;
    return BindSocket(fd, address, false);
}

bool Accepts(const std::string& address, int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in endpoint = Endpoint(address, port);
    return fd &&
           ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

void WaitForPort(const std::string& what, pid_t pid, const std::string& address, int port,
                 const std::string& logPath) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!Accepts(address, port)) {
        if (Exited(pid)) {
            children.erase(std::find(children.begin(), children.end(), pid));
            Die(what + " ended before it listened:\n" + ReadFile(logPath));
        }
        if (Clock::now() > deadline)
            Die(what + " does not listen on " + address + ":" + std::to_string(port) + ":\n" +
                ReadFile(logPath));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void RunToEnd(std::vector<std::string> argv, const std::string& logPath) {
    const pid_t pid = Spawn(std::move(argv), logPath);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    children.erase(std::find(children.begin(), children.end(), pid));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Die("failed:\n" + ReadFile(logPath));
}

// A gunicorn configuration: a hook that writes, per request, 1 when its TLS session was resumed
// and 0 otherwise; with `sharedContext`, one server TLS context made before the workers fork,
// in place of gunicorn's context per connection, so that every worker takes the tickets of
// every other.
void WriteGunicornConfig(const std::string& path, const std::string& reusedLog,
                         const std::string& certificate, const std::string& key,
                         bool sharedContext) {
    std::ofstream out(path);
    out << "import ssl\n";
    if (sharedContext) {
        out << "_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            << "_context.load_cert_chain('" << certificate << "', '" << key << "')\n"
            << "def _wrap(sock, do_handshake_on_connect=True, suppress_ragged_eofs=True, **_):\n"
            << "    return _context.wrap_socket(sock, server_side=True,\n"
            << "        do_handshake_on_connect=do_handshake_on_connect,\n"
            << "        suppress_ragged_eofs=suppress_ragged_eofs)\n"
            << "ssl.wrap_socket = _wrap\n";
    }
    out << "def post_request(worker, req, environ, resp):\n"
        << "    sock = getattr(req.unreader, 'sock', None)\n"
        << "    with open('" << reusedLog << "', 'a') as log:\n"
        << "        log.write('1\\n' if getattr(sock, 'session_reused', False) else '0\\n')\n";
    if (!out)
        Die("cannot write " + path);
}

struct Httpbin {
    std::string baseUrl;    // "http://ADDR:PORT"
    std::string reusedLog;  // the hook's lines, one a request
};

Httpbin StartHttpbin(const TempDir& home, const std::string& name, const std::string& address,
                     bool tls, bool sharedContext) {
    const int port = FreePort(address);
    const std::string dir = home.path() + "/";
    const std::string certificate = dir + "tls/server.pem";
    const std::string key = dir + "tls/server.key";
    Httpbin server;
    server.baseUrl =
        std::string(tls ? "https://" : "http://") + address + ":" + std::to_string(port);
    server.reusedLog = dir + name + "-reused.log";
    const std::string config = dir + name + ".conf.py";
    WriteGunicornConfig(config, server.reusedLog, certificate, key, sharedContext);
    std::vector<std::string> argv = {kPython,
                                     "-m",
                                     "gunicorn",
                                     "-c",
                                     config,
                                     "-b",
                                     address + ":" + std::to_string(port),
                                     "-w",
                                     "2",
                                     "-k",
                                     "gthread",
                                     "--threads",
                                     "8",
                                     "--forwarded-allow-ips",
                                     ""};
    if (tls)
        argv.insert(argv.end(), {"--certfile", certificate, "--keyfile", key});
    argv.push_back("httpbin:app");
    const std::string log = dir + name + ".log";
    const pid_t pid = Spawn(argv, log);
    WaitForPort("httpbin (" + name + ")", pid, address, port, log);
    return server;
}

struct JudgeAt {
    std::string address;
    int port = 0;
};

JudgeAt StartJudge(const TempDir& home, const std::string& address, const std::string& geoPath) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        Die(std::string("pipe2: ") + std::strerror(errno));
    UniqueFd readEnd(out[0]);
    UniqueFd writeEnd(out[1]);
    const std::string log = home.path() + "/judge-" + address + ".log";
    Spawn({VEILSTRAND_JUDGE_EXECUTABLE, "--listen", address + ":0", "--geoip", geoPath,
           "--access-log", "/dev/null"},
          log, writeEnd.get());
    writeEnd.reset();
    // The judge names its port on its first line.
    const std::string marker = "listening on " + address + ":";
    std::string output;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (output.find(marker) == std::string::npos ||
           output.find('\n', output.find(marker)) == std::string::npos) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wait{readEnd.get(), POLLIN, 0};
        char buffer[256];
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            Die("the judge does not say where it listens: " + output + ReadFile(log));
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got <= 0)
            Die("the judge ended: " + output + ReadFile(log));
        output.append(buffer, static_cast<std::size_t>(got));
    }
    return {address, std::atoi(output.c_str() + output.find(marker) + marker.size())};
}

// ---------------------------------------------------------------------------------------------
// Profiles: one private settings store for each part of the run.

void UseProfile(const std::string& dir, const std::string& judgeUrls, int timeoutMs) {
    const std::string config = dir + "/config";
    std::filesystem::create_directories(config + "/" + kCompanyKey);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    WriteProfileInt(kSettingsSection, "Version", kSettingsGeneration);
    WriteProfileString(kSettingsSection, "ContentHost", "");
    WriteProfileString(kSettingsSection, "ValidationURLs", judgeUrls.c_str());
    WriteProfileInt(kSettingsSection, "NetworkTimeout", timeoutMs);
    WriteProfileInt(kSettingsSection, "Log", 0);
    WriteProfileString(kSettingsSection, "GeoIPFile", "");
    WriteProfileString(kSettingsSection, "GeoIP6File", "");
    WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 0);
}

// ---------------------------------------------------------------------------------------------
// Part 1: checks through one judge scheme.

struct SchemeResult {
    int checks = 0;
    int passed = 0;
    int verified = 0;
    double cpuSelf = 0;    // s, the whole process
    double cpuThread = 0;  // s, the thread that made the checks
    double wall = 0;       // s
    int requests = 0;      // seen by the server's hook during the checks
    int resumed = 0;
    int judges = 0;  // usable after the probe
};

std::pair<int, int> CountResumed(const std::string& reusedLog) {
    std::istringstream lines(ReadFile(reusedLog));
    std::string line;
    int requests = 0;
    int resumed = 0;
    while (std::getline(lines, line)) {
        ++requests;
        resumed += line == "1" ? 1 : 0;
    }
    return {requests, resumed};
}

SchemeResult RunScheme(const TempDir& home, const std::string& name, const Httpbin& server,
                       int socksPort, int checks) {
    const std::string url = server.baseUrl + "/get?show_env=1&sk=%s";
    UseProfile(home.path() + "/profile-" + name, url + "\n" + url + "&again=1\n", kCheckTimeoutMs);

    SchemeResult result;
    SocksDetector detector;
    detector.LoadCountryFilter();
    detector.ProbeJudges();
    if (!detector.GetJudgeFailure().empty())
        Die("the " + name + " judges cannot be used: " + detector.GetJudgeFailure());
    // The probe's two requests are not the checks'. The hook writes after the answer has gone,
    // so wait for both lines before emptying the log.
    const auto wait = Clock::now() + std::chrono::seconds(5);
    while (CountResumed(server.reusedLog).first < 2 && Clock::now() < wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(server.reusedLog, std::ios::trunc).close();
    // A search's checkers read the settings once (verify/check_settings.h); so do these checks.
    const CheckSettings settings = CheckSettings::FromStore();
    const CCheckSettingsScope scope(&settings);

    rusage selfBefore{};
    rusage threadBefore{};
    ::getrusage(RUSAGE_SELF, &selfBefore);
    ::getrusage(RUSAGE_THREAD, &threadBefore);
    const auto start = Clock::now();
    for (int i = 0; i < checks; ++i) {
        std::string country;
        CheckVerdict verdict;
        if (detector.CheckProxy(kSocksAddress, socksPort, kSocks5, country, &verdict)) {
            ++result.passed;
            result.verified += verdict.verified ? 1 : 0;
        }
    }
    result.wall = Seconds(Clock::now() - start);
    rusage selfAfter{};
    rusage threadAfter{};
    ::getrusage(RUSAGE_THREAD, &threadAfter);
    ::getrusage(RUSAGE_SELF, &selfAfter);
    result.checks = checks;
    result.cpuSelf = CpuSeconds(selfAfter) - CpuSeconds(selfBefore);
    result.cpuThread = CpuSeconds(threadAfter) - CpuSeconds(threadBefore);
    // The last check's line may still be on its way.
    const auto settle = Clock::now() + std::chrono::seconds(2);
    while (CountResumed(server.reusedLog).first < result.passed && Clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::tie(result.requests, result.resumed) = CountResumed(server.reusedLog);
    return result;
}

void PrintScheme(const char* label, const SchemeResult& r) {
    const double per = r.passed > 0 ? 1000.0 * r.cpuSelf / r.passed : 0.0;
    std::printf("%-22s %6d %6d %8d %11.2f %11.2f %10.2f %8d/%d\n", label, r.checks, r.passed,
                r.verified, per, r.passed > 0 ? 1000.0 * r.cpuThread / r.passed : 0.0,
                1000.0 * r.wall / r.checks, r.resumed, r.requests);
}

double CpuPerProxy(const SchemeResult& r) {
    return r.passed > 0 ? r.cpuSelf / r.passed : 0.0;
}

void PrintRatio(const char* label, const SchemeResult& https, const SchemeResult& http) {
    if (CpuPerProxy(http) <= 0 || https.passed == 0) {
        std::printf("# %s: no ratio (a scheme confirmed no proxy)\n", label);
        return;
    }
    const double ratio = CpuPerProxy(https) / CpuPerProxy(http);
    std::printf("# CPU per confirmed proxy, %s / HTTP: %.2f (%s 2x)\n", label, ratio,
                ratio <= 2.0 ? "within" : "over");
}

// ---------------------------------------------------------------------------------------------
// Part 2: the probe of ten judges.

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void RunProbes(const TempDir& home, const Options& options) {
    const std::string geoPath = home.path() + "/geoip.txt";
    std::ofstream(geoPath) << "# judges_bench: this computer\n"
                           << 0x7F000001u << "," << 0x7F000001u << ",US\n";
    std::string urls;
    for (int i = 1; i <= kLiveJudges; ++i) {
        const JudgeAt judge = StartJudge(home, kJudgePrefix + std::to_string(i), geoPath);
        urls +=
            "http://" + judge.address + ":" + std::to_string(judge.port) + "/showip.php?sk=%s\n";
    }
    UniqueFd dead1;
    UniqueFd dead2;
    UniqueFd silent;
    const std::string deadAddress1 = kDeadPrefix + std::string("1");
    const std::string deadAddress2 = kDeadPrefix + std::string("2");
    const std::string silentAddress = kDeadPrefix + std::string("3");
    urls += "http://" + deadAddress1 + ":" +
            std::to_string(BindSocket(dead1, deadAddress1, false)) + "/showip.php?sk=%s\n";
    urls += "http://" + deadAddress2 + ":" +
            std::to_string(BindSocket(dead2, deadAddress2, false)) + "/showip.php?sk=%s\n";
    urls += "http://" + silentAddress + ":" +
            std::to_string(BindSocket(silent, silentAddress, true)) + "/showip.php?sk=%s\n";
    UseProfile(home.path() + "/profile-probe", urls, kProbeTimeoutMs);

    const double deadline = std::chrono::duration<double>(ProbeTimeLimit(kProbeTimeoutMs)).count();
    std::printf(
        "\n# probe: %d live judges (veilstrand-judge), 2 dead (refused), 1 silent (connects, "
        "never answers); NetworkTimeout %d ms, deadline %.2f s\n",
        kLiveJudges, kProbeTimeoutMs, deadline);
    std::printf("%4s %8s %11s %7s %14s\n", "run", "wall(s)", "deadline(s)", "ratio", "usable");
    std::vector<double> walls;
    for (int run = 1; run <= options.runs; ++run) {
        const CheckSettings settings = CheckSettings::FromStore();
        const auto start = Clock::now();
        const ProbeOutcome outcome = ProbeJudges(settings, nullptr);
        const double wall = Seconds(Clock::now() - start);
        walls.push_back(wall);
        std::printf("%4d %8.3f %11.2f %7.3f %11zu/10\n", run, wall, deadline, wall / deadline,
                    outcome.pool->Size());
        std::fflush(stdout);
    }
    const double worst = *std::max_element(walls.begin(), walls.end());
    std::printf(
        "# wall min %.3f s, median %.3f s, max %.3f s; max/deadline %.3f (%s deadline + "
        "10%%)\n",
        *std::min_element(walls.begin(), walls.end()), Median(walls), worst, worst / deadline,
        worst <= deadline * 1.1 ? "within" : "over");
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseArguments(argc, argv);
    std::atexit(EndChildren);
    ::signal(SIGINT, OnSignal);
    ::signal(SIGTERM, OnSignal);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);

    TempDir home;
    tracer.OpenTrace(0, TRACE_ERROR + 1, nullptr);
    if (!countryList.LoadCountryList(nullptr, home.path() + "/ccodes.txt"))
        Die("cannot load the country list");

    RunToEnd({VEILSTRAND_TEST_CA_SCRIPT, home.path() + "/tls", kHttpsAddress, "judge-bench.lab"},
             home.path() + "/test-ca.log");
    ::setenv(judges::kCaFileVariable, (home.path() + "/tls/test-ca.pem").c_str(), 1);

    const Httpbin http = StartHttpbin(home, "http", kHttpbinAddress, false, false);
    const Httpbin https = StartHttpbin(home, "https", kHttpsAddress, true, false);
    const Httpbin resuming = StartHttpbin(home, "https-resuming", kHttpsAddress, true, true);
    const int socksPort = FreePort(kSocksAddress);
    const std::string socksLog = home.path() + "/microsocks.log";
    const pid_t socks = Spawn(
        {"microsocks", "-i", kSocksAddress, "-p", std::to_string(socksPort), "-b", kSocksExit},
        socksLog);
    WaitForPort("microsocks", socks, kSocksAddress, socksPort, socksLog);

    std::printf(
        "# %d sequential SOCKS5 checks per scheme through microsocks to httpbin (gunicorn, 2 "
        "gthread workers), NetworkTimeout %d ms; CPU of this process (all threads) and of the "
        "checking thread, per confirmed proxy; resumed = requests whose TLS session the server "
        "resumed\n",
        options.checks, kCheckTimeoutMs);
    std::printf("%-22s %6s %6s %8s %11s %11s %10s %10s\n", "scheme", "checks", "passed", "verified",
                "CPU ms/prx", "thread ms", "wall ms/ck", "resumed");
    std::fflush(stdout);
    const SchemeResult httpResult = RunScheme(home, "http", http, socksPort, options.checks);
    PrintScheme("http", httpResult);
    std::fflush(stdout);
    const SchemeResult httpsResult = RunScheme(home, "https", https, socksPort, options.checks);
    PrintScheme("https", httpsResult);
    std::fflush(stdout);
    const SchemeResult resumingResult =
        RunScheme(home, "https-resuming", resuming, socksPort, options.checks);
    PrintScheme("https, server resumes", resumingResult);
    PrintRatio("HTTPS", httpsResult, httpResult);
    PrintRatio("HTTPS with resumption", resumingResult, httpResult);
    std::fflush(stdout);

    RunProbes(home, options);
    EndChildren();
    return 0;
}
