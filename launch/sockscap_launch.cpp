/*
 * Hands an application over to SocksCap's launcher: RunSocksifiedSC drives the steps and stops
 * with false at the first that fails. Settings go through SetValue and QueryString, which both
 * open the store afresh and check through OpenKey that the group exists. The request identifier
 * ties the rest together: it names the shared section and the event and goes on the launcher's
 * command line. Errors travel as errno values, with 0 for success.
 */
#include "launch/sockscap_launch.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cerrno>
#include <cstring>

#include "platform/command_line.h"
#include "platform/named_section.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"

namespace {

constexpr char kKeyPrefix[] = "Software\\PLACEHOLDER AnEngine\\AnEngine32\\";
// Counts a terminating NUL, so QueryString accepts at most 259 bytes of UTF-8.
constexpr size_t kValueBufferSize = 260;
constexpr size_t kApplicationOffset = 44;
constexpr size_t kDirectoryOffsetField = 12;

std::chrono::milliseconds waitForLauncher = kSocksCapWait;

std::string KeyName(const char* group) {
    return std::string(kKeyPrefix) + group;
}

// One store per access, as a registry key is opened and closed per value.
QSettings OpenStore() {
    return QSettings(QString::fromStdString(SocksCapSettingsPath()), QSettings::IniFormat);
}

// A key exists when SocksCap's store has its group; we never create one.
int OpenKey(const QSettings& store, const char* group) {
    if (store.status() == QSettings::AccessError)
        return EACCES;
    if (store.status() == QSettings::FormatError)
        return EINVAL;
    return store.childGroups().contains(QString::fromLatin1(group)) ? 0 : ENOENT;
}

bool SetValue(const char* group, const char* name, const QVariant& value) {
    QSettings store = OpenStore();
    const int opened = OpenKey(store, group);
    if (opened != 0) {
        Trace(TRACE_ERROR, "RegOpenKeyEx(%s) failure %d", KeyName(group).c_str(), opened);
        return false;
    }
    // Reached only for an existing group, since setValue would otherwise create it.
    store.setValue(QString::fromLatin1(group) + QLatin1Char('/') + QString::fromLatin1(name),
                   value);
    // setValue changes only memory; sync writes the file now, so that the status below covers the
    // write too.
    store.sync();
    if (store.status() != QSettings::NoError) {
        Trace(TRACE_ERROR, "RegSetValueEx(%s, %s) failure %d", KeyName(group).c_str(), name,
              EACCES);
        return false;
    }
    return true;
}

// Gives the empty string on each failure, after tracing it, so a caller cannot tell a missing
// value from an empty one.
std::string QueryString(const char* group, const char* name) {
    const QSettings store = OpenStore();
    const int opened = OpenKey(store, group);
    if (opened != 0) {
        Trace(TRACE_ERROR, "RegOpenKeyEx(%s) failure %d", KeyName(group).c_str(), opened);
        return {};
    }
    const QVariant value =
        store.value(QString::fromLatin1(group) + QLatin1Char('/') + QString::fromLatin1(name));
    // QSettings reads an INI value with an unquoted comma, such as a,b, as a string list; it is
    // refused as EINVAL rather than turned into some other text.
    int error = 0;
    std::string text;
    if (!value.isValid())
        error = ENOENT;
    else if (value.typeId() == QMetaType::QStringList)
        error = EINVAL;  // not one string
    else if ((text = value.toString().toStdString()).size() + 1 > kValueBufferSize)
        error = ERANGE;
    if (error != 0) {
        Trace(TRACE_ERROR, "RegQueryValueEx(%s, %s) failure %d", KeyName(group).c_str(), name,
              error);
        return {};
    }
    return text;
}

}  // namespace

std::string SocksCapSettingsPath() {
    return platform::ConfigHome() + "/PLACEHOLDER AnEngine/AnEngine32.conf";
}

std::string SocksCapRequestId(int64_t seconds) {
    // Upper-case hexadecimal without padding: 1700000000 gives 6553F100.
    return StringPrintf("%llX", static_cast<unsigned long long>(seconds));
}

void SetSocksCapWaitForTesting(std::chrono::milliseconds wait) {
    waitForLauncher = wait;
}

