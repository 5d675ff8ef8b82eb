/*
 * Gives a test its own directory tree and environment, and offers small file helpers. The TempHome
 * constructor makes the directories first and then points the XDG variables at them through
 * SetEnv(), which logs each old value in saved_. The destructor replays that log and removes the
 * tree.
 */
#include "tests/support/temp_home.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vs-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so afterwards pattern holds the real path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const std::string& dir : {config(), data(), runtime()})
        ::mkdir(dir.c_str(), 0700);
    SetEnv("XDG_CONFIG_HOME", config().c_str());
    SetEnv("XDG_DATA_HOME", data().c_str());
    SetEnv("XDG_RUNTIME_DIR", runtime().c_str());
}

TempHome::~TempHome() {
    // Newest first, so that a variable set twice ends at its first value: going from "1" to "2" to
    // "3" logs "1" and "2", and undoing sets "2", then "1".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second.first)
            ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
    RemoveTree(root_);
}

void TempHome::SetEnv(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The flag tells a variable that was unset from one that was empty. The old value is copied
    // before setenv can invalidate the pointer.
    saved_.push_back({name, {old != nullptr, old ? old : ""}});
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

void TempHome::ClearProxyEnvironment() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        SetEnv(name, nullptr);
    SetEnv("no_proxy", "*");
    SetEnv("NO_PROXY", "*");
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

bool WaitUntilFileHas(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A file that does not exist yet reads as "", so the wait also covers its creation. Rereading
    // the whole file finds text that arrived in several writes.
    while (ReadFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    // Give back write access that a test may have taken away, so that removal can go on.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so without the second test a link to a directory would
        // change permissions outside the tree. The change comes before the increment that descends
        // into the directory.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path, ignored);
}

}  // namespace test
