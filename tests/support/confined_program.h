#pragma once

#include <string>
#include <vector>

namespace test {

// What a confined program finds at its folder.
enum class FolderFault {
    ReadOnly,  // the folder as it is, mounted read-only
    Full,      // a small file system holding a copy of the kept file and filled to the brim
};

// A program (argv[0] a path) run with our environment in a mount namespace of its own (and a
// user namespace when we are not root), where `folder` shows `fault`; the rest of the file
// system is shared. Permissions cannot stand in for this: CI runs as root. When the program
// has ended, the file `kept` in the folder (if one is named) is copied to `keptCopy`, so that a
// test sees it as the program left it. Standard output and error go to `outputStem`.out and
// .err.
class ConfinedProgram {
public:
    ConfinedProgram(const std::vector<std::string>& argv, const std::string& folder,
                    FolderFault fault, const std::string& outputStem, const std::string& kept = "",
                    const std::string& keptCopy = "");
    ConfinedProgram(const ConfinedProgram&) = delete;
    ConfinedProgram& operator=(const ConfinedProgram&) = delete;
    // Kills it when it still runs.
    ~ConfinedProgram();

    // Why the namespace or the folder could not be made (the test then skips); empty when the
    // program runs.
    const std::string& unavailable() const { return unavailable_; }

    // Sends a signal to the program.
    void Signal(int signalNumber);
    // Waits for the end within a generous bound: the exit status, 128 + the signal number when
    // a signal ended it, -1 when it did not end in time (it is killed then).
    int Wait();

    std::string Out() const;
    std::string Err() const;

private:
    int pid_ = -1;
    std::string outputStem_;
    std::string unavailable_;
};

// A user as the program names the owner of a file it refuses: "nobody (uid 65534)".
std::string OwnerText(unsigned uid);

}  // namespace test
