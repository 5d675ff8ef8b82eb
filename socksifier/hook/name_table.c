#include "socksifier/hook/name_table.h"

#include <sched.h>
#include <string.h>
#include <sys/socket.h>

#include "socksifier/common/monotonic_clock.h"

enum { kEmpty = 0, kWriting = 1, kReady = 2, kPhaseMask = 3, kGenerationStep = 4 };

// 198.18.0.0/15.
static const uint32_t kFakeNet = 0xC6120000u;
static const uint32_t kFakeMask = 0xFFFE0000u;

// A writer that dies half-way (killed between two instructions) would leave its slot being
// written for ever; after this many turns a reader gives up on that slot and moves on.
static const int kPatience = 100000;
// How often a reader tries again when a slot changed under it.
static const int kReadTries = 8;

static uint32_t Phase(uint32_t state) {
    return state & kPhaseMask;
}

static uint32_t LoadState(const struct vs_name_slot* slot) {
    return __atomic_load_n(&slot->state, __ATOMIC_SEQ_CST);
}

static void Touch(struct vs_name_slot* slot, int64_t now) {
    __atomic_store_n(&slot->last_use, now, __ATOMIC_SEQ_CST);
}

static char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

static uint32_t Hash(const char* name, size_t length) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < length; ++i) {
        hash ^= (uint8_t)Lower(name[i]);
        hash *= 16777619u;
    }
    return hash;
}

static bool SameName(const struct vs_name_slot* slot, const char* name, size_t length) {
    if (slot->length != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (Lower(slot->name[i]) != Lower(name[i]))
            return false;
    }
    return true;
}

// The state of a slot once no writer is busy with it (or the writer seems gone).
static uint32_t SettledState(const struct vs_name_slot* slot) {
    uint32_t state = LoadState(slot);
    for (int turn = 0; Phase(state) == kWriting && turn < kPatience; ++turn) {
        sched_yield();
        state = LoadState(slot);
    }
    return state;
}

// Whether a ready slot holds `name`, counting it as used. The slot is read like a sequence
// lock: the use counts only if the slot was the same before the name was compared and after
// the use was recorded, so that a rewriter either sees the use or changes the generation first.
static bool MatchAndTouch(struct vs_name_slot* slot, uint32_t state, const char* name,
                          size_t length, int64_t now) {
    if (!SameName(slot, name, length))
        return false;
    Touch(slot, now);
    return LoadState(slot) == state;
}

static void WriteName(struct vs_name_slot* slot, uint32_t writing, const char* name, size_t length,
                      int64_t now) {
    memcpy(slot->name, name, length);
    slot->name[length] = '\0';
    slot->length = (uint32_t)length;
    Touch(slot, now);
    __atomic_store_n(&slot->state, (writing & ~(uint32_t)kPhaseMask) | kReady, __ATOMIC_SEQ_CST);
}

