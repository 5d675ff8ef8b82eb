/*
 * Edits the proxy settings in three layers: stored settings, plain members and controls.
 * OnInitDialog loads the members and has UpdateData copy them to the controls; after that the
 * click handlers enable or disable controls and read the controls back where they need current
 * values. The Countries and Advanced dialogs change members only. OnKillActive reads the controls
 * and checks them before the user leaves the page or presses OK, and OnApply reads them once more
 * and writes every member out. The members must be loaded before a handler reads the controls
 * back, or blank controls would replace them.
 */
#include "ui/proxy_selection_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <optional>

#include "platform/numeric_address.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/number_text.h"
#include "shell/settings.h"
#include "ui/advanced_settings_dialog.h"
#include "ui/country_filter_dialog.h"
#include "ui/dialog_parts.h"
#include "ui/dialog_units.h"
#include "ui/wait_cursor.h"

namespace {

int SettingInt(const char* key, int defaultValue) {
    return GetProfileInt(kSettingsSection, key, defaultValue);
}
void WriteInt(const char* key, int value) {
    WriteProfileInt(kSettingsSection, key, value);
}
void WriteString(const char* key, const std::string& value) {
    WriteProfileString(kSettingsSection, key, value.c_str());
}

// Check states are held as 0 or 1, the form in which they are written to the settings.
int Checked(const QCheckBox* box) {
    return box->isChecked() ? 1 : 0;
}

}  // namespace

