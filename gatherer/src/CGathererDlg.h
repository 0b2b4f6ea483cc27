#pragma once

// The gatherer's main dialog: the destination folder (typed or browsed),
// Create, the progress of the gathering, Exit; "About Gatherer..." in the
// dialog's context menu.

#include <QDialog>
#include <QIcon>
#include <QMessageBox>

class Gatherer;
class QLineEdit;
class QProgressBar;

class CGathererDlg : public QDialog {
    Q_OBJECT

public:
    // `gatherer` does the work and must outlive the dialog.
    explicit CGathererDlg(const Gatherer& gatherer, QWidget* parent = nullptr);

    // The icon of the dialog and of its About box.
    static QIcon programIcon();

private slots:
    void onBrowse();
    void onCreate();
    void onAbout();

private:
    void showMessage(QMessageBox::Icon icon, const QString& text, const QString& details);

    const Gatherer& _gatherer;
    QLineEdit* _destination;
    QProgressBar* _progress;
};
