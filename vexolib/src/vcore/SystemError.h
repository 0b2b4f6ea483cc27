#pragma once

#include <QString>

// Library-internal: the text of a system error number, as strerror gives it.
QString systemErrorText(int errorNumber);
