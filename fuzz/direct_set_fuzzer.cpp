// VEILSTRAND_DIRECT: the comma-separated CIDR ranges that the hook lets go direct.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "socksifier/common/direct_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL, as getenv
    vs_direct_set set;
    char error[100];
    if (!vs_direct_parse(text.c_str(), &set, error, sizeof error)) {
        // Fail closed: nothing goes direct, and the error says why.
        FUZZ_CHECK(set.count == 0 && error[0] != '\0');
        return 0;
    }
    FUZZ_CHECK(set.count <= VS_DIRECT_MAX);
    for (size_t i = 0; i < set.count; ++i) {
        const vs_cidr& range = set.ranges[i];
        FUZZ_CHECK(range.family == AF_INET || range.family == AF_INET6);
        const unsigned bits = range.family == AF_INET ? 32 : 128;
        FUZZ_CHECK(range.prefix <= bits);
        // Host bits are clear, and the range holds its own address.
        for (unsigned bit = range.prefix; bit < bits; ++bit)
            FUZZ_CHECK((range.address[bit / 8] & (0x80u >> (bit % 8))) == 0);
        vs_endpoint endpoint{};
        endpoint.family = range.family;
        std::memcpy(endpoint.address, range.address, sizeof endpoint.address);
        FUZZ_CHECK(vs_direct_contains(&set, &endpoint));
        // Its last address too, unless the prefix is whole.
        if (range.prefix < bits) {
            endpoint.address[(bits - 1) / 8] |= 1;
            FUZZ_CHECK(vs_direct_contains(&set, &endpoint));
        }
    }
    return 0;
}
