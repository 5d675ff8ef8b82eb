/*
 * Turns the stored settings into one OpenTrace() call on the global tracer, which closes a file
 * already open before it applies them.
 */
#include "shell/trace_setup.h"

#include "shell/data_paths.h"
#include "shell/installation.h"
#include "shell/settings.h"
#include "shell/tracer.h"

void OpenTraceFromSettings() {
    if (GetProfileInt(kSettingsSection, "Log", 0) != 0) {
        const int threshold = GetProfileInt(kSettingsSection, "DetailedLog", 20);
        tracer.OpenTrace(TRACE_TO_FILE, threshold, WritableFilePath(kTraceFileName).c_str());
    } else {
        tracer.OpenTrace(0, 0, nullptr);
    }
}
