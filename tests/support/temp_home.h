#pragma once

#include <string>
#include <vector>

namespace test {

// A private home for one test: a fresh directory with XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR and TMPDIR pointing inside it. The environment and the directory are
// restored and removed when it goes out of scope.
class TempHome {
public:
    TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();

    const std::string& root() const { return root_; }
    std::string config() const { return root_ + "/config"; }
    std::string data() const { return root_ + "/data"; }
    std::string runtime() const { return root_ + "/runtime"; }

    // Sets or clears (null) an environment variable until the home goes away.
    void SetEnv(const char* name, const char* value);
    // Clears the proxy variables of the environment, so that nothing of ours goes through a
    // proxy a test did not choose.
    void ClearProxyEnvironment();

private:
    std::string root_;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// Whole contents of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

// Waits, within a generous bound, until the file at `path` holds `text`; whether it does.
bool WaitUntilFileHas(const std::string& path, const std::string& text);

// Removes a directory tree (for test clean-up; does not follow symbolic links).
void RemoveTree(const std::string& path);

}  // namespace test
