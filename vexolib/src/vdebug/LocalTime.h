#pragma once

#include <QString>

// Library-internal: the current local time in a Qt date-time format, in the
// C locale. Calls are serialised: the C library's time zone state, which the
// conversion reads and may reload, is guarded by a lock that thread checkers
// cannot see.
QString localTimeText(const QString& format);

// Around a fork: held by the forking thread, so that no other thread is in
// the middle of a conversion (and holds the C library's time zone lock)
// when the process is copied.
void lockLocalTime();
void unlockLocalTime();
