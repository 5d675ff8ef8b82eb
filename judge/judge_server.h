#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "judge/access_log.h"
#include "judge/judge_options.h"
#include "judge/judge_reply.h"
#include "platform/unique_fd.h"

namespace judge {

class CJudgeConnection;

struct ConnectionLimits {
    int total = 1000;     // connections open at once
    int perAddress = 64;  // unfinished heads from one address that are older than a moment
};

// Raises the soft descriptor limit to the hard one; returns the soft limit then in force.
int RaiseDescriptorLimit();

// The limits for `options` within `descriptorLimit`, with room kept for the listening sockets,
// the log, the event loop's own descriptors and the refusals. A --max-connections beyond that
// room is lowered to it.
ConnectionLimits DeriveConnectionLimits(const JudgeOptions& options, int descriptorLimit);

// The judge's sockets on the Qt event loop of the calling thread: listening sockets,
// connections, their time-outs and the access log. Single-threaded; every connection is
// event-driven, so a slow client holds no one else up.
//
// Requests that complete at once never count against any limit. A head that is still
// unfinished after a moment counts against its address; one beyond the address's limit gets a
// 503. When all connections are in use, a new one takes the place of the oldest unfinished head
// (then of the oldest answered connection), which gets a 503; only when there is none, the new
// one gets the 503.
class CJudgeServer : public QObject {
public:
    // `tables` must outlive the server. The access log descriptor stays open and owned by the
    // caller.
    CJudgeServer(JudgeTables tables, std::chrono::milliseconds timeout, ConnectionLimits limits,
                 int accessLogFd);
    ~CJudgeServer() override;

    // Binds and listens. `bound` gets "ADDRESS:PORT" with the port actually bound; false with
    // `error` when the address cannot be used.
    bool Listen(const ListenEndpoint& endpoint, std::string& bound, std::string& error);

private:
    friend class CJudgeConnection;

    struct Listener {
        platform::UniqueFd fd;
        std::unique_ptr<QSocketNotifier> notifier;
    };

    struct AddressHash {
        std::size_t operator()(const judging::IpAddress& address) const;
    };

    void AcceptAll(Listener& listener);
    void Admit(platform::UniqueFd fd, const judging::IpAddress& source);
    // Closes the connection that must make room; false when there is none.
    bool EvictOne();
    void LogRequest(const judging::IpAddress& source, std::string_view requestLine,
                    const JudgeResponse& response);

    JudgeTables tables_;
    std::chrono::milliseconds timeout_;
    ConnectionLimits limits_;
    CAccessLogWriter accessLog_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    int open_ = 0;      // connections that count against the total
    int refusing_ = 0;  // connections beyond the total that only get their 503
    // Oldest first: the unfinished heads, and the answered connections that wait for their
    // client to close.
    std::list<CJudgeConnection*> heads_;
    std::list<CJudgeConnection*> answered_;
    // Unfinished heads older than a moment, by address.
    std::unordered_map<judging::IpAddress, int, AddressHash> slowHeads_;
};

}  // namespace judge
