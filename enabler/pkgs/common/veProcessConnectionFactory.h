#pragma once

#include "veProcessConnection.h"

#include <QByteArray>

// Makes the connection of each new PHP process, with its binding. Used by
// the launcher's thread (and by the caller of a launch before that thread
// runs); implementations say whether they are safe from several threads.
class veProcessConnectionFactory
{
public:
    virtual ~veProcessConnectionFactory() = default;

    // A connection with a new binding in `ipcDirectory`, or in the
    // factory's default directory when it is empty; at most `listenQueue`
    // connects wait to be accepted. Null, with the reason logged, when the
    // binding cannot be made.
    virtual veConnectionRef create(bool secure, const QByteArray& ipcDirectory, int listenQueue) = 0;
};
