// The resolver's query functions (res_query and its kin), which send DNS queries of their own.
// While names are resolved by the proxy they fail without asking anyone; otherwise they pass
// through. Both spellings are exported: res_query for programs built against glibc 2.34 or
// later, __res_query for older ones (resolv.h renames the calls).

#include <errno.h>
#include <string.h>

#include "socksifier/hook/hook_state.h"

// Stands in front of the C library's resolver query calls. Each exported function first asks one
// shared check whether the policy sends names to the proxy, and if so returns -1 with the error
// codes already set. Otherwise a macro looks up the real function and forwards the arguments
// unchanged, or fails when there is none. Aliases at the end give each function its second
// exported name, so both spellings go through the same check.
typedef int query_fn(const char*, int, int, unsigned char*, int);
typedef int querydomain_fn(const char*, const char*, int, int, unsigned char*, int);
typedef int send_fn(const unsigned char*, int, unsigned char*, int);
// The n forms take the resolver state first; it is held as void* because it is only handed on.
typedef int nquery_fn(void*, const char*, int, int, unsigned char*, int);
typedef int nquerydomain_fn(void*, const char*, const char*, int, int, unsigned char*, int);
typedef int nsend_fn(void*, const unsigned char*, int, unsigned char*, int);

// The real function, under its new name or its old one; null when there is none.
static void* Real(const char* name) {
    void* symbol = vs_real_symbol(name);
    if (!symbol) {
        char old[64] = "__";
        // The bound leaves room for the two underscores and the terminator: 64 - 3 = 61 characters
        // of name. For res_query the second lookup is __res_query.
        strncat(old, name, sizeof old - 3);
        symbol = vs_real_symbol(old);
    }
    return symbol;
}

// True (with errno and h_errno set) when the query must not be sent.
static bool Refused(const char* function, const char* name) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->policy.remote_dns)
        return false;
    // At most 64 bytes of the name reach the log, and a null name is logged as an empty string.
    vs_log(&hook->log, VS_LOG_ERROR, "%s for \"%.64s\" refused: names go to the proxy", function,
           name ? name : "");
    // Both are set after logging, so that the log call cannot overwrite them; callers may look at
    // either one.
    h_errno = NO_RECOVERY;
    errno = ECONNREFUSED;
    return true;
}

static int Unavailable(void) {
    h_errno = NO_RECOVERY;
    errno = ENOSYS;
    return -1;
}

// Returns from the enclosing function on both paths, so it must be the last statement there. The
// pointer is copied with memcpy because ISO C defines no conversion from void* to a function
// pointer. The type given must match the real signature, as nothing checks it.
#define VS_CALL_REAL(type, name, ...)                    \
    do {                                                 \
        void* symbol = Real(name);                       \
        type* real = NULL;                               \
        memcpy(&real, &symbol, sizeof symbol);           \
        return real ? real(__VA_ARGS__) : Unavailable(); \
    } while (0)

VS_EXPORT int res_query(const char* name, int class, int type, unsigned char* answer, int size) {
    if (Refused("res_query", name))
        return -1;
    VS_CALL_REAL(query_fn, "res_query", name, class, type, answer, size);
}

VS_EXPORT int res_search(const char* name, int class, int type, unsigned char* answer, int size) {
    if (Refused("res_search", name))
        return -1;
    VS_CALL_REAL(query_fn, "res_search", name, class, type, answer, size);
}

VS_EXPORT int res_querydomain(const char* name, const char* domain, int class, int type,
                              unsigned char* answer, int size) {
    if (Refused("res_querydomain", name))
        return -1;
    VS_CALL_REAL(querydomain_fn, "res_querydomain", name, domain, class, type, answer, size);
}

VS_EXPORT int res_send(const unsigned char* message, int length, unsigned char* answer, int size) {
    // The message is an already encoded query, so there is no separate name to log.
    if (Refused("res_send", NULL))
        return -1;
    VS_CALL_REAL(send_fn, "res_send", message, length, answer, size);
}

VS_EXPORT int res_nquery(void* state, const char* name, int class, int type, unsigned char* answer,
                         int size) {
    if (Refused("res_nquery", name))
        return -1;
    VS_CALL_REAL(nquery_fn, "res_nquery", state, name, class, type, answer, size);
}

VS_EXPORT int res_nsearch(void* state, const char* name, int class, int type, unsigned char* answer,
                          int size) {
    if (Refused("res_nsearch", name))
        return -1;
    VS_CALL_REAL(nquery_fn, "res_nsearch", state, name, class, type, answer, size);
}

VS_EXPORT int res_nquerydomain(void* state, const char* name, const char* domain, int class,
                               int type, unsigned char* answer, int size) {
    if (Refused("res_nquerydomain", name))
        return -1;
    VS_CALL_REAL(nquerydomain_fn, "res_nquerydomain", state, name, domain, class, type, answer,
                 size);
}

VS_EXPORT int res_nsend(void* state, const unsigned char* message, int length,
                        unsigned char* answer, int size) {
    if (Refused("res_nsend", NULL))
        return -1;
    VS_CALL_REAL(nsend_fn, "res_nsend", state, message, length, answer, size);
}

// An alias is a second symbol for the same code, and its target must be defined in this same
// source file. __typeof__ copies the signature, so the two declarations cannot drift apart.
#define VS_OLD_NAME(name, new_name) \
    VS_EXPORT __typeof__(new_name) name __attribute__((alias(#new_name)))

VS_OLD_NAME(__res_query, res_query);
VS_OLD_NAME(__res_search, res_search);
VS_OLD_NAME(__res_querydomain, res_querydomain);
VS_OLD_NAME(__res_send, res_send);
VS_OLD_NAME(__res_nquery, res_nquery);
VS_OLD_NAME(__res_nsearch, res_nsearch);
VS_OLD_NAME(__res_nquerydomain, res_nquerydomain);
VS_OLD_NAME(__res_nsend, res_nsend);
