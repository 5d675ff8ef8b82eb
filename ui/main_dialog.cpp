#include "ui/main_dialog.h"

#include <QAction>
#include <QEvent>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "launch/browser_instance.h"
#include "launch/socks_runner.h"
#include "launch/start_page.h"
#include "platform/executable_lookup.h"
#include "resources/string_table.h"
#include "shell/deferred_deleter.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"
#include "ui/app_icons.h"
#include "ui/dialog_units.h"
#include "ui/executable_chooser.h"
#include "ui/firewall_warning_dialog.h"
#include "ui/http_proxy_launch.h"
#include "ui/options_sheet.h"
#include "ui/selecting_proxy_dialog.h"
#include "ui/support_request_dialog.h"
#include "ui/wait_cursor.h"
#include "web/support_request.h"
#include "web/version_check.h"

namespace {

constexpr int kHttpType = 1;
constexpr char kLegalNotice[] =
    "This program is protected by copyright law. Use it only as the laws of your country and "
    "the terms of the services you reach through it allow.";

int SettingInt(const char* key, int defaultValue = 0) {
    return GetProfileInt(kSettingsSection, key, defaultValue);
}

QString ToQString(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* TextLabel(const QString& text, QWidget* parent, bool wrap = false) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

// The web site as people type it, without the scheme.
std::string SiteAddressForDisplay() {
    std::string site = VendorSite();
    for (const char* scheme : {"http://", "https://"}) {
        if (site.starts_with(scheme))
            return site.substr(std::char_traits<char>::length(scheme));
    }
    return site;
}

// Menu text for a recent program: the file-name part, with '&' shown as itself.
QString RecentAppItemText(const std::string& path) {
    const size_t slash = path.rfind('/');
    QString name = ToQString(slash == std::string::npos ? path : path.substr(slash + 1));
    return name.replace(QLatin1Char('&'), QLatin1String("&&"));
}

bool IsBlank(const std::string& entry) {
    return entry.find_first_not_of(" \t\r") == std::string::npos;
}

// The launchers take any path and fail late, or not at all, when nothing can be run there;
// say so before, in the launchers' own words.
bool CheckLaunchable(QWidget* owner, const std::string& path) {
    if (platform::IsExecutableFile(path))
        return true;
    std::error_code ignored;
    const int error = std::filesystem::exists(path, ignored) ? EACCES : ENOENT;
    const std::string message =
        FormatResourceString(IDS_CANNOT_RUN_PROCESS, path.c_str(), error, ContactPageURL().c_str());
    ShowMessage(owner, message, MessageIcon::Error);
    Trace(TRACE_ERROR, "%s", message.c_str());
    return false;
}

}  // namespace

CMainDialog::CMainDialog(CDeferredDeleter& deleter, QWidget* parent)
    : QDialog(parent), deleter_(deleter), fileChooser_(ChooseExecutable) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(ProductIcon());
    setWindowTitle(QString::fromUtf8(kProductName));

    auto* outer = new QVBoxLayout(this);
    auto* frame = new QGroupBox(this);
    outer->addWidget(frame);
    auto* layout = new QVBoxLayout(frame);

    // Controls are made in the order of the window's tab stops.
    auto* headlineRow = new QHBoxLayout;
    auto* productIcon = new QLabel(frame);
    productIcon->setObjectName(QStringLiteral("productIcon"));
    productIcon->setPixmap(IconPixmap(ProductIcon(), 32, *this));
    productIcon->setAlignment(Qt::AlignTop);
    headlineRow->addWidget(productIcon);
    auto* headline =
        TextLabel(ToQString(FormatResourceString(IDS_PRODUCT_SLOGAN, kProductName)), frame, true);
    headline->setObjectName(QStringLiteral("headline"));
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    headlineRow->addWidget(headline, 1);
    layout->addLayout(headlineRow);

    layout->addWidget(TextLabel(
        QStringLiteral("Just click 'Launch Web Browser' or 'Launch Other...' to specify "
                       "executable file of your favourite web browser, instant messenger or any "
                       "other network application."),
        frame, true));
    auto* site = TextLabel(ToQString(SiteAddressForDisplay()), frame);
    site->setObjectName(QStringLiteral("siteAddress"));
    site->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(site);

