#pragma once

// A browser that any program of the launched tree starts (directly, through xdg-open or
// sensible-browser, a shell, a mail client) runs as an instance of its own on the anonymous
// profile, as a browser launched by name does: otherwise it hands its page to the user's open
// browser, which fetches it from the user's own address.
//
// No memory is allocated: this runs on the exec paths, also after vfork.

#include <limits.h>

#include "socksifier/hook/hook_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// At most this many arguments are put in front of a browser's own.
enum { VS_BROWSER_EXTRA_ARGS = 3 };
// The room an option's text needs.
enum { VS_BROWSER_TEXT_MAX = PATH_MAX + 32 };

// The argv for an exec of `path` (the file that will run) with `argv`: for a browser we know,
// built in `out` (room for the count of `argv` + VS_BROWSER_EXTRA_ARGS + 1 entries) with the
// options that isolate it after argv[0], their text in `text` (VS_BROWSER_TEXT_MAX bytes);
// otherwise `argv` itself. NULL with errno set when it is a browser whose anonymous profile
// cannot be made: the exec must then be refused.
char* const* vs_browser_argv(const struct vs_hook_state* hook, const char* path,
                             char* const argv[], char** out, char* text);

#ifdef __cplusplus
}
#endif
