#pragma once

#include <string>

#include "ui/options_sheet.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

// "Proxy Selection": automatic selection with its country filter, fast HTTP proxies and list
// sources, or a manually entered SOCKS proxy. The values of the Countries... and Advanced...
// dialogs stay in the page until the sheet applies.
class CProxySelectionPage : public COptionsPage {
    Q_OBJECT

public:
    explicit CProxySelectionPage(QWidget* parent = nullptr);

    bool OnKillActive() override;
    bool OnApply() override;

    // The buttons.
    void OnAutomatic();
    void OnManual();
    void OnCountryFilterClicked();
    void OnCountries();
    void OnAdvanced();
    // Hidden, but still wired: forgets where the listing pages were last read.
    void OnResetActiveUrl();

    // The fast HTTP controls follow the check boxes, and are off in Manual mode.
    void UpdateHttpControls();

    // What the Countries... and Advanced... dialogs hand back, as the page holds it.
    const std::string& CountryFilterText() const { return countryFilter_; }
    const std::string& ProxyListingUrls() const { return proxyListUrls_; }

protected:
    void OnInitDialog() override;

private:
    // Controls to members (`save`, with the port check unless `quiet`) or members to controls.
    bool UpdateData(bool save, bool quiet = false);
    bool IsManual() const;

    std::string proxyAddress_;
    int proxyPort_ = 0;
    int startFromFirst_ = 0;
    int mode_ = -1;
    int countryFilterEnabled_ = 0;
    int protocol_ = -1;
    int fastHttp_ = 0;
    int portFilterEnabled_ = 0;
    std::string portList_;
    int requireSsl_ = 0;
    std::string countryFilter_;
    int port1080Only_ = 0;
    std::string proxyListUrls_;
    int useCustomLists_ = 0;
    int useVendorLists_ = 0;
    int randomization_ = 0;

    QRadioButton* automatic_ = nullptr;
    QRadioButton* manual_ = nullptr;
    QCheckBox* countryFilterCheck_ = nullptr;
    QPushButton* countriesButton_ = nullptr;
    QCheckBox* fastHttpCheck_ = nullptr;
    QCheckBox* requireSslCheck_ = nullptr;
    QCheckBox* portFilterCheck_ = nullptr;
    QLineEdit* portListEdit_ = nullptr;
    QLabel* portListNote_ = nullptr;
    QPushButton* advancedButton_ = nullptr;
    QLabel* addressLabel_ = nullptr;
    QLineEdit* addressEdit_ = nullptr;
    QLabel* portLabel_ = nullptr;
    QLineEdit* portEdit_ = nullptr;
    QLabel* protocolLabel_ = nullptr;
    QComboBox* protocolCombo_ = nullptr;
    QCheckBox* startFromFirstCheck_ = nullptr;
    QPushButton* resetActiveUrlButton_ = nullptr;
};
