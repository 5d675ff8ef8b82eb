#include "ui/executable_chooser.h"

#include <QDir>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>

namespace {

class CExecutableFilter : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!files)
            return true;
        // Links count as what they point to, as /usr/bin is mostly links.
        const QFileInfo info = files->fileInfo(files->index(row, 0, parent));
        return info.isDir() || (info.isFile() && info.isExecutable());
    }
};

}  // namespace

CExecutableFileDialog::CExecutableFileDialog(QWidget* parent) : QFileDialog(parent) {
    setAcceptMode(QFileDialog::AcceptOpen);
    setFileMode(QFileDialog::ExistingFile);
    // Only our own dialog takes a proxy model; the desktop's would list every file.
    setOption(QFileDialog::DontUseNativeDialog);
    setNameFilter(QStringLiteral("Programs (*)"));
    setProxyModel(new CExecutableFilter(this));
    if (QDir(QStringLiteral("/usr/bin")).exists())
        setDirectory(QStringLiteral("/usr/bin"));
}

std::string ChooseExecutable(QWidget* owner) {
    CExecutableFileDialog dialog(owner);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first().toStdString();
}
