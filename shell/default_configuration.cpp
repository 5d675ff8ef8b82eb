#include "shell/default_configuration.h"

#include "shell/browser_location.h"
#include "shell/data_paths.h"
#include "shell/installation.h"
#include "shell/module_paths.h"
#include "shell/public_sources.h"
#include "shell/settings.h"
#include "shell/tracer.h"

namespace {

constexpr const char kRequestUserAgent[] =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1;)\r\n";

std::string HttpGetRequest(const std::string& target, const char* host) {
    return "GET " + target + " HTTP/1.0\r\n" + kRequestUserAgent + "Host: " + host + "\r\n\r\n";
}

std::string DefaultFastHttpProxyRequest() {
    return HttpGetRequest("/pr/getp.php", kSingleProxyHost);
}

std::string DefaultFastHttpProxyRequestCountry() {
    return HttpGetRequest("/pr/getp.php?cc=%s", kSingleProxyHost);
}

}  // namespace

std::string DefaultProxyListingURLs() {
    std::string list;
    for (const std::string& line : BuiltInPublicSources().lists)
        list += line + "\n";
    return list;
}

std::string DefaultValidationURLs() {
    std::string list;
    for (const std::string& url : BuiltInPublicSources().judges)
        list += url + "\n";
    return list;
}

std::string DefaultAppCmdLine() {
    return std::string("http://") + kCheckHost + "/ip_check.php";
}

std::string DefaultShowIPRequestURL() {
    return HttpGetRequest(std::string("http://") + kValidationHost + "/showip.php?sk=%s",
                          kValidationHost);
}

std::string DefaultVendorHTTPListRequest() {
    return std::string("http://") + kCheckHost + "/customers/http-proxies.html%s";
}

std::string DefaultVendorSOCKSListRequest() {
    return std::string("http://") + kCheckHost + "/customers/socks-proxies.html%s";
}

namespace {

// Where the defaults pass sends each key: the store (create or replace), or a reset of one key.
class CDefaultsSink {
public:
    virtual ~CDefaultsSink() = default;
    virtual void Int(bool reset, const char* key, int value) = 0;
    virtual void String(bool reset, const char* key, const char* value) = 0;
    virtual void String(bool reset, const char* key, std::string (*value)()) = 0;
};

class CStoreSink : public CDefaultsSink {
public:
    void Int(bool reset, const char* key, int value) override {
        EnsureProfileInt(reset, key, value);
    }
    void String(bool reset, const char* key, const char* value) override {
        EnsureProfileString(reset, key, value);
    }
    void String(bool reset, const char* key, std::string (*value)()) override {
        EnsureProfileString(reset, key, value);
    }
};

// Writes the default of one key as a new profile has it.
class CResetSink : public CDefaultsSink {
public:
    explicit CResetSink(std::string_view key) : key_(key) {}
    bool Found() const { return found_; }

