/*
 * Builds the hook's settings from the XML configuration. LoadLauncherConfig reads the file and
 * hands its text to ParseLauncherConfig, which fills the settings field by field and stops at the
 * first error. The loader then completes what depends on this process: the default profile
 * directory, and the absolute form of a relative log path. After a failure the settings may be
 * half filled and must not be used.
 */
#include "socksifier/launcher/launcher_config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

namespace vss {
namespace {

// The value of <param name='name' value='...'/> under `parent`; null when there is none.
const char* ParamValue(const pugi::xml_node& parent, const char* name) {
    // The first param of that name wins if there are several. A param without a value attribute
    // counts as missing, while value='' gives an empty string; callers tell the two apart.
    const pugi::xml_node param = parent.find_child_by_attribute("param", "name", name);
    if (!param)
        return nullptr;
    const pugi::xml_attribute value = param.attribute("value");
    return value ? value.value() : nullptr;
}

bool ParseInteger(const char* text, long low, long high, long& out) {
    const char* end = text + std::strlen(text);
    long value = 0;
    // from_chars ignores the locale and accepts neither leading blanks nor a plus sign. Together
    // with the test that the whole text was used, this rejects "", " 1", "+1" and "1x"; a number
    // too large for long fails as well.
    const auto [stop, failure] = std::from_chars(text, end, value);
    if (failure != std::errc{} || stop != end || stop == text || value < low || value > high)
        return false;
    out = value;
    return true;
}

// An optional integer param of Main; missing means 0.
bool MainInteger(const pugi::xml_node& main, const char* name, int& out, std::string& error) {
    const char* text = ParamValue(main, name);
    long value = 0;
    if (text && !ParseInteger(text, INT_MIN, INT_MAX, value)) {
        error = std::string("Main param ") + name + " is not a number: \"" + text + "\"";
        return false;
    }
    // The range given to ParseInteger is that of int, so the cast loses nothing.
    out = static_cast<int>(value);
    return true;
}

// Copies the whole text with its terminator or nothing at all: a capacity of 8 takes at most 7
// characters. A shortened path or address would name something else, so nothing is truncated.
bool CopyText(const char* text, char* out, std::size_t capacity) {
    const std::size_t length = std::strlen(text);
    if (length >= capacity)
        return false;
    std::memcpy(out, text, length + 1);
    return true;
}

}  // namespace

bool ParseLauncherConfig(std::string_view text, vs_settings& out, std::string& error) {
    // Clearing first makes absent params read as 0 or empty; LoadLauncherConfig relies on this
    // when it tests for an empty browser_profiles.
    out = vs_settings{};
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        error = std::string("not well-formed XML (") + parsed.description() + " at byte " +
                std::to_string(parsed.offset) + ")";
        return false;
    }
    const pugi::xml_node root = document.document_element();
    if (std::strcmp(root.name(), "freecap") != 0) {
        error = "the root element is not freecap";
        return false;
    }
    // A missing Main is no error: pugixml then returns a null node, on which each lookup finds
    // nothing, so the defaults stay.
    const pugi::xml_node main = root.child("Main");
    int logLevel = 0;
    if (!MainInteger(main, "Log", out.log_enabled, error) ||
        !MainInteger(main, "LogLevel", logLevel, error) ||
        !MainInteger(main, "LogTraffic", out.log_traffic, error) ||
        !MainInteger(main, "ResolveDNS", out.resolve_dns, error))
        return false;
    out.log_level = logLevel;
    // The three switches are reduced to 0 or 1, so -3 turns one on; the log level keeps its
    // number.
    out.log_enabled = out.log_enabled != 0;
    out.log_traffic = out.log_traffic != 0;
    out.resolve_dns = out.resolve_dns != 0;
    if (const char* logFile = ParamValue(main, "LogFile");
        logFile && !CopyText(logFile, out.log_file, sizeof out.log_file)) {
        error = "LogFile is too long";
        return false;
    }

