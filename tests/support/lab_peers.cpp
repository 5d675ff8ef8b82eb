/*
 * Starts real servers on loopback addresses for tests, and runs short programs to their end with
 * their output captured. Both ways go through SpawnGroup, which gives the child a process group;
 * HasEnded watches it without reaping, and EndGroup kills and reaps the group. LabPeer owns the
 * pid and a private directory. A server's constructor settles its address, writes any
 * configuration, calls Start and then waits until the server is ready. When that throws, the base
 * destructor still runs, so the process and the directory go away. PointChecksAt then writes a
 * running judge's address into the settings.
 */
#include "tests/support/lab_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/executable_lookup.h"
#include "platform/unique_fd.h"
#include "shell/settings.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds that only keep a broken setup from hanging a test; servers are up in milliseconds.
constexpr auto kStartBound = std::chrono::seconds(15);
// How long a server has between SIGTERM and SIGKILL when its object is destroyed.
constexpr auto kStopGrace = std::chrono::seconds(5);

// Sleeps 5 ms between polls. A signal may cut the sleep short, which does no harm because the
// callers test their condition again.
void Pause() {
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
}

std::string MakePrivateDir(const char* prefix) {
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real name, such as /tmp/vs-run-a1B2c3. The directory has mode 0700.
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    return pattern;
}

// Our environment without proxy settings, which would send a client (curl) elsewhere than
// the test says.
std::vector<std::string> EnvironmentWithoutProxies() {
    // Both spellings are listed because variable names are case-sensitive and programs differ in
    // which one they read.
    static constexpr std::string_view kDropped[] = {
        "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",   "ALL_PROXY",
        "no_proxy",   "NO_PROXY",   "ftp_proxy",   "FTP_PROXY",   "socks_proxy", "SOCKS_PROXY",
    };
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // The whole name is compared, so a variable that merely starts with http_proxy is kept. An
        // entry without "=" counts as all name, since substr takes npos as the rest of the text.
        const std::string_view name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const std::string_view drop : kDropped)
            dropped = dropped || name == drop;
        if (!dropped)
            result.emplace_back(text);
    }
    return result;
}

// Starts `argv` in a process group of its own: standard input from /dev/null, standard output
// to `outputPath`, standard error to `errorPath` (the same file when equal). Returns the pid;
// throws when the program cannot be started.
pid_t SpawnGroup(const std::vector<std::string>& argv, const std::string& outputPath,
                 const std::string& errorPath) {
    // Helpers that a server leaves behind when it ends (danted's) come to us rather than to
    // init, which in a container may never reap them; EndGroup reaps them.
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0;
    // The prctl call runs once per process, at the first spawn. Its result is not needed: if it
    // fails, servers still start, and only the adoption of their orphaned helpers is lost.
    static_cast<void>(subreaper);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
    // The signal mask and ignored signals survive an exec. An empty mask and default actions make
    // sure that the SIGTERM from EndGroup works even when the test process blocks or ignores it.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, signal);
    ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    // Appending lets separate writers share a log without overwriting each other. The process
    // group set to 0 above means a new group whose id is the child's pid, which EndGroup relies
    // on.
    const int flags = O_WRONLY | O_CREAT | O_APPEND;
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), flags, 0600);
    // One shared open file keeps standard output and error in the order in which they were
    // written.
    if (errorPath == outputPath)
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), flags, 0600);

    // The arrays hold pointers into argv and environment, so both must stay unchanged until the
    // spawn has returned. Each array ends with a null pointer, as exec requires.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = EnvironmentWithoutProxies();
    std::vector<char*> env;
    for (std::string& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno. The attributes are destroyed
    // before the check, so that the throwing path frees them too.
    const int error = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (error != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

// True once the child has ended; it is not reaped, so its pid, and with it the id of its
// process group, cannot be taken by another process meanwhile.
bool HasEnded(pid_t pid) {
    // With WNOHANG, waitid also returns 0 when the child still runs; the zeroed si_pid then tells
    // that case from a real end.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Ends the whole group (politely first when `grace` is non-zero), kills what is left of it,
// and reaps the child and any helpers of its group that it left to us. Returns the child's
// wait status.
int EndGroup(pid_t pid, Clock::duration grace) {
    // A child that has already ended gets no grace period: what remains are its helpers, and they
    // are killed at once.
    if (grace.count() > 0 && !HasEnded(pid)) {
        ::kill(-pid, SIGTERM);
        const auto deadline = Clock::now() + grace;
        // Polling with HasEnded instead of waitpid leaves the child unreaped, which keeps the
        // group id valid for the SIGKILL that follows.
        while (!HasEnded(pid) && Clock::now() < deadline)
            Pause();
    }
    // The child is not reaped yet, so the group id is still ours to signal.
    ::kill(-pid, SIGKILL);
    // The child is reaped first and on its own, because its status is the one returned; the loop
    // after it discards the statuses of the helpers.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (;;) {
        if (::waitpid(-pid, nullptr, 0) < 0 && errno != EINTR)
            break;  // ECHILD: none of the group is left
    }
    return status;
}

// A probe is a real connection without a request, so a server may log it. A refused connection
// simply gives false and the caller tries again.
bool Accepts(const Endpoint& endpoint) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    ::inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr);
    return fd &&
           ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string GeoIpLine(const GeoEntry& entry) {
    in_addr address{};
    if (::inet_pton(AF_INET, entry.address.c_str(), &address) != 1)
        throw std::runtime_error("not an IPv4 address: " + entry.address);
    const std::string value = std::to_string(ntohl(address.s_addr));
    return value + "," + value + "," + entry.code + "\n";
}

}  // namespace