    auto* launchBrowser = new QPushButton(QStringLiteral("Launch &Web Browser"), frame);
    launchBrowser->setObjectName(QStringLiteral("launchBrowserButton"));
    launchBrowser->setDefault(true);
    auto* launchOther = new QPushButton(QStringLiteral("&Launch Other..."), frame);
    launchOther->setObjectName(QStringLiteral("launchOtherButton"));
    auto* options = new QPushButton(QStringLiteral("&Options...."), frame);
    options->setObjectName(QStringLiteral("optionsButton"));
    auto* help = new QPushButton(QStringLiteral("Online &Help"), frame);
    help->setObjectName(QStringLiteral("helpButton"));
    for (QPushButton* button : {launchBrowser, options, help})
        button->setMinimumWidth(DialogUnitsX(*this, 84));
    launchOther->setMinimumWidth(DialogUnitsX(*this, 68));

    auto* prompt =
        TextLabel(QStringLiteral("Problems? Feedback? Submit support request here:"), frame);
    questionEdit_ = new QLineEdit(frame);
    questionEdit_->setObjectName(QStringLiteral("questionEdit"));
    auto* submit = new QPushButton(QStringLiteral("Submit!"), frame);
    submit->setObjectName(QStringLiteral("submitButton"));
    submit->setMinimumWidth(DialogUnitsX(*this, 50));
    auto* legal = TextLabel(QString::fromUtf8(kLegalNotice), frame, true);
    legal->setObjectName(QStringLiteral("legalNotice"));
    auto* vendor =
        TextLabel(ToQString(FormatResourceString(IDS_VENDOR_NOTICE, kCompanyName)), frame);
    vendor->setObjectName(QStringLiteral("vendorNotice"));
    auto* recent = recentButton_ = new QPushButton(QStringLiteral(">"), frame);
    recent->setObjectName(QStringLiteral("recentAppsButton"));
    recent->setFixedWidth(std::max(DialogUnitsX(*this, 16), recent->fontMetrics().height() * 2));
    auto* versionLabel = TextLabel(QStringLiteral("Version:"), frame);
    auto* version = TextLabel(ToQString(ProductVersionText()), frame);
    version->setObjectName(QStringLiteral("version"));
    // Read as one: the number alone would say nothing to a screen reader.
    version->setAccessibleName(QStringLiteral("Version ") + version->text());

    // Two columns of buttons; ">" sits right against "Launch Other...".
    auto* buttons = new QGridLayout;
    buttons->setHorizontalSpacing(DialogUnitsX(*this, 6));
    buttons->addWidget(launchBrowser, 0, 0);
    auto* otherRow = new QHBoxLayout;
    otherRow->setSpacing(0);
    otherRow->addWidget(launchOther, 1);
    otherRow->addWidget(recent);
    buttons->addLayout(otherRow, 0, 1);
    buttons->addWidget(options, 1, 0);
    buttons->addWidget(help, 1, 1);
    // Gaps set the buttons, the question and the notices apart.
    layout->addSpacing(DialogUnitsY(*this, 3));
    layout->addLayout(buttons);
    layout->addSpacing(DialogUnitsY(*this, 3));
    layout->addWidget(prompt);
    auto* questionRow = new QHBoxLayout;
    questionRow->addSpacing(DialogUnitsX(*this, 9));
    questionRow->addWidget(questionEdit_, 1);
    questionRow->addWidget(submit);
    layout->addLayout(questionRow);

    layout->addSpacing(DialogUnitsY(*this, 3));
    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(versionLabel);
    versionRow->addWidget(version, 1);
    layout->addLayout(versionRow);
    layout->addWidget(legal);
    layout->addWidget(vendor);
    launchStatus_ = TextLabel(QStringLiteral("No program launched yet."), this, true);
    launchStatus_->setObjectName(QStringLiteral("launchStatus"));
    launchStatus_->setAccessibleName(QStringLiteral("Last launch"));
    launchStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    launchStatus_->setFrameShape(QFrame::StyledPanel);
    launchStatus_->setFrameShadow(QFrame::Sunken);
    launchStatus_->setMargin(DialogUnitsX(*this, 2));
    outer->addWidget(launchStatus_);
    FixDialogSize(*this, 202);

    question_ = GetResourceString(IDS_QUESTION_PLACEHOLDER);
    questionEdit_->setText(ToQString(question_));
    questionEdit_->selectAll();
    questionEdit_->installEventFilter(this);
    launchBrowser->setFocus();
    // ">" belongs to "Launch Other...": the next stop after it, not the last of the window.
    setTabOrder(launchOther, recent);

