#include "socksifier/hook/hook_state.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static struct vs_hook_state g_hook;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static const char kProxyLibrary[] = "proxy32.dll";

void* vs_real_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    Dl_info found;
    Dl_info self;
    // With RTLD_NEXT this cannot be our own definition, unless the library was loaded twice
    // or in an unusual order; calling ourselves would recurse for ever.
    if (symbol && dladdr(symbol, &found) && dladdr(&g_hook, &self) &&
        found.dli_fbase == self.dli_fbase)
        return NULL;
    return symbol;
}

// dlsym returns an object pointer; POSIX guarantees that it converts to a function pointer.
#define VS_RESOLVE(field, name)                        \
    do {                                               \
        void* symbol = vs_real_symbol(name);           \
        memcpy(&calls->field, &symbol, sizeof symbol); \
    } while (0)

static void ResolveRealCalls(struct vs_real_calls* calls) {
    VS_RESOLVE(connect, "connect");
    VS_RESOLVE(sendto, "sendto");
    VS_RESOLVE(sendmsg, "sendmsg");
    VS_RESOLVE(sendmmsg, "sendmmsg");
    VS_RESOLVE(getpeername, "getpeername");
    VS_RESOLVE(getaddrinfo, "getaddrinfo");
    VS_RESOLVE(getnameinfo, "getnameinfo");
    VS_RESOLVE(gethostbyname_r, "gethostbyname_r");
    VS_RESOLVE(gethostbyname2_r, "gethostbyname2_r");
    VS_RESOLVE(gethostbyname, "gethostbyname");
    VS_RESOLVE(gethostbyname2, "gethostbyname2");
    VS_RESOLVE(gethostbyaddr, "gethostbyaddr");
    VS_RESOLVE(gethostbyaddr_r, "gethostbyaddr_r");
    VS_RESOLVE(getaddrinfo_a, "getaddrinfo_a");
    VS_RESOLVE(execve, "execve");
    VS_RESOLVE(execveat, "execveat");
    VS_RESOLVE(execvpe, "execvpe");
    VS_RESOLVE(fexecve, "fexecve");
    VS_RESOLVE(posix_spawn, "posix_spawn");
    VS_RESOLVE(posix_spawnp, "posix_spawnp");
    VS_RESOLVE(system, "system");
    VS_RESOLVE(popen, "popen");
}

// "NAME=value" of the variable as this process found it, kept for its children.
static char* KeepEntry(const char* name) {
    const char* value = getenv(name);
    if (!value)
        return NULL;
    const size_t length = strlen(name) + 1 + strlen(value) + 1;
    char* entry = malloc(length);
    if (entry)
        snprintf(entry, length, "%s=%s", name, value);
    return entry;
}

static void RememberInheritance(struct vs_inheritance* inheritance) {
    Dl_info self;
    if (dladdr(&g_hook, &self) && self.dli_fname && self.dli_fname[0] == '/' &&
        strlen(self.dli_fname) < sizeof inheritance->self)
        strcpy(inheritance->self, self.dli_fname);
    struct stat status;
    if (inheritance->self[0] && stat(inheritance->self, &status) == 0) {
        inheritance->self_device = status.st_dev;
        inheritance->self_inode = status.st_ino;
        inheritance->self_size = status.st_size;
        inheritance->self_file_known = true;
    }
    inheritance->settings = KeepEntry(VS_SETTINGS_VARIABLE);
    inheritance->direct = KeepEntry(VS_DIRECT_VARIABLE);
    inheritance->identity_known =
        inheritance->self[0] && !vs_read_object_identity(inheritance->self, &inheritance->identity);
}

