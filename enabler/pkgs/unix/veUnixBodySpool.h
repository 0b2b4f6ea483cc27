#pragma once

#include "veBodySpool.h"

// Spool files without a name (O_TMPFILE) in a directory that only the
// server's user can enter. Where the file system cannot make unnamed files,
// a named one is made and removed at once.
class veUnixBodySpool : public veBodySpool
{
public:
    explicit veUnixBodySpool(const QByteArray& directory);

    std::unique_ptr<veBodySpoolFile> create(QByteArray& error) const override;

    const QByteArray& directory() const { return m_directory; }

private:
    QByteArray m_directory;
};
