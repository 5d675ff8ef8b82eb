#pragma once

#include <QDialog>
#include <string>

class QLineEdit;

// "URL": asks for the address of one proxy-listing page. Any text is accepted, even none.
class CUrlDialog : public QDialog {
    Q_OBJECT

public:
    explicit CUrlDialog(QWidget* parent = nullptr);

    void SetText(const std::string& text);
    // The text handed in, or after OK the text typed.
    const std::string& Text() const { return text_; }

    void accept() override;

private:
    std::string text_;
    QLineEdit* edit_ = nullptr;
};
