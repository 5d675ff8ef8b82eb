/*
 * Supplies the random index behind ShuffleList(), the sort by score and the port test that the
 * loader applies to HTTP candidates.
 */
#include "engine/list_order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "shell/pseudo_random.h"
#include "shell/string_format.h"

int RandomIndex(int n) {
    const int r = NextPseudoRandom();
    // 32766, not 32767: the fraction may slightly exceed 1, which the clamp below absorbs.
    const float fraction = static_cast<float>(r) / 32766.0f;
    // For n = 10, a draw of 16383 gives 0.5 and index 5; a draw of 32767 gives 10, which is cut to
    // 9. For n = 0 the clamps yield 0, which is no valid index, so callers need a non-empty list.
    int index = static_cast<int>(std::floor(static_cast<float>(n) * fraction));
    if (index >= n)
        index = n - 1;
    if (index < 0)
        index = 0;
    return index;
}

void SortByScore(std::vector<ProxyEntry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const ProxyEntry& a, const ProxyEntry& b) { return a.score > b.score; });
}

bool IsPortInList(int port, const std::string& list) {
    for (const std::string& piece : SplitSkippingEmpty(list, ",")) {
        size_t at = piece.find_first_not_of(" \t\n\v\f\r");
        // The value sticks at UINT32_MAX instead of wrapping, so a long run of digits cannot come
        // round to a real port number.
        uint64_t value = 0;
        for (; at < piece.size() && piece[at] >= '0' && piece[at] <= '9'; ++at)
            value =
                std::min<uint64_t>(value * 10 + static_cast<uint64_t>(piece[at] - '0'), UINT32_MAX);
        if (value == static_cast<uint64_t>(port))
            return true;
    }
    return false;
}
