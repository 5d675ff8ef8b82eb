// Our judge's answer line "GUID:STATUS:IP:CC:NAME:TOKEN:LEVEL:SIG:" anywhere in a reply: every
// field is a piece of the reply in its place, the optional fields are well formed or absent,
// and up to NAME the parse says what the client's older parser says of the same bytes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_trace.h"
#include "judges/answer_line.h"
#include "shell/installation.h"
#include "verify/validation_exchange.h"

namespace {

using judges::AnswerLine;

void CheckFields(std::string_view text, const AnswerLine& line) {
    FUZZ_CHECK(line.status >= -1 && line.status <= 2);
    // Parsed exactly when nothing failed and a status was read.
    FUZZ_CHECK(line.parsed == (line.failure.empty() && line.status != -1));

    if (line.status != 1) {
        FUZZ_CHECK(line.ip.empty() && line.countryCode.empty() && line.countryName.empty());
        FUZZ_CHECK(line.level.empty());
    }
    FUZZ_CHECK(line.ip.find(':') == std::string::npos);
    FUZZ_CHECK(line.countryName.find(':') == std::string::npos);
    FUZZ_CHECK(line.countryCode.empty() || line.countryCode.size() == 2);
    if (line.parsed && line.status == 1) {
        FUZZ_CHECK(fuzz::Contains(
            text, ":" + line.ip + ":" + line.countryCode + ":" + line.countryName + ":"));
    }

    // The optional fields come only after a whole parse, each in its own form.
    if (!line.parsed)
        FUZZ_CHECK(line.token.empty());
    if (!line.token.empty()) {
        FUZZ_CHECK(judges::IsTokenText(line.token));
        FUZZ_CHECK(fuzz::Contains(text, ":" + line.token + ":"));
    }
    FUZZ_CHECK(line.level.empty() || line.level == "anonymous" || line.level == "elite");
    if (!line.level.empty())
        FUZZ_CHECK(!line.token.empty());

    FUZZ_CHECK(line.signature.empty() == line.signedText.empty());
    if (!line.signature.empty()) {
        FUZZ_CHECK(!line.token.empty() && line.signature.size() == 88);
        // What was signed starts at the line's GUID and runs up to the signature's colon.
        const size_t guid = text.find(kValidationGuid);
        FUZZ_CHECK(guid != std::string_view::npos);
        FUZZ_CHECK(text.substr(guid).starts_with(line.signedText + line.signature + ":"));
        const std::string last = (line.level.empty() ? line.token : line.level) + ":";
        FUZZ_CHECK(line.signedText.ends_with(last));
    }
}

// As read_until_close leaves a reply for the older parser: at most the buffer less one byte,
// ending at the first NUL.
void CheckAgainstOlderParser(const uint8_t* data, size_t size) {
    const size_t length = size < kValidationReplySize ? size : kValidationReplySize - 1;
    auto reply = std::make_unique<char[]>(length + 1);
    std::memcpy(reply.get(), data, length);
    reply[length] = '\0';
    const AnswerLine line = judges::ParseAnswerLine(std::string_view(reply.get()));

    std::string ip;
    std::string code;
    std::string name;
    int status = -1;
    const bool parsed = parse_validation_reply(reply.get(), ip, &code, &name, status);
    FUZZ_CHECK(parsed == line.parsed);
    FUZZ_CHECK(status == line.status);
    FUZZ_CHECK(ip == line.ip && code == line.countryCode && name == line.countryName);

    for (const std::string sk : {"0123456789abcdef0123456789abcdef", "x", "elite"}) {
        const bool carries = ReplyCarriesToken(reply.get(), sk);
        FUZZ_CHECK(carries == (line.parsed && line.status == 1 && line.token == sk));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckFields(text, judges::ParseAnswerLine(text));
    CheckAgainstOlderParser(data, size);
    return 0;
}