// Gives the least recently used slot that has been idle long enough to `name`: -1 when there is
// none, -2 when the chosen slot changed meanwhile (look again).
static int32_t Reuse(struct vs_name_table* table, const char* name, size_t length, int64_t now) {
    int32_t oldest = -1;
    int64_t oldestUse = now - VS_NAME_IDLE_SECONDS;
    uint32_t oldestState = 0;
    for (uint32_t index = 0; index < VS_NAME_SLOTS; ++index) {
        const struct vs_name_slot* slot = &table->slots[index];
        const uint32_t state = LoadState(slot);
        const int64_t used = __atomic_load_n(&slot->last_use, __ATOMIC_SEQ_CST);
        if (Phase(state) == kReady && used <= oldestUse) {
            oldest = (int32_t)index;
            oldestUse = used;
            oldestState = state;
        }
    }
    if (oldest < 0)
        return -1;
    struct vs_name_slot* slot = &table->slots[oldest];
    const uint32_t writing = (oldestState & ~(uint32_t)kPhaseMask) + kGenerationStep + kWriting;
    if (!__atomic_compare_exchange_n(&slot->state, &oldestState, writing, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return -2;
    // Used again after we chose it: it keeps its name, under the new generation.
    if (__atomic_load_n(&slot->last_use, __ATOMIC_SEQ_CST) > now - VS_NAME_IDLE_SECONDS) {
        __atomic_store_n(&slot->state, (writing & ~(uint32_t)kPhaseMask) | kReady,
                         __ATOMIC_SEQ_CST);
        return -2;
    }
    WriteName(slot, writing, name, length, now);
    return oldest;
}

// One pass: the slot of `name`, -1 when it is not there and no empty slot is left, -2 when a
// slot changed under us (look again).
static int32_t FindOrAddOnce(struct vs_name_table* table, const char* name, size_t length,
                             int64_t now) {
    const uint32_t start = Hash(name, length) % VS_NAME_SLOTS;
    for (uint32_t probe = 0; probe < VS_NAME_SLOTS; ++probe) {
        const uint32_t index = (start + probe) % VS_NAME_SLOTS;
        struct vs_name_slot* slot = &table->slots[index];
        const uint32_t state = SettledState(slot);
        if (Phase(state) == kReady) {
            if (!SameName(slot, name, length))
                continue;
            return MatchAndTouch(slot, state, name, length, now) ? (int32_t)index : -2;
        }
        if (Phase(state) == kWriting)
            continue;
        // Empty: slots never become empty again, so the name is in no later slot either.
        uint32_t expected = state;
        if (!__atomic_compare_exchange_n(&slot->state, &expected, state + kWriting, false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return -2;  // another thread or process took it first: it may be our name
        WriteName(slot, state + kWriting, name, length, now);
        return (int32_t)index;
    }
    return -1;
}

int32_t vs_names_find_or_add_at(struct vs_name_table* table, const char* name, size_t length,
                                int64_t now) {
    if (length == 0 || length > VS_NAME_LENGTH_MAX || memchr(name, '\0', length) != NULL)
        return -1;
    for (int turn = 0; turn < kPatience; ++turn) {
        int32_t index = FindOrAddOnce(table, name, length, now);
        if (index == -1)
            index = Reuse(table, name, length, now);
        if (index != -2)
            return index;
    }
    return -1;
}

int32_t vs_names_find_or_add(struct vs_name_table* table, const char* name, size_t length) {
    return vs_names_find_or_add_at(table, name, length, vs_monotonic_ms() / 1000);
}

bool vs_names_get_at(struct vs_name_table* table, uint32_t index, char* out, size_t capacity,
                     int64_t now) {
    if (index >= VS_NAME_SLOTS)
        return false;
    struct vs_name_slot* slot = &table->slots[index];
    for (int turn = 0; turn < kReadTries; ++turn) {
        const uint32_t state = LoadState(slot);
        if (Phase(state) != kReady)
            return false;
        const uint32_t length = slot->length;
        if (length >= capacity || length > VS_NAME_LENGTH_MAX)
            return false;
        memcpy(out, slot->name, length);
        out[length] = '\0';
        Touch(slot, now);
        if (LoadState(slot) == state)
            return true;
    }
    return false;
}

bool vs_names_get(struct vs_name_table* table, uint32_t index, char* out, size_t capacity) {
    return vs_names_get_at(table, index, out, capacity, vs_monotonic_ms() / 1000);
}

void vs_fake_ipv4(uint32_t index, uint8_t out[4]) {
    const uint32_t value = kFakeNet + 1 + index;
    out[0] = (uint8_t)(value >> 24);
    out[1] = (uint8_t)(value >> 16);
    out[2] = (uint8_t)(value >> 8);
    out[3] = (uint8_t)value;
}

void vs_fake_ipv6(uint32_t index, uint8_t out[16]) {
    memset(out, 0, 16);
    out[0] = 0x01;  // 100::/64
    vs_fake_ipv4(index, out + 12);
}

static uint32_t ReadIpv4(const uint8_t* bytes) {
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
           (uint32_t)bytes[3];
}

bool vs_fake_index(const struct vs_endpoint* endpoint, uint32_t* index) {
    const uint8_t* ipv4 = NULL;
    if (endpoint->family == AF_INET) {
        ipv4 = endpoint->address;
    } else if (endpoint->family == AF_INET6) {
        static const uint8_t kPrefix[12] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (memcmp(endpoint->address, kPrefix, sizeof kPrefix) == 0)
            ipv4 = endpoint->address + 12;
    }
    if (!ipv4)
        return false;
    const uint32_t value = ReadIpv4(ipv4);
    if ((value & kFakeMask) != kFakeNet)
        return false;
    // 198.18.0.0 itself stands for no slot; wrap it past the table so it is never found.
    *index = value - kFakeNet - 1;
    return true;
}
