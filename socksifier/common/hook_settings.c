/*
 * Turns the settings into one line of key=value entries separated by ';' and back again. Encoding
 * sends all output through one bounded writer whose overflow flag is checked once at the end.
 * Decoding splits at ';' and then at '=' before it undoes any escape, so a separator inside a
 * value must arrive escaped. A decoded result must also pass the check of version, server and
 * port; encoding makes no such check, so its caller has to.
 */
#include "socksifier/common/hook_settings.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "socksifier/common/net_endpoint.h"

// A capacity of 0 leaves the buffer untouched; longer text is cut to fit and still terminated.
static void SetError(char* error, size_t capacity, const char* text) {
    if (capacity > 0)
        snprintf(error, capacity, "%s", text);
}

// Only the first failure is reported. The parsed endpoint is dropped, because just the success of
// the parse matters here.
bool vs_settings_valid(const struct vs_settings* settings, char* error, size_t capacity) {
    struct vs_endpoint endpoint;
    if (settings->version != 4 && settings->version != 5) {
        SetError(error, capacity, "the SOCKS version must be 4 or 5");
        return false;
    }
    if (!vs_endpoint_parse(settings->server, &endpoint)) {
        SetError(error, capacity, "the proxy server must be a numeric IPv4 or IPv6 address");
        return false;
    }
    // The field has 16 bits, so 0 is the one value outside the range.
    if (settings->port == 0) {
        SetError(error, capacity, "the proxy port must be 1 to 65535");
        return false;
    }
    return true;
}

// '%' and ';' must stay out of this set, or the decoder would misread a value that holds them. The
// ranges are spelled out so that the locale has no say.
static bool Plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/' || c == ':';
}

// Between calls length stays below a non-zero capacity and the text is terminated. Once overflow
// is set nothing clears it.
struct writer {
    char* out;
    size_t capacity;
    size_t length;
    bool overflow;
};

// The last byte is kept for the terminator: with capacity 8, seven characters fit and the eighth
// sets overflow. The length then stays put, so later characters are dropped too. Adding 1 on the
// left, rather than subtracting on the right, avoids a wrap at capacity 0.
static void Put(struct writer* writer, char c) {
    if (writer->length + 1 >= writer->capacity) {
        writer->overflow = true;
        return;
    }
    writer->out[writer->length++] = c;
    writer->out[writer->length] = '\0';
}

static void PutText(struct writer* writer, const char* text) {
    for (; *text; ++text)
        Put(writer, *text);
}

static void PutEncoded(struct writer* writer, const char* value) {
    static const char kHex[] = "0123456789ABCDEF";
    // Bytes are read as unsigned so that those above 127 give table indexes of 0 to 15: 0xC3
    // becomes "%C3", and a space "%20".
    for (const unsigned char* at = (const unsigned char*)value; *at; ++at) {
        if (Plain((char)*at)) {
            Put(writer, (char)*at);
        } else {
            Put(writer, '%');
            Put(writer, kHex[*at >> 4]);
            Put(writer, kHex[*at & 15]);
        }
    }
}

static void PutNumber(struct writer* writer, const char* key, long value) {
    // The longest keys here have 7 characters; with '=', a 64-bit number of up to 20 characters,
    // ';' and the terminator that makes 30 bytes.
    char text[32];
    snprintf(text, sizeof text, "%s=%ld;", key, value);
    PutText(writer, text);
}

size_t vs_settings_encode(const struct vs_settings* settings, char* out, size_t capacity) {
    struct writer writer = {out, capacity, 0, capacity == 0};
    if (capacity > 0)
        out[0] = '\0';
    PutNumber(&writer, "version", settings->version);
    PutText(&writer, "server=");
    PutEncoded(&writer, settings->server);
    Put(&writer, ';');
    PutNumber(&writer, "port", settings->port);
    PutNumber(&writer, "dns", settings->resolve_dns);
    PutNumber(&writer, "log", settings->log_enabled);
    PutNumber(&writer, "level", settings->log_level);
    PutNumber(&writer, "traffic", settings->log_traffic);
    PutText(&writer, "logfile=");
    PutEncoded(&writer, settings->log_file);
    PutText(&writer, ";names=");
    PutEncoded(&writer, settings->names_file);
    PutText(&writer, ";profiles=");
    PutEncoded(&writer, settings->browser_profiles);
    PutText(&writer, ";relay=");
    PutEncoded(&writer, settings->relay);
    Put(&writer, ';');
    PutNumber(&writer, "relay4", settings->relay_port4);
    // The last entry is written by hand because PutNumber would end it with a ';'.
    PutText(&writer, "relay6=");
    char port6[8];
    snprintf(port6, sizeof port6, "%u", (unsigned)settings->relay_port6);
    PutText(&writer, port6);
    // A cut text must not get out, since it could still decode: "port=1080" cut to "port=10" is a
    // valid but different port.
    if (writer.overflow) {
        if (capacity > 0)
            out[0] = '\0';
        return 0;
    }
    return writer.length;
}

// Both cases are accepted, although the encoder writes capitals.
static int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes `length` bytes of `value` into `out`; false on a bad escape, a NUL or no room.
static bool Decode(const char* value, size_t length, char* out, size_t capacity) {
    size_t written = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = value[i];
        if (c == '%') {
            // The bound is the entry's length, because the text goes on with the next entry. "%41"
            // passes with 2 < 3, while "%4" fails with 2 >= 2.
            if (i + 2 >= length)
                return false;
            const int high = HexDigit(value[i + 1]);
            const int low = HexDigit(value[i + 2]);
            // "%00" is refused because a NUL would silently end the text early.
            if (high < 0 || low < 0 || (high == 0 && low == 0))
                return false;
            c = (char)(high * 16 + low);
            // The loop's own step takes the third character of the escape.
            i += 2;
        }
        // One byte stays free for the terminator, so a field of 64 bytes takes 63 decoded
        // characters. An empty value is accepted and gives an empty text.
        if (written + 1 >= capacity)
            return false;
        out[written++] = c;
    }
    out[written] = '\0';
    return true;
}

