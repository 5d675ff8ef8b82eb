#pragma once

// SOCKS4, SOCKS4a and SOCKS5 (RFC 1928, no authentication) client messages: pure builders and
// reply parsers, no I/O. The parsers say how many bytes a reply has at least, so that the
// caller reads exactly the reply and leaves whatever follows it to the application.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VS_SOCKS_NAME_MAX = 255 };
// Longest request either builder writes: SOCKS4a with an empty user id and a 255-byte name.
enum { VS_SOCKS_REQUEST_MAX = 8 + 1 + VS_SOCKS_NAME_MAX + 1 };
// Longest reply: SOCKS5 with a 255-byte bound name.
enum { VS_SOCKS_REPLY_MAX = 4 + 1 + 255 + 2 };

enum vs_target_kind { VS_TARGET_IPV4, VS_TARGET_IPV6, VS_TARGET_NAME };

// Where the proxy is asked to connect.
struct vs_socks_target {
    enum vs_target_kind kind;
    uint8_t address[16];               // IPV4: the first 4 bytes; network order
    char name[VS_SOCKS_NAME_MAX + 1];  // NAME: NUL-terminated
    uint16_t port;                     // host order
};

enum vs_reply_status {
    VS_REPLY_INCOMPLETE,  // read up to `needed` bytes in all, then parse again
    VS_REPLY_GRANTED,     // the whole reply is there and the proxy agreed
    VS_REPLY_REFUSED,     // the proxy said no; `code` says why
    VS_REPLY_MALFORMED,   // not a reply of this protocol
};

struct vs_reply {
    enum vs_reply_status status;
    size_t needed;  // INCOMPLETE: the reply is at least this long
    int code;       // the proxy's method or reply code, -1 when there is none
};

// 05 01 00: version 5, one method, "no authentication".
size_t vs_socks5_build_greeting(uint8_t* out, size_t capacity);

// +----+--------+
// |VER | METHOD |   VER 5; METHOD 00 accepted, FF no acceptable method
// +----+--------+
struct vs_reply vs_socks5_parse_method(const uint8_t* reply, size_t length);

// 05 01 00 ATYP DST.ADDR DST.PORT with ATYP 1 (IPv4), 4 (IPv6) or 3 (length-prefixed name).
// Returns the length, or 0 when the target does not fit (empty or too long a name, small
// buffer).
size_t vs_socks5_build_connect(const struct vs_socks_target* target, uint8_t* out, size_t capacity);

// +----+-----+-------+------+----------+----------+
// |VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
// +----+-----+-------+------+----------+----------+
//   1     1      1      1    4/16/1+n       2
// REP 00 succeeded; anything else refuses, and is reported as soon as it is seen. The bound
// address only sets the length.
struct vs_reply vs_socks5_parse_connect(const uint8_t* reply, size_t length);

// SOCKS4: 04 01 DSTPORT DSTIP USERID 00, with an empty user id.
// SOCKS4a for a name: DSTIP 0.0.0.1 and the name after the user id: ... 00 NAME 00.
// Returns 0 for an IPv6 target, which SOCKS4 cannot carry, or when it does not fit.
size_t vs_socks4_build_connect(const struct vs_socks_target* target, uint8_t* out, size_t capacity);

// +----+----+---------+-------+
// | VN | CD | DSTPORT | DSTIP |   VN 0 (some servers answer 4); CD 90 granted,
// +----+----+---------+-------+   91 rejected, 92/93 identd trouble
//    1    1      2        4
struct vs_reply vs_socks4_parse_reply(const uint8_t* reply, size_t length);

// The errno value that an application sees for a refused or malformed reply.
int vs_socks_reply_errno(int version, struct vs_reply reply);

#ifdef __cplusplus
}
#endif
