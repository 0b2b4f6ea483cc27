/*
 * Computes MD5 and SHA-256 digests with Qt's QCryptographicHash, either in one call or from blocks
 * appended before the result is asked for. MD5 comes out as upper-case hex and SHA-256 as
 * lower-case, which matters when comparing with digests from elsewhere.
 */
#include "VMD5.h"
#include "VSHA256.h"

VMD5::VMD5()
    : _context(QCryptographicHash::Md5)
{
}

VMD5::~VMD5() = default;

void VMD5::appendBlock(const QByteArray& data)
{
    _context.addData(data);
}

QByteArray VMD5::completedHash()
{
    return _context.result().toHex().toUpper();
}

QByteArray VMD5::hash(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper();
}

VSHA256::VSHA256()
    : _context(QCryptographicHash::Sha256)
{
}

VSHA256::~VSHA256() = default;

void VSHA256::appendBlock(const QByteArray& data)
{
    _context.addData(data);
}

QByteArray VSHA256::completedHash()
{
    return _context.result().toHex();
}

QByteArray VSHA256::hash(const QByteArray& data)
{
    VSHA256 digest;
    digest.appendBlock(data);
    return digest.completedHash();
}
