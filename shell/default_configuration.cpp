#include "shell/default_configuration.h"

#include "shell/browser_location.h"
#include "shell/data_paths.h"
#include "shell/installation.h"
#include "shell/module_paths.h"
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
    const struct {
        const char* host;
        const char* path;
    } pages[] = {
        {kListingSiteA, "/proxy/socks.htm"},
        {kListingSiteA, "/proxy/socks2.htm"},
        {kListingSiteB, "/socks4.txt"},
        {kListingSiteC, "/socks_list.php?showpage=1"},
        {kListingSiteA, "/proxy/socks3.htm"},
        {kListingSiteD, "/socks5-list/"},
        {kListingSiteA, "/proxy/socks4.htm"},
        {kListingSiteA, "/proxy/socks5.htm"},
        {kListingSiteB, "/socks5.txt"},
        {kListingSiteC, "/socks_list.php?showpage=2"},
        {kListingSiteA, "/proxy/socks6.htm"},
        {kListingSiteA, "/proxy/socks7.htm"},
        {kListingSiteC, "/socks_list.php?showpage=3"},
        {kListingSiteA, "/proxy/socks8.htm"},
        {kListingSiteA, "/proxy/socks9.htm"},
        {kListingSiteC, "/socks_list.php?showpage=4"},
        {kListingSiteA, "/proxy/socks10.htm"},
    };
    std::string list;
    for (const auto& page : pages)
        list += std::string("http://") + page.host + page.path + "\n";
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

void InitDefaultConfiguration(BrowserDefault browser) {
    // One rewrite of the file for the whole pass, and none when the store is already complete.
    const SettingsBatch batch;
    const int stored = GetProfileInt(kSettingsSection, "Version", 0);
    const bool upgrade = stored == 0 || stored < kSettingsGeneration;
    if (upgrade)
        Trace(TRACE_INFO, "Upgrading installation");

    WriteProfileInt(kSettingsSection, "Version", kSettingsGeneration);
    WriteProfileString(kSettingsSection, "InstallPath", GetModuleDirectory().c_str());

    EnsureProfileString(false, "ActiveSOCKSAddress", "");
    EnsureProfileInt(false, "ActiveSOCKSPort", 1080);
    EnsureProfileInt(false, "ActiveSOCKSType", 5);
    EnsureProfileInt(false, "ProxySelectionType", 1);
    EnsureProfileString(upgrade, "ProxyListingURLs", DefaultProxyListingURLs().c_str());
    EnsureProfileInt(false, "URLListPosition", 0);
    EnsureProfileInt(false, "ProxyEntryPosition", 0);
    EnsureProfileInt(false, "StartFromFirst", 0);
    EnsureProfileString(false, "CountryFilterAdvanced", "");
    EnsureProfileInt(false, "SocksifierLogEnabled", 0);
    EnsureProfileString(false, "SocksifierLogFile", WritableFilePath("socksifier.log").c_str());
    EnsureProfileInt(false, "SocksifierLogLevel", 14);
    // Names are resolved by the proxy: the local resolver would learn every host the user visits.
    EnsureProfileInt(upgrade, "ResolveDNS", 1);
    EnsureProfileInt(false, "LogTraffic", 0);
    EnsureProfileInt(false, "AddToCaptionText", 0);
    EnsureProfileInt(false, "ShowMessages", 0);
    EnsureProfileInt(false, "CountryFilterEnabled", 0);
    EnsureProfileInt(false, "SocksifierSelection", 0);
    EnsureProfileInt(false, "NetworkTimeout", 5000);
    EnsureProfileInt(false, "Maxt", 13);
    EnsureProfileInt(upgrade, "Log", 1);
    EnsureProfileString(upgrade, "ContentHost", kValidationHost);
    EnsureProfileInt(false, "ContentPort", 80);
    EnsureProfileInt(false, "NumSuccessChecks", 3);
    // The old default began with "-new", a switch of a Windows browser that Linux browsers
    // take for a page to open; a value the user chose is kept.
    const bool oldDefault = GetSettingString("AppCmdLine", "") == "-new " + DefaultAppCmdLine();
    EnsureProfileString(upgrade || oldDefault, "AppCmdLine", DefaultAppCmdLine().c_str());
    EnsureProfileInt(false, "SocksTypeFilter", 5);
    // Working the browser out runs the desktop's tools: only for a key that is missing.
    if (browser == BrowserDefault::kWhenMissing)
        EnsureProfileString(false, "WebBrowserPath", GetIELocation);
    EnsureProfileInt(false, "Port1080Only", 1);
    EnsureProfileInt(false, "CheckNewVersions", 1);
    EnsureProfileInt(false, "DetailedLog", 20);
    EnsureProfileInt(false, "ProxyRandomization", 1);
    EnsureProfileInt(false, "WarnAboutFirewall", 1);
    EnsureProfileString(upgrade, "ShowIPRequestURL", DefaultShowIPRequestURL().c_str());
    EnsureProfileInt(upgrade, "UseFastHttpProxy", 1);
    EnsureProfileString(upgrade, "FastHttpProxyRequest", DefaultFastHttpProxyRequest().c_str());
    EnsureProfileString(upgrade, "FastHttpProxyRequestCountry",
                        DefaultFastHttpProxyRequestCountry().c_str());
    EnsureProfileString(upgrade, "FastHttpProxyHost", kSingleProxyHost);
    EnsureProfileInt(upgrade, "FastHttpProxyPortFilterEnabled", 0);
    EnsureProfileString(upgrade, "FastHttpProxyPortFilter", "80");
    EnsureProfileInt(upgrade, "RequireHttpSslProxy", 0);
    EnsureProfileInt(upgrade, "UseVendorProxies", 1);
    EnsureProfileInt(upgrade, "UseCustomProxies", 1);
    EnsureProfileString(upgrade, "VendorHTTPListRequest", DefaultVendorHTTPListRequest().c_str());
    EnsureProfileString(upgrade, "VendorSOCKSListRequest", DefaultVendorSOCKSListRequest().c_str());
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