    connect(launchBrowser, &QPushButton::clicked, this, &CMainDialog::OnStartIE);
    connect(launchOther, &QPushButton::clicked, this, &CMainDialog::OnLaunchOther);
    connect(options, &QPushButton::clicked, this, &CMainDialog::OnOptions);
    connect(help, &QPushButton::clicked, this, &CMainDialog::OnHelp);
    connect(submit, &QPushButton::clicked, this, &CMainDialog::OnSubmit);
    connect(recent, &QPushButton::clicked, this, &CMainDialog::OnRecentApps);

    // Bounded by kVersionCheckTimeLimit, so a dead vendor site delays the window only so long.
    // At start a failure is only traced: the user did not ask, and cannot mend the vendor's site.
    if (!CheckVersion(this, VersionCheckAsker::Startup))
        Trace(TRACE_ERROR, "New version check failed");
}

bool CMainDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == questionEdit_ && event->type() == QEvent::FocusIn) {
        // Typing replaces the hint. A click that gave the focus places the cursor after this
        // event, so select again once it has been handled.
        questionEdit_->selectAll();
        QTimer::singleShot(0, questionEdit_, [edit = questionEdit_] { edit->selectAll(); });
    }
    if (watched == questionEdit_ && event->type() == QEvent::KeyPress) {
        // Enter in the question belongs to its own "Submit!", never to the default button,
        // which would start a launch.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            QTimer::singleShot(0, this, &CMainDialog::OnSubmit);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CMainDialog::done(int result) {
    closed_ = true;
    QDialog::done(result);
}

void CMainDialog::UpdateQuestion() {
    question_ = questionEdit_->text().toStdString();
}

std::string CMainDialog::LaunchStatusText() const {
    return launchStatus_->text().toStdString();
}

void CMainDialog::ShowLaunchStatus(const std::string& text) {
    launchStatus_->setText(ToQString(text));
    FixDialogSize(*this, 202);
}

void CMainDialog::RunApplication(const std::string& path) {
    // Cancelled there (Cancel, Esc, the window's close): nothing is launched.
    if (!ShowFirewallWarning(this))
        return;
    // Closed meanwhile (a termination signal closes every window): the program is ending.
    if (closed_)
        return;

    if (GetSettingString("ActiveSOCKSAddress", "").empty() &&
        SettingInt("ProxySelectionType") == 0) {
        ShowMessage(this, GetResourceString(IDS_NO_MANUAL_PROXY), MessageIcon::Error);
        return;
    }
    Trace(TRACE_INFO, "Running application: %s", path.c_str());
    // Fast HTTP mode needs a browser that can be given a proxy for its process alone.
    const bool fastHttp =
        TakesProcessHttpProxy(DetectBrowserFamily(path)) && SettingInt("UseFastHttpProxy", 1) != 0;
    Trace(TRACE_INFO, "running over SOCKS proxy");

    auto dialog = std::make_unique<CSelectingProxyDialog>(this);
    dialog->SetAllowHttp(fastHttp);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // Joining the engine's threads may take as long as a check: the deleter's thread does it.
    deleter_.Post(dialog->TakeEngine());
    dialog.reset();
    if (!accepted)
        return;

    // The dialog may have stored another proxy.
    const std::string address = GetSettingString("ActiveSOCKSAddress", "");
    const int port = SettingInt("ActiveSOCKSPort");
    const int type = SettingInt("ActiveSOCKSType");
    bool launched = false;
    if (type == kHttpType) {
        const std::string proxy = StringPrintf("%s:%d", address.c_str(), port);
        launched = CheckLaunchable(this, path) && RunWithHttpProxy(this, path, proxy);
        if (launched)
            ShowLaunchStatus("Last launch: " +
                             DescribeLaunch({LaunchRoute::kHttpProxy, path, address, port, type, {}}));
    } else {
        // The parameters are the web browser's (a start page): another program would take
        // them for its own arguments.
        const bool browser = path == GetSettingString("WebBrowserPath", "") ||
                             DetectBrowserFamily(path) != BrowserFamily::kOther;
        // A placeholder start page gives way to a judge's page that shows the address the web
        // sees.
        const std::string parameters =
            browser ? StartPageParameters(GetSettingString("AppCmdLine", ""),
                                          GetSettingString("ValidationURLs", ""))
                    : "";
        launched = CheckLaunchable(this, path) &&
                   socksRunner.RunSocksified(address, port, type, path, parameters, this);
        if (launched && socksRunner.LastLaunch())
            ShowLaunchStatus("Last launch: " + DescribeLaunch(*socksRunner.LastLaunch()));
    }
    if (launched) {
        Trace(TRACE_INFO, "Run success");
    } else {
        ShowMessage(this, FormatResourceString(IDS_RUN_ERROR, ContactPageURL().c_str()),
                    MessageIcon::Error);
        Trace(TRACE_ERROR, "Run failure");
    }
}

