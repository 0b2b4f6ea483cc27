#pragma once

#include "VexoLibExport.h"

#include <QByteArray>
#include <QCryptographicHash>

// MD5 digest (RFC 1321) handed out as 32 upper-case hexadecimal characters.
// The disk storage names its files and the type registry its record layouts
// by this text, so its form must never change.
//
// An object computes one digest: feed it with appendBlock, then read
// completedHash (which gives the same text when asked again). Objects are
// not copyable; one object belongs to one thread at a time, while the static
// hash may run on any number of threads at once.
class VEXOLIB_EXPORT VMD5
{
public:
    static constexpr int DigestSize = 16; // bytes of a digest
    static constexpr int HashSize = 32;   // characters of its hexadecimal text

    VMD5();
    VMD5(const VMD5&) = delete;
    VMD5& operator=(const VMD5&) = delete;
    ~VMD5();

    void appendBlock(const QByteArray& data);
    QByteArray completedHash();

    static QByteArray hash(const QByteArray& data);

private:
    QCryptographicHash _context;
};