    // Where the program keeps the browsers' anonymous profiles; absent, LoadLauncherConfig
    // takes the user's data directory.
    if (const char* profiles = ParamValue(main, "BrowserProfiles"); profiles && profiles[0]) {
        if (profiles[0] != '/') {
            error =
                std::string("BrowserProfiles must be an absolute path, not \"") + profiles + "\"";
            return false;
        }
        if (!CopyText(profiles, out.browser_profiles, sizeof out.browser_profiles)) {
            error = "BrowserProfiles is too long";
            return false;
        }
    }

    // Lookups on a null node give null again, so the one test below covers both a missing
    // sockschain and a missing server.
    const pugi::xml_node server =
        root.child("sockschain").find_child_by_attribute("server", "name", "0");
    if (!server) {
        error = "no proxy: sockschain has no server name='0'";
        return false;
    }
    const char* address = ParamValue(server, "Server");
    const char* port = ParamValue(server, "Port");
    const char* version = ParamValue(server, "Version");
    if (!address || !port || !version) {
        error = "server 0 lacks Server, Port or Version";
        return false;
    }
    long number = 0;
    if (!ParseInteger(port, 1, 65535, number)) {
        error = std::string("Port must be 1 to 65535, not \"") + port + "\"";
        return false;
    }
    // The range check above guarantees that the number fits into 16 bits.
    out.port = static_cast<uint16_t>(number);
    if (!ParseInteger(version, 4, 5, number)) {
        error = std::string("Version must be 4 or 5, not \"") + version + "\"";
        return false;
    }
    out.version = static_cast<int>(number);
    if (!CopyText(address, out.server, sizeof out.server)) {
        error = "Server is too long";
        return false;
    }
    // Compared as text, not as a number: a missing, empty or "0" Auth passes, but "00" is refused.
    if (const char* auth = ParamValue(server, "Auth");
        auth && std::strcmp(auth, "0") != 0 && std::strcmp(auth, "") != 0) {
        error = "proxy authentication (Auth) is not supported";
        return false;
    }
    char why[160];
    // Comes last because it judges the settings as a whole, so server, port and version must be in
    // place.
    if (!vs_settings_valid(&out, why, sizeof why)) {
        error = std::string(why) + ", not \"" + address + "\"";
        return false;
    }
    return true;
}

// A relative path is treated like an absent one, since its meaning would change with the current
// directory. With dataHome "data" and home "/home/u" the base becomes "/home/u/.local/share".
std::string DefaultBrowserProfiles(const char* dataHome, const char* home) {
    std::string data;
    if (dataHome && dataHome[0] == '/') {
        data = dataHome;
    } else {
        std::string user = home && home[0] == '/' ? home : "";
        if (user.empty()) {
            // The effective user is looked up. The entry belongs to the C library and a later
            // lookup may overwrite it, so its directory is copied into a string at once.
            const passwd* entry = ::getpwuid(::geteuid());
            user = entry && entry->pw_dir ? entry->pw_dir : "/";
        }
        data = user + "/.local/share";
    }
    return data + "/Veilstrand/browser-profiles";
}

bool LoadLauncherConfig(const std::string& path, vs_settings& out, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // An empty file gets past this test and is turned down by the parser, which finds no root
    // element.
    if (file.bad()) {
        error = "cannot read it";
        return false;
    }
    if (!ParseLauncherConfig(text.str(), out, error))
        return false;
    // A configured directory takes precedence; the environment is consulted when the parser left
    // the field empty.
    if (out.browser_profiles[0] == '\0') {
        const std::string profiles =
            DefaultBrowserProfiles(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
        if (!CopyText(profiles.c_str(), out.browser_profiles, sizeof out.browser_profiles)) {
            error = "the data directory's path is too long";
            return false;
        }
    }
    if (out.log_file[0] != '\0' && out.log_file[0] != '/') {
        char directory[PATH_MAX];
        if (!::getcwd(directory, sizeof directory)) {
            error = "cannot tell the current directory for the relative LogFile";
            return false;
        }
        // Joined in a separate string, because log_file is both source and destination. The length
        // is checked again: "a.log" fitted, but with the directory in front it may not.
        const std::string absolute = std::string(directory) + "/" + out.log_file;
        if (!CopyText(absolute.c_str(), out.log_file, sizeof out.log_file)) {
            error = "LogFile is too long";
            return false;
        }
    }
    return true;
}

}  // namespace vss