// The record, little-endian; every byte not named here is 0:
//
//   0: 2    1: '%'    4..7: process id    10: ','    12: low 8 bits of the directory's offset
//   44: "\"" application "\"" NUL, then the directory (application up to its last '/') NUL
bool BuildSocksCapRequest(uint32_t processId, const std::string& application,
                          std::vector<uint8_t>& record) {
    // The zero fill also supplies the NUL after both texts, which the copies below leave out.
    record.assign(kSocksCapSectionSize, 0);
    const size_t slash = application.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : application.substr(0, slash);
    const std::string applicationText = "\"" + application + "\"";
    // For /opt/app/run the quoted text takes 14 bytes, so the directory starts at 44 + 14 + 1 =
    // 59.
    const size_t directoryOffset = kApplicationOffset + applicationText.size() + 1;
    // Must come before the copies, which check no bounds. For /opt/app/run the need is 59 + 8 + 1
    // = 68 bytes of 4096.
    if (directoryOffset + directory.size() + 1 > record.size())
        return false;
    record[0] = 2;
    record[1] = '%';
    // Shifting fixes the byte order whatever the machine's own: 0x1234 is stored as 34 12 00 00.
    for (int byte = 0; byte < 4; ++byte)
        record[4 + byte] = static_cast<uint8_t>(processId >> (8 * byte));
    record[10] = ',';
    record[kDirectoryOffsetField] = static_cast<uint8_t>(directoryOffset & 0xFF);
    std::memcpy(record.data() + kApplicationOffset, applicationText.data(), applicationText.size());
    std::memcpy(record.data() + directoryOffset, directory.data(), directory.size());
    return true;
}

bool PropagateSettings(const std::string& server, int port, int version) {
    // Stops at the first failure; values written before it stay in the store.
    return SetValue("Connections", "SocksServer", QString::fromStdString(server)) &&
           SetValue("Connections", "SocksPort", port) &&
           SetValue("Protocol", "SocksVersion32", version);
}

// The number given to ShowInternalError tells the failed step: 2 settings, 3 section, 4 record, 5
// event, 7 start, 6 wait. Section and event are local objects, so they live until the wait has
// ended.
bool RunSocksifiedSC(const std::string& server, int port, int version,
                     const std::string& application, const std::string&, QWidget* owner) {
    Trace(TRACE_DETAIL, "RunSocksifiedSC: %s : %d, %d, exename: %s", server.c_str(), port, version,
          application.c_str());
    if (!PropagateSettings(server, port, version)) {
        if (owner)
            ShowInternalError(owner, 2, 0);
        Trace(TRACE_ERROR, "RunSocksifiedSC: PropagateSettings failure");
        return false;
    }

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string id =
        SocksCapRequestId(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const std::string sectionName = "Sc32Share." + id;
    platform::CNamedSection section;
    if (const int error = section.Create(sectionName, kSocksCapSectionSize); error != 0) {
        Trace(TRACE_ERROR, "CreateFileMapping error - %d", error);
        ShowInternalError(owner, 3, error);
        return false;
    }
    std::vector<uint8_t> record;
    int error = BuildSocksCapRequest(static_cast<uint32_t>(platform::CurrentProcessId()),
                                     application, record)
                    ? section.Write(record.data(), record.size())
                    : ENAMETOOLONG;
    if (error != 0) {
        ShowInternalError(owner, 4, error);
        Trace(TRACE_ERROR, "MapViewOfFile error - %d", error);
        return false;
    }
    // Created before the launcher starts, so that there is an event to signal however fast the
    // launcher is.
    platform::CNamedEvent event;
    if ((error = event.Create(sectionName + "_E")) != 0) {
        ShowInternalError(owner, 5, error);
        Trace(TRACE_ERROR, "CreateEvent error - %d", error);
        return false;
    }

    const std::string launcher = QueryString("AppProfiles", "SocksCap32Launcher");
    const std::string installDirectory = QueryString("Installation", "InstallDirectory");
    const std::string commandLine = "\"" + launcher + "\" -S " + id;
    // With the launcher /opt/my app/sc the quotes protect the blank, and the line splits into
    // three arguments: the path, -S and the identifier.
    const std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
    // Without a directory to start in the launcher is not started, rather than started here.
    bool started = false;
    if (launcher.empty() || installDirectory.empty())
        error = ENOENT;
    else if (argv.empty() || argv[0] != launcher)
        error = EINVAL;  // a quote in the path: the line would start something else
    else
        started = platform::SpawnDetached(argv, installDirectory, error);
    if (!started) {
        ShowInternalError(owner, 7, error);
        Trace(TRACE_ERROR, "CreateProcess error - %d", error);
        return false;
    }
    // Waits up to 0x100000 ms by default, about 17 minutes. False from here means that no
    // confirmation came, not that the launcher failed to start.
    if ((error = event.Wait(waitForLauncher)) != 0) {
        ShowInternalError(owner, 6, error);
        Trace(TRACE_ERROR, "WAS error - %d", error);
        return false;
    }
    return true;
}
