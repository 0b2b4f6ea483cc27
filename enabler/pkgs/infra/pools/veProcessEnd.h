#pragma once

#include <QByteArray>

// How the end of a PHP process is told in the log: at Error only when it
// is a failure, and saying what ended it.
struct veProcessEnd
{
    int level; // VE_LOG_ERROR, VE_LOG_WARNING or VE_LOG_INFO
    // What follows "PHP process <pid> from the "<pool>" pool ".
    QByteArray text;
};

// `exitCode`: the process's exit status, or 128 + the signal that killed
// it. `askedToEnd`: the enabler asked it to end (or the server is
// stopping). `lastRequestServed`: it had served the last request its
// request limit allows, after which php-cgi ends by itself.
veProcessEnd veDescribeProcessEnd(int exitCode, bool askedToEnd, bool lastRequestServed);
