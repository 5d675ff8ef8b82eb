#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class CDeferredDeleter;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

// The program's main window, run modally by the start-up sequence; closing it ends the
// program. From it the user launches the web browser or any other program through a proxy
// (RunApplication), reopens recent programs, and reaches options, help and support.
//
// User-interface thread only.
class CMainDialog : public QDialog {
    Q_OBJECT

public:
    // Asks the user for a program to launch: its full path, or "" when cancelled.
    using FileChooser = std::function<std::string(QWidget* owner)>;

    // Identifier of the first recent program in the recent-programs menu.
    static constexpr int kFirstRecentAppId = 1024;

    // `deleter` receives the engines of finished runs.
    explicit CMainDialog(CDeferredDeleter& deleter, QWidget* parent = nullptr);

    // One launch: firewall warning, proxy selection, the launcher that fits the proxy, and the
    // report. Settings are read when needed, the proxy again after the selection.
    void RunApplication(const std::string& path);

    // The stored recent programs, most recent first.
    static void LoadRecentApps(std::vector<std::string>& list);
    // Puts `path` at the front of the recent programs, dropping any entry equal to it without
    // regard to case and the oldest beyond RecentAppsMaxCount.
    static void AddRecentApp(const std::string& path);

    // The buttons.
    void OnStartIE();
    void OnLaunchOther();
    void OnRecentApps();
    void OnSubmit();
    void OnOptions();
    void OnHelp();

    // The recent-programs menu: one item per program, or a disabled "(none)".
    void FillRecentAppsMenu(QMenu& menu);
    // A command of the recent-programs menu; false when `id` names no recent program.
    bool OnRecentAppCommand(int id);

    // Replaces the file dialog of "Launch Other..." (tests).
    void SetFileChooser(FileChooser chooser) { fileChooser_ = std::move(chooser); }

    const std::string& QuestionText() const { return question_; }
    // The status line: how the last program was launched (sealed or hooked, and the proxy).
    std::string LaunchStatusText() const;

    void done(int result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Transfers the question box into question_.
    void UpdateQuestion();
    // Shows `text` in the status line; the window grows to keep it whole.
    void ShowLaunchStatus(const std::string& text);

    CDeferredDeleter& deleter_;
    FileChooser fileChooser_;
    QLineEdit* questionEdit_ = nullptr;
    QPushButton* recentButton_ = nullptr;
    QLabel* launchStatus_ = nullptr;
    std::string question_;
    bool closed_ = false;
};
