/*
 * Runs one epoll loop that takes redirected TCP connections, finds where each was going and
 * tunnels it through the proxy, and answers DNS beside them. Both halves share one name table: a
 * DNS query enters a name, and a later connection to its fake address is turned back into that
 * name. An event carries a pointer to a Watch, whose role picks the handler; deadlines and the
 * removal of finished tunnels come after each batch. The relay is forked first and receives its
 * listeners over a socket pair.
 */
#include "socksifier/relay/sealed_relay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "socksifier/common/monotonic_clock.h"
#include "socksifier/hook/name_table.h"
#include "socksifier/relay/dns_responder.h"
#include "socksifier/relay/original_destination.h"
#include "socksifier/relay/relay_process.h"
#include "socksifier/relay/relay_tunnel.h"

namespace vss {
namespace {

// Leaves -1 behind, so a second call does nothing; otherwise it could close an unrelated
// descriptor that has since been given the same number.
void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

const char* Refusal(DestinationVerdict verdict) {
    switch (verdict) {
        case DestinationVerdict::kUnknownFake:
            return "a fake address that stands for no name";
        case DestinationVerdict::kNoIpv6OnSocks4:
            return "SOCKS4 cannot carry an IPv6 address";
        case DestinationVerdict::kNotRedirected:
            return "not a redirected destination";
        case DestinationVerdict::kTunnel:
            break;
    }
    return "";
}

// The table comes from calloc, so the unique_ptr must release it with free, not delete.
struct FreeTable {
    void operator()(vs_name_table* table) const { std::free(table); }
};

class SealedRelay {
public:
    SealedRelay(SealedListeners& listeners, int program, const vs_settings& settings,
                const vs_log_target& log)
        : listeners_(listeners),
          program_(program),
          settings_(settings),
          log_(log),
          names_(static_cast<vs_name_table*>(std::calloc(1, sizeof(vs_name_table)))) {
        vs_endpoint proxy{};
        vs_endpoint_parse(settings.server, &proxy);
        proxy.port = settings.port;
        // These settings point at members of this object, and every tunnel copies the pointers, so
        // the tunnels must not outlive it.
        proxySettings_ = {proxy, settings.version, settings_.server, &log_};
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        acceptor_ = std::make_unique<Acceptor>(epoll_, &log_);
        // Names enter the table here and are read back in TunnelConnection. Both run on the loop's
        // one thread, so the table needs no lock.
        dns_ = std::make_unique<DnsResponder>(epoll_, [this](std::string_view name) {
            return vs_names_find_or_add(names_.get(), name.data(), name.size());
        });
        Add(tcp4Watch_, listeners_.tcp4);
        Add(tcp6Watch_, listeners_.tcp6);
        Add(udp4Watch_, listeners_.dnsUdp4);
        Add(udp6Watch_, listeners_.dnsUdp6);
        Add(dnsTcp4Watch_, listeners_.dnsTcp4);
        Add(dnsTcp6Watch_, listeners_.dnsTcp6);
        Add(programWatch_, program_);
    }

    // Tunnels go first, while epoll_ is still open; one still running, after a failed epoll_wait,
    // has its sockets reset. StopListening runs here too, so that listeners and program are closed
    // even when Run returned early.
    ~SealedRelay() {
        tunnels_.clear();
        dns_.reset();
        StopListening();
        CloseFd(epoll_);
    }

    void Run() {
        if (!names_ || epoll_ < 0) {
            vs_log(&log_, VS_LOG_ERROR, "relay cannot start: %s", std::strerror(errno));
            return;
        }
        // The end of the program alone does not stop the loop: tunnels already open keep it going
        // until the last is removed in Expire. An interrupted wait gives count -1, which skips the
        // dispatch but still checks the deadlines.
        while (!(ending_ && tunnels_.empty())) {
            epoll_event events[64];
            const int count = ::epoll_wait(epoll_, events, 64, WaitMs());
            if (count < 0 && errno != EINTR)
                break;
            for (int i = 0; i < count; ++i)
                Dispatch(*static_cast<Watch*>(events[i].data.ptr));
            Expire(vs_monotonic_ms());
        }
    }

private:
    void Add(Watch& watch, int fd) { WatchInput(epoll_, watch, fd); }

    void Dispatch(Watch& watch) {
        // The relay's own watches have no tunnel, so a null pointer tells them apart. If the
        // program's event and a listener's share a batch, the listener's descriptor may already be
        // closed when its turn comes.
        if (ending_ && watch.tunnel == nullptr && watch.role != Watch::kDnsStream)
            return;  // a listener closed earlier in this batch
        switch (watch.role) {
            case Watch::kTcpListener:
                return AcceptApplications(watch);
            case Watch::kDnsDatagram:
                return dns_->OnDatagrams(watch.fd);
            case Watch::kDnsListener:
                return dns_->Accept(*acceptor_, watch, vs_monotonic_ms());
            case Watch::kDnsStream:
                return dns_->OnStream(watch);
            case Watch::kProgram:
                return StopListening();
            default:
                if (watch.tunnel)
                    watch.tunnel->OnEvent(watch.role);
        }
    }

    // The application's first process has ended: no new tunnels, no more names; the open
    // tunnels run out.
    void StopListening() {
        // Reached from the program's event and again from the destructor, where dns_ is already
        // gone; hence the null checks.
        ending_ = true;
        if (acceptor_)
            acceptor_->Resume(0, true);
        CloseSealedListeners(listeners_);
        CloseFd(program_);
        if (dns_)
            dns_->CloseAll();
    }

