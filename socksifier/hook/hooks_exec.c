// The exec and spawn calls of the hook library. A program started from here carries the hook
// and its settings even when it is given an environment without them (env -i, a language's
// subprocess with its own environment), and a program the hook cannot enter (static,
// set-user-ID, file capabilities, Go, another machine) is refused with a line on standard error
// instead of running with direct connections. What exec would refuse by itself (a missing
// file, say) is left to the real call, so that PATH searches behave as they always do.
//
// No memory is allocated on these paths: after vfork the child shares the parent's heap.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "socksifier/hook/hook_state.h"

extern char** environ;

static const char kPreloadName[] = "LD_PRELOAD=";

static bool StartsWith(const char* entry, const char* prefix) {
    return strncmp(entry, prefix, strlen(prefix)) == 0;
}

// Entries the hook sets itself: the preload list, and its settings, which a child must not
// lose or exchange.
static bool IsHookEntry(const char* entry) {
    return StartsWith(entry, kPreloadName) || StartsWith(entry, VS_SETTINGS_VARIABLE "=") ||
           StartsWith(entry, VS_DIRECT_VARIABLE "=");
}

// Whether the LD_PRELOAD value `list` names `library` (entries separated by ':' or blanks).
static bool Lists(const char* list, const char* library) {
    const size_t length = strlen(library);
    for (const char* at = list; *at;) {
        const size_t entry = strcspn(at, ": ");
        if (entry == length && strncmp(at, library, length) == 0)
            return true;
        at += entry;
        if (*at)
            ++at;
    }
    return false;
}

static size_t CountEntries(char* const env[]) {
    size_t count = 0;
    while (env && env[count])
        ++count;
    return count;
}

// An exec or spawn call, made with the environment the hook built.
typedef int (*start_fn)(void* call, char* const env[]);

// Builds, on the stack, `env` with the hook's entries put back, and makes `call` with it.
static int WithInheritance(const struct vs_inheritance* inheritance, char* const env[],
                           start_fn start, void* call) {
    const size_t count = CountEntries(env);
    const char* preload = NULL;
    for (size_t i = 0; i < count; ++i) {
        if (StartsWith(env[i], kPreloadName))
            preload = env[i] + sizeof kPreloadName - 1;
    }
    const bool listed = !inheritance->self[0] || (preload && Lists(preload, inheritance->self));
    char preloadEntry[sizeof kPreloadName + (preload ? strlen(preload) + 1 : 0) +
                      strlen(inheritance->self) + 1];
    if (listed)
        snprintf(preloadEntry, sizeof preloadEntry, "%s%s", kPreloadName, preload ? preload : "");
    else
        snprintf(preloadEntry, sizeof preloadEntry, "%s%s%s%s", kPreloadName,
                 preload ? preload : "", preload && *preload ? ":" : "", inheritance->self);

    char* built[count + 4];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!IsHookEntry(env[i]))
            built[n++] = env[i];
    }
    if (preload || !listed)
        built[n++] = preloadEntry;
    if (inheritance->settings)
        built[n++] = inheritance->settings;
    if (inheritance->direct)
        built[n++] = inheritance->direct;
    built[n] = NULL;
    return start(call, built);
}

// 0 when `path` may be started; EACCES after a line on standard error when it would run
// without the hook.
static int Admit(const struct vs_hook_state* hook, const char* path) {
    if (!hook->inheritance.identity_known)
        return 0;  // cannot judge; the launcher judged the application itself
    const int saved_errno = errno;
    char why[512];
    const enum vs_program_verdict verdict =
        vs_judge_program(path, &hook->inheritance.identity, why, sizeof why);
    errno = saved_errno;
    if (verdict != VS_PROGRAM_UNPROTECTED)
        return 0;
    char line[PATH_MAX + sizeof why + 80];
    const int length = snprintf(
        line, sizeof line, "veilstrand hooks: %s %s; not started: it would run without the proxy\n",
        path, why);
    if (length > 0) {
        const ssize_t written = write(STDERR_FILENO, line, strlen(line));
        (void)written;
    }
    vs_log(&hook->log, VS_LOG_ERROR, "%s %s; not started", path, why);
    return EACCES;
}

// `file` as execvp and posix_spawnp will find it with this process's PATH; `file` itself when
// it is not found (the real call then fails as it should).
static const char* Located(const char* file, char* out, size_t capacity) {
    const char* why = NULL;
    return vs_find_program(file, getenv("PATH"), out, capacity, &why) ? out : file;
}

struct exec_call {
    const struct vs_hook_state* hook;
    const char* path;
    char* const* argv;
    int fd;
};

