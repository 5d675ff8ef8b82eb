/*
 * Turns a failed step and its errno into one sentence that names the likely cause.
 * ReadUserNamespaceFacts collects the kernel settings, and ExplainSealFailure tests them against
 * the step and errno in a fixed order, the first match winning. What no special case catches ends
 * in the step's own message plus the errno text.
 */
#include "socksifier/sealed/sealed_diagnosis.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vss {
namespace {

// A file that is missing, unreadable or holds no number gives -1, which the exact tests for 0 and
// 1 below do not match, so an absent setting is not blamed.
long ReadNumber(const char* path) {
    std::FILE* file = std::fopen(path, "re");
    if (!file)
        return -1;
    long value = -1;
    if (std::fscanf(file, "%ld", &value) != 1)
        value = -1;
    std::fclose(file);
    return value;
}

std::string FirstLine(const std::string& text) {
    // Without a newline, find gives npos and substr takes the whole text.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

UserNamespaceFacts ReadUserNamespaceFacts() {
    UserNamespaceFacts facts;
    facts.maxUserNamespaces = ReadNumber("/proc/sys/user/max_user_namespaces");
    facts.apparmorRestrict =
        static_cast<int>(ReadNumber("/proc/sys/kernel/apparmor_restrict_unprivileged_userns"));
    facts.unprivilegedUsernsClone =
        static_cast<int>(ReadNumber("/proc/sys/kernel/unprivileged_userns_clone"));
    facts.privileged = ::geteuid() == 0;
    return facts;
}

std::string ExplainSealFailure(SealStep step, int error, const std::string& detail,
                               const UserNamespaceFacts& facts) {
    const bool denied = error == EPERM || error == EACCES;
    // Tested before ENOSPC, which unshare also gives when the limit is 0: a limit of 0 reads as
    // turned off, a limit of 100 with ENOSPC as used up.
    if (step == SealStep::UserNamespace && facts.maxUserNamespaces == 0)
        return "user namespaces are turned off (user.max_user_namespaces is 0)";
    if (step == SealStep::UserNamespace && error == ENOSPC)
        return "no user namespace left (user.max_user_namespaces is " +
               std::to_string(facts.maxUserNamespaces) + ")";
    // AppArmor lets the unshare through and takes the capabilities inside away, so its
    // refusal shows at whichever step first needs them.
    if (denied && !facts.privileged && facts.apparmorRestrict == 1 && step != SealStep::Mounts)
        return "AppArmor restricts unprivileged user namespaces "
               "(kernel.apparmor_restrict_unprivileged_userns is 1): " +
               std::string(std::strerror(error));
    if (step == SealStep::UserNamespace && denied && !facts.privileged &&
        facts.unprivilegedUsernsClone == 0)
        return "unprivileged user namespaces are turned off "
               "(kernel.unprivileged_userns_clone is 0)";
    if (step == SealStep::UserNamespace && error == EINVAL)
        return "this kernel cannot make user and network namespaces";
    if (step == SealStep::UserNamespace && denied)
        return "a security policy forbids user namespaces here (a container's seccomp filter?): " +
               std::string(std::strerror(error));
    if (step == SealStep::Rules) {
        const std::string said = detail.empty()
                                     ? std::string(error ? std::strerror(error) : "no reason given")
                                     : FirstLine(detail);
        // A text ending in "Operation not supported" gains the hint about the kernel; "Operation
        // not permitted" does not.
        const bool missing = said.find("not supported") != std::string::npos ||
                             said.find("No such file or directory") != std::string::npos;
        return "the nftables rules cannot be installed" +
               std::string(missing ? " (no nf_tables in this kernel?)" : "") + ": " + said;
    }
    // An errno of 0 adds nothing, so a detail that already holds the whole reason comes out
    // unchanged.
    const std::string what = detail.empty() ? std::string("sealing") : detail;
    return what + (error ? std::string(": ") + std::strerror(error) : std::string());
}

}  // namespace vss
