#pragma once

#include <QFileDialog>
#include <string>

// The file dialog of "Launch Other...": our own (not the desktop's), listing folders and the
// files the user may execute, starting in /usr/bin.
//
// QDir's permission flags cannot say this: a filter naming Executable alone hides every
// readable entry, folders and programs included. A proxy model decides instead.
class CExecutableFileDialog : public QFileDialog {
    Q_OBJECT

public:
    explicit CExecutableFileDialog(QWidget* parent = nullptr);
};

// Runs the dialog modally over `owner`: the chosen program's path, or "" when cancelled.
std::string ChooseExecutable(QWidget* owner);