CProxySelectionPage::CProxySelectionPage(QWidget* parent)
    : COptionsPage(QStringLiteral("Proxy Selection"), parent) {
    auto* layout = new QVBoxLayout(this);
    const int indent = DialogUnitsX(*this, 12);

    automatic_ =
        Named(new QRadioButton(QStringLiteral("&Automatic (Recommended)"), this), "automaticRadio");
    layout->addWidget(automatic_);
    auto* automaticBox = new QVBoxLayout;
    automaticBox->setContentsMargins(indent, 0, 0, 0);
    automaticBox->addWidget(NoteLabel(
        QStringLiteral("Automatically choose which proxy server to use. Selected proxy will be "
                       "always valid and anonymous. You can optionally specify filter for "
                       "countries you are willing to appear from (any country by default)."),
        this));
    auto* countryRow = new QHBoxLayout;
    countryFilterCheck_ =
        Named(new QCheckBox(QStringLiteral("Apply &geographical location filter:"), this),
              "countryFilterCheck");
    countriesButton_ =
        Named(new QPushButton(QStringLiteral("&Countries..."), this), "countriesButton");
    countryRow->addWidget(countryFilterCheck_);
    countryRow->addWidget(countriesButton_);
    countryRow->addStretch(1);
    automaticBox->addLayout(countryRow);
    fastHttpCheck_ = Named(
        new QCheckBox(QStringLiteral("Use fast &HTTP proxies for Chromium-based browsers"), this),
        "fastHttpCheck");
    automaticBox->addWidget(fastHttpCheck_);
    auto* httpBox = new QVBoxLayout;
    httpBox->setContentsMargins(indent, 0, 0, 0);
    requireSslCheck_ = Named(new QCheckBox(QStringLiteral("Require &SSL-compatible proxies"), this),
                             "requireSslCheck");
    httpBox->addWidget(requireSslCheck_);
    auto* portFilterRow = new QHBoxLayout;
    portFilterCheck_ = Named(
        new QCheckBox(QStringLiteral("&Filter HTTP proxy port numbers:"), this), "portFilterCheck");
    portListEdit_ = Named(new QLineEdit(this), "portListEdit");
    portFilterRow->addWidget(portFilterCheck_);
    portFilterRow->addWidget(portListEdit_, 1);
    httpBox->addLayout(portFilterRow);
    portListNote_ =
        Named(NoteLabel(QStringLiteral("Try setting this option for firewall troublehooting. Enter "
                                       "comma separated list of port numbers (e.g. 80,1080,3210)."),
                        this),
              "portListNote");
    httpBox->addWidget(portListNote_);
    automaticBox->addLayout(httpBox);
    auto* advancedRow = new QHBoxLayout;
    advancedRow->addStretch(1);
    advancedButton_ =
        Named(new QPushButton(QStringLiteral("A&dvanced..."), this), "advancedButton");
    advancedRow->addWidget(advancedButton_);
    automaticBox->addLayout(advancedRow);
    layout->addLayout(automaticBox);

    manual_ = Named(new QRadioButton(QStringLiteral("&Manual"), this), "manualRadio");
    layout->addWidget(manual_);
    auto* manualBox = new QVBoxLayout;
    manualBox->setContentsMargins(indent, 0, 0, 0);
    manualBox->addWidget(NoteLabel(
        QStringLiteral("Specify SOCKS proxy server IP address, port and protocol manually. Make "
                       "sure, that you are using valid anonymous proxy server. Please note that "
                       "some applications (which use UDP protocol) require SOCKS5 proxy to "
                       "operate properly."),
        this));
    auto* proxyRow = new QHBoxLayout;
    addressLabel_ = Named(new QLabel(QStringLiteral("Proxy &IP:"), this), "addressLabel");
    addressEdit_ = Named(new QLineEdit(this), "addressEdit");
    portLabel_ = Named(new QLabel(QStringLiteral("P&ort:"), this), "portLabel");
    portEdit_ = Named(new QLineEdit(this), "portEdit");
    // Digits only as typed, as the port always was; stored text may still hold anything.
    portEdit_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), portEdit_));
    portEdit_->setMaximumWidth(DialogUnitsX(*this, 36));
    protocolLabel_ = Named(new QLabel(QStringLiteral("P&rotocol:"), this), "protocolLabel");
    protocolCombo_ = Named(new QComboBox(this), "protocolCombo");
    // protocol_ is an index into this list, 0 for SOCKS4 and 1 for SOCKS5. Reordering the items
    // would change what OnInitDialog selects and what OnApply stores.
    protocolCombo_->addItems({QStringLiteral("SOCKS4"), QStringLiteral("SOCKS5")});
    // The labels' mnemonics need a buddy to move the focus to; the label has no input of its own.
    addressLabel_->setBuddy(addressEdit_);
    portLabel_->setBuddy(portEdit_);
    protocolLabel_->setBuddy(protocolCombo_);
    proxyRow->addWidget(addressLabel_);
    proxyRow->addWidget(addressEdit_, 1);
    proxyRow->addWidget(portLabel_);
    proxyRow->addWidget(portEdit_);
    proxyRow->addWidget(protocolLabel_);
    proxyRow->addWidget(protocolCombo_);
    manualBox->addLayout(proxyRow);
    layout->addLayout(manualBox);
    layout->addStretch(1);

    // Never shown: the first keeps StartFromFirst as it is, the second is reached in code only.
    startFromFirstCheck_ = Named(
        new QCheckBox(QStringLiteral("Always start from the first URL"), this), "startFromFirst");
    startFromFirstCheck_->setVisible(false);
    resetActiveUrlButton_ =
        Named(new QPushButton(QStringLiteral("Reset Active URL..."), this), "resetActiveUrlButton");
    resetActiveUrlButton_->setVisible(false);

    setMinimumWidth(DialogUnitsX(*this, 286));

    // The group makes the two radio buttons exclusive, so a click handler already sees the other
    // one cleared. The ids match the values of mode_.
    auto* modes = new QButtonGroup(this);
    modes->addButton(automatic_, 0);
    modes->addButton(manual_, 1);
    // All of these listen to clicked, which setChecked does not emit. UpdateData can therefore
    // fill the controls without running the handlers, and OnInitDialog has to call the mode
    // handlers itself to get the right controls enabled.
    connect(automatic_, &QRadioButton::clicked, this, &CProxySelectionPage::OnAutomatic);
    connect(manual_, &QRadioButton::clicked, this, &CProxySelectionPage::OnManual);
    connect(countryFilterCheck_, &QCheckBox::clicked, this,
            &CProxySelectionPage::OnCountryFilterClicked);
    connect(fastHttpCheck_, &QCheckBox::clicked, this, &CProxySelectionPage::UpdateHttpControls);
    connect(portFilterCheck_, &QCheckBox::clicked, this, &CProxySelectionPage::UpdateHttpControls);
    connect(countriesButton_, &QPushButton::clicked, this, &CProxySelectionPage::OnCountries);
    connect(advancedButton_, &QPushButton::clicked, this, &CProxySelectionPage::OnAdvanced);
    connect(resetActiveUrlButton_, &QPushButton::clicked, this,
            &CProxySelectionPage::OnResetActiveUrl);
}

