#include "socksifier/relay/dns_responder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vss {
namespace {

// Datagrams answered per wakeup; the rest wait in the socket (and the kernel drops what
// does not fit there), so a flood costs this much per turn of the loop and nothing more.
constexpr int kDatagramBatch = 64;
constexpr size_t kMaxStreams = 32;
// A TCP query gets this long from its connection to its last answer.
constexpr int64_t kStreamDeadlineMs = 10000;

}  // namespace

DnsResponder::DnsResponder(int epoll, DnsNameSlot slotOf)
    : epoll_(epoll), slotOf_(std::move(slotOf)) {}

DnsResponder::~DnsResponder() {
    CloseAll();
}

void DnsResponder::OnDatagrams(int fd) {
    uint8_t query[kDnsQueryMax];
    for (int i = 0; i < kDatagramBatch; ++i) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC: the datagram's real length, so that an oversized one is seen as such.
        const ssize_t got = ::recvfrom(fd, query, sizeof query, MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (static_cast<size_t>(got) > sizeof query)
            continue;
        const std::vector<uint8_t> answer =
            AnswerDnsQuery({query, static_cast<size_t>(got)}, slotOf_);
        if (!answer.empty())
            ::sendto(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

void DnsResponder::Accept(Acceptor& acceptor, Watch& listener, int64_t nowMs) {
    for (;;) {
        const int fd = acceptor.Accept(listener);
        if (fd < 0)
            return;
        size_t open = 0;
        for (const auto& stream : streams_)
            open += stream->watch.fd >= 0;
        if (open >= kMaxStreams) {
            ::close(fd);
            continue;
        }
        auto stream = std::make_unique<Stream>();
        stream->watch.fd = fd;
        stream->deadlineMs = nowMs + kStreamDeadlineMs;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.ptr = &stream->watch;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        streams_.push_back(std::move(stream));
    }
}

void DnsResponder::OnStream(Watch& watch) {
    if (watch.fd < 0)
        return;  // closed earlier in this batch
    Stream* stream = nullptr;
    for (const auto& entry : streams_)
        if (&entry->watch == &watch)
            stream = entry.get();
    if (!stream)
        return;
    const ssize_t got = ::recv(stream->watch.fd, stream->buffer + stream->length,
                               sizeof stream->buffer - stream->length, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0)
        return Close(*stream);
    stream->length += static_cast<size_t>(got);
    Answer(*stream);
}

// Answers every whole query in the buffer, in order.
void DnsResponder::Answer(Stream& stream) {
    while (stream.length >= 2) {
        const size_t size = static_cast<size_t>(stream.buffer[0] << 8 | stream.buffer[1]);
        if (size == 0 || size > kDnsQueryMax)
            return Close(stream);
        if (stream.length < 2 + size)
            return;
        const std::vector<uint8_t> answer = AnswerDnsQuery({stream.buffer + 2, size}, slotOf_);
        if (answer.empty())
            return Close(stream);  // nothing to say to a response or a headless message
        std::vector<uint8_t> framed{static_cast<uint8_t>(answer.size() >> 8),
                                    static_cast<uint8_t>(answer.size())};
        framed.insert(framed.end(), answer.begin(), answer.end());
        const ssize_t sent =
            ::send(stream.watch.fd, framed.data(), framed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(framed.size()))
            return Close(stream);  // a reader that does not read gets no queue
        stream.length -= 2 + size;
        std::memmove(stream.buffer, stream.buffer + 2 + size, stream.length);
    }
}

void DnsResponder::Close(Stream& stream) {
    if (stream.watch.fd >= 0)
        ::close(stream.watch.fd);
    stream.watch.fd = -1;
}

int64_t DnsResponder::Deadline() const {
    int64_t next = 0;
    for (const auto& stream : streams_)
        if (stream->watch.fd >= 0 && (next == 0 || stream->deadlineMs < next))
            next = stream->deadlineMs;
    return next;
}

void DnsResponder::Expire(int64_t nowMs) {
    for (auto it = streams_.begin(); it != streams_.end();) {
        if ((*it)->watch.fd >= 0 && nowMs >= (*it)->deadlineMs)
            Close(**it);
        if ((*it)->watch.fd < 0)
            it = streams_.erase(it);
        else
            ++it;
    }
}

void DnsResponder::CloseAll() {
    for (auto& stream : streams_)
        Close(*stream);
}

}  // namespace vss
