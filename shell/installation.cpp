/*
 * Builds vendor page addresses; `path` must bring its own leading slash, because VendorSite strips
 * all trailing ones.
 */
#include "shell/installation.h"

#include "platform/system.h"

std::string VendorSite() {
    std::string site = platform::GetEnv("VEILSTRAND_VENDOR_SITE");
    if (site.empty())
        site = "http://www.veilstrand.example";
    while (!site.empty() && site.back() == '/')
        site.pop_back();
    return site;
}

std::string VendorPageURL(const char* path) {
    return VendorSite() + path;
}
