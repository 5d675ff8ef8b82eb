#pragma once

#include <QDialog>
#include <QWidget>
#include <vector>

class QLineEdit;
class QStackedWidget;
class QTabBar;
class CAdvancedPage;
class CProxySelectionPage;

// One tab of the options sheet. The sheet initialises a page when it is first shown, asks it
// to validate itself when the user leaves it or presses OK on it, and has it write its settings
// on OK only if it was ever shown.
class COptionsPage : public QWidget {
    Q_OBJECT

public:
    explicit COptionsPage(const QString& title, QWidget* parent = nullptr);

    bool WasShown() const { return shown_; }
    // Initialises the page the first time it is shown.
    void Activate();

    // Validation when the page is left; false keeps the user on it.
    virtual bool OnKillActive() { return true; }
    // Writes the page's settings; false keeps the sheet open on this page.
    virtual bool OnApply() { return true; }

protected:
    // Reads the settings into the controls.
    virtual void OnInitDialog() {}

    // Reads an integer field as the dialogs always have, with the usual messages ("Please enter
    // an integer.", and with `checkRange` "Please enter an integer between `min` and `max`.").
    // On failure the field gets the focus with its text selected and `value` is unchanged.
    bool ReadIntField(QLineEdit* edit, int& value, bool checkRange = false, int min = 0,
                      int max = 0);

private:
    bool shown_ = false;
};

// The options sheet: "Proxy Selection" and "Advanced", OK and Cancel. Cancel writes nothing.
class COptionsSheet : public QDialog {
    Q_OBJECT

public:
    explicit COptionsSheet(QWidget* parent = nullptr);

    CProxySelectionPage& ProxySelectionPage() const { return *proxySelection_; }
    CAdvancedPage& AdvancedPage() const { return *advanced_; }

    int ActivePage() const { return active_; }
    // As clicking the tab: false when the page being left refused.
    bool SetActivePage(int index);

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnTabChanged(int index);
    void ShowPage(int index);

    QTabBar* tabs_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    CProxySelectionPage* proxySelection_ = nullptr;
    CAdvancedPage* advanced_ = nullptr;
    std::vector<COptionsPage*> pages_;
    int active_ = 0;
    bool reverting_ = false;
};

// The handler of the main window's "Options...." button: runs the sheet modally over `owner`.
void ShowOptionsSheet(QWidget* owner);