    void AcceptApplications(Watch& listener) {
        for (;;) {
            const int fd = acceptor_->Accept(listener);
            if (fd < 0)
                return;
            TunnelConnection(fd);
        }
    }

    void TunnelConnection(int fd) {
        vs_endpoint destination{};
        vs_endpoint local{};
        if (!ReadOriginalDestination(fd, destination, local)) {
            vs_log(&log_, VS_LOG_ERROR, "connection refused: no original destination: %s",
                   std::strerror(errno));
            return ResetAndClose(fd);
        }
        // Filled in here because no hook registers the connection. The tunnel itself works only
        // from target and what.
        vs_relay_request request{};
        request.op = VS_RELAY_REGISTER;
        std::string what;
        const DestinationVerdict verdict = ChooseTarget(
            destination, local, settings_.version,
            [this](uint32_t index, std::string& name) {
                char buffer[VS_NAME_LENGTH_MAX + 1];
                if (!vs_names_get(names_.get(), index, buffer, sizeof buffer))
                    return false;
                name = buffer;
                return true;
            },
            request.target, what);
        if (verdict != DestinationVerdict::kTunnel) {
            vs_log(&log_, VS_LOG_ERROR, "connect to %s refused: %s", what.c_str(),
                   Refusal(verdict));
            return ResetAndClose(fd);
        }
        // Cut to the field's size if too long; this text only serves the log, while the address or
        // name to reach is in request.target.
        std::snprintf(request.what, sizeof request.what, "%s", what.c_str());
        // There is no control socket (-1), so no verdict is sent: the application learns of a
        // failure by a reset. The deadline covers the proxy connect and the SOCKS handshake, and
        // no longer counts once the tunnel is open with the application attached.
        auto tunnel = std::make_unique<vss::Tunnel>(epoll_, proxySettings_, request, -1,
                                                    vs_monotonic_ms() + VS_CONNECT_DEADLINE_MS);
        vss::Tunnel* started = tunnel.get();
        tunnels_.push_back(std::move(tunnel));
        // Start may fail at once. AttachApplication then finds the tunnel failed, resets fd and
        // finishes it, and the next Expire removes it. From here on the tunnel owns fd.
        started->Start();
        started->AttachApplication(fd);
    }

    int WaitMs() const {
        const int64_t dns = dns_->Deadline();
        const int64_t paused = acceptor_->Deadline();
        // Zero means no deadline, so a plain minimum would be wrong. With dns 0 and paused 500 the
        // sum gives 500; with 300 and 500 the minimum gives 300; with both 0 the result stays 0.
        return WaitMsUntil(EarliestDeadline(
            tunnels_, dns == 0 || paused == 0 ? dns + paused : std::min(dns, paused)));
    }

    // OnTime may finish a tunnel, so the removal comes last and the loop condition sees the
    // shortened list at once.
    void Expire(int64_t nowMs) {
        acceptor_->Resume(nowMs);
        for (auto& tunnel : tunnels_)
            tunnel->OnTime(nowMs);
        dns_->Expire(nowMs);
        // Only here, after the batch: events of this batch may still name a tunnel.
        tunnels_.remove_if([](const auto& tunnel) { return tunnel->Finished(); });
    }

    SealedListeners& listeners_;
    int program_;
    vs_settings settings_;
    vs_log_target log_;
    std::unique_ptr<vs_name_table, FreeTable> names_;
    ProxySettings proxySettings_{};
    int epoll_ = -1;
    bool ending_ = false;
    std::unique_ptr<Acceptor> acceptor_;
    std::unique_ptr<DnsResponder> dns_;
    Watch tcp4Watch_{Watch::kTcpListener};
    Watch tcp6Watch_{Watch::kTcpListener};
    Watch udp4Watch_{Watch::kDnsDatagram};
    Watch udp6Watch_{Watch::kDnsDatagram};
    Watch dnsTcp4Watch_{Watch::kDnsListener};
    Watch dnsTcp6Watch_{Watch::kDnsListener};
    Watch programWatch_{Watch::kProgram};
    std::list<std::unique_ptr<vss::Tunnel>> tunnels_;
};

}  // namespace

void RunSealedRelay(SealedListeners& listeners, int program, const vs_settings& settings,
                    const vs_log_target& log) {
    vs_log_target relayLog = log;
    relayLog.who = "relay";
    // The temporary lives until Run returns, and its destructor then closes the listeners and
    // program.
    SealedRelay(listeners, program, settings, relayLog).Run();
}

bool StartSealedRelay(int& channel, const vs_settings& settings, const vs_log_target& log,
                      std::string& error) {
    channel = -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    // Only pair[1] is named for the relay to keep. A copy of pair[0] held there would keep the
    // channel open after the launcher had closed its own end, and the relay would not notice.
    const bool started = ForkRelayProcess(
        {pair[1]}, settings.log_enabled && settings.log_file[0] == '\0',
        [&](int program) {
            vs_log_target relayLog = log;
            relayLog.who = "relay";
            SealedListeners listeners;
            std::string why;
            const bool received =
                ReceiveSealedListeners(pair[1], listeners, kSealedListenersWaitMs, why);
            ::close(pair[1]);
            if (!received) {
                vs_log(&relayLog, VS_LOG_INFO, "relay ends without listeners: %s", why.c_str());
                return;
            }
            // Passes the plain log, since RunSealedRelay sets the name itself. The relay refers to
            // this frame's listeners, so the call must last as long as it serves.
            RunSealedRelay(listeners, program, settings, log);
        },
        error);
    ::close(pair[1]);
    if (!started) {
        ::close(pair[0]);
        return false;
    }
    channel = pair[0];
    return true;
}

}  // namespace vss
