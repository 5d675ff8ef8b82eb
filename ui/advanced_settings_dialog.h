#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;

// "Advanced Settings": where the search looks for SOCKS proxies (the vendor's lists, the user's
// listing pages, or both), the listing-page URLs, randomization and the port 1080 rule. The
// caller hands the values in and reads them back after OK; the settings store is not touched.
class CAdvancedSettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit CAdvancedSettingsDialog(QWidget* parent = nullptr);

    void SetRandomization(int value) { randomization_ = value; }
    void SetPort1080Only(int value) { port1080Only_ = value; }
    void SetUseVendorLists(int value) { useVendorLists_ = value; }
    void SetUseCustomLists(int value) { useCustomLists_ = value; }
    // The URLs, each followed by a line feed; empty lines are dropped when the dialog opens.
    void SetUrlListText(const std::string& text) { urlListText_ = text; }

    // After OK, the values chosen; the URL text has exactly one line feed after every URL.
    int Randomization() const { return randomization_; }
    int Port1080Only() const { return port1080Only_; }
    int UseVendorLists() const { return useVendorLists_; }
    int UseCustomLists() const { return useCustomLists_; }
    const std::string& UrlListText() const { return urlListText_; }

    // Fills the controls from the values; done once, at the latest when shown.
    void Initialize();

    // The buttons.
    void OnCustomListsClicked();
    void OnAdd();
    void OnRemove();
    void OnEdit();
    void OnMoveUp();
    void OnMoveDown();
    // Enables the item buttons for the selected item.
    void UpdateItemButtons();
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    int SelectedRow() const;
    void SelectRow(int row);
    // Swaps the selected item with the one `offset` rows away; `pressed` asked for it.
    void MoveSelected(QPushButton* pressed, int offset);
    // After `pressed` changed the list: the focus stays where the user's next key expects it.
    void KeepFocus(QPushButton* pressed, bool hadFocus);

    int randomization_ = 0;
    int port1080Only_ = 0;
    int useVendorLists_ = 0;
    int useCustomLists_ = 0;
    std::string urlListText_;
    bool initialized_ = false;

    QCheckBox* vendorCheck_ = nullptr;
    QCheckBox* customCheck_ = nullptr;
    QLabel* customNote_ = nullptr;
    QLabel* listLabel_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QPushButton* editButton_ = nullptr;
    QPushButton* upButton_ = nullptr;
    QPushButton* downButton_ = nullptr;
    QCheckBox* randomizationCheck_ = nullptr;
    QLabel* randomizationNote_ = nullptr;
    QCheckBox* port1080Check_ = nullptr;
};
