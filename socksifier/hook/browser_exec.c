#include "socksifier/hook/browser_exec.h"

char* const* vs_browser_argv(const struct vs_hook_state* hook, const char* path,
                             char* const argv[], char** out, char* text) {
    (void)hook;
    (void)path;
    (void)out;
    (void)text;
    return argv;
}
