#include "judge/judge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace judge {
namespace {

using std::chrono::milliseconds;

// A request head longer than this is refused; real ones are a few hundred bytes.
constexpr std::size_t kMaxHead = 16 * 1024;
// A head that is not complete after this long is slow: it counts against its address and is
// the first to make room.
constexpr milliseconds kMoment{1000};
// Descriptors kept apart from the connections: standard streams, the log, the event loop's own.
constexpr int kReservedDescriptors = 32;
// Connections beyond the total that read what their client sends, briefly, before their 503,
// so that the client sees the answer and not a reset.
constexpr int kRefusals = 16;
// Accepts per turn of the event loop, so that the connections already open get read between
// them.
constexpr int kAcceptBatch = 64;
// A pause in accepting after the descriptor table ran full with nothing to close, so that the
// listening socket does not spin the loop.
constexpr int kAcceptPauseMs = 100;
// What a connection that is closed reads at most first, so that its close is no reset.
constexpr std::size_t kDrainLimit = 64 * 1024;

std::string FirstLine(std::string_view data) {
    std::string_view line = data.substr(0, data.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return std::string(line);
}

std::optional<judging::IpAddress> AddressOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return judging::ParseIpAddress(text);
}

// Reads and drops what the client has sent; false when it closed or failed.
bool Drain(int fd) {
    char buffer[4096];
    for (std::size_t total = 0; total < kDrainLimit;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        total += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

int RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        // "Unlimited" is not a value the kernel takes for descriptors.
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

ConnectionLimits DeriveConnectionLimits(const JudgeOptions& options, int descriptorLimit) {
    const int room = std::max(8, descriptorLimit - kReservedDescriptors - kRefusals -
                                     static_cast<int>(options.listen.size()));
    ConnectionLimits limits;
    limits.total = options.maxConnections > 0 ? std::min(options.maxConnections, room) : room;
    limits.perAddress = options.maxPerAddress;
    return limits;
}

// One client, from accept to close:
//   reading    until the head is complete (or too long, or the time-out) → the answer
//   writing    until the answer is out
//   lingering  our side is shut; what the client still sends is read and dropped until it
//              closes, so that unread input cannot turn our close into a reset that destroys
//              the answer before the client has read it
// The time-out bounds each phase; when it strikes while reading, the client gets a 408. A
// refused connection goes the same way with a 503 for any head, and lingers only a moment.
class CJudgeConnection : public QObject {
public:
    CJudgeConnection(CJudgeServer& server, platform::UniqueFd fd, judging::IpAddress source,
                     bool refused)
        : QObject(&server),
          server_(server),
          fd_(std::move(fd)),
          source_(source),
          refused_(refused),
          readable_(fd_.get(), QSocketNotifier::Read),
          writable_(fd_.get(), QSocketNotifier::Write) {
        if (refused_) {
            ++server_.refusing_;
        } else {
            ++server_.open_;
            place_ = server_.heads_.insert(server_.heads_.end(), this);
        }
        writable_.setEnabled(false);
        QObject::connect(&readable_, &QSocketNotifier::activated, this, [this] { OnReadable(); });
        QObject::connect(&writable_, &QSocketNotifier::activated, this, [this] { OnWritable(); });
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { OnTimeout(); });
        timer_.start(std::min(kMoment, server_.timeout_));
        // The head is usually there already: answered now, it never takes a place for long.
        OnReadable();
    }

    ~CJudgeConnection() override {
        if (state_ != State::kClosed)
            MoveTo(State::kClosed);
    }

    bool slow() const { return slow_; }

    // Makes room: an unfinished head gets a 503 for what it sent; an answered connection, whose
    // client has its answer, just goes.
    void Evict() {
        if (state_ == State::kClosed)
            return;
        const bool open = Drain(fd_.get());
        if (state_ == State::kReading) {
            inputEnded_ = !open;
            Answer(FirstLine(head_), ErrorResponse(503));
        }
        Close();
    }

private:
    enum class State { kReading, kWriting, kLingering, kClosed };

    void OnReadable() {
        char buffer[4096];
        while (state_ != State::kClosed) {
            const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got <= 0) {
                OnEndOfInput();
                return;
            }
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
        Answer(request.requestLine,
               refused_ ? ErrorResponse(503) : Respond(request, source_, server_.tables_));
    }

    void Answer(std::string_view requestLine, const JudgeResponse& response) {
        server_.LogRequest(source_, requestLine, response);
        out_ = SerializeResponse(response);
        head_.clear();
        head_.shrink_to_fit();
        MoveTo(State::kWriting);
        timer_.start(refused_ ? std::min(kMoment, server_.timeout_) : server_.timeout_);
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
        MoveTo(State::kLingering);
    }

    void OnTimeout() {
        if (state_ != State::kReading) {
            Close();
            return;
        }
        if (!slow_ && server_.timeout_ > kMoment) {
            // A moment has passed and the head is still unfinished: from now on it counts.
            slow_ = true;
            if (refused_) {
                Answer(FirstLine(head_), ErrorResponse(503));
                return;
            }
            int& fromSource = server_.slowHeads_[source_];
            if (fromSource >= server_.limits_.perAddress) {
                Answer(FirstLine(head_), ErrorResponse(503));
                return;
            }
            ++fromSource;
            counted_ = true;
            timer_.start(server_.timeout_ - kMoment);
            return;
        }
        Answer(FirstLine(head_), ErrorResponse(refused_ ? 503 : 408));
    }

    void Close() {
        if (state_ == State::kClosed)
            return;
        readable_.setEnabled(false);
        writable_.setEnabled(false);
        timer_.stop();
        MoveTo(State::kClosed);
        // Now, not when the object goes: the place it held may be needed at once.
        fd_.reset();
        deleteLater();
    }

    // Keeps the server's account of this connection in step with its state.
    void MoveTo(State next) {
        Leave();
        state_ = next;
        if (next == State::kClosed)
            --(refused_ ? server_.refusing_ : server_.open_);
        else if (next == State::kLingering && !refused_)
            place_ = server_.answered_.insert(server_.answered_.end(), this);
    }

    void Leave() {
        if (state_ == State::kReading && !refused_)
            server_.heads_.erase(place_);
        if (state_ == State::kLingering && !refused_)
            server_.answered_.erase(place_);
        if (counted_) {
            const auto found = server_.slowHeads_.find(source_);
            if (found != server_.slowHeads_.end() && --found->second == 0)
                server_.slowHeads_.erase(found);
            counted_ = false;
        }
    }

    CJudgeServer& server_;
    // The notifiers are declared after the descriptor, so they go before it is closed.
    platform::UniqueFd fd_;
    judging::IpAddress source_;
    const bool refused_;
    QSocketNotifier readable_;
    QSocketNotifier writable_;
    QTimer timer_;
    State state_ = State::kReading;
    std::list<CJudgeConnection*>::iterator place_;  // in heads_ or answered_
    bool slow_ = false;
    bool counted_ = false;  // in slowHeads_
    std::string head_;
    std::string out_;
    std::size_t written_ = 0;
    bool inputEnded_ = false;
};

std::size_t CJudgeServer::AddressHash::operator()(const judging::IpAddress& address) const {
    std::size_t hash = address.v6 ? 1 : 0;
    for (const std::uint8_t byte : address.bytes)
        hash = hash * 131 + byte;
    return hash;
}

CJudgeServer::CJudgeServer(JudgeTables tables, std::chrono::milliseconds timeout,
                           ConnectionLimits limits, int accessLogFd)
    : tables_(std::move(tables)), timeout_(timeout), limits_(limits), accessLog_(accessLogFd) {}

CJudgeServer::~CJudgeServer() {
    listeners_.clear();
    // The connections are our children; they must go while the members they use still exist,
    // not later in ~QObject.
    while (!children().isEmpty())
        delete children().constFirst();
}

bool CJudgeServer::Listen(const ListenEndpoint& endpoint, std::string& bound, std::string& error) {
    const auto address = judging::ParseIpAddress(endpoint.address);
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
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        platform::UniqueFd fd(::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&peer),
                                        &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Beyond what the limits foresaw (descriptors of the system as a whole).
                if (EvictOne())
                    continue;
                listener.notifier->setEnabled(false);
                QTimer::singleShot(kAcceptPauseMs, this,
                                   [&listener] { listener.notifier->setEnabled(true); });
            }
            return;  // EAGAIN, or a connection that went before we took it
        }
        if (const auto source = AddressOf(peer))
            Admit(std::move(fd), *source);
    }
}

