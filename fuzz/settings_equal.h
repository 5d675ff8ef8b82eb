/*
 * Encodes settings to text, decodes that text again and aborts through FUZZ_CHECK if a field comes
 * back different. CheckSettingsTravel makes the round trip and hands both structs to SettingsEqual
 * at its end.
 */
#pragma once

#include <cstring>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "socksifier/common/hook_settings.h"

namespace fuzz {

inline bool SettingsEqual(const vs_settings& a, const vs_settings& b) {
    // Strings are compared only up to their NUL: the decoded struct starts uninitialised, so a
    // memcmp could trip on padding or on bytes behind the text.
    return a.version == b.version && std::strcmp(a.server, b.server) == 0 && a.port == b.port &&
           a.resolve_dns == b.resolve_dns && a.log_enabled == b.log_enabled &&
           a.log_level == b.log_level && a.log_traffic == b.log_traffic &&
           std::strcmp(a.log_file, b.log_file) == 0 &&
           std::strcmp(a.names_file, b.names_file) == 0 && std::strcmp(a.relay, b.relay) == 0 &&
           a.relay_port4 == b.relay_port4 && a.relay_port6 == b.relay_port6;
}

// The launcher encodes into a buffer of this size, and the hook decodes what arrives.
inline void CheckSettingsTravel(const vs_settings& settings) {
    constexpr size_t kCapacity = VS_LOG_FILE_MAX * 6 + 256;
    const auto encoded = std::make_unique<char[]>(kCapacity);
    const size_t length = vs_settings_encode(&settings, encoded.get(), kCapacity);
    FUZZ_CHECK(length > 0 && std::strlen(encoded.get()) == length);
    vs_settings decoded;
    char error[160];
    FUZZ_CHECK(vs_settings_decode(encoded.get(), &decoded, error, sizeof error));
    FUZZ_CHECK(SettingsEqual(settings, decoded));
}

}  // namespace fuzz
