/*
 * Decides from the arguments whether to print the usage, gather without a window or open the
 * dialog. The first argument recognized settles it, and others before it are passed over. The exit
 * code is that of the batch run, 2 after a usage error and otherwise 0.
 */
#include "CGathererApp.h"

#include "CGathererDlg.h"
#include "Gatherer.h"
#include "GathererBatch.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

void printUsage(std::FILE* to)
{
    std::fprintf(to,
                 "Usage: gatherer                        open the dialog\n"
                 "       gatherer --destination FOLDER   gather into FOLDER without a dialog\n");
}

std::string programFolder()
{
    // applicationDirPath() needs a living application object, so call this only after `app` is
    // built.
    return QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
}

} // namespace

int CGathererApp::run(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--destination") == 0) {
            // Needs exactly program, option and folder, hence argc 3.
            if (i + 1 >= argc || argc != 3) {
                printUsage(stderr);
                return 2;
            }
            return runBatch(argc, argv, argv[i + 1]);
        }
        if (std::strncmp(arg, "--destination=", 14) == 0) {
            if (argc != 2) {
                printUsage(stderr);
                return 2;
            }
            // "--destination=" has 14 characters, so "--destination=/tmp" leaves "/tmp".
            return runBatch(argc, argv, arg + 14);
        }
    }
    return runDialog(argc, argv);
}

int CGathererApp::runBatch(int argc, char** argv, const char* destination)
{
    QCoreApplication app(argc, argv);
    const Gatherer gatherer(programFolder());
    GathererBatch batch(stdout, stderr);
    return batch.run(gatherer, destination, std::time(nullptr));
}

int CGathererApp::runDialog(int argc, char** argv)
{
    QApplication app(argc, argv);
    const Gatherer gatherer(programFolder());
    CGathererDlg dialog(gatherer);
    dialog.exec();
    // The exit code is 0 however the dialog was closed.
    return 0;
}
