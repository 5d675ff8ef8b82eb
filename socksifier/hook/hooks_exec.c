// The exec and spawn calls of the hook library. A program started from here carries the hook
// and its settings even when it is given an environment without them (env -i, a language's
// subprocess with its own environment), and a program the hook cannot enter (static,
// set-user-ID, file capabilities, Go, another machine) is refused with a line on standard error
// instead of running with direct connections. What exec would refuse by itself (a missing
// file, say) is left to the real call, so that PATH searches behave as they always do.
//
// No memory is allocated on these paths: after vfork the child shares the parent's heap.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "socksifier/hook/browser_exec.h"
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

// EACCES, after a line on standard error and one in the log: `path` is not started.
static int Refuse(const struct vs_hook_state* hook, const char* path, const char* why) {
    char line[2 * PATH_MAX + 600];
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

// The sandbox this process runs in, when it is one known to give its programs a file system
// of their own; NULL otherwise.
static const char* Sandbox(void) {
    if (access("/.flatpak-info", F_OK) == 0)
        return "Flatpak";
    if (strcmp(program_invocation_short_name, "bwrap") == 0)
        return "bubblewrap";
    char program[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) {
        program[length] = '\0';
        const char* name = strrchr(program, '/');
        if (name && strcmp(name + 1, "bwrap") == 0)
            return "bubblewrap";
    }
    return NULL;
}

// Whether a program started from here would find this library where LD_PRELOAD names it: a
// sandbox may have hidden it (a tmpfs over its folder, a private /tmp) or put another file
// there, and the loader then skips it with no more than a warning. A file of the same size
// counts as a fresh copy of it (the runner writes its files by renaming new ones into place).
static bool HookReachable(const struct vs_inheritance* inheritance) {
    if (!inheritance->self[0])
        return true;  // cannot tell; the launcher named it
    struct stat status;
    if (stat(inheritance->self, &status) != 0 || access(inheritance->self, R_OK) != 0)
        return false;
    if (!inheritance->self_file_known)
        return true;
    return (status.st_dev == inheritance->self_device &&
            status.st_ino == inheritance->self_inode) ||
           (S_ISREG(status.st_mode) && status.st_size == inheritance->self_size);
}

// 0 when `path` may be started; EACCES after a line on standard error when it would run
// without the hook.
static int Admit(const struct vs_hook_state* hook, const char* path) {
    const int saved_errno = errno;
    char why[PATH_MAX + 160];
    if (hook->inheritance.identity_known) {
        const enum vs_program_verdict verdict =
            vs_judge_program(path, &hook->inheritance.identity, why, sizeof why);
        errno = saved_errno;
        if (verdict == VS_PROGRAM_UNRUNNABLE)
            return 0;  // exec fails by itself, as it should
        if (verdict == VS_PROGRAM_UNPROTECTED)
            return Refuse(hook, path, why);
    }
    const bool reachable = HookReachable(&hook->inheritance);
    errno = saved_errno;
    if (reachable)
        return 0;
    const char* sandbox = Sandbox();
    errno = saved_errno;
    snprintf(why, sizeof why, "could not load the hook library %s: %s", hook->inheritance.self,
             sandbox ? sandbox : "it is not there");
    if (sandbox)
        strncat(why, " hides it", sizeof why - strlen(why) - 1);
    return Refuse(hook, path, why);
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
    int flags;
};

static int CallExecve(void* context, char* const env[]) {
    const struct exec_call* call = context;
    return call->hook->real.execve(call->path, call->argv, env);
}

static int CallExecveat(void* context, char* const env[]) {
    const struct exec_call* call = context;
    return call->hook->real.execveat(call->fd, call->path, call->argv, env, call->flags);
}

static int CallExecvpe(void* context, char* const env[]) {
    const struct exec_call* call = context;
    return call->hook->real.execvpe(call->path, call->argv, env);
}

static int CallFexecve(void* context, char* const env[]) {
    const struct exec_call* call = context;
    return call->hook->real.fexecve(call->fd, call->argv, env);
}

// The arguments a browser among the programs started gets in front of its own, in `out` and
// `text` of the caller's frame (sized for `argv` as browser_exec.h says).
#define VS_BROWSER_ROOM(argv)                                        \
    char* browser_out[CountEntries(argv) + VS_BROWSER_EXTRA_ARGS + 1]; \
    char browser_text[VS_BROWSER_TEXT_MAX]

// An exec of `judged` (the file that will run) through `start`; -1 with errno on failure.
static int Exec(const char* judged, struct exec_call* call, start_fn start, char* const env[]) {
    const int refused = Admit(call->hook, judged);
    if (refused) {
        errno = refused;
        return -1;
    }
    VS_BROWSER_ROOM(call->argv);
    call->argv = vs_browser_argv(call->hook, judged, call->argv, browser_out, browser_text);
    if (!call->argv)
        return -1;
    return WithInheritance(&call->hook->inheritance, env, start, call);
}

VS_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.execve) {
        errno = ENOSYS;
        return -1;
    }
    struct exec_call call = {hook, path, argv, -1, 0};
    return Exec(path, &call, CallExecve, envp);
}

