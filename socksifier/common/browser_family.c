/*
 * Works out from an executable's path which browser family it belongs to, then prepares a separate
 * profile for that family. The family comes from the file name, else from the links it leads
 * through, else from the text of a script. It then selects the folder that
 * vs_browser_profile_make() creates and the arguments that vs_browser_options() adds for it.
 * Results go into the caller's buffers and nothing is allocated; the option pointers point into
 * `text`, which must therefore outlive them.
 */
#include "socksifier/common/browser_family.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

struct known_browser {
    const char* name;
    enum vs_browser_family family;
};

// Executable names and Flatpak application ids.
static const struct known_browser kKnownBrowsers[] = {
    {"chromium", VS_BROWSER_CHROMIUM},
    {"chromium-browser", VS_BROWSER_CHROMIUM},
    {"chrome", VS_BROWSER_CHROMIUM},
    {"google-chrome", VS_BROWSER_CHROMIUM},
    {"google-chrome-stable", VS_BROWSER_CHROMIUM},
    {"google-chrome-beta", VS_BROWSER_CHROMIUM},
    {"google-chrome-unstable", VS_BROWSER_CHROMIUM},
    {"brave", VS_BROWSER_CHROMIUM},
    {"brave-browser", VS_BROWSER_CHROMIUM},
    {"microsoft-edge", VS_BROWSER_CHROMIUM},
    {"microsoft-edge-stable", VS_BROWSER_CHROMIUM},
    {"vivaldi", VS_BROWSER_CHROMIUM},
    {"vivaldi-stable", VS_BROWSER_CHROMIUM},
    {"opera", VS_BROWSER_CHROMIUM},
    {"org.chromium.Chromium", VS_BROWSER_CHROMIUM},
    {"com.google.Chrome", VS_BROWSER_CHROMIUM},
    {"com.brave.Browser", VS_BROWSER_CHROMIUM},
    {"com.microsoft.Edge", VS_BROWSER_CHROMIUM},
    {"firefox", VS_BROWSER_FIREFOX},
    {"firefox-esr", VS_BROWSER_FIREFOX},
    {"firefox-bin", VS_BROWSER_FIREFOX},
    {"librewolf", VS_BROWSER_FIREFOX},
    {"waterfox", VS_BROWSER_FIREFOX},
    {"icecat", VS_BROWSER_FIREFOX},
    {"iceweasel", VS_BROWSER_FIREFOX},
    {"floorp", VS_BROWSER_FIREFOX},
    {"org.mozilla.firefox", VS_BROWSER_FIREFOX},
    {"io.gitlab.librewolf-community", VS_BROWSER_FIREFOX},
};

// Links followed before giving up, as the kernel does.
enum { kMaxLinks = 40 };
// The part of a script read for the programs it names: wrappers are short.
enum { kScriptBytes = 8192 };

// The family of the file name in `path[0, length)`: what follows its last '/'.
static enum vs_browser_family FamilyOfName(const char* path, size_t length) {
    // Without a '/' the whole text is the name; after a final '/' the name is empty and matches
    // nothing. In "/usr/bin/firefox" (16 characters) the name starts at 9 and has 7.
    const char* name = path;
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '/')
            name = path + i + 1;
    }
    const size_t name_length = length - (size_t)(name - path);
    for (size_t i = 0; i < sizeof kKnownBrowsers / sizeof kKnownBrowsers[0]; ++i) {
        const char* known = kKnownBrowsers[i].name;
        // A name inside a script's text has no terminator, so the lengths must agree before the
        // bytes are compared. Only whole names match: "firefox-x" is not "firefox".
        if (strlen(known) == name_length && memcmp(known, name, name_length) == 0)
            return kKnownBrowsers[i].family;
    }
    return VS_BROWSER_OTHER;
}

enum vs_browser_family vs_browser_family_of_name(const char* path) {
    return path ? FamilyOfName(path, strlen(path)) : VS_BROWSER_OTHER;
}

