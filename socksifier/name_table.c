/*
 * Keeps host names in a fixed array of slots that threads and processes share without a lock, and
 * maps slot numbers to fake addresses and back. vs_names_find_or_add hashes a name, probes onward
 * from there and claims an empty slot through its atomic state, which goes from kEmpty to kWriting
 * to kReady. The slot's index becomes an address in vs_fake_ipv4 or vs_fake_ipv6; vs_fake_index
 * recovers the index and vs_names_get the name. A slot's name and length may be read only after an
 * acquire load has shown kReady.
 */
#include "socksifier/name_table.h"

#include <sched.h>
#include <string.h>
#include <sys/socket.h>

enum { kEmpty = 0, kWriting = 1, kReady = 2 };

// 198.18.0.0/15.
static const uint32_t kFakeNet = 0xC6120000u;
// Fifteen one bits: the lowest bit of the second byte is free, so 198.18.x.x and 198.19.x.x both
// match.
static const uint32_t kFakeMask = 0xFFFE0000u;

// A writer that dies half-way (killed between two instructions) would leave its slot in
// kWriting for ever; after this many turns a reader gives up on that slot and moves on.
static const int kPatience = 100000;

static char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// Folds case just as SameName does, so that "Example.COM" and "example.com" start probing at the
// same slot.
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
static uint32_t SettledState(struct vs_name_slot* slot) {
    uint32_t state = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
    for (int turn = 0; state == kWriting && turn < kPatience; ++turn) {
        sched_yield();
        state = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
    }
    return state;
}

int32_t vs_names_find_or_add(struct vs_name_table* table, const char* name, size_t length) {
    if (length == 0 || length > VS_NAME_LENGTH_MAX || memchr(name, '\0', length) != NULL)
        return -1;
    const uint32_t start = Hash(name, length) % VS_NAME_SLOTS;
    for (uint32_t probe = 0; probe < VS_NAME_SLOTS; ++probe) {
        const uint32_t index = (start + probe) % VS_NAME_SLOTS;
        struct vs_name_slot* slot = &table->slots[index];
        for (;;) {
            uint32_t state = SettledState(slot);
            if (state == kReady) {
                if (SameName(slot, name, length))
                    return (int32_t)index;
                break;
            }
            if (state == kWriting)
                break;
            uint32_t expected = kEmpty;
            // Only one contender can move the slot out of kEmpty, and the winner alone writes the
            // fields below.
            if (__atomic_compare_exchange_n(&slot->state, &expected, kWriting, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                memcpy(slot->name, name, length);
                slot->name[length] = '\0';
                slot->length = (uint32_t)length;
                // The release store pairs with the acquire loads: whoever sees kReady also sees
                // the name and length. Stored any earlier, it would expose a half-written name.
                __atomic_store_n(&slot->state, kReady, __ATOMIC_RELEASE);
                return (int32_t)index;
            }
            // Another thread or process took the slot first: look again, it may be our name.
        }
    }
    return -1;
}

// Does not wait for a writer: a slot still in kWriting counts as having no name. The capacity must
// exceed the length, as a name of 10 bytes needs 11 with its terminator.
bool vs_names_get(const struct vs_name_table* table, uint32_t index, char* out, size_t capacity) {
    if (index >= VS_NAME_SLOTS)
        return false;
    const struct vs_name_slot* slot = &table->slots[index];
    if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != kReady)
        return false;
    if (slot->length >= capacity || slot->length > VS_NAME_LENGTH_MAX)
        return false;
    memcpy(out, slot->name, slot->length);
    out[slot->length] = '\0';
    return true;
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

// Tests only the address range, not the table size, so the index may lie beyond the last slot;
// vs_names_get refuses such an index.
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
