#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/proxy_entry.h"

// Orders of the candidate lists and the port rule of the loader. Pure apart from the
// process's pseudo-random generator.

// An index from 0 to n - 1 drawn from the pseudo-random generator.
int RandomIndex(int n);

// 2n random swaps of two drawn positions (none when they are equal).
template <typename T>
void ShuffleList(std::vector<T>& items) {
    const int n = static_cast<int>(items.size());
    for (int i = 0; i < 2 * n; ++i) {
        const int a = RandomIndex(n);
        const int b = RandomIndex(n);
        if (a != b)
            std::swap(items[static_cast<size_t>(a)], items[static_cast<size_t>(b)]);
    }
}

// Highest score first; equal scores in no particular order.
void SortByScore(std::vector<ProxyEntry>& entries);

// Whether `port` is one of the comma-separated numbers of `list` (each read as an unsigned
// decimal after leading blanks, up to its first non-digit; a piece without digits is 0).
bool IsPortInList(int port, const std::string& list);