// Quotes, spaces, '=' and '$' end a word, so `B="/opt/brave"` yields "B" and "/opt/brave".
static bool WordCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/';
}

// The programs a script names: each word of its text that could be a path, by its file name.
static enum vs_browser_family FamilyOfScript(const char* path) {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming our controlling one.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return VS_BROWSER_OTHER;
    char text[kScriptBytes];
    ssize_t length;
    do
        length = read(fd, text, sizeof text);
    while (length < 0 && errno == EINTR);
    close(fd);
    // Also covers a failed read and a file too short to hold the two characters. Without "#!" the
    // file is not searched, so names that merely occur in a binary do not count.
    if (length < 2 || text[0] != '#' || text[1] != '!')
        return VS_BROWSER_OTHER;
    size_t start = 0;
    // Runs one step past the text so that a word reaching its end is looked up too. The first
    // known name wins, even in a script's comment: "#!/bin/sh", then "exec /opt/firefox", passes
    // over "sh" and "exec" and returns Firefox.
    for (size_t i = 0; i <= (size_t)length; ++i) {
        if (i < (size_t)length && WordCharacter((unsigned char)text[i]))
            continue;
        if (i > start) {
            const enum vs_browser_family family = FamilyOfName(text + start, i - start);
            if (family != VS_BROWSER_OTHER)
                return family;
        }
        start = i + 1;
    }
    return VS_BROWSER_OTHER;
}

// Replaces `path` by the target of the link it names; false when it names none (or the
// target does not fit).
static bool FollowLink(char path[PATH_MAX]) {
    char target[PATH_MAX];
    // readlink() writes no terminator, so one byte is kept free for it. It fails on anything but a
    // link, which is how the walk in vs_browser_family_of() normally ends.
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    if (target[0] == '/') {
        memcpy(path, target, (size_t)length + 1);
        return true;
    }
    // Relative to the link's own directory.
    const char* slash = strrchr(path, '/');
    // The part up to and including the last '/' stays: "/usr/bin/www" linked to "firefox" keeps 9
    // characters and becomes "/usr/bin/firefox". Without a '/' the target replaces everything.
    const size_t directory = slash ? (size_t)(slash - path) + 1 : 0;
    if (directory + (size_t)length >= PATH_MAX)
        return false;
    memcpy(path + directory, target, (size_t)length + 1);
    return true;
}

enum vs_browser_family vs_browser_family_of(const char* path) {
    if (!path || !path[0])
        return VS_BROWSER_OTHER;
    // Failed lookups are normal here, so the caller's errno is put back at the end.
    const int saved = errno;
    enum vs_browser_family family = VS_BROWSER_OTHER;
    char current[PATH_MAX];
    const size_t length = strlen(path);
    if (length < sizeof current) {
        memcpy(current, path, length + 1);
        // x-www-browser names the browser through /etc/alternatives; each step may name it.
        for (int hop = 0; hop <= kMaxLinks; ++hop) {
            // The name is tested before the link is followed, so a known name settles the family
            // whatever it points to.
            family = vs_browser_family_of_name(current);
            if (family != VS_BROWSER_OTHER || !FollowLink(current))
                break;
        }
        // `current` is now the last target reached, so a wrapper script is read under the path
        // where the links ended.
        if (family == VS_BROWSER_OTHER)
            family = FamilyOfScript(current);
    }
    errno = saved;
    return family;
}

// The result serves as the folder name under the base, so changing a string would start an empty
// profile beside the existing one. NULL makes vs_browser_profile_make() refuse the family.
const char* vs_browser_profile_name(enum vs_browser_family family) {
    switch (family) {
        case VS_BROWSER_CHROMIUM:
            return "chromium";
        case VS_BROWSER_FIREFOX:
            return "firefox";
        case VS_BROWSER_OTHER:
            break;
    }
    return NULL;
}

