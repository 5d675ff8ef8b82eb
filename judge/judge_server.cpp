#include "judge/judge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QTimer>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "judge/access_log.h"

namespace judge {
namespace {

// A request head longer than this is refused; real ones are a few hundred bytes.
constexpr std::size_t kMaxHead = 16 * 1024;
// Beyond this many open connections new ones are turned away, which keeps us inside the
// descriptor limit.
constexpr int kMaxConnections = 1000;
// A pause in accepting after the descriptor table ran full, so that the listening socket does
// not spin the loop.
constexpr int kAcceptPauseMs = 100;

std::string LocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char text[40] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &parts);
    return text;
}

std::string FirstLine(std::string_view data) {
    std::string_view line = data.substr(0, data.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return std::string(line);
}

std::optional<IpAddress> AddressOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return ParseIpAddress(text);
}

}  // namespace

// One client, from accept to close:
//   reading    until the head is complete (or too long, or the time-out) → the answer
//   writing    until the answer is out
//   lingering  our side is shut; what the client still sends is read and dropped until it
//              closes, so that unread input cannot turn our close into a reset that destroys
//              the answer before the client has read it
// The time-out bounds each phase; when it strikes while reading, the client gets a 408.
class CJudgeConnection : public QObject {
public:
    CJudgeConnection(CJudgeServer& server, platform::UniqueFd fd, IpAddress source)
        : QObject(&server),
          server_(server),
          fd_(std::move(fd)),
          source_(source),
          readable_(fd_.get(), QSocketNotifier::Read),
          writable_(fd_.get(), QSocketNotifier::Write) {
        ++server_.connections_;
        writable_.setEnabled(false);
        QObject::connect(&readable_, &QSocketNotifier::activated, this, [this] { OnReadable(); });
        QObject::connect(&writable_, &QSocketNotifier::activated, this, [this] { OnWritable(); });
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { OnTimeout(); });
        timer_.start(server_.timeout_);
    }

    ~CJudgeConnection() override { --server_.connections_; }

private:
    enum class State { kReading, kWriting, kLingering, kClosed };

    void OnReadable() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got <= 0) {
                OnEndOfInput();
                return;
            }
            if (state_ == State::kClosed)
                return;
            if (state_ != State::kReading)
                continue;  // dropped
            head_.append(buffer, static_cast<std::size_t>(got));
            if (const std::size_t end = FindHeadEnd(head_); end != std::string::npos) {
                AnswerHead(std::string_view(head_).substr(0, end));
                continue;
            }
            if (head_.size() > kMaxHead)
                Answer(FirstLine(head_), ErrorResponse(431));
        }
    }

    void OnEndOfInput() {
        // End of input stays readable; the notifier would fire for ever.
        inputEnded_ = true;
        readable_.setEnabled(false);
        // A client that shuts its side after an unfinished head ("printf … | nc -N") still
        // gets an answer to what it sent; one that sent nothing just goes.
        if (state_ == State::kReading && !head_.empty())
            AnswerHead(head_);
        else if (state_ != State::kWriting)
            Close();
    }

    void AnswerHead(std::string_view head) {
        const HttpRequest request = ParseRequestHead(head);
        Answer(request.requestLine, Respond(request, source_, server_.tables_));
    }

    void Answer(std::string_view requestLine, const JudgeResponse& response) {
        server_.LogRequest(source_, requestLine, response);
        out_ = SerializeResponse(response);
        head_.clear();
        head_.shrink_to_fit();
        state_ = State::kWriting;
        timer_.start(server_.timeout_);
        OnWritable();
    }

    void OnWritable() {
        while (written_ < out_.size()) {
            const ssize_t sent =
                ::send(fd_.get(), out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                writable_.setEnabled(true);
                return;
            }
            if (sent < 0) {
                Close();
                return;
            }
            written_ += static_cast<std::size_t>(sent);
        }
        writable_.setEnabled(false);
        if (inputEnded_) {
            Close();  // nothing unread can turn the close into a reset
            return;
        }
        ::shutdown(fd_.get(), SHUT_WR);
        state_ = State::kLingering;
    }

    void OnTimeout() {
        if (state_ == State::kReading)
            Answer(FirstLine(head_), ErrorResponse(408));
        else
            Close();
    }

    void Close() {
        if (state_ == State::kClosed)
            return;
        state_ = State::kClosed;
        readable_.setEnabled(false);
        writable_.setEnabled(false);
        timer_.stop();
        deleteLater();
    }

    CJudgeServer& server_;
    // The notifiers are declared after the descriptor, so they go before it is closed.
    platform::UniqueFd fd_;
    IpAddress source_;
    QSocketNotifier readable_;
    QSocketNotifier writable_;
    QTimer timer_;
    State state_ = State::kReading;
    std::string head_;
    std::string out_;
    std::size_t written_ = 0;
    bool inputEnded_ = false;
};