    void Int(bool, const char* key, int value) override {
        if (Match(key))
            written_ = WriteProfileInt(kSettingsSection, key, value);
    }
    void String(bool, const char* key, const char* value) override {
        if (Match(key))
            written_ = WriteProfileString(kSettingsSection, key, value);
    }
    void String(bool, const char* key, std::string (*value)()) override {
        if (Match(key))
            written_ = WriteProfileString(kSettingsSection, key, value().c_str());
    }
    bool Written() const { return written_; }

private:
    bool Match(const char* key) {
        if (key_ != key)
            return false;
        found_ = true;
        return true;
    }
    std::string_view key_;
    bool found_ = false;
    bool written_ = false;
};

// Every key with its install default. `fresh`: the profile is new (no `Version` stored), so
// the keys whose default changed for the real world get it; a stored profile keeps its value.
void ApplyDefaults(CDefaultsSink& sink, bool upgrade, bool fresh, BrowserDefault browser) {
    sink.String(false, "ActiveSOCKSAddress", "");
    sink.Int(false, "ActiveSOCKSPort", 1080);
    sink.Int(false, "ActiveSOCKSType", 5);
    sink.Int(false, "ProxySelectionType", 1);
    sink.String(upgrade, "ProxyListingURLs", &DefaultProxyListingURLs);
    sink.Int(false, "URLListPosition", 0);
    sink.Int(false, "ProxyEntryPosition", 0);
    sink.Int(false, "StartFromFirst", 0);
    sink.String(false, "CountryFilterAdvanced", "");
    sink.Int(false, "SocksifierLogEnabled", 0);
    sink.String(false, "SocksifierLogFile", WritableFilePath("socksifier.log").c_str());
    sink.Int(false, "SocksifierLogLevel", 14);
    // Names are resolved by the proxy: the local resolver would learn every host the user visits.
    sink.Int(upgrade, "ResolveDNS", 1);
    sink.Int(false, "LogTraffic", 0);
    sink.Int(false, "AddToCaptionText", 0);
    sink.Int(false, "ShowMessages", 0);
    sink.Int(false, "CountryFilterEnabled", 0);
    sink.Int(false, "SocksifierSelection", 0);
    sink.Int(false, "NetworkTimeout", 5000);
    sink.Int(false, "Maxt", 13);
    sink.Int(upgrade, "Log", 1);
    // The shipped validation host is a placeholder: a new profile has no own judge and relies
    // on the public ones of ValidationURLs. A stored profile keeps its own judge.
    sink.String(upgrade, "ContentHost", fresh ? "" : kValidationHost);
    sink.Int(false, "ContentPort", 80);
    sink.Int(false, "NumSuccessChecks", 3);
    // The old default began with "-new", a switch of a Windows browser that Linux browsers
    // take for a page to open; a value the user chose is kept.
    const bool oldDefault = GetSettingString("AppCmdLine", "") == "-new " + DefaultAppCmdLine();
    sink.String(upgrade || oldDefault, "AppCmdLine", &DefaultAppCmdLine);
    // Public lists are kept per protocol, SOCKS4 and SOCKS5 alike: a new profile takes both.
    sink.Int(false, "SocksTypeFilter", fresh ? 0 : 5);
    // Working the browser out runs the desktop's tools: only for a key that is missing.
    if (browser == BrowserDefault::kWhenMissing)
        sink.String(false, "WebBrowserPath", GetIELocation);
    sink.Int(false, "Port1080Only", fresh ? 0 : 1);
    sink.Int(false, "CheckNewVersions", 1);
    sink.Int(false, "DetailedLog", 20);
    sink.Int(false, "ProxyRandomization", 1);
    sink.Int(false, "WarnAboutFirewall", 1);
    sink.String(upgrade, "ShowIPRequestURL", &DefaultShowIPRequestURL);
    sink.Int(upgrade, "UseFastHttpProxy", 1);
    sink.String(upgrade, "FastHttpProxyRequest", &DefaultFastHttpProxyRequest);
    sink.String(upgrade, "FastHttpProxyRequestCountry", &DefaultFastHttpProxyRequestCountry);
    sink.String(upgrade, "FastHttpProxyHost", kSingleProxyHost);
    sink.Int(upgrade, "FastHttpProxyPortFilterEnabled", 0);
    sink.String(upgrade, "FastHttpProxyPortFilter", "80");
    sink.Int(upgrade, "RequireHttpSslProxy", 0);
    // The vendor's lists do not exist: a new profile reads the public lists alone.
    sink.Int(upgrade, "UseVendorProxies", fresh ? 0 : 1);
    sink.Int(upgrade, "UseCustomProxies", 1);
    sink.String(upgrade, "VendorHTTPListRequest", &DefaultVendorHTTPListRequest);
    sink.String(upgrade, "VendorSOCKSListRequest", &DefaultVendorSOCKSListRequest);
    // Validation in the real world: public judges, local country data, levels, integrity.
    sink.String(false, "ValidationURLs", &DefaultValidationURLs);
    sink.String(false, "GeoIPFile", kDefaultGeoIPFile);
    sink.String(false, "GeoIP6File", kDefaultGeoIP6File);
    sink.String(false, "MinimumAnonymity", "anonymous");
    sink.Int(false, "RefuseUnverified", 0);
    sink.String(false, "JudgePublicKey", "");
    // A new profile launches sealed where it can; a stored one has no key and keeps the hooked
    // launch it knew, until the user chooses.
    if (fresh)
        sink.String(false, "LaunchIsolation", "auto");
}

}  // namespace