// The directory `name` under `at`, opened without following a link, owned by us and private.
static int OpenPrivate(int at, const char* name) {
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    int error = 0;
    // The checks go through the descriptor, so they concern the very directory that was opened.
    // Another owner is refused, but a loose mode is tightened: 0755 & 077 is 055, so it becomes
    // 0700.
    if (fstat(fd, &info) != 0)
        error = errno;
    else if (info.st_uid != geteuid())
        error = EPERM;
    else if ((info.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)
        error = errno;
    if (error == 0)
        return fd;
    close(fd);
    // Set after close(), which may change errno; vs_browser_profile_make() relies on seeing ENOENT
    // here.
    errno = error;
    return -1;
}

// Each missing folder of the absolute `path`, made 0700; those that exist stay as they are.
static void MakeFolders(char* path) {
    // Starts after the leading '/', which would otherwise be cut to an empty path. "/a/b/c" makes
    // "/a", "/a/b" and, after the loop, "/a/b/c". Failures are ignored because the OpenPrivate()
    // that follows reports them.
    for (char* at = strchr(path + 1, '/'); at; at = strchr(at + 1, '/')) {
        *at = '\0';
        (void)mkdir(path, 0700);
        *at = '/';
    }
    (void)mkdir(path, 0700);
}

// On failure errno tells the cause and `out` is untouched; folders made by then remain.
bool vs_browser_profile_make(const char* base, enum vs_browser_family family, char* out,
                             size_t capacity) {
    const char* name = vs_browser_profile_name(family);
    if (!name || !base || base[0] != '/') {
        errno = EINVAL;
        return false;
    }
    size_t length = strlen(base);
    while (length > 1 && base[length - 1] == '/')
        --length;
    // "/data//" is trimmed to 5 characters, so with "firefox" this is 5 + 1 + 7 + 1 = 14 bytes.
    const size_t needed = length + 1 + strlen(name) + 1;
    char path[PATH_MAX];
    if (needed > sizeof path || needed > capacity) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(path, base, length);
    path[length] = '\0';
    int directory = OpenPrivate(AT_FDCWD, path);
    // Only a missing base is created; one that fails the checks is not retried.
    if (directory < 0 && errno == ENOENT) {
        MakeFolders(path);
        directory = OpenPrivate(AT_FDCWD, path);
    }
    if (directory < 0)
        return false;
    int profile = -1;
    // A profile from an earlier run is reused once it passes the same checks. Working relative to
    // the open base keeps both steps in the directory just checked, even if its path is renamed.
    if (mkdirat(directory, name, 0700) == 0 || errno == EEXIST)
        profile = OpenPrivate(directory, name);
    const int error = errno;
    close(directory);
    if (profile < 0) {
        errno = error;
        return false;
    }
    close(profile);
    // `needed` fits in `capacity`: base, '/', name and the NUL.
    memcpy(out, path, length);
    out[length] = '/';
    memcpy(out + length + 1, name, strlen(name) + 1);
    return true;
}

// Whether `argument` is `option` or "`option`=value".
static bool IsOption(const char* argument, const char* option, bool any_case) {
    const size_t length = strlen(option);
    const int differs =
        any_case ? strncasecmp(argument, option, length) : strncmp(argument, option, length);
    // Equal leading characters prove that `argument` is at least `length` long, so this index is
    // within it. "-P" and "-P=work" match "-P", but "-private" does not.
    return differs == 0 && (argument[length] == '\0' || argument[length] == '=');
}

// The arguments before Chromium's "--", after which nothing is an option.
static size_t ChromiumOptionCount(char* const arguments[]) {
    size_t count = 0;
    while (arguments[count] && strcmp(arguments[count], "--") != 0)
        ++count;
    return count;
}

// Whether Chromium takes `name` from the arguments with a value that is not empty (it reads
// "-name=" as well as "--name=").
static bool ChromiumHasValue(char* const arguments[], size_t count, const char* name) {
    const size_t length = strlen(name);
    for (size_t i = 0; i < count; ++i) {
        const char* at = arguments[i];
        if (at[0] != '-')
            continue;
        // A lone "-" or "--" leaves `at` on the terminator, which matches no name. "--type=x"
        // counts for "type"; "--type" and "--type=" do not.
        at += at[1] == '-' ? 2 : 1;
        if (strncmp(at, name, length) == 0 && at[length] == '=' && at[length + 1] != '\0')
            return true;
    }
    return false;
}

// Whether Firefox reads one of `options` from the arguments (it ignores their case).
static bool FirefoxHas(char* const arguments[], const char* const options[]) {
    for (size_t i = 0; arguments[i]; ++i) {
        for (size_t j = 0; options[j]; ++j) {
            if (IsOption(arguments[i], options[j], true))
                return true;
        }
    }
    return false;
}

// `arguments` ends with NULL and starts after the program's name, as the tests of its first
// element for Firefox show.
bool vs_browser_is_helper(enum vs_browser_family family, char* const arguments[]) {
    if (!arguments || !arguments[0])
        return false;
    if (family == VS_BROWSER_CHROMIUM)
        return ChromiumHasValue(arguments, ChromiumOptionCount(arguments), "type");
    if (family == VS_BROWSER_FIREFOX) {
        // At least one argument exists here, so looking at `last + 1` stays within the array. The
        // process type counts only in first place and "forkserver" only in last.
        size_t last = 0;
        while (arguments[last + 1])
            ++last;
        return strcasecmp(arguments[0], "-contentproc") == 0 ||
               strcasecmp(arguments[0], "--contentproc") == 0 ||
               strcmp(arguments[last], "forkserver") == 0;
    }
    return false;
}

// Appends `value` as the next option; false when `text` has no room for it.
static bool AddOption(const char* value, char* options[], int* count, char* text, size_t capacity,
                      size_t* used) {
    const size_t length = strlen(value) + 1;
    // The terminator is counted in `length`; when there is no room, nothing is changed.
    if (*used + length > capacity)
        return false;
    memcpy(text + *used, value, length);
    options[(*count)++] = text + *used;
    *used += length;
    return true;
}

// `options` needs room for three pointers, the most Firefox gets, and receives no closing NULL.
// Returns how many were stored, or -1 with errno set, in which case `options` and `text` may be
// partly filled.
int vs_browser_options(enum vs_browser_family family, const char* profile, char* const arguments[],
                       char* options[], char* text, size_t capacity) {
    static char* const kNone[] = {NULL};
    static const char* const kNoRemote[] = {"-no-remote", "--no-remote", NULL};
    static const char* const kProfile[] = {"-profile",        "--profile",        "-P", "--P",
                                           "-ProfileManager", "--ProfileManager", NULL};
    if (!arguments)
        arguments = kNone;
    if (vs_browser_is_helper(family, arguments))
        return 0;
    int count = 0;
    size_t used = 0;
    bool fits = true;
    if (family == VS_BROWSER_CHROMIUM &&
        !ChromiumHasValue(arguments, ChromiumOptionCount(arguments), "user-data-dir")) {
        static const char kUserDataDir[] = "--user-data-dir=";
        const size_t length = strlen(profile);
        // sizeof already counts a terminator: 17 for the option plus 11 for "/p/chromium" is 28
        // bytes. Chromium gets option and path as one argument, Firefox as two.
        fits = sizeof kUserDataDir + length <= capacity;
        if (fits) {
            memcpy(text, kUserDataDir, sizeof kUserDataDir - 1);
            memcpy(text + sizeof kUserDataDir - 1, profile, length + 1);
            options[count++] = text;
        }
    } else if (family == VS_BROWSER_FIREFOX) {
        if (!FirefoxHas(arguments, kNoRemote))
            fits = AddOption("--no-remote", options, &count, text, capacity, &used);
        // A profile chosen in the arguments wins: "-P work" gets only "--no-remote". With no
        // arguments and "/p/firefox", three options are stored, taking 12 + 10 + 11 = 33 bytes of
        // `text`.
        if (fits && !FirefoxHas(arguments, kProfile)) {
            fits = AddOption("--profile", options, &count, text, capacity, &used) &&
                   AddOption(profile, options, &count, text, capacity, &used);
        }
    }
    if (!fits) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return count;
}
