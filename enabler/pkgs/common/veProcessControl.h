#pragma once

#include <functional>

class vePHPProcess;
class veProcessConnection;

// What a PHP process asks of whoever starts and controls it: the process
// forwards its start, shutdown and status questions here. The process
// creator implements it; installing a creator installs it as the control,
// and destroying the creator's instance removes it.
class veProcessControl
{
public:
    virtual ~veProcessControl() = default;

    // Starts the child with the connection's binding as its standard input
    // and waits until it answers on the connection. `stopRequested`, when
    // given, is asked between waits; a true answer abandons the start.
    virtual bool createProcess(vePHPProcess* process, veProcessConnection* connection,
                               const std::function<bool()>& stopRequested = {}) = 0;
    // Asks the child to end; true when it was asked or had ended already.
    virtual bool requestShutdown(vePHPProcess* process) = 0;
    virtual bool isRunning(vePHPProcess* process) = 0;
    virtual int exitCode(vePHPProcess* process) = 0;

    // The installed control; aborts, saying so, when none is.
    static veProcessControl& installed();
    // The installed control, or null.
    static veProcessControl* current();
    // Borrowed; null removes the control. Only the process creator installs
    // one (veProcessCreator::install), so the installed control is always
    // the process creator.
    static void setInstalled(veProcessControl* control);
};