static void ReadNameservers(struct vs_policy* policy) {
    char text[16384];
    const int fd = open("/etc/resolv.conf", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t length = 0;
    for (;;) {
        const ssize_t got = read(fd, text + length, sizeof text - 1 - length);
        if (got > 0 && (length += (size_t)got) < sizeof text - 1)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    close(fd);
    text[length] = '\0';
    policy->nameserver_count = vs_parse_nameservers(text, policy->nameservers, VS_NAMESERVERS_MAX);
}

// proxy32.dll from this library's own directory: a missing or broken one leaves the hook in
// place and every proxied connect failing, rather than the application unhooked.
static void LoadProxyLibrary(struct vs_hook_state* hook) {
    Dl_info self;
    if (!dladdr(&g_hook, &self) || !self.dli_fname || !strchr(self.dli_fname, '/')) {
        vs_log(&hook->log, VS_LOG_ERROR, "cannot tell the directory of the hook library");
        return;
    }
    char path[PATH_MAX];
    const size_t directory = (size_t)(strrchr(self.dli_fname, '/') - self.dli_fname) + 1;
    if (directory + sizeof kProxyLibrary > sizeof path) {
        vs_log(&hook->log, VS_LOG_ERROR, "the hook library's path is too long");
        return;
    }
    memcpy(path, self.dli_fname, directory);
    memcpy(path + directory, kProxyLibrary, sizeof kProxyLibrary);
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void* symbol = library ? dlsym(library, VS_SOCKS_HANDSHAKE_SYMBOL) : NULL;
    if (!symbol) {
        const char* why = dlerror();
        vs_log(&hook->log, VS_LOG_ERROR, "cannot load %s: %s", path, why ? why : "no handshake");
        return;
    }
    memcpy(&hook->handshake, &symbol, sizeof symbol);
}

// The launcher's table file, shared by every process of the application; without it a table of
// our own, which at least a child made by fork shares with us.
static struct vs_name_table* MapNameTable(const struct vs_hook_state* hook) {
    const size_t size = sizeof(struct vs_name_table);
    const char* path = hook->configured ? hook->settings.names_file : "";
    if (path[0]) {
        const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        struct stat status;
        void* table = MAP_FAILED;
        if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
            (size_t)status.st_size == size)
            table = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd >= 0)
            close(fd);
        if (table != MAP_FAILED)
            return table;
        vs_log(&hook->log, VS_LOG_ERROR, "cannot map the name table %s; using one of our own",
               path);
    }
    void* table =
        mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table != MAP_FAILED)
        return table;
    vs_log(&hook->log, VS_LOG_ERROR, "no memory for the name table; names fail");
    return NULL;
}

static void Complain(const char* text) {
    // Without settings there is no log file; the one place left is standard error.
    const ssize_t written = write(STDERR_FILENO, text, strlen(text));
    (void)written;
}

static void Initialise(void) {
    const int saved_errno = errno;
    struct vs_hook_state* hook = &g_hook;
    ResolveRealCalls(&hook->real);
    RememberInheritance(&hook->inheritance);
    hook->log.who = "hooks";

    char error[160] = "";
    const char* settings = getenv(VS_SETTINGS_VARIABLE);
    hook->configured =
        settings && vs_settings_decode(settings, &hook->settings, error, sizeof error);
    if (hook->configured) {
        hook->log.enabled = hook->settings.log_enabled;
        hook->log.level = hook->settings.log_level;
        hook->log.traffic = hook->settings.log_traffic;
        hook->log.file = hook->settings.log_file;
        hook->policy.has_proxy = vs_endpoint_parse(hook->settings.server, &hook->policy.proxy);
        hook->policy.proxy.port = hook->settings.port;
    } else {
        char line[300];
        snprintf(line, sizeof line,
                 "veilstrand hooks: %s %s; connections that would need the proxy fail\n",
                 settings ? "bad" : "no", VS_SETTINGS_VARIABLE);
        Complain(line);
    }

    const char* direct = getenv(VS_DIRECT_VARIABLE);
    if (!direct) {
        vs_direct_default(&hook->policy.direct);
    } else if (!vs_direct_parse(direct, &hook->policy.direct, error, sizeof error)) {
        // Fail closed: a list we cannot read makes nothing direct but the proxy.
        vs_log(&hook->log, VS_LOG_ERROR, "%s: %s; nothing goes direct", VS_DIRECT_VARIABLE, error);
    }

    // Unknown settings could not say whether names may be resolved here: assume not.
    hook->policy.remote_dns = !hook->configured || hook->settings.resolve_dns;
    ReadNameservers(&hook->policy);
    if (hook->policy.remote_dns)
        hook->names = MapNameTable(hook);
    LoadProxyLibrary(hook);
    vs_log(&hook->log, VS_LOG_DETAIL, "loaded into %s: SOCKS%d %s:%u, names resolved %s",
           program_invocation_name, hook->settings.version, hook->settings.server,
           (unsigned)hook->settings.port, hook->policy.remote_dns ? "by the proxy" : "here");
    errno = saved_errno;
}

const struct vs_hook_state* vs_hook(void) {
    pthread_once(&g_once, Initialise);
    return &g_hook;
}

// At load, while the process has one thread: later the first wrapped call would pay for it,
// and a fork in the middle of it could leave a child waiting for ever.
__attribute__((constructor)) static void LoadHook(void) {
    vs_hook();
}
