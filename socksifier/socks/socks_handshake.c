/*
 * Carries out the SOCKS exchange by trying each send or receive without blocking and waiting for
 * readiness only when the socket has nothing to offer. A Step is one request and its reply;
 * version 5 takes two of them and version 4 one. The message builders and parsers decide what the
 * bytes mean, while the code here moves them and records how far the exchange got. All buffers are
 * local to the call.
 */
#include "socksifier/socks/socks_handshake.h"

#include <errno.h>
#include <poll.h>
#include <stdbool.h>
#include <sys/socket.h>

#include "socksifier/common/deadline_wait.h"

// What stays the same through the handshake. The deadline is a point in time, so the second step
// of version 5 gets only what the first left over.
struct exchange {
    int fd;
    int64_t deadline_ms;
    vs_traffic_fn traffic;
    void* context;
};

static int SendAll(const struct exchange* exchange, const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        // MSG_DONTWAIT: the deadline holds on a blocking socket too. MSG_NOSIGNAL: a proxy
        // that went away must not raise SIGPIPE in the application.
        const ssize_t sent =
            send(exchange->fd, bytes + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            // The callback sees only what the kernel accepted: if 4 of 10 bytes go out, it gets
            // those 4 now and the others after a later send.
            if (exchange->traffic)
                exchange->traffic(exchange->context, 1, bytes + done, (size_t)sent);
            done += (size_t)sent;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        const int waited = vs_wait_until(exchange->fd, POLLOUT, exchange->deadline_ms);
        if (waited != 0)
            return waited;
    }
    return 0;
}

// Judges the bytes from the start of the reply on every call, so ReadReply can call it again each
// time the buffer has grown.
typedef struct vs_reply (*reply_parser)(const uint8_t* reply, size_t length);

// Reads one reply, never past its end. 0 with `*reply` set, or an errno value; a close before
// the reply is whole counts as a refusal.
static int ReadReply(const struct exchange* exchange, reply_parser parse, struct vs_reply* reply) {
    uint8_t buffer[VS_SOCKS_REPLY_MAX];
    size_t have = 0;
    for (;;) {
        *reply = parse(buffer, have);
        if (reply->status != VS_REPLY_INCOMPLETE)
            return 0;
        // Keeps the next receive inside the buffer, whatever length the parser derived from the
        // proxy's bytes.
        if (reply->needed > sizeof buffer)
            return ECONNREFUSED;
        // Asks only for the missing part. For a SOCKS5 connect reply with an IPv4 address the
        // parser first wants 5 bytes, then 10, so two reads of 5 take the whole reply and nothing
        // after it.
        const ssize_t got = recv(exchange->fd, buffer + have, reply->needed - have, MSG_DONTWAIT);
        if (got > 0) {
            if (exchange->traffic)
                exchange->traffic(exchange->context, 0, buffer + have, (size_t)got);
            have += (size_t)got;
            continue;
        }
        if (got == 0)
            return ECONNREFUSED;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        const int waited = vs_wait_until(exchange->fd, POLLIN, exchange->deadline_ms);
        if (waited != 0)
            return waited;
    }
}

// One request and its reply. 0 when granted; otherwise the errno value.
static int Step(const struct exchange* exchange, int version, const uint8_t* request, size_t length,
                reply_parser parse, const char* reply_stage, struct vs_handshake_result* result) {
    // Cleared for each step, so that a failed connect request does not report the method code of
    // the greeting before it.
    result->code = -1;
    int error = SendAll(exchange, request, length);
    if (error != 0)
        return error;
    // Moves on only once the request is out; a failed send leaves the stage the caller set.
    result->stage = reply_stage;
    struct vs_reply reply;
    error = ReadReply(exchange, parse, &reply);
    if (error != 0)
        return error;
    result->code = reply.code;
    return reply.status == VS_REPLY_GRANTED ? 0 : vs_socks_reply_errno(version, reply);
}

__attribute__((visibility("default"))) int vs_socks_handshake(int fd, int version,
                                                              const struct vs_socks_target* target,
                                                              int64_t deadline_ms,
                                                              vs_traffic_fn traffic, void* context,
                                                              struct vs_handshake_result* result) {
    // The outcome is the return value alone; errno is put back at the end so the calls made here
    // do not disturb it.
    const int saved_errno = errno;
    // Stands in for a null result, so the steps can write to it without checking.
    struct vs_handshake_result ignored;
    if (!result)
        result = &ignored;
    result->stage = "request";
    result->code = -1;
    const struct exchange exchange = {fd, deadline_ms, traffic, context};
    uint8_t request[VS_SOCKS_REQUEST_MAX];
    int error = 0;
    if (version == 5) {
        result->stage = "greeting";
        const size_t greeting = vs_socks5_build_greeting(request, sizeof request);
        error = Step(&exchange, 5, request, greeting, vs_socks5_parse_method, "method", result);
        if (error == 0) {
            result->stage = "request";
            const size_t length = vs_socks5_build_connect(target, request, sizeof request);
            // The request buffer can be reused because the greeting was sent in full. A length of
            // 0 means the target could not be encoded, and no connect request goes out.
            error = length == 0 ? EINVAL
                                : Step(&exchange, 5, request, length, vs_socks5_parse_connect,
                                       "reply", result);
        }
    } else if (version == 4) {
        const size_t length = vs_socks4_build_connect(target, request, sizeof request);
        // SOCKS4 has no room for an IPv6 address.
        error = length == 0
                    ? ENETUNREACH
                    : Step(&exchange, 4, request, length, vs_socks4_parse_reply, "reply", result);
    } else {
        error = EINVAL;
    }
    if (error == 0)
        result->stage = "done";
    errno = saved_errno;
    return error;
}
