/*
 * Spells 16 random bytes as hex text, or gives up with an empty string when they cannot be had.
 */
#include "verify/check_token.h"

#include <array>
#include <cerrno>

#include "platform/system.h"
#include "shell/tracer.h"

std::string NewCheckToken() {
    std::array<unsigned char, 16> bits{};
    if (!platform::SystemRandomBytes(bits.data(), bits.size())) {
        Trace(TRACE_ERROR, "NewCheckToken: no random source - %d", errno);
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bits) {
        // High half first: 0x3A becomes "3a".
        token += kHex[byte >> 4];
        token += kHex[byte & 0xF];
    }
    return token;
}
