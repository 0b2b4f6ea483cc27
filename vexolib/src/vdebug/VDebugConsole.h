#pragma once

#include "VexoLibExport.h"

#include <QByteArray>
#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

class VMutex;

// An interactive prompt on standard input and output for poking at a running
// process. A subclass declares protected slots (Q_OBJECT); the console
// lists them (help()), calls them by name with literal arguments and
// remembers their return values as $0, $1, … (retval(n) shows one again).
//
//   (name)add(1, 2)          calls add with "1" and "2"
//   (name)6:tick()           calls tick 6 times
//   (name)thread:work(abc)   calls work on a new thread ("thread")
//
// Parameter types int, QString and bool, at most 3 of them. When standard
// input ends the console stops prompting and run() blocks for good; calls
// still running on their threads go on.
//
// Thread safety: slots called with "thread:" run concurrently with the
// console and each other; remembering a return value is locked, so numbers
// are never lost or repeated. Output lines are written whole.
class VEXOLIB_EXPORT VDebugConsole : public QObject
{
    Q_OBJECT

public:
    struct MethodInput
    {
        enum Mode { CallOnce = 0, CallInThread = 1, CallRepeatedly = 2 };

        QByteArray name;
        QList<QVariant> arguments;
        int mode = CallOnce;
        int repeatCount = 1;
    };

    explicit VDebugConsole(const QString& name, QObject* parent = nullptr);
    ~VDebugConsole() override;

    // Never returns.
    [[noreturn]] void run();

    // Parses one command line; `notice` receives what to print first (an
    // ignored modifier), if anything.
    static MethodInput parse(const QString& line, QString* notice);

protected:
    // Prompts and reads one command; false at the end of the input.
    bool getInput(MethodInput* command);
    void invokeMethod(const MethodInput& command);
    void printReturnValue(int number);
    void printAlternateMethod(const QByteArray& name);
    // Writes `text` to standard output in one piece and flushes.
    static void print(const QString& text);

protected slots:
    void help();
    void retval(int number);

private:
    QList<QMetaMethod> commands() const;
    static QString describe(const QMetaMethod& method);
    static bool isSupported(const QMetaMethod& method);

    QString _name;
    QList<QPair<QVariant, QByteArray>> _returnValues;
    int _nextReturnValue = 0;
    VMutex* _returnValuesLock;
};