void CMainDialog::OnStartIE() {
    const std::string path = GetSettingString("WebBrowserPath", "");
    if (path.empty()) {
        ShowMessage(this, GetResourceString(IDS_NO_BROWSER_LOCATION), MessageIcon::Error);
        return;
    }
    Trace(TRACE_INFO, "OnStartIE: starting %s", path.c_str());
    RunApplication(path);
}

void CMainDialog::OnLaunchOther() {
    const std::string path = fileChooser_ ? fileChooser_(this) : std::string();
    if (path.empty())
        return;
    AddRecentApp(path);
    RunApplication(path);
}

void CMainDialog::LoadRecentApps(std::vector<std::string>& list) {
    list.clear();
    const std::string stored = GetSettingString("RecentAppsList", "");
    size_t start = 0;
    while (start < stored.size()) {
        size_t end = stored.find('\n', start);
        if (end == std::string::npos)
            end = stored.size();
        std::string entry = stored.substr(start, end - start);
        if (!entry.empty() && entry.back() == '\r')
            entry.pop_back();  // a list written with CR LF
        if (!IsBlank(entry))
            list.push_back(std::move(entry));
        start = end + 1;
    }
}

void CMainDialog::AddRecentApp(const std::string& path) {
    std::vector<std::string> entries;
    LoadRecentApps(entries);
    const int maxCount = SettingInt("RecentAppsMaxCount", 5);

    const QString newPath = ToQString(path);
    std::string value = path + "\n";
    int count = 0;
    for (const std::string& entry : entries) {
        if (ToQString(entry).compare(newPath, Qt::CaseInsensitive) == 0)
            continue;
        value += entry + "\n";
        // Tested after each entry, so one older program stays even with a limit of 1 or less.
        if (++count >= maxCount - 1)
            break;
    }
    WriteProfileString(kSettingsSection, "RecentAppsList", value.c_str());
}

void CMainDialog::FillRecentAppsMenu(QMenu& menu) {
    std::vector<std::string> apps;
    LoadRecentApps(apps);
    for (size_t i = 0; i < apps.size(); ++i) {
        QAction* item = menu.addAction(RecentAppItemText(apps[i]));
        item->setData(kFirstRecentAppId + static_cast<int>(i));
    }
    if (apps.empty()) {
        QAction* none = menu.addAction(QStringLiteral("(none)"));
        none->setData(0);
        none->setEnabled(false);
    }
}

void CMainDialog::OnRecentApps() {
    QMenu menu(this);
    FillRecentAppsMenu(menu);
    // A drop-down under its button, wherever the pointer is (also when Space opened it), with
    // the first program active so that Return starts it. Made active once the menu is up, as
    // opening it resets the active entry.
    QAction* first = menu.actions().value(0);
    if (first && first->isEnabled())
        QTimer::singleShot(0, &menu, [&menu, first] { menu.setActiveAction(first); });
    const QPoint below = recentButton_->mapToGlobal(QPoint(0, recentButton_->height()));
    if (QAction* chosen = menu.exec(below))
        OnRecentAppCommand(chosen->data().toInt());
}

bool CMainDialog::OnRecentAppCommand(int id) {
    std::vector<std::string> apps;
    LoadRecentApps(apps);
    if (id < kFirstRecentAppId || id >= kFirstRecentAppId + static_cast<int>(apps.size()))
        return false;
    const std::string path = apps[static_cast<size_t>(id - kFirstRecentAppId)];
    AddRecentApp(path);
    RunApplication(path);
    return true;
}

void CMainDialog::OnSubmit() {
    UpdateQuestion();
    CSupportRequestDlg dialog(this);
    dialog.SetDetails(question_);
    // Sent from within the form: a request that failed leaves it open with everything typed.
    dialog.SetSender([&dialog] {
        const CWaitCursor wait;
        return CSupportRequestImpl().Submit(&dialog, dialog.Name(), dialog.Email(),
                                            dialog.Browser(), dialog.Details(), dialog.Referral());
    });
    dialog.exec();
}

void CMainDialog::OnOptions() {
    ShowOptionsSheet(this);
}

void CMainDialog::OnHelp() {
    OpenURL(this, VendorPageURL("/docs.html"));
}
