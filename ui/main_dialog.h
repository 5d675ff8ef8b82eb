#pragma once

#include <QDialog>

class CDeferredDeleter;

// The program's main window, run modally by the start-up sequence.
class CMainDialog : public QDialog {
    Q_OBJECT

public:
    // `deleter` receives the engines of finished runs.
    explicit CMainDialog(CDeferredDeleter& deleter, QWidget* parent = nullptr);

private:
    CDeferredDeleter& deleter_;
};