// The file execveat runs: `path` itself when absolute or taken from the working directory,
// else through the descriptor's /proc name (the descriptor itself with AT_EMPTY_PATH).
static const char* ExecveatTarget(int dirfd, const char* path, int flags, char* out,
                                  size_t capacity) {
    if ((flags & AT_EMPTY_PATH) && path && !path[0]) {
        snprintf(out, capacity, "/proc/self/fd/%d", dirfd);
        return out;
    }
    if (!path || path[0] == '/' || dirfd == AT_FDCWD)
        return path;
    const int length = snprintf(out, capacity, "/proc/self/fd/%d/%s", dirfd, path);
    return length > 0 && (size_t)length < capacity ? out : path;
}

VS_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                       int flags) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.execveat) {
        errno = ENOSYS;
        return -1;
    }
    char target[PATH_MAX + 32];
    struct exec_call call = {hook, path, argv, dirfd, flags};
    return Exec(ExecveatTarget(dirfd, path, flags, target, sizeof target), &call, CallExecveat,
                envp);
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
    struct exec_call call = {hook, file, argv, -1, 0};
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
    struct exec_call call = {hook, path, argv, fd, 0};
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
    const int saved_errno = errno;
    const int refused = Admit(call->hook, judged);
    if (refused)
        return refused;
    VS_BROWSER_ROOM(call->argv);
    call->argv = vs_browser_argv(call->hook, judged, call->argv, browser_out, browser_text);
    if (!call->argv) {
        const int error = errno;
        errno = saved_errno;
        return error;
    }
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

// Sets `name` to the value of the hook's `entry` ("NAME=value"), or removes it when the hook
// has none, unless it is that already.
static void RestoreVariable(const char* name, const char* entry) {
    const char* current = getenv(name);
    if (!entry) {
        if (current)
            unsetenv(name);
        return;
    }
    const char* value = entry + strlen(name) + 1;
    if (!current || strcmp(current, value) != 0)
        setenv(name, value, 1);
}

// glibc's system and popen start /bin/sh with the process environment through calls no hook
// sees, so the hook's entries go back into it first when the application took them out
// (clearenv, a new environ). Not on an exec path: allocating is fine here.
static void RestoreEnvironment(const struct vs_inheritance* inheritance) {
    const int saved_errno = errno;
    if (inheritance->self[0]) {
        const char* preload = getenv("LD_PRELOAD");
        if (!preload || !Lists(preload, inheritance->self)) {
            const size_t size = (preload ? strlen(preload) : 0) + strlen(inheritance->self) + 2;
            char* value = malloc(size);
            if (value) {
                snprintf(value, size, "%s%s%s", preload ? preload : "",
                         preload && *preload ? ":" : "", inheritance->self);
                setenv("LD_PRELOAD", value, 1);
                free(value);
            }
        }
    }
    RestoreVariable(VS_SETTINGS_VARIABLE, inheritance->settings);
    RestoreVariable(VS_DIRECT_VARIABLE, inheritance->direct);
    errno = saved_errno;
}

static const char kShell[] = "/bin/sh";

VS_EXPORT int system(const char* command) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.system) {
        errno = ENOSYS;
        return -1;
    }
    const int refused = Admit(hook, kShell);
    if (refused) {
        errno = refused;
        return -1;
    }
    RestoreEnvironment(&hook->inheritance);
    return hook->real.system(command);
}

VS_EXPORT FILE* popen(const char* command, const char* mode) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.popen) {
        errno = ENOSYS;
        return NULL;
    }
    const int refused = Admit(hook, kShell);
    if (refused) {
        errno = refused;
        return NULL;
    }
    RestoreEnvironment(&hook->inheritance);
    return hook->real.popen(command, mode);
}
