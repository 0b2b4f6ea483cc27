/*
 * A console whose protected slots return values easy to predict from their arguments, over int,
 * bool, double, QString and void.
 */
#pragma once

#include "VDebugConsole.h"

#include <atomic>

// The console the debug console's tests drive through a pipe.
class DebugConsoleTool : public VDebugConsole
{
    Q_OBJECT

public:
    DebugConsoleTool() : VDebugConsole(QStringLiteral("tool")) {}

    using VDebugConsole::invokeMethod;

protected slots:
    int add(int a, int b) { return a + b; }
    QString greet(QString who, bool loud) { return loud ? who.toUpper() : who; }
    int counter() { return ++_calls; }
    bool isEven(int n) { return n % 2 == 0; }
    void hello() { print(QStringLiteral("hello called\n")); }
    int four(int a, int b, int c, int d) { return a + b + c + d; }
    double half(int n) { return n / 2.0; }

public slots:
    // Public: not a command.
    void hidden() {}

private:
    // Atomic, so that concurrent counter() calls each get a different number; the first call
    // returns 1.
    std::atomic<int> _calls{0};
};
