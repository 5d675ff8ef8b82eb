#include "shell/trace_setup.h"

#include "shell/installation.h"
#include "shell/module_paths.h"
#include "shell/settings.h"
#include "shell/tracer.h"

void OpenTraceFromSettings() {
    if (GetProfileInt(kSettingsSection, "Log", 0) != 0) {
        const int threshold = GetProfileInt(kSettingsSection, "DetailedLog", 20);
        tracer.OpenTrace(TRACE_TO_FILE, threshold, GetModuleFilePath(kTraceFileName).c_str());
    } else {
        tracer.OpenTrace(0, 0, nullptr);
    }
}
