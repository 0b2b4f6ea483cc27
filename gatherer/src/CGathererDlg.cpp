/*
 * Ties a window to a Gatherer. onCreate() passes the text of the destination box to
 * Gatherer::create() and waits for it on the user interface thread, while a DialogObserver moves
 * the progress bar. The result then goes through showMessage(): first its messages, then the final
 * text. Success alone closes the dialog; after other outcomes it stays open for another try.
 */
#include "CGathererDlg.h"

#include "CAboutDlg.h"
#include "Gatherer.h"
#include "GathererMessages.h"
#include "GathererProgress.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>

namespace {

QString fromLocal(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// Moves the progress bar as the gathering steps on, and lets it paint
// between the steps (user input waits until the gathering is over).
class DialogObserver : public GathererObserver {
public:
    // Takes the range from the bar once, so the bar's setRange() must come first.
    explicit DialogObserver(QProgressBar* bar) : _bar(bar), _progress(bar->minimum(), bar->maximum(), 10) {}

    void stepIt() override
    {
        _bar->setValue(_progress.stepIt());
        // create() blocks the event loop, so without this call the bar might not repaint until the
        // end. Letting clicks through would allow a second Create to enter onCreate() while the
        // first is still running.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }

private:
    QProgressBar* _bar;
    GathererProgress _progress;
};

} // namespace

QIcon CGathererDlg::programIcon()
{
    // A box with an arrow into it: files going into an archive.
    QPixmap pixmap(32, 32);
    // A new QPixmap has undefined contents; without the fill they would show around the drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 70, 120), 2));
    painter.setBrush(QColor(230, 190, 100));
    painter.drawRect(5, 15, 22, 14);
    painter.setBrush(QColor(40, 110, 200));
    // The head spans x 9 to 23 at y 11, the shaft x 13 to 19 from y 2 down, and the tip at y 20
    // lies 5 below the box's top edge at y 15.
    const QPoint arrow[] = {{16, 20}, {9, 11}, {13, 11}, {13, 2}, {19, 2}, {19, 11}, {23, 11}};
    painter.drawPolygon(arrow, 7);
    painter.end();
    return QIcon(pixmap);
}

CGathererDlg::CGathererDlg(const Gatherer& gatherer, QWidget* parent) : QDialog(parent), _gatherer(gatherer)
{
    setWindowTitle(QString::fromLatin1(GathererText::kCaption));
    setWindowIcon(programIcon());

    auto* intro = new QLabel(QStringLiteral("Gathers comprehensive support information into an archive file"), this);
    auto* purpose = new QLabel(QStringLiteral("for support purposes."), this);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("progress"));
    _progress->setRange(0, 100);
    _progress->setValue(0);
    _progress->setTextVisible(false);
    auto* choose = new QLabel(QStringLiteral("Choose a directory in which to generate the archive file."), this);
    _destination = new QLineEdit(QStringLiteral(" "), this);
    _destination->setObjectName(QStringLiteral("destination"));
    auto* browse = new QPushButton(QStringLiteral("Browse"), this);
    browse->setObjectName(QStringLiteral("browse"));
    // A QDialog makes a focused auto-default button the one that Return presses. Switched off here
    // and for Exit, so Return stays with Create.
    browse->setAutoDefault(false);
    auto* create = new QPushButton(QStringLiteral("Create"), this);
    create->setObjectName(QStringLiteral("create"));
    create->setDefault(true);
    auto* exit = new QPushButton(QStringLiteral("Exit"), this);
    exit->setObjectName(QStringLiteral("exit"));
    exit->setAutoDefault(false);

    auto* layout = new QGridLayout(this);
    auto* introLines = new QVBoxLayout;
    introLines->setSpacing(0);
    introLines->addWidget(intro);
    introLines->addWidget(purpose);
    // Three columns: the edit box spans the first two and the middle one stretches, so Browse and
    // Exit keep to the right edge. Rows 1 and 5 are empty spacers.
    layout->addLayout(introLines, 0, 0, 1, 3);
    layout->setRowMinimumHeight(1, 8);
    layout->addWidget(_progress, 2, 0, 1, 3);
    layout->addWidget(choose, 3, 0, 1, 3);
    layout->addWidget(_destination, 4, 0, 1, 2);
    layout->addWidget(browse, 4, 2);
    layout->setRowMinimumHeight(5, 24);
    layout->addWidget(create, 6, 0, Qt::AlignLeft);
    layout->addWidget(exit, 6, 2);
    layout->setColumnStretch(1, 1);
    resize(416, 250);

    connect(browse, &QPushButton::clicked, this, &CGathererDlg::onBrowse);
    connect(create, &QPushButton::clicked, this, &CGathererDlg::onCreate);
    connect(exit, &QPushButton::clicked, this, &QDialog::reject);

    // The About item lives in the dialog's context menu.
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    auto* about = new QAction(QStringLiteral("&About Gatherer..."), this);
    about->setObjectName(QStringLiteral("aboutAction"));
    connect(about, &QAction::triggered, this, &CGathererDlg::onAbout);
    addAction(separator);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void CGathererDlg::onBrowse()
{
    // Opens at the folder now typed. Cancel returns an empty string, which must not overwrite the
    // text.
    const QString folder = QFileDialog::getExistingDirectory(this, QString::fromLatin1(GathererText::kCaption),
                                                             _destination->text(), QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        _destination->setText(folder);
}

void CGathererDlg::onCreate()
{
    const std::time_t moment = std::time(nullptr);
    const std::string destination = QFile::encodeName(_destination->text()).toStdString();
    DialogObserver observer(_progress);
    const GathererResult result = _gatherer.create(destination, moment, observer);

    // Shown before the final text, so the cause comes first: a corrupted ini file gives its own
    // box and then the general failure.
    for (const std::string& message : result.messages)
        showMessage(QMessageBox::Critical, fromLocal(message), {});
    const QString final = fromLocal(gathererFinalMessage(result));
    switch (result.outcome) {
    case GathererResult::Succeeded:
        showMessage(QMessageBox::Information, final, fromLocal(result.archivePath));
        accept();
        break;
    case GathererResult::NoSuchPath:
    case GathererResult::NotAFolder:
        showMessage(QMessageBox::Warning, final, {});
        break;
    case GathererResult::Failed: {
        QString details = fromLocal(result.detail);
        if (!result.temporaryFolder.empty())
            details += QStringLiteral("\nThe collected files are left in ") + fromLocal(result.temporaryFolder);
        // Trimmed because an empty detail would leave the text starting with the "\n" of the
        // second part.
        showMessage(QMessageBox::Critical, final, details.trimmed());
        break;
    }
    // The boxes above have already given the reason, and gathererFinalMessage() has no text for
    // this outcome.
    case GathererResult::Ended:
        break;
    }
}

void CGathererDlg::onAbout()
{
    CAboutDlg about(this);
    about.exec();
}

void CGathererDlg::showMessage(QMessageBox::Icon icon, const QString& text, const QString& details)
{
    QMessageBox box(icon, QString::fromLatin1(GathererText::kCaption), text, QMessageBox::Ok, this);
    if (!details.isEmpty())
        box.setInformativeText(details);
    box.exec();
}
