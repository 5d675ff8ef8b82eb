#pragma once

// Host names that the proxy resolves. When names are resolved remotely, a resolution call
// answers with a fake address that stands for the name, and a connect to that address sends
// the name to the proxy. Slot i of the table is the fake address 198.18.0.0 + 1 + i (IPv4,
// RFC 2544's benchmarking range, never routed on the Internet) or 100::c612:xxxx (IPv6, the
// RFC 6666 discard-only prefix with the same low 32 bits).
//
// The table lives in memory shared between processes: a file that the launcher creates and
// every process of the application maps (a browser resolves a name in one process and
// connects in another), or, failing that, an anonymous shared mapping that survives fork. So
// it takes no lock. A name starts its search at the slot of its hash, so that even separate
// tables mostly agree.
//
// A slot goes empty -> being written -> ready, with atomic operations. Once every slot is
// taken, the slot whose name was used least recently (resolved or connected to) is given to the
// new name, but only when it has lain unused for VS_NAME_IDLE_SECONDS: a program may hold a
// fake address for a while before it connects, and must never reach another name with it.
// Every rewrite bumps the slot's generation, so that readers can tell a slot changed under
// them (a sequence lock) and a reader and a rewriter never both win.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "socksifier/common/net_endpoint.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VS_NAME_SLOTS = 16384, VS_NAME_LENGTH_MAX = 255, VS_NAME_IDLE_SECONDS = 600 };

struct vs_name_slot {
    uint32_t state;    // generation << 2 | 0 empty, 1 being written, 2 ready; atomic
    uint32_t length;   // bytes of `name`
    int64_t last_use;  // monotonic seconds of the last resolution or connect; atomic
    char name[VS_NAME_LENGTH_MAX + 1];
};

struct vs_name_table {
    struct vs_name_slot slots[VS_NAME_SLOTS];
};

// The slot of `name` (`length` bytes; compared without regard to ASCII case), added when new,
// reusing the least recently used slot when the table is full. -1 when the name is empty, too
// long or contains a NUL, or when every slot was used within VS_NAME_IDLE_SECONDS.
int32_t vs_names_find_or_add(struct vs_name_table* table, const char* name, size_t length);

// Copies the name of slot `index` to `out` (NUL-terminated) and counts it as used. False when
// the slot is empty, being rewritten or out of range, or `out` is too small.
bool vs_names_get(struct vs_name_table* table, uint32_t index, char* out, size_t capacity);

// The same with the time given, in monotonic seconds (for tests).
int32_t vs_names_find_or_add_at(struct vs_name_table* table, const char* name, size_t length,
                                int64_t now);
bool vs_names_get_at(struct vs_name_table* table, uint32_t index, char* out, size_t capacity,
                     int64_t now);

// The fake addresses of a slot.
void vs_fake_ipv4(uint32_t index, uint8_t out[4]);
void vs_fake_ipv6(uint32_t index, uint8_t out[16]);

// True when `endpoint` lies in a fake range (198.18.0.0/15, or 100::/64 carrying an address of
// it); `*index` is then the slot it would stand for, which may be out of the table's range.
bool vs_fake_index(const struct vs_endpoint* endpoint, uint32_t* index);

#ifdef __cplusplus
}
#endif