// Up to 11 characters: every int, "-2147483648" included, and no overflow on the way.
static bool DecodeNumber(const char* value, size_t length, long low, long high, long* out) {
    if (length == 0 || length > 11)
        return false;
    long long number = 0;
    size_t i = 0;
    const bool negative = value[0] == '-';
    if (negative)
        ++i;
    // A lone "-" has no digits.
    if (i == length)
        return false;
    for (; i < length; ++i) {
        if (value[i] < '0' || value[i] > '9')
            return false;
        number = number * 10 + (value[i] - '0');
    }
    number = negative ? -number : number;
    // The range is checked in the wide type, before the value is narrowed. On failure the output
    // is not written, so the caller's number stays 0.
    if (number < low || number > high)
        return false;
    *out = (long)number;
    return true;
}

bool vs_settings_decode(const char* text, struct vs_settings* settings, char* error,
                        size_t capacity) {
    // Optional keys that do not appear stay 0 or empty. The structure is overwritten on failure as
    // well, so its contents count only after true.
    memset(settings, 0, sizeof *settings);
    bool have_version = false;
    bool have_server = false;
    bool have_port = false;
    const char* at = text ? text : "";
    while (*at) {
        const char* end = strchr(at, ';');
        const size_t length = end ? (size_t)(end - at) : strlen(at);
        // The search stops at the end of the entry; otherwise "dns;log=1" would borrow the '=' of
        // the next one.
        const char* equals = memchr(at, '=', length);
        if (!equals) {
            SetError(error, capacity, "an entry without '='");
            return false;
        }
        const size_t key_length = (size_t)(equals - at);
        const char* value = equals + 1;
        const size_t value_length = length - key_length - 1;
        long number = 0;
        bool ok = true;
// The length is compared first, so "relay" does not match "relay4" and memcmp stays inside the
// key.
#define VS_KEY_IS(name) (key_length == sizeof(name) - 1 && memcmp(at, name, key_length) == 0)
        if (VS_KEY_IS("version")) {
            ok = DecodeNumber(value, value_length, 4, 5, &number);
            settings->version = (int)number;
            // A repeated key overwrites the earlier value, so the last one wins.
            have_version = ok;
        } else if (VS_KEY_IS("server")) {
            ok = Decode(value, value_length, settings->server, sizeof settings->server);
            have_server = ok;
        } else if (VS_KEY_IS("port")) {
            ok = DecodeNumber(value, value_length, 1, 65535, &number);
            settings->port = (uint16_t)number;
            have_port = ok;
        } else if (VS_KEY_IS("dns")) {
            ok = DecodeNumber(value, value_length, -99999999, 99999999, &number);
            // Any non-zero number within the limits becomes 1.
            settings->resolve_dns = number != 0;
        } else if (VS_KEY_IS("log")) {
            ok = DecodeNumber(value, value_length, -99999999, 99999999, &number);
            settings->log_enabled = number != 0;
        } else if (VS_KEY_IS("level")) {
            // The launcher's configuration may hold any int here; the hook must take it.
            ok = DecodeNumber(value, value_length, INT_MIN, INT_MAX, &number);
            settings->log_level = (int)number;
        } else if (VS_KEY_IS("traffic")) {
            ok = DecodeNumber(value, value_length, -99999999, 99999999, &number);
            settings->log_traffic = number != 0;
        } else if (VS_KEY_IS("logfile")) {
            ok = Decode(value, value_length, settings->log_file, sizeof settings->log_file);
        } else if (VS_KEY_IS("names")) {
            ok = Decode(value, value_length, settings->names_file, sizeof settings->names_file);
        } else if (VS_KEY_IS("profiles")) {
            ok = Decode(value, value_length, settings->browser_profiles,
                        sizeof settings->browser_profiles);
        } else if (VS_KEY_IS("relay")) {
            ok = Decode(value, value_length, settings->relay, sizeof settings->relay);
        } else if (VS_KEY_IS("relay4")) {
            ok = DecodeNumber(value, value_length, 0, 65535, &number);
            settings->relay_port4 = (uint16_t)number;
        } else if (VS_KEY_IS("relay6")) {
            ok = DecodeNumber(value, value_length, 0, 65535, &number);
            settings->relay_port6 = (uint16_t)number;
        } else {
            SetError(error, capacity, "an unknown key");
            return false;
        }
#undef VS_KEY_IS
        // The key is not terminated in the text, so the message prints it by its length.
        if (!ok) {
            if (capacity > 0)
                snprintf(error, capacity, "a bad value for \"%.*s\"", (int)key_length, at);
            return false;
        }
        if (!end)
            break;
        // A single ';' at the very end is accepted, as the loop then finds no more text. An empty
        // entry in the middle, as in ";;", fails for want of '='.
        at = end + 1;
    }
    if (!have_version || !have_server || !have_port) {
        SetError(error, capacity, "the version, server or port is missing");
        return false;
    }
    // So far the server is only unescaped text: "server=localhost" gets this far and is refused
    // here.
    return vs_settings_valid(settings, error, capacity);
}
