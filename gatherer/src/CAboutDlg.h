#pragma once

#include <QDialog>

// "About Vexo Server Gatherer": the program's icon, name and version.
class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
