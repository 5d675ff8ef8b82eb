/*
 * Translates between SOCKS messages and plain structs, without keeping state between calls. The
 * builders check target and capacity before they write, so a return of 0 leaves the output
 * untouched. The parsers reject a reply at the first byte that settles it, and otherwise name the
 * total length they need until the reply is complete. A reply that was not granted can then be
 * turned into an errno value.
 */
#include "socksifier/socks/socks_protocol.h"

#include <errno.h>
#include <string.h>

static struct vs_reply Incomplete(size_t needed) {
    struct vs_reply reply = {VS_REPLY_INCOMPLETE, needed, -1};
    return reply;
}

static struct vs_reply Verdict(enum vs_reply_status status, int code) {
    struct vs_reply reply = {status, 0, code};
    return reply;
}

// Network order, high byte first: port 443 is 0x01BB and goes out as 01 BB.
static void PutPort(uint8_t* out, uint16_t port) {
    out[0] = (uint8_t)(port >> 8);
    out[1] = (uint8_t)(port & 0xFF);
}

size_t vs_socks5_build_greeting(uint8_t* out, size_t capacity) {
    if (capacity < 3)
        return 0;
    out[0] = 5;
    out[1] = 1;
    out[2] = 0;
    return 3;
}

struct vs_reply vs_socks5_parse_method(const uint8_t* reply, size_t length) {
    // One byte is enough to reject another protocol, so the caller does not wait for more from a
    // server that may send none.
    if (length >= 1 && reply[0] != 5)
        return Verdict(VS_REPLY_MALFORMED, -1);
    if (length < 2)
        return Incomplete(2);
    if (reply[1] == 0)
        return Verdict(VS_REPLY_GRANTED, 0);
    // FF is the proxy's "no"; any other method is one we did not offer.
    return Verdict(reply[1] == 0xFF ? VS_REPLY_REFUSED : VS_REPLY_MALFORMED, reply[1]);
}

size_t vs_socks5_build_connect(const struct vs_socks_target* target, uint8_t* out,
                               size_t capacity) {
    size_t address_length = 0;
    uint8_t type = 0;
    switch (target->kind) {
        case VS_TARGET_IPV4:
            type = 1;
            address_length = 4;
            break;
        case VS_TARGET_IPV6:
            type = 4;
            address_length = 16;
            break;
        case VS_TARGET_NAME:
            type = 3;
            // The bound keeps a name without a terminator inside its array: it counts as 256, over
            // the limit, and is turned down.
            address_length = strnlen(target->name, sizeof target->name);
            if (address_length == 0 || address_length > VS_SOCKS_NAME_MAX)
                return 0;
            break;
        default:
            return 0;
    }
    // Header, length byte for a name, address, port: 10 bytes for IPv4, 22 for IPv6, and 4 + 1 +
    // 11 + 2 = 18 for an 11-byte name.
    const size_t length = 4 + (type == 3 ? 1 : 0) + address_length + 2;
    if (capacity < length)
        return 0;
    out[0] = 5;
    out[1] = 1;  // CONNECT
    out[2] = 0;
    out[3] = type;
    size_t at = 4;
    if (type == 3) {
        out[at++] = (uint8_t)address_length;
        memcpy(out + at, target->name, address_length);
    } else {
        memcpy(out + at, target->address, address_length);
    }
    at += address_length;
    PutPort(out + at, target->port);
    return length;
}

struct vs_reply vs_socks5_parse_connect(const uint8_t* reply, size_t length) {
    if (length >= 1 && reply[0] != 5)
        return Verdict(VS_REPLY_MALFORMED, -1);
    // Decided before the length check, so a proxy that sends its refusal code and closes early is
    // still reported with that code.
    if (length >= 2 && reply[1] != 0)
        return Verdict(VS_REPLY_REFUSED, reply[1]);
    // Five bytes are enough to know the length, and no reply is shorter than ten.
    if (length < 5)
        return Incomplete(5);
    size_t total = 0;
    switch (reply[3]) {
        case 1:
            total = 4 + 4 + 2;
            break;
        case 4:
            total = 4 + 16 + 2;
            break;
        case 3:
            // The fifth byte is the name's length here, but the first address byte in the other
            // two forms. A 7-byte name gives 14 in all, and 255 gives 262, exactly
            // VS_SOCKS_REPLY_MAX.
            total = 4 + 1 + (size_t)reply[4] + 2;
            break;
        default:
            return Verdict(VS_REPLY_MALFORMED, -1);
    }
    // The bound address is not used, but it has to be read in full, or its remaining bytes would
    // reach the application as data.
    if (length < total)
        return Incomplete(total);
    return Verdict(VS_REPLY_GRANTED, 0);
}

size_t vs_socks4_build_connect(const struct vs_socks_target* target, uint8_t* out,
                               size_t capacity) {
    // Stays 0 for an IPv4 target, which is how the later steps know that no name follows.
    size_t name_length = 0;
    if (target->kind == VS_TARGET_NAME) {
        name_length = strnlen(target->name, sizeof target->name);
        if (name_length == 0 || name_length > VS_SOCKS_NAME_MAX)
            return 0;
    } else if (target->kind != VS_TARGET_IPV4) {
        return 0;
    }
    // The ninth byte ends the empty user id. IPv4 takes 9 bytes, and an 11-byte name with its own
    // terminator makes 21.
    const size_t length = 8 + 1 + (name_length > 0 ? name_length + 1 : 0);
    if (capacity < length)
        return 0;
    out[0] = 4;
    out[1] = 1;  // CONNECT
    PutPort(out + 2, target->port);
    if (target->kind == VS_TARGET_NAME) {
        // 0.0.0.x with x non-zero tells a SOCKS4a server that a name follows.
        out[4] = 0;
        out[5] = 0;
        out[6] = 0;
        out[7] = 1;
    } else {
        memcpy(out + 4, target->address, 4);
    }
    out[8] = 0;  // empty user id
    if (name_length > 0) {
        memcpy(out + 9, target->name, name_length);
        out[9 + name_length] = 0;
    }
    return length;
}

struct vs_reply vs_socks4_parse_reply(const uint8_t* reply, size_t length) {
    if (length >= 1 && reply[0] != 0 && reply[0] != 4)
        return Verdict(VS_REPLY_MALFORMED, -1);
    // Codes outside 91 to 93 count as malformed, yet the code is passed on so the caller can still
    // report it.
    if (length >= 2 && reply[1] != 90) {
        const int code = reply[1];
        return Verdict(code >= 91 && code <= 93 ? VS_REPLY_REFUSED : VS_REPLY_MALFORMED, code);
    }
    // Port and address are not examined, only waited for, so that they do not stay in the socket.
    if (length < 8)
        return Incomplete(8);
    return Verdict(VS_REPLY_GRANTED, 90);
}

int vs_socks_reply_errno(int version, struct vs_reply reply) {
    // Only a SOCKS5 refusal has codes that are told apart here; a SOCKS4 refusal or a malformed
    // reply of either version becomes ECONNREFUSED.
    if (reply.status != VS_REPLY_REFUSED || version != 5)
        return ECONNREFUSED;
    switch (reply.code) {
        case 3:  // network unreachable
        case 8:  // address type not supported: let the caller try another family
            return ENETUNREACH;
        case 4:
            return EHOSTUNREACH;
        case 6:  // TTL expired
            return ETIMEDOUT;
        default:
            return ECONNREFUSED;
    }
}
