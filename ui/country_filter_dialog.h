#pragma once

#include <QDialog>
#include <string>

class QTreeWidget;

// "Country Filter": every country of the program's country list with a check box. Takes the
// filter text ("US\nDE\n", line feeds or CRLF) and gives it back on OK in list order, one code
// and a line feed each; refuses OK while nothing is checked. Codes the list lacks are dropped.
class CCountryFilterDlg : public QDialog {
    Q_OBJECT

public:
    explicit CCountryFilterDlg(QWidget* parent = nullptr);

    void SetFilterText(const std::string& text) { filterText_ = text; }
    // The text handed in, or after OK the checked codes.
    const std::string& FilterText() const { return filterText_; }

    // Fills the list and checks the filter's countries; done once, at the latest when shown.
    void Initialize();

    // The buttons.
    void OnSelectAll();
    void OnClearAll();
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SetAllChecked(bool checked);

    std::string filterText_;
    QTreeWidget* list_ = nullptr;
    bool initialized_ = false;
};
