// A bare address echo: the exit address alone, usually with a newline.
//
//   203.0.113.7\n
//   2001:db8::7\n

#include <arpa/inet.h>

#include <cstring>

#include "judges/judge_reply.h"

namespace judges {
namespace {

// Longer than any address text, with room for a NUL; longer bodies are not one address.
constexpr size_t kMaxAddressText = INET6_ADDRSTRLEN;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool IsIpAddressText(std::string_view text) {
    // inet_pton reads up to a NUL: an embedded one would hide what follows it.
    if (text.empty() || text.size() >= kMaxAddressText || text.find('\0') != std::string_view::npos)
        return false;
    char terminated[kMaxAddressText] = {};
    std::memcpy(terminated, text.data(), text.size());
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, terminated, address) == 1 ||
           inet_pton(AF_INET6, terminated, address) == 1;
}

std::optional<JudgeView> ParseBareAddress(std::string_view body) {
    size_t begin = 0;
    while (begin < body.size() && IsBlank(body[begin]))
        ++begin;
    size_t end = body.size();
    while (end > begin && IsBlank(body[end - 1]))
        --end;
    const std::string_view text = body.substr(begin, end - begin);
    if (!IsIpAddressText(text))
        return std::nullopt;
    JudgeView view;
    view.kind = ReplyKind::kBareAddress;
    view.exitTexts.emplace_back(text);
    return view;
}

}  // namespace judges