void CProxySelectionPage::OnInitDialog() {
    proxyAddress_ = GetSettingString("ActiveSOCKSAddress", "");
    proxyPort_ = SettingInt("ActiveSOCKSPort", 0);
    startFromFirst_ = SettingInt("StartFromFirst", 0);
    // The stored flag and mode_ run opposite ways: a nonzero ProxySelectionType means automatic,
    // which is mode 0, while 0 or a missing key gives manual, mode 1. OnApply turns it back.
    mode_ = SettingInt("ProxySelectionType", 0) != 0 ? 0 : 1;
    countryFilterEnabled_ = SettingInt("CountryFilterEnabled", 0);
    // The setting holds the protocol number and the member holds the combo box index. A stored 4
    // selects index 0; 5, a missing key or any other number selects index 1, SOCKS5.
    protocol_ = SettingInt("ActiveSOCKSType", 0) == 4 ? 0 : 1;
    fastHttp_ = SettingInt("UseFastHttpProxy", 1);
    portFilterEnabled_ = SettingInt("FastHttpProxyPortFilterEnabled", 0);
    portList_ = GetSettingString("FastHttpProxyPortFilter", "");
    requireSsl_ = SettingInt("RequireHttpSslProxy", 0);
    // This value and the five list settings below except the page's own controls have no widget
    // here. They wait in members for the Countries and Advanced dialogs, and OnApply writes them
    // back even if neither dialog was opened.
    countryFilter_ = GetSettingString("CountryFilterAdvanced", "");
    port1080Only_ = SettingInt("Port1080Only", 1);
    proxyListUrls_ = GetSettingString("ProxyListingURLs", "");
    useCustomLists_ = SettingInt("UseCustomProxies", 0);
    useVendorLists_ = SettingInt("UseVendorProxies", 0);
    randomization_ = SettingInt("ProxyRandomization", 1);
    // Must come before the mode handlers: OnAutomatic reads the controls back into the members and
    // would otherwise replace the loaded values with those of the unfilled controls.
    UpdateData(false);

    countriesButton_->setEnabled(countryFilterCheck_->isChecked());
    // Setting the radio buttons ran no handler, so the one for the loaded mode is called here to
    // enable its half of the page and disable the other.
    if (mode_ == 1)
        OnManual();
    else
        OnAutomatic();
    UpdateHttpControls();
}

// The result matters only when saving without `quiet`, where false means the port was refused and
// ReadIntField has already told the user and put the focus on the field. Filling the controls and
// quiet saves return true.
bool CProxySelectionPage::UpdateData(bool save, bool quiet) {
    if (!save) {
        addressEdit_->setText(QString::fromStdString(proxyAddress_));
        portEdit_->setText(QString::number(proxyPort_));
        startFromFirstCheck_->setChecked(startFromFirst_ != 0);
        automatic_->setChecked(mode_ == 0);
        manual_->setChecked(mode_ == 1);
        countryFilterCheck_->setChecked(countryFilterEnabled_ != 0);
        protocolCombo_->setCurrentIndex(protocol_);
        fastHttpCheck_->setChecked(fastHttp_ != 0);
        portFilterCheck_->setChecked(portFilterEnabled_ != 0);
        portListEdit_->setText(QString::fromStdString(portList_));
        requireSslCheck_->setChecked(requireSsl_ != 0);
        return true;
    }
    // Taken before the port test, so after a refused port this member is new while those read
    // further down keep their earlier values.
    proxyAddress_ = addressEdit_->text().toStdString();
    if (quiet) {
        // The result is ignored because the click handlers call this while the user may still be
        // typing; a message about the port would interrupt an unrelated click.
        ParseDialogInt(portEdit_->text().toStdString(), proxyPort_);
    } else if (!ReadIntField(portEdit_, proxyPort_, true, 1, 65535)) {
        return false;
    }
    startFromFirst_ = Checked(startFromFirstCheck_);
    // With neither button checked the mode is -1, the same value the member starts with.
    // OnInitDialog sets one of the two, so after loading this yields 0 or 1.
    mode_ = automatic_->isChecked() ? 0 : manual_->isChecked() ? 1 : -1;
    countryFilterEnabled_ = Checked(countryFilterCheck_);
    protocol_ = protocolCombo_->currentIndex();
    fastHttp_ = Checked(fastHttpCheck_);
    portFilterEnabled_ = Checked(portFilterCheck_);
    portList_ = portListEdit_->text().toStdString();
    requireSsl_ = Checked(requireSslCheck_);
    return true;
}

