// The validation service's reply as the client judges it: the answer line
// "GUID:STATUS:IP:CC:NAME:TOKEN:" anywhere in whatever came back through the tunnel.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_trace.h"
#include "verify/validation_exchange.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As read_until_close leaves it: at most the buffer less one byte, then a NUL.
    const size_t length = size < kValidationReplySize ? size : kValidationReplySize - 1;
    auto reply = std::make_unique<char[]>(length + 1);
    std::memcpy(reply.get(), data, length);
    reply[length] = '\0';
    const std::string_view text(reply.get());

    std::string ip;
    std::string code;
    std::string name;
    int status = 0;
    const bool parsed = parse_validation_reply(reply.get(), ip, &code, &name, status);
    FUZZ_CHECK(status >= -1 && status <= 2);
    if (parsed)
        FUZZ_CHECK(status != -1);
    // Every field is a piece of the reply, up to its colon.
    FUZZ_CHECK(ip.find(':') == std::string::npos);
    FUZZ_CHECK(ip.empty() || fuzz::Contains(text, ":" + ip + ":"));
    FUZZ_CHECK(name.find(':') == std::string::npos && fuzz::Contains(text, name));
    FUZZ_CHECK(code.empty() || (code.size() == 2 && fuzz::Contains(text, ":" + code + ":")));

    for (const std::string sk : {"", "0123456789abcdef0123456789abcdef", "x"}) {
        const bool carries = ReplyCarriesToken(reply.get(), sk);
        if (!sk.empty() && carries) {
            FUZZ_CHECK(parsed && status == 1);
            FUZZ_CHECK(fuzz::Contains(text, name + ":" + sk + ":"));
        }
        ValidationRules rules;
        rules.sk = sk;
        rules.userAddress = ip;
        // A proxy seen at the user's own address never passes.
        if (!ip.empty())
            FUZZ_CHECK(!IsTrustedAnswer(reply.get(), ip, rules, "fuzz"));
        rules.userAddress = "user";
        FUZZ_CHECK(IsTrustedAnswer(reply.get(), ip, rules, "fuzz") == (carries && ip != "user"));
    }
    return 0;
}
