#include "shell/settings.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "platform/user_dirs.h"
#include "shell/installation.h"

namespace {

QString KeyPath(const char* section, const char* key) {
    return QString::fromUtf8(section) + QLatin1Char('/') + QString::fromUtf8(key);
}

QSettings OpenStore() {
    return QSettings(QString::fromStdString(SettingsFilePath()), QSettings::IniFormat);
}

}  // namespace

std::string SettingsFilePath() {
    return platform::ConfigHome() + "/" + kCompanyKey + "/" + kSettingsApplicationName + ".conf";
}

int GetProfileInt(const char* section, const char* key, int defaultValue) {
    const QVariant value = OpenStore().value(KeyPath(section, key));
    if (!value.isValid() || value.typeId() == QMetaType::QStringList)
        return defaultValue;
    bool ok = false;
    const int number = value.toString().trimmed().toInt(&ok, 10);
    return ok ? number : defaultValue;
}

std::string GetProfileString(const char* section, const char* key, const char* defaultValue) {
    const QVariant value = OpenStore().value(KeyPath(section, key));
    if (!value.isValid())
        return defaultValue ? defaultValue : "";
    // An unquoted comma in a hand-edited file makes QSettings read a list.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(',')).toStdString();
    return value.toString().toStdString();
}

bool WriteProfileInt(const char* section, const char* key, int value) {
    QSettings store = OpenStore();
    store.setValue(KeyPath(section, key), value);
    store.sync();
    return store.status() == QSettings::NoError;
}

bool WriteProfileString(const char* section, const char* key, const char* value) {
    QSettings store = OpenStore();
    if (value)
        store.setValue(KeyPath(section, key), QString::fromUtf8(value));
    else
        store.remove(KeyPath(section, key));
    store.sync();
    return store.status() == QSettings::NoError;
}

std::string GetSettingString(const char* key, const char* defaultValue) {
    return GetProfileString(kSettingsSection, key, defaultValue);
}

void EnsureProfileInt(bool reset, const char* key, int defaultValue) {
    const int value = reset ? defaultValue : GetProfileInt(kSettingsSection, key, defaultValue);
    WriteProfileInt(kSettingsSection, key, value);
}

void EnsureProfileString(bool reset, const char* key, const char* defaultValue) {
    const std::string value =
        reset ? std::string(defaultValue) : GetProfileString(kSettingsSection, key, defaultValue);
    WriteProfileString(kSettingsSection, key, value.c_str());
}
