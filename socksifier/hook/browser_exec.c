#include "socksifier/hook/browser_exec.h"

#include <errno.h>

#include "socksifier/common/browser_family.h"

_Static_assert((int)VS_BROWSER_EXTRA_ARGS >= (int)VS_BROWSER_OPTIONS_MAX,
               "the caller's argv has room for every option");

char* const* vs_browser_argv(const struct vs_hook_state* hook, const char* path, char* const argv[],
                             char** out, char* text) {
    const enum vs_browser_family family = vs_browser_family_of(path);
    if (family == VS_BROWSER_OTHER)
        return argv;
    // Without a program name there is no place for the options after it.
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return NULL;
    }
    if (vs_browser_is_helper(family, argv + 1))
        return argv;
    // Without the place of the profiles a browser cannot be kept from the user's open one.
    const char* base = hook ? hook->settings.browser_profiles : "";
    if (!base[0]) {
        errno = EACCES;
        return NULL;
    }
    char profile[PATH_MAX];
    if (!vs_browser_profile_make(base, family, profile, sizeof profile))
        return NULL;
    char* options[VS_BROWSER_OPTIONS_MAX];
    const int count =
        vs_browser_options(family, profile, argv + 1, options, text, VS_BROWSER_TEXT_MAX);
    if (count < 0)
        return NULL;
    if (count == 0)
        return argv;
    size_t at = 0;
    out[at++] = argv[0];
    for (int i = 0; i < count; ++i)
        out[at++] = options[i];
    for (size_t i = 1; argv[i]; ++i)
        out[at++] = argv[i];
    out[at] = NULL;
    return out;
}
