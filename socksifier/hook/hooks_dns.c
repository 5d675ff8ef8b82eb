// Name resolution of the hook library. While names are resolved by the proxy, every call that
// would ask DNS answers from the name table instead: a host name gets a fake address that
// stands for it (see name_table.h), an address gets its name back only when it is a fake one,
// and nothing is looked up in /etc/hosts or sent to a nameserver. Numeric addresses are
// parsed by the real functions, which then ask no one. While names are resolved locally every
// call goes to the real function unchanged.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "socksifier/hook/hook_state.h"

static bool RemoteNames(const struct vs_hook_state* hook) {
    return hook->policy.remote_dns;
}

static bool IsNumeric(const char* name, int family) {
    struct in_addr ipv4;
    struct in6_addr ipv6;
    // inet_aton also takes the old short forms ("127.1"), as the real functions do.
    return (family != AF_INET6 && inet_aton(name, &ipv4) != 0) ||
           (family != AF_INET && inet_pton(AF_INET6, name, &ipv6) == 1);
}

// The slot for `name`, or -1 (logged) when it cannot have one.
static int32_t SlotFor(const struct vs_hook_state* hook, const char* name) {
    const size_t length = strnlen(name, VS_NAME_LENGTH_MAX + 1);
    const int32_t slot = hook->names ? vs_names_find_or_add(hook->names, name, length) : -1;
    if (slot < 0)
        vs_log(&hook->log, VS_LOG_ERROR, "no fake address for the name \"%.64s\"", name);
    return slot;
}

VS_EXPORT int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.getaddrinfo)
        return EAI_SYSTEM;
    if (!node || !RemoteNames(hook))
        return hook->real.getaddrinfo(node, service, hints, result);

    // glibc's defaults when there are no hints.
    struct addrinfo asked;
    memset(&asked, 0, sizeof asked);
    asked.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    asked.ai_family = AF_UNSPEC;
    if (hints)
        asked = *hints;
    // A numeric address is parsed by the real function, which asks no one for it. Without the
    // service, so that a bad service cannot pass for a name.
    struct addrinfo numeric = asked;
    numeric.ai_flags |= AI_NUMERICHOST;
    struct addrinfo* parsed_list = NULL;
    const int parsed = hook->real.getaddrinfo(node, NULL, &numeric, &parsed_list);
    if (parsed_list)
        freeaddrinfo(parsed_list);
    if (parsed == 0)
        return hook->real.getaddrinfo(node, service, &numeric, result);
    if (parsed != EAI_NONAME || (asked.ai_flags & AI_NUMERICHOST))
        return parsed;  // not a name, or a failure that has nothing to do with the name
    if (asked.ai_family != AF_UNSPEC && asked.ai_family != AF_INET && asked.ai_family != AF_INET6)
        return EAI_FAMILY;

    const int32_t slot = SlotFor(hook, node);
    if (slot < 0)
        return node[0] ? EAI_AGAIN : EAI_NONAME;
    char literal[64];
    uint8_t fake[16];
    if (asked.ai_family == AF_INET6 && !(asked.ai_flags & AI_V4MAPPED)) {
        vs_fake_ipv6((uint32_t)slot, fake);
        inet_ntop(AF_INET6, fake, literal, sizeof literal);
    } else if (asked.ai_family == AF_INET6) {
        // ::ffff:198.18.x.y, which connect reads as the IPv4 fake address.
        memset(fake, 0, sizeof fake);
        fake[10] = 0xFF;
        fake[11] = 0xFF;
        vs_fake_ipv4((uint32_t)slot, fake + 12);
        inet_ntop(AF_INET6, fake, literal, sizeof literal);
    } else {
        // Unspecified family: IPv4 only, so that the application tries one address per name.
        vs_fake_ipv4((uint32_t)slot, fake);
        inet_ntop(AF_INET, fake, literal, sizeof literal);
    }
    // The real function builds the list (one entry per socket type, the port of `service`),
    // so that freeaddrinfo frees it as always.
    struct addrinfo fake_hints = asked;
    fake_hints.ai_flags = (asked.ai_flags | AI_NUMERICHOST) & ~(AI_CANONNAME | AI_ADDRCONFIG);
    const int built = hook->real.getaddrinfo(literal, service, &fake_hints, result);
    if (built != 0)
        return built;
    if (asked.ai_flags & AI_CANONNAME) {
        char* canonical = strdup(node);
        if (!canonical) {
            freeaddrinfo(*result);
            *result = NULL;
            return EAI_MEMORY;
        }
        free((*result)->ai_canonname);
        (*result)->ai_canonname = canonical;
    }
    vs_log(&hook->log, VS_LOG_INFO, "name %s stands as %s", node, literal);
    return 0;
}

