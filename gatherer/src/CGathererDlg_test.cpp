/*
 * Tests the real dialog against a real Gatherer working in a scratch installation. A click on
 * Create or Browse blocks inside a modal dialog's own event loop, so a test that opens one first
 * sets up a ModalCatcher, whose timer fires in that loop, records what is shown and closes it. The
 * click then returns, and the test compares the recorded texts, the widgets and the files on disk.
 */
#include "CAboutDlg.h"
#include "CGathererDlg.h"
#include "Gatherer.h"
#include "GathererTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// One QApplication for every test of this program.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Static because QApplication keeps references to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "gatherer_dialog_test";
        static char* argv[] = {name, nullptr};
        _app = new QApplication(argc, argv);
    }
    void TearDown() override { delete _app; }

private:
    QApplication* _app = nullptr;
};
// Runs during static initialization, before main() starts the tests. googletest takes ownership of
// the environment, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Answers the modal dialogs that open while it lives, and records them.
class ModalCatcher {
public:
    ModalCatcher()
    {
        // The connection ends with _timer, a member, so the lambda cannot run on a dead catcher.
        // The timer is also declared last and therefore destroyed before the lists that answer()
        // fills.
        QObject::connect(&_timer, &QTimer::timeout, [this] { answer(); });
        _timer.start(10);
    }

    QStringList texts;     // message boxes: text; other dialogs: title
    QStringList details;   // message boxes: informative text
    QString aboutText;
    QString pickFolder;    // the folder a file dialog picks; none: Cancel

private:
    void answer()
    {
        // Null when no modal dialog is open; each cast then gives null and the tick does nothing.
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // Read before the click, which closes the box and lets its owner go on.
            texts << box->text();
            details << box->informativeText();
            box->button(QMessageBox::Ok)->click();
        } else if (auto* about = qobject_cast<CAboutDlg*>(modal)) {
            texts << about->windowTitle();
            // The icon's label has a pixmap and no text, so the sum is the version line alone.
            for (QLabel* label : about->findChildren<QLabel*>())
                aboutText += label->text();
            about->findChild<QPushButton*>()->click();
        } else if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            texts << files->windowTitle();
            details << files->directory().absolutePath();
            if (pickFolder.isEmpty()) {
                files->reject();
            } else {
                // The path goes into the name box: the dialog's folder view
                // fills itself on another thread, so a choice made in the
                // view could be read before the view knows the folder.
                auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                // Without that box the folder is chosen through the dialog's public functions.
                if (name) {
                    name->setText(pickFolder);
                } else {
                    files->setDirectory(pickFolder);
                    files->selectFile(pickFolder);
                }
                // The cast is needed because accept() is protected in QFileDialog but public in
                // QDialog; the call is virtual.
                static_cast<QDialog*>(files)->accept();  // QFileDialog::accept, which checks the choice
            }
        }
    }

    QTimer _timer;
};

class GathererDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // `gatherer` reaches etc through install/bin/../etc, so bin must exist even though it
        // stays empty.
        fs::create_directories(scratch / "install/bin");
        gathererWriteFile(scratch / "install/etc/vexo.conf", "setting=1\n");
        gathererWriteFile(scratch / "install/etc/Gatherer.ini",
                          "[Vexo.Gatherer]\nvexopath=etc\ncmd=uname -a>uname.txt\n");
        ::chmod((scratch / "install/etc/Gatherer.ini").c_str(), 0644);
        fs::create_directories(scratch / "dest");
    }

    QString local(const std::string& path) const { return QString::fromLocal8Bit(path.c_str()); }

    // Must stay above `gatherer`, whose initializer uses it.
    GathererScratch scratch;
    Gatherer gatherer{scratch / "install/bin"};
};

TEST_F(GathererDialog, InitialBlankDestinationIsRefused)
{
    CGathererDlg dialog(gatherer);
    dialog.show();
    auto* destination = dialog.findChild<QLineEdit*>(QStringLiteral("destination"));
    auto* progress = dialog.findChild<QProgressBar*>(QStringLiteral("progress"));
    ASSERT_TRUE(destination && progress);
    EXPECT_EQ(destination->text(), QStringLiteral(" "));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Vexo Server Gatherer"));
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 100);

    ModalCatcher catcher;
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("create")), Qt::LeftButton);
    EXPECT_EQ(catcher.texts, QStringList{QStringLiteral("Please enter llegal path")});
    EXPECT_TRUE(dialog.isVisible());
    // The path is checked before the first stepIt(), so the bar has not moved.
    EXPECT_EQ(progress->value(), 0);
    EXPECT_TRUE(fs::is_empty(scratch / "dest"));
}

