#pragma once

#include "VexoLibExport.h"

#include <QByteArray>
#include <QCryptographicHash>

// SHA-256 digest (FIPS 180-2) handed out as its 64 lower-case hexadecimal
// characters. Used like VMD5: one digest per object, objects not copyable,
// the static hash safe on any number of threads at once.
class VEXOLIB_EXPORT VSHA256
{
public:
    static constexpr int DigestSize = 32; // bytes of a digest
    static constexpr int HashSize = 64;   // characters of its hexadecimal text

    VSHA256();
    VSHA256(const VSHA256&) = delete;
    VSHA256& operator=(const VSHA256&) = delete;
    ~VSHA256();

    void appendBlock(const QByteArray& data);
    QByteArray completedHash();

    static QByteArray hash(const QByteArray& data);

private:
    QCryptographicHash _context;
};