// Fills `entry` in `buffer`: aliases (none), one address, the name. ERANGE when it does not fit.
static int FillHostEntry(const char* name, int family, const uint8_t* address,
                         struct hostent* entry, char* buffer, size_t size) {
    const size_t address_length = family == AF_INET ? 4 : 16;
    const size_t name_length = strlen(name) + 1;
    const size_t align = sizeof(char*);
    const size_t skip = (align - (uintptr_t)buffer % align) % align;
    const size_t needed = skip + 3 * sizeof(char*) + address_length + name_length;
    if (size < needed)
        return ERANGE;
    char** pointers = (char**)(void*)(buffer + skip);
    char* bytes = (char*)(pointers + 3);
    char* text = bytes + address_length;
    memcpy(bytes, address, address_length);
    memcpy(text, name, name_length);
    pointers[0] = NULL;   // aliases
    pointers[1] = bytes;  // addresses
    pointers[2] = NULL;
    entry->h_name = text;
    entry->h_aliases = pointers;
    entry->h_addrtype = family;
    entry->h_length = (int)address_length;
    entry->h_addr_list = pointers + 1;
    return 0;
}

// gethostbyname*_r for a name while names are resolved remotely.
static int FakeHostByName(const struct vs_hook_state* hook, const char* name, int family,
                          struct hostent* entry, char* buffer, size_t size, struct hostent** result,
                          int* error) {
    *result = NULL;
    if (family != AF_INET && family != AF_INET6) {
        *error = NO_RECOVERY;
        return EAFNOSUPPORT;
    }
    const int32_t slot = SlotFor(hook, name);
    if (slot < 0) {
        *error = HOST_NOT_FOUND;
        return 0;
    }
    uint8_t fake[16];
    if (family == AF_INET)
        vs_fake_ipv4((uint32_t)slot, fake);
    else
        vs_fake_ipv6((uint32_t)slot, fake);
    const int filled = FillHostEntry(name, family, fake, entry, buffer, size);
    if (filled != 0) {
        *error = NETDB_INTERNAL;
        return filled;
    }
    char literal[INET6_ADDRSTRLEN];
    inet_ntop(family, fake, literal, sizeof literal);
    vs_log(&hook->log, VS_LOG_INFO, "name %s stands as %s", name, literal);
    *result = entry;
    return 0;
}

VS_EXPORT int gethostbyname2_r(const char* name, int family, struct hostent* entry, char* buffer,
                               size_t size, struct hostent** result, int* error) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.gethostbyname2_r) {
        *result = NULL;
        *error = NO_RECOVERY;
        return ENOSYS;
    }
    if (!RemoteNames(hook) || !name || IsNumeric(name, family))
        return hook->real.gethostbyname2_r(name, family, entry, buffer, size, result, error);
    return FakeHostByName(hook, name, family, entry, buffer, size, result, error);
}

VS_EXPORT int gethostbyname_r(const char* name, struct hostent* entry, char* buffer, size_t size,
                              struct hostent** result, int* error) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.gethostbyname_r) {
        *result = NULL;
        *error = NO_RECOVERY;
        return ENOSYS;
    }
    if (!RemoteNames(hook) || !name || IsNumeric(name, AF_INET))
        return hook->real.gethostbyname_r(name, entry, buffer, size, result, error);
    return FakeHostByName(hook, name, AF_INET, entry, buffer, size, result, error);
}

// The non-reentrant forms answer from a buffer per thread, where libc has one per process.
struct host_buffer {
    struct hostent entry;
    char bytes[VS_NAME_LENGTH_MAX + 1 + 16 + 4 * sizeof(char*)];
};
static _Thread_local struct host_buffer t_host;

static struct hostent* FakeHostByNameStatic(const struct vs_hook_state* hook, const char* name,
                                            int family) {
    struct hostent* result = NULL;
    int error = 0;
    const int failed = FakeHostByName(hook, name, family, &t_host.entry, t_host.bytes,
                                      sizeof t_host.bytes, &result, &error);
    if (!result)
        h_errno = failed != 0 ? NO_RECOVERY : error;
    return result;
}

VS_EXPORT struct hostent* gethostbyname2(const char* name, int family) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.gethostbyname2) {
        h_errno = NO_RECOVERY;
        return NULL;
    }
    if (!RemoteNames(hook) || !name || IsNumeric(name, family))
        return hook->real.gethostbyname2(name, family);
    return FakeHostByNameStatic(hook, name, family);
}

VS_EXPORT struct hostent* gethostbyname(const char* name) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.gethostbyname) {
        h_errno = NO_RECOVERY;
        return NULL;
    }
    if (!RemoteNames(hook) || !name || IsNumeric(name, AF_INET))
        return hook->real.gethostbyname(name);
    return FakeHostByNameStatic(hook, name, AF_INET);
}

