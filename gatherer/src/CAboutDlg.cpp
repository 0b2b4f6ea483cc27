/*
 * Lays out the icon and version text above an OK button, all owned by the dialog through Qt's
 * parent links, and closes the dialog when OK is pressed.
 */
#include "CAboutDlg.h"

#include "CGathererDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About Vexo Server Gatherer"));
    setObjectName(QStringLiteral("about"));

    auto* icon = new QLabel(this);
    icon->setPixmap(CGathererDlg::programIcon().pixmap(32, 32));
    auto* text = new QLabel(QStringLiteral("Vexo Server Gatherer Version 1.0"), this);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    // The button has AcceptRole, so its click makes the box emit accepted(); nothing connects to
    // the button itself.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    resize(352, 90);
}