void InitDefaultConfiguration(BrowserDefault browser) {
    // One rewrite of the file for the whole pass, and none when the store is already complete.
    const SettingsBatch batch;
    const int stored = GetProfileInt(kSettingsSection, "Version", 0);
    // No Version at all: a new profile. A stored 0 is an old one to upgrade.
    const bool fresh = GetSettingString("Version", "-") == "-";
    const bool upgrade = stored == 0 || stored < kSettingsGeneration;
    if (upgrade)
        Trace(TRACE_INFO, "Upgrading installation");

    WriteProfileInt(kSettingsSection, "Version", kSettingsGeneration);
    WriteProfileString(kSettingsSection, "InstallPath", GetModuleDirectory().c_str());
    CStoreSink store;
    ApplyDefaults(store, upgrade, fresh, browser);
}

ResetResult ResetSettingToDefault(const std::string& key) {
    CResetSink reset(key);
    ApplyDefaults(reset, true, true, BrowserDefault::kWhenMissing);
    if (!reset.Found())
        return ResetResult::kUnknownKey;
    return reset.Written() ? ResetResult::kDone : ResetResult::kNotSaved;
}

void DumpConfiguration() {
    Trace(TRACE_INFO, "Dumping current configuration");
    // Every line is a label followed by the value.
    const auto number = [](const char* label, const char* key) {
        Trace(TRACE_INFO, "%s%d", label, GetProfileInt(kSettingsSection, key, 0));
    };
    const auto text = [](const char* label, const char* key) {
        Trace(TRACE_INFO, "%s%s", label, GetSettingString(key, "").c_str());
    };
    text("Proxy: ", "ActiveSOCKSAddress");
    number("Proxy port: ", "ActiveSOCKSPort");
    number("Proxy type: ", "ActiveSOCKSType");
    number("Proxy selection mode: ", "ProxySelectionType");
    text("URL list: ", "ProxyListingURLs");
    number("URL list position: ", "URLListPosition");
    number("Proxy entry position: ", "ProxyEntryPosition");
    number("Start from first: ", "StartFromFirst");
    text("Country filter (advanced): ", "CountryFilterAdvanced");
    number("Country filter enabled: ", "CountryFilterEnabled");
    number("Socks log enabled: ", "SocksifierLogEnabled");
    text("Socks log file: ", "SocksifierLogFile");
    number("Socks log level: ", "SocksifierLogLevel");
    number("Socks DNS setting: ", "ResolveDNS");
    number("Socks log traffic: ", "LogTraffic");
    number("Socks log caption: ", "AddToCaptionText");
    number("Socks messages: ", "ShowMessages");
    number("Socks component type: ", "SocksifierSelection");
    number("Network timeout: ", "NetworkTimeout");
    number("Checker threads: ", "Maxt");
    number("Logging: ", "Log");
    text("Content host: ", "ContentHost");
    text("Showip request URL: ", "ShowIPRequestURL");
    number("Content port: ", "ContentPort");
    number("Port 1080 only: ", "Port1080Only");
    number("Use HTTP proxy for IE: ", "UseFastHttpProxy");
    text("HTTP proxy request URL: ", "FastHttpProxyRequest");
    text("HTTP proxy request URL country: ", "FastHttpProxyRequestCountry");
    text("HTTP proxy request host: ", "FastHttpProxyHost");
    number("HTTP proxy port filter enabled: ", "FastHttpProxyPortFilterEnabled");
    text("HTTP ptoxy filter: ", "FastHttpProxyPortFilter");
}
