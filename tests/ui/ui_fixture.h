#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shell/deferred_deleter.h"
#include "shell/settings.h"
#include "tests/support/lab_peers.h"
#include "tests/support/recording_desktop.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"
#include "verify/country_list.h"

namespace test {

// The child of `parent` named `name`; a test failure when there is none.
template <typename T = QWidget>
T* Control(QWidget& parent, const char* name) {
    T* control = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
}

// A UI test with a private home (settings), a trace capture, and recorded message boxes.
// Settings for a search on loopback: no vendor lists, listings in stored order, short
// time-outs, one checker and one check per proxy, and no firewall warning.
class UiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (countryList.GetCount() > 0)
            return;
        TempHome home;
        ASSERT_TRUE(countryList.LoadCountryList(nullptr, home.root() + "/ccodes.txt"));
    }

    UiTest() : trace(home.root() + "/trace.log") {
        home.ClearProxyEnvironment();
        WriteProfileInt(kSettingsSection, "WarnAboutFirewall", 0);
        // The main window would ask the vendor site for a newer version.
        WriteProfileInt(kSettingsSection, "CheckNewVersions", 0);
        WriteProfileInt(kSettingsSection, "UseVendorProxies", 0);
        WriteProfileInt(kSettingsSection, "ProxyRandomization", 0);
        WriteProfileInt(kSettingsSection, "Port1080Only", 0);
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 2000);
        WriteProfileInt(kSettingsSection, "Maxt", 1);
        WriteProfileInt(kSettingsSection, "NumSuccessChecks", 1);
        WriteProfileInt(kSettingsSection, "SocksTypeFilter", 5);
        // Every search first asks its judges directly: a real one stands ready (scripted
        // proxies answer the validation themselves), and no public judge is ever asked.
        PointChecksAt(judge_);
    }

    // Checks go to `judge`; the listing page `listing` is the only source of candidates.
    static void Use(const JudgeProcess& judge, const ScriptedPeer& listing) {
        test::PointChecksAt(judge);
        UseListing(listing);
    }
    static void UseListing(const ScriptedPeer& listing) {
        WriteProfileString(
            kSettingsSection, "ProxyListingURLs",
            ("http://" + listing.address() + ":" + std::to_string(listing.port()) + "/socks.htm\n")
                .c_str());
    }

    static void SetProxy(const std::string& address, int port, int type) {
        WriteProfileString(kSettingsSection, "ActiveSOCKSAddress", address.c_str());
        WriteProfileInt(kSettingsSection, "ActiveSOCKSPort", port);
        WriteProfileInt(kSettingsSection, "ActiveSOCKSType", type);
    }
    // "address:port type", "" for the address when none is stored.
    static std::string StoredProxy() {
        return GetSettingString("ActiveSOCKSAddress", "") + ":" +
               std::to_string(GetProfileInt(kSettingsSection, "ActiveSOCKSPort", -1)) + " " +
               std::to_string(GetProfileInt(kSettingsSection, "ActiveSOCKSType", -1));
    }

    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> texts;
        for (const auto& message : desktop.messages())
            texts.push_back(message.text);
        return texts;
    }

    TempHome home;
    TraceCapture trace;
    JudgeProcess judge_{JudgeSetup{.countries = {{"127.0.0.1", "US"}}}};
    RecordingDesktop desktop;
};

// A SOCKS5 proxy that grants every tunnel and answers as the validation service would for a
// client in the United States.
inline std::unique_ptr<ScriptedPeer> ScriptedSocks5Proxy() {
    return std::make_unique<ScriptedPeer>(Socks5TunnelThen(
        {ScriptedPeer::SendEchoingToken("5EC7A1D3:1:10.0.0.1:US:United States:{sk}:")}));
}

// Posted to a deleter after an object: its destruction shows that the object before it has
// been destroyed.
class DeletionMarker final : public CDeletable {
public:
    explicit DeletionMarker(std::shared_ptr<std::atomic<bool>> deleted)
        : deleted_(std::move(deleted)) {}
    ~DeletionMarker() override { deleted_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> deleted_;
};

}  // namespace test
