#include "ui/main_dialog.h"

#include <QLabel>
#include <QVBoxLayout>

#include "resources/string_table.h"
#include "shell/string_format.h"
#include "shell/installation.h"

CMainDialog::CMainDialog(CDeferredDeleter& deleter, QWidget* parent)
    : QDialog(parent), deleter_(deleter) {
    setWindowTitle(QString::fromUtf8(kProductName));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel(QString::fromStdString(FormatResourceString(IDS_PRODUCT_SLOGAN, kProductName))));
    resize(420, 120);
}