void CJudgeServer::Admit(platform::UniqueFd fd, const judging::IpAddress& source) {
    if (open_ < limits_.total || EvictOne()) {
        new CJudgeConnection(*this, std::move(fd), source, false);
    } else if (refusing_ < kRefusals) {
        new CJudgeConnection(*this, std::move(fd), source, true);
    } else {
        // Even the refusals are all taken: what has arrived of the request is read, so that
        // the client sees the 503 rather than a reset.
        Drain(fd.get());
        const JudgeResponse busy = ErrorResponse(503);
        LogRequest(source, "", busy);
        const std::string text = SerializeResponse(busy);
        ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

bool CJudgeServer::EvictOne() {
    CJudgeConnection* victim = nullptr;
    if (!heads_.empty() && heads_.front()->slow())
        victim = heads_.front();
    else if (!answered_.empty())
        victim = answered_.front();
    else if (!heads_.empty())
        victim = heads_.front();
    if (!victim)
        return false;
    victim->Evict();
    return true;
}

void CJudgeServer::LogRequest(const judging::IpAddress& source, std::string_view requestLine,
                              const JudgeResponse& response) {
    accessLog_.Append(FormatAccessLine(LocalTimeForLog(), source.ToString(), requestLine,
                                       response.httpCode, response.status, response.countryCode));
}

}  // namespace judge
