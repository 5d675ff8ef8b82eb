#pragma once

// A forked child for the sealed namespace's tests: the namespaces are entered by the child, so
// the test process keeps its own, and what the child found comes back as text.

#include <functional>
#include <string>

namespace sealed_test {

enum class As { Root, Nobody };

// Runs `body` in a child, first as the user `as` says (nobody: uid and gid 65534, no
// supplementary groups). Returns what `body` returned, or a line saying how the child died.
std::string InChild(As as, const std::function<std::string()>& body);

// A directory of the user `as` says (inside a user namespace root has no power over nobody's
// files, nor nobody over root's), removed with its contents at the end.
class RunDirectory {
public:
    explicit RunDirectory(As as = As::Nobody);
    ~RunDirectory();
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace sealed_test
