#pragma once

#include <QString>

// Renames `from` to `to` unless `to` exists; 0, or the error number (EEXIST
// when `to` exists). Atomic: of two processes racing for one name, one wins
// and the other gets EEXIST. Library-internal.
int vRenameNoReplace(const QString& from, const QString& to);