static int CallExecve(void* context, char* const env[]) {
    const struct exec_call* call = context;
    return call->hook->real.execve(call->path, call->argv, env);
}

static int CallExecvpe(void* context, char* const env[]) {
    const struct exec_call* call = context;
    return call->hook->real.execvpe(call->path, call->argv, env);
}

static int CallFexecve(void* context, char* const env[]) {
    const struct exec_call* call = context;
    return call->hook->real.fexecve(call->fd, call->argv, env);
}

// An exec of `judged` (the file that will run) through `start`; -1 with errno on failure.
static int Exec(const char* judged, struct exec_call* call, start_fn start, char* const env[]) {
    const int refused = Admit(call->hook, judged);
    if (refused) {
        errno = refused;
        return -1;
    }
    return WithInheritance(&call->hook->inheritance, env, start, call);
}

VS_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.execve) {
        errno = ENOSYS;
        return -1;
    }
    struct exec_call call = {hook, path, argv, -1};
    return Exec(path, &call, CallExecve, envp);
}

VS_EXPORT int execv(const char* path, char* const argv[]) {
    return execve(path, argv, environ);
}

VS_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.execvpe) {
        errno = ENOSYS;
        return -1;
    }
    char found[PATH_MAX];
    struct exec_call call = {hook, file, argv, -1};
    return Exec(Located(file, found, sizeof found), &call, CallExecvpe, envp);
}

VS_EXPORT int execvp(const char* file, char* const argv[]) {
    return execvpe(file, argv, environ);
}

VS_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.fexecve) {
        errno = ENOSYS;
        return -1;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    struct exec_call call = {hook, path, argv, fd};
    return Exec(path, &call, CallFexecve, envp);
}

// The arguments of execl and its kin, up to the terminating null pointer, as an argv on the
// stack; then `envp` for execle.
#define VS_COLLECT_ARGUMENTS(first, with_envp) \
    va_list count_args;                        \
    va_start(count_args, first);               \
    size_t argc = 1;                           \
    while (va_arg(count_args, char*))          \
        ++argc;                                \
    va_end(count_args);                        \
    char* argv[argc + 1];                      \
    char* const* envp = environ;               \
    va_list args;                              \
    va_start(args, first);                     \
    argv[0] = (char*)(first);                  \
    for (size_t i = 1; i <= argc; ++i)         \
        argv[i] = va_arg(args, char*);         \
    if (with_envp)                             \
        envp = va_arg(args, char* const*);     \
    va_end(args)

VS_EXPORT int execl(const char* path, const char* arg, ...) {
    VS_COLLECT_ARGUMENTS(arg, false);
    (void)envp;
    return execve(path, argv, environ);
}

VS_EXPORT int execle(const char* path, const char* arg, ...) {
    VS_COLLECT_ARGUMENTS(arg, true);
    return execve(path, argv, envp);
}

VS_EXPORT int execlp(const char* file, const char* arg, ...) {
    VS_COLLECT_ARGUMENTS(arg, false);
    (void)envp;
    return execvpe(file, argv, environ);
}

struct spawn_call {
    const struct vs_hook_state* hook;
    bool search;
    pid_t* pid;
    const char* path;
    const posix_spawn_file_actions_t* actions;
    const posix_spawnattr_t* attributes;
    char* const* argv;
};

static int CallSpawn(void* context, char* const env[]) {
    const struct spawn_call* call = context;
    return (call->search ? call->hook->real.posix_spawnp : call->hook->real.posix_spawn)(
        call->pid, call->path, call->actions, call->attributes, call->argv, env);
}

// posix_spawn reports failure by its result, not errno.
static int Spawn(struct spawn_call* call, const char* judged, char* const envp[]) {
    if (!(call->search ? call->hook->real.posix_spawnp : call->hook->real.posix_spawn))
        return ENOSYS;
    const int refused = Admit(call->hook, judged);
    if (refused)
        return refused;
    return WithInheritance(&call->hook->inheritance, envp, CallSpawn, call);
}

VS_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                          const posix_spawnattr_t* attributes, char* const argv[],
                          char* const envp[]) {
    struct spawn_call call = {vs_hook(), false, pid, path, actions, attributes, argv};
    return Spawn(&call, path, envp);
}

VS_EXPORT int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[],
                           char* const envp[]) {
    struct spawn_call call = {vs_hook(), true, pid, file, actions, attributes, argv};
    char found[PATH_MAX];
    return Spawn(&call, Located(file, found, sizeof found), envp);
}
