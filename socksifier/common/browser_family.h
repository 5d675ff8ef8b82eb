#pragma once

// The browsers we know, and what makes one of them an instance of its own on an anonymous
// profile: a browser started while the user's own is open would otherwise hand its page to
// that one, which fetches it without the proxy. The program's own launches and the hook's exec
// wrappers use this one table and these rules.
//
// Plain C without any allocation or lock: the hook runs it on its exec paths, also in a child
// made by vfork. Buffers are the caller's or on the stack. Every function is reentrant.

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum vs_browser_family { VS_BROWSER_OTHER = 0, VS_BROWSER_CHROMIUM, VS_BROWSER_FIREFOX };

// At most this many options are put in front of a browser's own arguments.
enum { VS_BROWSER_OPTIONS_MAX = 3 };

// The family of a program by its file name alone (what follows the last '/').
enum vs_browser_family vs_browser_family_of_name(const char* path);

// The family of the program at `path`: by its file name, by the name of each link on the way
// to the file, and for a "#!" script (the usual wrappers) by the programs its text names.
// VS_BROWSER_OTHER for anything unknown or unreadable. errno is kept.
enum vs_browser_family vs_browser_family_of(const char* path);

// The folder of a family's profile below the base: "chromium" or "firefox"; null for others.
const char* vs_browser_profile_name(enum vs_browser_family family);

// Makes `<base>/<profile name>` for `family` and writes its path to `out`. `base` must be
// absolute; missing folders on the way are made 0700. The base and the profile must be
// directories, not links, owned by the effective user; one open to others is made 0700. False
// with errno set (EINVAL for another family or a relative base, ENAMETOOLONG, ELOOP for a
// link, EPERM for a folder of someone else's, or the failed call's).
bool vs_browser_profile_make(const char* base, enum vs_browser_family family, char* out,
                             size_t capacity);

// Whether a browser of `family` with `arguments` (its own, without the program name;
// null-terminated) is one of the browser's own helper processes, which never open a page of
// their own and take their profile from the browser: Chromium's "--type=..." (before a "--"),
// Firefox's "-contentproc" first or "forkserver" last, as the browsers tell them.
bool vs_browser_is_helper(enum vs_browser_family family, char* const arguments[]);

// The options that make a browser of `family` with `arguments` (its own, without the program
// name; null-terminated) an instance of its own on `profile`: Chromium
// "--user-data-dir=<profile>"; Firefox "--no-remote" and "--profile" "<profile>", each only
// when `arguments` lack it, so that a profile the caller names is kept and a wrapper's second
// exec gets nothing twice. None for another family, nor for a helper process (above).
// Writes pointers to them into `options` (room for VS_BROWSER_OPTIONS_MAX) with their text in
// `text`; returns how many, or -1 with errno ENAMETOOLONG when `capacity` is too small.
int vs_browser_options(enum vs_browser_family family, const char* profile, char* const arguments[],
                       char* options[], char* text, size_t capacity);

#ifdef __cplusplus
}
#endif