CJudgeServer::CJudgeServer(JudgeTables tables, std::chrono::milliseconds timeout,
                           std::FILE* accessLog)
    : tables_(std::move(tables)), timeout_(timeout), accessLog_(accessLog) {}

CJudgeServer::~CJudgeServer() {
    listeners_.clear();
    // The connections are our children; they must go while the members they use still exist,
    // not later in ~QObject.
    while (!children().isEmpty())
        delete children().constFirst();
}

bool CJudgeServer::Listen(const ListenEndpoint& endpoint, std::string& bound, std::string& error) {
    const auto address = ParseIpAddress(endpoint.address);
    if (!address) {
        error = "not an address: " + endpoint.address;
        return false;
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address->v6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(endpoint.port);
        std::memcpy(&v6.sin6_addr, address->bytes.data(), 16);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(endpoint.port);
        std::memcpy(&v4.sin_addr, address->bytes.data(), 4);
        length = sizeof v4;
    }
    auto listener = std::make_unique<Listener>();
    listener->fd.reset(
        ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!listener->fd) {
        error = std::strerror(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(listener->fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address->v6)
        ::setsockopt(listener->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(listener->fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(listener->fd.get(), SOMAXCONN) != 0) {
        error = std::strerror(errno);
        return false;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    ::getsockname(listener->fd.get(), reinterpret_cast<sockaddr*>(&local), &localLength);
    const std::uint16_t port =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(local).sin_port);
    bound = FormatEndpoint(address->ToString(), port);

    Listener* raw = listener.get();
    listener->notifier =
        std::make_unique<QSocketNotifier>(listener->fd.get(), QSocketNotifier::Read);
    QObject::connect(listener->notifier.get(), &QSocketNotifier::activated, this,
                     [this, raw] { AcceptAll(*raw); });
    listeners_.push_back(std::move(listener));
    return true;
}

void CJudgeServer::AcceptAll(Listener& listener) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        platform::UniqueFd fd(::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&peer),
                                        &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listener.notifier->setEnabled(false);
                QTimer::singleShot(kAcceptPauseMs, this,
                                   [&listener] { listener.notifier->setEnabled(true); });
            }
            return;  // EAGAIN, or a connection that went before we took it
        }
        const auto source = AddressOf(peer);
        if (!source)
            continue;
        if (connections_ >= kMaxConnections) {
            const std::string busy = SerializeResponse(ErrorResponse(503));
            ::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        new CJudgeConnection(*this, std::move(fd), *source);
    }
}

void CJudgeServer::LogRequest(const IpAddress& source, std::string_view requestLine,
                              const JudgeResponse& response) {
    const std::string line =
        FormatAccessLine(LocalTime(), source.ToString(), requestLine, response.httpCode,
                         response.status, response.countryCode);
    std::fputs(line.c_str(), accessLog_);
    std::fflush(accessLog_);
}

}  // namespace judge
