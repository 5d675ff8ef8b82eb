#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "judge/judge_options.h"
#include "judge/judge_reply.h"
#include "platform/unique_fd.h"

namespace judge {

class CJudgeConnection;

// The judge's sockets on the Qt event loop of the calling thread: listening sockets,
// connections, their time-outs and the access log. Single-threaded; every connection is
// event-driven, so a slow client holds no one else up.
class CJudgeServer : public QObject {
public:
    // `tables` must outlive the server. `accessLog` stays open and owned by the caller.
    CJudgeServer(JudgeTables tables, std::chrono::milliseconds timeout, std::FILE* accessLog);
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

    void AcceptAll(Listener& listener);
    void LogRequest(const IpAddress& source, std::string_view requestLine,
                    const JudgeResponse& response);

    JudgeTables tables_;
    std::chrono::milliseconds timeout_;
    std::FILE* accessLog_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    int connections_ = 0;
};

}  // namespace judge