TEST_F(GathererDialog, CreateFillsTheProgressBarAndWritesTheArchive)
{
    CGathererDlg dialog(gatherer);
    dialog.show();
    auto* destination = dialog.findChild<QLineEdit*>(QStringLiteral("destination"));
    destination->clear();
    QTest::keyClicks(destination, local(scratch / "dest"));

    ModalCatcher catcher;
    QTest::keyClick(destination, Qt::Key_Return);  // Create is the default button
    ASSERT_EQ(catcher.texts, QStringList{QStringLiteral("Archive successfully created.")});
    // The ini file has two entries, which with the archive make three steps; the run adds the
    // rest, so the bar ends full.
    EXPECT_EQ(dialog.findChild<QProgressBar*>(QStringLiteral("progress"))->value(), 100);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());

    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(scratch / "dest"))
        written.push_back(entry.path());
    // One entry only: the temporary folder must be gone again.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(local(written[0].string()), catcher.details.value(0));
    // rfind() with position 0 can match at the start alone, so this tests the prefix.
    EXPECT_EQ(written[0].filename().string().rfind("VexoSupportFiles_", 0), 0u);
    EXPECT_GT(fs::file_size(written[0]), 0u);
}

TEST_F(GathererDialog, FailureNamesItsCause)
{
    // Replaces the fixture's file, so the first line fails the header check after the temporary
    // folder has been made.
    gathererWriteFile(scratch / "install/etc/Gatherer.ini", "not a header\n");
    CGathererDlg dialog(gatherer);
    dialog.show();
    auto* destination = dialog.findChild<QLineEdit*>(QStringLiteral("destination"));
    destination->setText(local(scratch / "dest"));
    ModalCatcher catcher;
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("create")), Qt::LeftButton);
    EXPECT_EQ(catcher.texts, (QStringList{QStringLiteral("Gatherer.ini is corrupted"),
                                          QStringLiteral("Failed to create an Archive")}));
    // Index 1 is the second box; the first was shown without details.
    EXPECT_TRUE(catcher.details.value(1).contains(QStringLiteral("The collected files are left in ")));
    EXPECT_TRUE(dialog.isVisible());
}

TEST_F(GathererDialog, AboutFromTheContextMenu)
{
    CGathererDlg dialog(gatherer);
    QAction* about = dialog.findChild<QAction*>(QStringLiteral("aboutAction"));
    ASSERT_TRUE(about);
    EXPECT_EQ(about->text(), QStringLiteral("&About Gatherer..."));
    EXPECT_TRUE(dialog.actions().contains(about));
    EXPECT_EQ(dialog.contextMenuPolicy(), Qt::ActionsContextMenu);
    ModalCatcher catcher;
    // trigger() returns only after the catcher has closed the About box.
    about->trigger();
    EXPECT_EQ(catcher.texts, QStringList{QStringLiteral("About Vexo Server Gatherer")});
    EXPECT_EQ(catcher.aboutText, QStringLiteral("Vexo Server Gatherer Version 1.0"));
}

TEST_F(GathererDialog, BrowsePicksTheDestination)
{
    CGathererDlg dialog(gatherer);
    dialog.show();
    auto* destination = dialog.findChild<QLineEdit*>(QStringLiteral("destination"));
    auto* browse = dialog.findChild<QPushButton*>(QStringLiteral("browse"));
    destination->setText(local(scratch.path()));
    {
        ModalCatcher catcher;  // Cancel leaves the edit box alone
        QTest::mouseClick(browse, Qt::LeftButton);
        EXPECT_EQ(catcher.texts, QStringList{QStringLiteral("Vexo Server Gatherer")});
        EXPECT_EQ(catcher.details, QStringList{local(scratch.path())});  // the typed folder is preselected
        EXPECT_EQ(destination->text(), local(scratch.path()));
    }
    // The first catcher is gone by now; were it still alive, its empty pickFolder could cancel
    // this dialog as well.
    ModalCatcher catcher;
    catcher.pickFolder = local(scratch / "dest");
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_EQ(destination->text(), local(scratch / "dest"));
}

// A picture of the dialog for a person to look at, under whichever platform
// runs the test (offscreen here, a real X server in the program test).
TEST_F(GathererDialog, Screenshot)
{
    const char* folder = std::getenv("GATHERER_ARTEFACTS");
    // The environment variable takes precedence over the folder compiled in as a macro.
    if (!folder)
        folder = GATHERER_ARTEFACTS;
    CGathererDlg dialog(gatherer);
    dialog.findChild<QLineEdit*>(QStringLiteral("destination"))->setText(QStringLiteral("/var/tmp"));
    dialog.findChild<QProgressBar*>(QStringLiteral("progress"))->setValue(40);
    dialog.show();
    // Waits for the window to be exposed, so the picture is taken of a laid-out dialog.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QPixmap picture = dialog.grab();
    ASSERT_FALSE(picture.isNull());
    QDir().mkpath(QString::fromLocal8Bit(folder));
    // The platform's name keeps runs on different platforms from overwriting each other: offscreen
    // gives gatherer-dialog-offscreen.png.
    const QString file = QString::fromLocal8Bit(folder) + QStringLiteral("/gatherer-dialog-") +
                         QGuiApplication::platformName() + QStringLiteral(".png");
    ASSERT_TRUE(picture.save(file)) << file.toStdString();
}

} // namespace
