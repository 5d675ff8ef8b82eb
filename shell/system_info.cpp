/*
 * Checks at start-up that the system is supported and logs the versions in use. Both functions ask
 * platform::QueryOsVersion themselves, so neither depends on the other having run.
 */
#include "shell/system_info.h"

#include <QtGlobal>
#include <cerrno>

#include "platform/system.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "shell/tracer.h"

int CheckOperatingSystem() {
    platform::OsVersion os;
    // A failed query counts as unsupported, just like a system with another name.
    if (platform::QueryOsVersion(os) && os.system == "Linux")
        return 1;
    ShowMessage(nullptr, GetResourceString(IDS_OS_NOT_SUPPORTED), MessageIcon::Error);
    return 0;
}

void LogSystemInfo() {
    Trace(TRACE_INFO, "%s: version %d.%d.%d.%d", kProductName, kVersionMajor, kVersionMinor,
          kVersionBuild, kVersionRevision);
    platform::OsVersion os;
    if (platform::QueryOsVersion(os))
        Trace(TRACE_INFO, "%s %s, %s, platform: %s", os.system.c_str(), os.release.c_str(),
              os.version.c_str(), os.machine.c_str());
    else
        Trace(TRACE_ERROR, "Cannot obtain system version (%d)", errno);
    // qVersion() names the Qt library loaded at run time, which may differ from the one compiled
    // against.
    Trace(TRACE_INFO, "Qt version: %s", qVersion());
}