Endpoint PickLoopbackEndpoint() {
    // Each attempt takes a fresh random address, so one that cannot be bound does not spoil the
    // next try.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Endpoint endpoint{RandomLoopbackAddress(), 0};
        // This socket only finds the port and is not handed on: the server binds the address
        // itself later. Binding with port 0 makes the system choose, and getsockname reads the
        // choice back.
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        // The system picks a port that is free on this address; nobody else uses the address.
        if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            endpoint.port = ntohs(address.sin_port);
            return endpoint;
        }
    }
    throw std::runtime_error("no free port on any loopback address");
}

namespace {

struct Finished {
    bool ended = false;  // false: killed at the time bound
    // The raw wait status from EndGroup; WIFEXITED must hold before WEXITSTATUS means anything.
    int status = 0;
    std::string out;
    std::string err;
};

// The output goes to files rather than pipes, so a program that writes a lot cannot block on a
// full pipe while we only poll for its end.
Finished RunToEnd(const std::vector<std::string>& argv, Clock::duration bound) {
    const std::string dir = MakePrivateDir("vs-run");
    Finished result;
    try {
        const pid_t pid = SpawnGroup(argv, dir + "/stdout", dir + "/stderr");
        const auto deadline = Clock::now() + bound;
        while (!HasEnded(pid) && Clock::now() < deadline)
            Pause();
        // Asked before EndGroup, which kills a program that still runs; afterwards a timeout would
        // look like any death by signal.
        result.ended = HasEnded(pid);
        result.status = EndGroup(pid, Clock::duration::zero());
        // Read only once the group is gone, so no helper is still adding to the files.
        result.out = ReadFile(dir + "/stdout");
        result.err = ReadFile(dir + "/stderr");
    } catch (...) {
        // A failed start or read also removes the directory before the exception goes on.
        RemoveTree(dir);
        throw;
    }
    RemoveTree(dir);
    return result;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
    const Finished run = RunToEnd(argv, std::chrono::milliseconds(timeoutMs));
    ProgramResult result;
    // After a timeout or a death by signal, exitCode keeps its initial -1, but what was written
    // until then is still returned.
    if (run.ended && WIFEXITED(run.status))
        result.exitCode = WEXITSTATUS(run.status);
    // Standard error follows all of standard output; the two are not in the order of writing.
    result.output = run.out + run.err;
    return result;
}

CurlResult RunCurl(const std::vector<std::string>& arguments) {
    // -q (first) skips ~/.curlrc; the status code follows the body on a line of its own.
    std::vector<std::string> argv = {"curl",       "-q", "--silent",    "--show-error",
                                     "--max-time", "20", "--write-out", "\n%{http_code}"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // curl's own limit of 20 seconds is below this bound, so a slow transfer normally ends with
    // curl's message and not with a kill.
    const Finished run = RunToEnd(argv, std::chrono::seconds(30));
    CurlResult result;
    // This is about the transfer, not the reply: without an option such as --fail, curl also exits
    // 0 for a 404, so tests look at httpCode as well.
    result.ok = run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    // The last newline is the one from --write-out, whatever the body holds. For the output
    // "hi\n\n200" the body is "hi\n" and the code 200.
    const std::size_t newline = run.out.rfind('\n');
    if (newline != std::string::npos) {
        result.body = run.out.substr(0, newline);
        result.httpCode = std::atoi(run.out.c_str() + newline + 1);
    }
    result.error = run.err;
    return result;
}

LabPeer::LabPeer(std::string program) : program_(std::move(program)) {
    // Uses program_, since the parameter has been moved from.
    dir_ = MakePrivateDir(("vs-" + program_).c_str());
}

LabPeer::~LabPeer() {
    // The server must end first, or it could still write into the directory while it is removed.
    Stop();
    RemoveTree(dir_);
}

std::string LabPeer::Output() const {
    return ReadFile(dir_ + "/output.log");
}

bool LabPeer::Running() const {
    // The check on pid_ covers an object whose server was not started or has been stopped.
    return pid_ > 0 && !HasEnded(pid_);
}

std::string LabPeer::Locate() const {
    std::string path = platform::FindInPath(program_);
    // The sbin directories are often not on an ordinary user's PATH, though servers are installed
    // there. A match on PATH wins.
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
        if (path.empty() && platform::IsExecutableFile(dir + program_))
            path = dir + program_;
    }
    if (path.empty()) {
        throw std::runtime_error(program_ +
                                 " is not installed (tools/install-deps.sh --tests installs it)");
    }
    return path;
}

void LabPeer::Start(const std::vector<std::string>& argv) {
    // The same path twice makes SpawnGroup send both streams to one log, which Output reads and
    // Fail quotes. pid_ stays -1 if the spawn throws.
    pid_ = SpawnGroup(argv, dir_ + "/output.log", dir_ + "/output.log");
}

void LabPeer::WaitUntilAccepting(const Endpoint& endpoint) const {
    const auto deadline = Clock::now() + kStartBound;
    while (!Accepts(endpoint)) {
        // Noticing an early end here reports a bad configuration at once instead of after the full
        // 15 seconds.
        if (HasEnded(pid_))
            Fail("ended before it accepted connections on " + endpoint.text());
        if (Clock::now() > deadline)
            Fail("does not accept connections on " + endpoint.text());
        Pause();
    }
}

void LabPeer::Fail(const std::string& what) const {
    // The log is copied into the message now, because unwinding a failed constructor removes the
    // directory.
    throw std::runtime_error(program_ + " " + what + "; its output:\n" + Output());
}

void LabPeer::Stop() {
    if (pid_ > 0)
        EndGroup(pid_, kStopGrace);
    // Makes another call harmless: the reaped pid may by then belong to another process.
    pid_ = -1;
}

JudgeProcess::JudgeProcess(const JudgeSetup& setup) : LabPeer("veilstrand-judge") {
    std::string table = "# low,high,CC for the addresses of this test\n";
    for (const GeoEntry& entry : setup.countries)
        table += GeoIpLine(entry);
    // Written before Start, because the path is passed on the command line.
    WriteFile(dir_ + "/geoip.txt", table);

    // Only the address is chosen here. With port 0 the judge binds a free port itself, which
    // leaves no gap between finding a port and using it.
    endpoint_.address = RandomLoopbackAddress();
    std::vector<std::string> argv = {
        Executable(),        "--listen",     endpoint_.address + ":0", "--geoip",
        dir_ + "/geoip.txt", "--access-log", dir_ + "/access.log"};
    argv.insert(argv.end(), setup.arguments.begin(), setup.arguments.end());
    Start(argv);

    // The judge picks the port and names it on its first line.
    const std::string marker = "listening on " + endpoint_.address + ":";
    const auto deadline = Clock::now() + kStartBound;
    for (;;) {
        const std::string output = Output();
        const std::size_t found = output.find(marker);
        // The log may be read in the middle of a write. Waiting for the newline after the marker
        // keeps a port such as 41873 from being taken as 41; atoi then stops at that newline.
        if (found != std::string::npos && output.find('\n', found) != std::string::npos) {
            endpoint_.port =
                static_cast<std::uint16_t>(std::atoi(output.c_str() + found + marker.size()));
            break;
        }
        if (!Running())
            Fail("ended before it listened");
        if (Clock::now() > deadline)
            Fail("does not say where it listens");
        Pause();
    }
}

std::string JudgeProcess::Url(std::string_view pathAndQuery) const {
    return "http://" + endpoint_.text() + std::string(pathAndQuery);
}

std::string JudgeProcess::AccessLog() const {
    return ReadFile(dir_ + "/access.log");
}

std::string JudgeProcess::Executable() {
    const std::string path = VEILSTRAND_JUDGE_EXECUTABLE;
    if (!platform::IsExecutableFile(path))
        throw std::runtime_error("veilstrand-judge is not built: " + path);
    return path;
}

Microsocks::Microsocks(std::string outgoing)
    : LabPeer("microsocks"), endpoint_(PickLoopbackEndpoint()), outgoing_(std::move(outgoing)) {
    // Needs no configuration file: the address, the port and the source address of outgoing
    // connections are all options.
    Start(
        {Locate(), "-i", endpoint_.address, "-p", std::to_string(endpoint_.port), "-b", outgoing_});
    WaitUntilAccepting(endpoint_);
}

Danted::Danted(std::string external)
    : LabPeer("danted"), endpoint_(PickLoopbackEndpoint()), external_(std::move(external)) {
    // Rule blocks must span several lines; danted does not read them on one.
    std::string config = "logoutput: " + dir_ + "/danted.log\n" + "internal: " + endpoint_.address +
                         " port = " + std::to_string(endpoint_.port) + "\n" +
                         "external: " + external_ +
                         "\n"
                         "clientmethod: none\n"
                         "socksmethod: none\n";
    // The user lines are added only for root, since changing users takes its rights.
    if (::geteuid() == 0)
        config += "user.privileged: root\nuser.unprivileged: nobody\n";
    // The socks rule passes only connect requests to loopback targets, so a test cannot reach an
    // outside host through this proxy.
    config +=
        "client pass {\n"
        "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
        "}\n"
        "socks pass {\n"
        "    from: 127.0.0.0/8 to: 127.0.0.0/8\n"
        "    command: connect\n"
        "}\n";
    WriteFile(dir_ + "/danted.conf", config);
    // The pid file goes into the private directory too, so that several servers can run side by
    // side without sharing a path.
    Start({Locate(), "-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid"});
    WaitUntilAccepting(endpoint_);
}

Tinyproxy::Tinyproxy(std::string outgoing, const TinyproxyOptions& options)
    : LabPeer("tinyproxy"), endpoint_(PickLoopbackEndpoint()), outgoing_(std::move(outgoing)) {
    std::string config = "Port " + std::to_string(endpoint_.port) + "\n" + "Listen " +
                         endpoint_.address + "\n" + "Bind " + outgoing_ + "\n" +
                         "Allow 127.0.0.0/8\n"
                         "Timeout 30\n"
                         "MaxClients 16\n"
                         "LogLevel Info\n"
                         "LogFile \"" +
                         dir_ + "/tinyproxy.log\"\n";
    // Each option adds its line only when set; otherwise tinyproxy's own default holds.
    if (options.xTinyproxy)
        config += "XTinyproxy Yes\n";
    if (options.disableVia)
        config += "DisableViaHeader Yes\n";
    for (const std::string& header : options.anonymous)
        config += "Anonymous \"" + header + "\"\n";
    for (const std::string& line : options.extraLines)
        config += line + "\n";
    WriteFile(dir_ + "/tinyproxy.conf", config);
    // -d keeps tinyproxy in the foreground, so the pid from the spawn is the server's and its end
    // can be seen.
    Start({Locate(), "-d", "-c", dir_ + "/tinyproxy.conf"});
    WaitUntilAccepting(endpoint_);
}

namespace {

// The public judges' stand-ins run on the system Python: Debian's httpbin and gunicorn are
// installed for it, and a python3 earlier on PATH (pyenv) does not see them.
constexpr char kSystemPython[] = "/usr/bin/python3";

std::string LabTool(const char* name) {
    return std::string(VEILSTRAND_LAB_TOOLS_DIR) + "/" + name;
}

// Throws, naming what to install, unless the system Python has the modules of httpbin.
void RequireHttpbin() {
    // Found, not imported: importing Flask takes longer than the whole check.
    constexpr char kProbe[] =
        "import importlib.util, sys\n"
        "sys.exit(any(importlib.util.find_spec(m) is None for m in ('gunicorn', 'httpbin')))\n";
    // The probe exits with 1 when a module is missing, as sys.exit turns True into 1. Without the
    // interpreter, the default result with exit code -1 leads to the same error.
    const ProgramResult probe = platform::IsExecutableFile(kSystemPython)
                                    ? RunProgram({kSystemPython, "-c", kProbe})
                                    : ProgramResult{};
    if (probe.exitCode != 0) {
        throw std::runtime_error(
            "python3-httpbin or gunicorn is not installed for /usr/bin/python3 "
            "(tools/install-deps.sh --tests installs them)" +
            (probe.output.empty() ? std::string() : ": " + probe.output));
    }
}

}  // namespace

Httpbin::Httpbin(Scheme scheme)
    : LabPeer("httpbin"), scheme_(scheme), endpoint_(PickLoopbackEndpoint()) {
    RequireHttpbin();
    // --preload loads httpbin before the port opens, so that a broken installation shows as an
    // early end with its error; no forwarder is trusted to set the scheme.
    std::vector<std::string> argv = {kSystemPython,
                                     "-m",
                                     "gunicorn",
                                     "--workers",
                                     "1",
                                     "--worker-class",
                                     "gthread",
                                     "--threads",
                                     "8",
                                     "--preload",
                                     "--forwarded-allow-ips",
                                     "",
                                     "--bind",
                                     endpoint_.text(),
                                     "--access-logfile",
                                     dir_ + "/access.log"};
    // The certificate names the server's address, so it can be made only after the endpoint has
    // been picked, and it must exist before gunicorn starts.
    if (scheme_ == Scheme::kHttps) {
        const std::string tls = dir_ + "/tls";
        const ProgramResult made =
            RunProgram({LabTool("test_ca.sh"), tls, endpoint_.address, kHttpsName});
        if (made.exitCode != 0)
            throw std::runtime_error("cannot make the test CA: " + made.output);
        // Set only once the script has succeeded.
        caFile_ = tls + "/test-ca.pem";
        argv.insert(argv.end(),
                    {"--certfile", tls + "/server.pem", "--keyfile", tls + "/server.key"});
    }
    // The application comes after all options, including the TLS ones added above.
    argv.push_back("httpbin:app");
    Start(argv);
    WaitUntilAccepting(endpoint_);
}

std::string Httpbin::Url(std::string_view pathAndQuery) const {
    return (scheme_ == Scheme::kHttps ? "https://" : "http://") + endpoint_.text() +
           std::string(pathAndQuery);
}

std::string Httpbin::AccessLog() const {
    return ReadFile(dir_ + "/access.log");
}

bool Httpbin::AccessLogHas(const std::string& text) const {
    return WaitUntilFileHas(dir_ + "/access.log", text);
}

const char* PublicJudgeMode(PublicJudgeKind kind) {
    // There is no default case, so a compiler can warn when a new kind has no name here. The final
    // return only serves values outside the enum.
    switch (kind) {
        case PublicJudgeKind::kCgiDump:
            return "cgi-dump";
        case PublicJudgeKind::kBareAddress:
            return "bare-address";
        case PublicJudgeKind::kGarbage:
            return "garbage";
        case PublicJudgeKind::kSilent:
            return "silent";
    }
    return "?";
}

// The base is initialised before kind_, so its name is built from the parameter. That name, such
// as judge-silent, only labels the directory and the messages; the program started is Python.
PublicJudge::PublicJudge(PublicJudgeKind kind)
    : LabPeer(std::string("judge-") + PublicJudgeMode(kind)),
      kind_(kind),
      endpoint_(PickLoopbackEndpoint()) {
    if (!platform::IsExecutableFile(kSystemPython))
        throw std::runtime_error("/usr/bin/python3 is not installed");
    Start({kSystemPython, LabTool("public_judge.py"), "--mode", PublicJudgeMode(kind), "--listen",
           endpoint_.text(), "--access-log", dir_ + "/access.log"});
    WaitUntilAccepting(endpoint_);
}

std::string PublicJudge::Url(std::string_view pathAndQuery) const {
    return "http://" + endpoint_.text() + std::string(pathAndQuery);
}

std::string PublicJudge::AccessLog() const {
    return ReadFile(dir_ + "/access.log");
}

// The values are read at the call, so the judge must be running by then, and a judge started later
// needs a call of its own.
void PointChecksAt(const JudgeProcess& judge) {
    // The own judge alone: no public judge of a new profile's list is ever asked from a test.
    WriteProfileString(kSettingsSection, "ValidationURLs", "");
    WriteProfileString(kSettingsSection, "ContentHost", judge.endpoint().address.c_str());
    WriteProfileInt(kSettingsSection, "ContentPort", judge.endpoint().port);
    // The same address and port go into the request line and the Host header, which must agree.
    // The %s is stored as it stands.
    const std::string host = judge.endpoint().text();
    WriteProfileString(
        kSettingsSection, "ShowIPRequestURL",
        ("GET http://" + host + "/showip.php?sk=%s HTTP/1.0\r\nHost: " + host + "\r\n\r\n")
            .c_str());
}

}  // namespace test