bool CProxySelectionPage::IsManual() const {
    return manual_->isChecked();
}

void CProxySelectionPage::OnAutomatic() {
    // Only the check states matter here; the port is checked when the page is left.
    UpdateData(true, true);
    advancedButton_->setEnabled(true);
    countryFilterCheck_->setEnabled(true);
    fastHttpCheck_->setEnabled(true);
    // Uses the member that the quiet save above has just refreshed, so the button follows the
    // check box as it stands now and not as it was loaded.
    countriesButton_->setEnabled(countryFilterEnabled_ != 0);
    for (QWidget* control : std::initializer_list<QWidget*>{
             addressLabel_, addressEdit_, portLabel_, portEdit_, protocolLabel_, protocolCombo_})
        control->setEnabled(false);
    // Last, because the fast HTTP controls depend on the mode as well as on their own check boxes;
    // enabling the fast HTTP box alone would leave those under it disabled after a return from
    // Manual.
    UpdateHttpControls();
}

void CProxySelectionPage::OnManual() {
    // Controls are disabled but keep their check marks and text, so switching back to Automatic
    // brings the earlier choices back. The country button needs its own entry here because
    // OnAutomatic enables it by the filter's state.
    for (QWidget* control : std::initializer_list<QWidget*>{advancedButton_, countriesButton_,
                                                            countryFilterCheck_, fastHttpCheck_})
        control->setEnabled(false);
    for (QWidget* control : std::initializer_list<QWidget*>{
             addressLabel_, addressEdit_, portLabel_, portEdit_, protocolLabel_, protocolCombo_})
        control->setEnabled(true);
    UpdateHttpControls();
}

void CProxySelectionPage::OnCountryFilterClicked() {
    // Keeps countryFilterEnabled_ in step with the box; the quiet form leaves a half-typed port
    // without a message.
    UpdateData(true, true);
    countriesButton_->setEnabled(countryFilterCheck_->isChecked());
}

void CProxySelectionPage::UpdateHttpControls() {
    // Works from the live check boxes and not from the members, so it is right even when called
    // from a click that has saved nothing yet.
    const bool fastHttp = fastHttpCheck_->isChecked();
    const bool portFilter = portFilterCheck_->isChecked();
    const bool manual = IsManual();
    for (QWidget* control :
         std::initializer_list<QWidget*>{portFilterCheck_, portListNote_, requireSslCheck_})
        control->setEnabled(!manual && fastHttp);
    // Needs all three conditions. In automatic mode with fast HTTP on and the port filter off, the
    // filter's check box and note are enabled but the list stays disabled; checking the filter
    // then enables it. In Manual the list is off whatever the boxes say.
    portListEdit_->setEnabled(!manual && fastHttp && portFilter);
}

void CProxySelectionPage::OnCountries() {
    // Filling the list with every country takes a moment; the user then picks with the normal
    // cursor.
    std::optional<CWaitCursor> wait;
    wait.emplace();
    CCountryFilterDlg dialog(this);
    dialog.SetFilterText(countryFilter_);
    dialog.Initialize();
    // Ends the busy cursor while the dialog lives on, which is why the cursor sits in an optional
    // and not in a plain local that would last until the method returns.
    wait.reset();
    // Cancel leaves the page's filter as it was. An accepted text goes back into the dialog when
    // it is next opened, and reaches the settings only through OnApply.
    if (dialog.exec() == QDialog::Accepted)
        countryFilter_ = dialog.FilterText();
}

