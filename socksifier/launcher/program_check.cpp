/*
 * Wraps the C checks of entry_check.h in C++ strings, turning their null-or-reason results into a
 * bool with an error, or into an empty string for success. The identity read from the hook library
 * is what CheckProgram compares programs against.
 */
#include "socksifier/launcher/program_check.h"

#include <climits>

#include "socksifier/common/entry_check.h"

namespace vss {

bool ReadSharedObjectIdentity(const std::string& path, ElfIdentity& out, std::string& error) {
    vs_elf_identity identity{};
    if (const char* why = vs_read_object_identity(path.c_str(), &identity)) {
        error = why;
        return false;
    }
    out = {identity.elf_class, identity.data, identity.machine};
    return true;
}

std::string FindProgram(const std::string& name, const char* path, std::string& error) {
    char found[PATH_MAX];
    const char* why = nullptr;
    if (vs_find_program(name.c_str(), path, found, sizeof found, &why))
        return found;
    error = why;
    return "";
}

std::string CheckProgram(const std::string& path, const ElfIdentity& hook) {
    const vs_elf_identity identity{hook.elfClass, hook.data, hook.machine};
    char why[1024];
    // The reason may lie in the local buffer, so it is copied into the returned string before that
    // buffer goes.
    const char* refused = vs_check_program(path.c_str(), &identity, why, sizeof why);
    return refused ? refused : "";
}

}  // namespace vss