// The name a fake address stands for; false for any other address.
static bool NameOfAddress(const struct vs_hook_state* hook, const void* address, socklen_t length,
                          int family, char* name, size_t capacity) {
    struct vs_endpoint endpoint;
    memset(&endpoint, 0, sizeof endpoint);
    if (!address || (family == AF_INET && length != 4) || (family == AF_INET6 && length != 16) ||
        (family != AF_INET && family != AF_INET6))
        return false;
    endpoint.family = family;
    memcpy(endpoint.address, address, length);
    if (family == AF_INET6) {
        // Compare in the same form as connect does, where ::ffff:a.b.c.d is IPv4.
        struct sockaddr_in6 in6;
        memset(&in6, 0, sizeof in6);
        in6.sin6_family = AF_INET6;
        memcpy(&in6.sin6_addr, address, 16);
        vs_endpoint_from_sockaddr((const struct sockaddr*)&in6, sizeof in6, &endpoint);
    }
    uint32_t index = 0;
    return hook->names && vs_fake_index(&endpoint, &index) &&
           vs_names_get(hook->names, index, name, capacity);
}

VS_EXPORT int gethostbyaddr_r(const void* address, socklen_t length, int family,
                              struct hostent* entry, char* buffer, size_t size,
                              struct hostent** result, int* error) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.gethostbyaddr_r) {
        *result = NULL;
        *error = NO_RECOVERY;
        return ENOSYS;
    }
    if (!RemoteNames(hook))
        return hook->real.gethostbyaddr_r(address, length, family, entry, buffer, size, result,
                                          error);
    // A reverse query would tell the nameserver which address we talk to.
    char name[VS_NAME_LENGTH_MAX + 1];
    *result = NULL;
    if (!NameOfAddress(hook, address, length, family, name, sizeof name)) {
        *error = HOST_NOT_FOUND;
        return 0;
    }
    const int filled = FillHostEntry(name, family, address, entry, buffer, size);
    if (filled != 0) {
        *error = NETDB_INTERNAL;
        return filled;
    }
    *result = entry;
    return 0;
}

VS_EXPORT struct hostent* gethostbyaddr(const void* address, socklen_t length, int family) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.gethostbyaddr) {
        h_errno = NO_RECOVERY;
        return NULL;
    }
    if (!RemoteNames(hook))
        return hook->real.gethostbyaddr(address, length, family);
    char name[VS_NAME_LENGTH_MAX + 1];
    if (!NameOfAddress(hook, address, length, family, name, sizeof name) ||
        FillHostEntry(name, family, address, &t_host.entry, t_host.bytes, sizeof t_host.bytes) !=
            0) {
        h_errno = HOST_NOT_FOUND;
        return NULL;
    }
    return &t_host.entry;
}

VS_EXPORT int getnameinfo(const struct sockaddr* address, socklen_t length, char* host,
                          socklen_t host_length, char* service, socklen_t service_length,
                          int flags) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.getnameinfo)
        return EAI_SYSTEM;
    if (!RemoteNames(hook) || !host || host_length == 0 || (flags & NI_NUMERICHOST) || !address)
        return hook->real.getnameinfo(address, length, host, host_length, service, service_length,
                                      flags);
    struct vs_endpoint endpoint;
    char name[VS_NAME_LENGTH_MAX + 1];
    uint32_t index = 0;
    if (vs_endpoint_from_sockaddr(address, length, &endpoint) && hook->names &&
        vs_fake_index(&endpoint, &index) && vs_names_get(hook->names, index, name, sizeof name)) {
        if (strlen(name) >= host_length)
            return EAI_OVERFLOW;
        if (service && service_length > 0) {
            const int served =
                hook->real.getnameinfo(address, length, NULL, 0, service, service_length, flags);
            if (served != 0)
                return served;
        }
        memcpy(host, name, strlen(name) + 1);
        return 0;
    }
    if (flags & NI_NAMEREQD)
        return EAI_NONAME;
    return hook->real.getnameinfo(address, length, host, host_length, service, service_length,
                                  flags | NI_NUMERICHOST);
}

VS_EXPORT int getaddrinfo_a(int mode, struct gaicb* list[], int count,
                            struct sigevent* notification) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.getaddrinfo_a)
        return EAI_SYSTEM;
    if (!RemoteNames(hook))
        return hook->real.getaddrinfo_a(mode, list, count, notification);
    // Its worker threads call libc's resolver directly, past our getaddrinfo.
    vs_log(&hook->log, VS_LOG_ERROR, "getaddrinfo_a refused: names go to the proxy");
    errno = EPERM;
    return EAI_SYSTEM;
}
