// The real file dialog of "Launch Other...": what its own model lists in a folder.
#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QListView>
#include <QStringList>
#include <filesystem>

#include "tests/support/temp_home.h"
#include "tests/ui/screenshot.h"
#include "tests/ui/wait_until.h"
#include "ui/executable_chooser.h"

namespace {

namespace fs = std::filesystem;

// The names the dialog's list shows for the folder it is in.
QStringList ListedNames(QFileDialog& dialog) {
    // "listView" is the object name Qt gives the list in its own file dialog; a native dialog has
    // no such child. The text returned in its absence matches no expected list, so the check fails
    // and says why.
    auto* view = dialog.findChild<QListView*>(QStringLiteral("listView"));
    if (!view)
        return {QStringLiteral("<no list view>")};
    QStringList names;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
        names << view->model()->index(row, 0, root).data().toString();
    // Sorted, so that the order in the view does not matter; expected lists must be written in
    // sorted order too.
    names.sort();
    return names;
}

TEST(ExecutableChooserTest, ListsFoldersAndProgramsOnly) {
    test::TempHome home;
    const fs::path folder = home.root() + "/programs";
    fs::create_directories(folder / "a folder");
    fs::create_directories(folder / "locked folder");
    // The four files have the same content, so only the mode can decide: the two with an execute
    // bit are listed, and "not yet executable.sh" is not, whatever its name suggests.
    const struct {
        const char* name;
        fs::perms mode;
    } files[] = {
        {"program", fs::perms::owner_all},
        {"script.sh", fs::perms::owner_all | fs::perms::group_read},
        {"notes.txt", fs::perms::owner_read | fs::perms::owner_write},
        {"not yet executable.sh", fs::perms::owner_read},
    };
    for (const auto& file : files) {
        test::WriteFile((folder / file.name).string(), "#!/bin/sh\n");
        // Set after writing, because a file with only owner_read could not be opened for writing.
        fs::permissions(folder / file.name, file.mode);
    }
    // A link counts as what it points to: the one to the program is listed, the one to the notes
    // is not, nor is the one whose target does not exist.
    fs::create_symlink(folder / "program", folder / "link to program");
    fs::create_symlink(folder / "notes.txt", folder / "link to notes");
    fs::create_symlink(folder / "gone", folder / "dangling link");
    // No permissions at all: the folder cannot be entered, but its parent can still be read, so
    // its name must be listed.
    fs::permissions(folder / "locked folder", fs::perms::none);

    CExecutableFileDialog dialog;
    dialog.setDirectory(QString::fromStdString(folder.string()));
    dialog.show();
    const QStringList expected = {"a folder", "link to program", "locked folder", "program",
                                  "script.sh"};
    // The listing fills in after the dialog is shown, hence the wait. A failure does not end the
    // test, so the permissions are still restored below.
    EXPECT_TRUE(test::WaitUntil([&] { return ListedNames(dialog) == expected; }))
        << ListedNames(dialog).join(QStringLiteral(", ")).toStdString();
    test::SaveScreenshot(dialog, QStringLiteral("launch_other_chooser"));
    // Made accessible again so that the tree can be removed afterwards.
    fs::permissions(folder / "locked folder", fs::perms::owner_all);
}

TEST(ExecutableChooserTest, StartsInTheSystemsProgramFolder) {
    CExecutableFileDialog dialog;
    EXPECT_EQ(dialog.directory().absolutePath(), QStringLiteral("/usr/bin"));
    // The helper above finds the list only in Qt's own dialog, so this option must stay set.
    EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
}

}  // namespace