void CProxySelectionPage::OnAdvanced() {
    CAdvancedSettingsDialog dialog(this);
    // The dialog starts from the page's members and not from the stored settings, so changes
    // accepted earlier in this sheet, but not yet applied, show up again.
    dialog.SetRandomization(randomization_);
    dialog.SetPort1080Only(port1080Only_);
    dialog.SetUrlListText(proxyListUrls_);
    dialog.SetUseCustomLists(useCustomLists_);
    dialog.SetUseVendorLists(useVendorLists_);
    // The values are copied back together on acceptance or not at all, so Cancel cannot leave the
    // list settings half changed.
    if (dialog.exec() != QDialog::Accepted)
        return;
    randomization_ = dialog.Randomization();
    port1080Only_ = dialog.Port1080Only();
    proxyListUrls_ = dialog.UrlListText();
    useCustomLists_ = dialog.UseCustomLists();
    useVendorLists_ = dialog.UseVendorLists();
}

void CProxySelectionPage::OnResetActiveUrl() {
    if (ShowMessage(this, GetResourceString(IDS_RESET_LIST_POSITION), MessageIcon::Question,
                    MessageButtons::OkCancel) != IDOK)
        return;
    // Both positions are changed at once, without waiting for OnApply, so cancelling the sheet
    // afterwards does not undo this. That is why the question comes first.
    WriteProfileString(kSettingsSection, "URLListPosition", nullptr);
    WriteProfileString(kSettingsSection, "ProxyEntryPosition", nullptr);
}

bool CProxySelectionPage::OnKillActive() {
    // Brings the members up to date first, since every test below reads members and not controls.
    // No message is needed here: ReadIntField has already shown one.
    if (!UpdateData(true))
        return false;
    // Tested ahead of the numeric check so that an empty field gets its own message. Both address
    // tests apply to Manual only; in automatic mode the disabled field may hold anything.
    if (mode_ == 1 && proxyAddress_.empty()) {
        ShowMessage(this, GetResourceString(IDS_INVALID_SOCKS_PROXY), MessageIcon::Error);
        return false;
    }
    // The socksifier takes the proxy as a numeric address only; a name would fail every launch.
    if (mode_ == 1 && !platform::IsNumericAddress(proxyAddress_)) {
        ShowMessage(this, GetResourceString(IDS_NUMERIC_SOCKS_PROXY), MessageIcon::Error);
        addressEdit_->setFocus();
        return false;
    }
    // The list is tested only while it is in effect. With fast HTTP or the port filter off, an
    // unfinished list does not hold the user on the page.
    if (mode_ != 1 && fastHttp_ != 0 && portFilterEnabled_ != 0 && !IsValidPortList(portList_)) {
        ShowMessage(this, GetResourceString(IDS_INVALID_PORT_LIST), MessageIcon::Error);
        portListEdit_->setFocus();
        return false;
    }
    return true;
}

bool CProxySelectionPage::OnApply() {
    // Reads the controls again and repeats only the port test. The address and port list rules are
    // not checked here, so this relies on OnKillActive having passed first, as the sheet's accept
    // arranges.
    if (!UpdateData(true))
        return false;
    WriteString("ActiveSOCKSAddress", proxyAddress_);
    WriteInt("ActiveSOCKSPort", proxyPort_);
    WriteInt("StartFromFirst", startFromFirst_);
    // The reverse of the mapping in OnInitDialog: index 0 is stored as 4 and index 1 as 5. The two
    // must change together, or a saved choice would come back as the other protocol.
    WriteInt("ActiveSOCKSType", protocol_ != 0 ? 5 : 4);
    // Inverted again for storage: automatic, mode 0, is written as 1, and manual, mode 1, as 0.
    WriteInt("ProxySelectionType", mode_ == 0 ? 1 : 0);
    WriteString("CountryFilterAdvanced", countryFilter_);
    WriteInt("CountryFilterEnabled", countryFilterEnabled_);
    WriteInt("Port1080Only", port1080Only_);
    WriteInt("UseFastHttpProxy", fastHttp_);
    WriteInt("FastHttpProxyPortFilterEnabled", portFilterEnabled_);
    WriteString("FastHttpProxyPortFilter", portList_);
    WriteInt("RequireHttpSslProxy", requireSsl_);
    WriteString("ProxyListingURLs", proxyListUrls_);
    WriteInt("UseCustomProxies", useCustomLists_);
    WriteInt("UseVendorProxies", useVendorLists_);
    // Like the other values without a control here, this goes out as loaded if Advanced was not
    // used. A key that was missing is thus stored with its default, here 1.
    WriteInt("ProxyRandomization", randomization_);
    return true;
}
