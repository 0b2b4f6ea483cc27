#pragma once

#include "VexoLibExport.h"

#include <QHash>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <atomic>

// The allow-list of client IPv4 addresses. Masks are "a.b.c.d", trailing
// parts replaced by "*" ("10.1.*.*"), or "a.b.c.d/prefix"; an octet 255 in a
// mask without a prefix is a wildcard as well ("192.168.1.255" is
// 192.168.1.0/24). "*" or "*.*.*.*" allows every address; 127.x.x.x is always
// allowed. Answers are cached per address until clear() or resetMasks().
// Safe to use from several threads.
class VEXOLIB_EXPORT VIpVerifier
{
public:
    // Masks given together with "*" make the "*" ignored.
    explicit VIpVerifier(const QStringList& masks = {}, bool allowAll = false);

    void addMask(const QString& mask);
    void addMasks(const QStringList& masks);
    void resetMasks(const QStringList& masks);
    void clear();
    // `address` in network byte order (as inet_addr gives it).
    bool verify(unsigned long address);
    QString getConfigString() const;

    bool isAllowAll() const { return _allowAll; }

private:
    static bool matches(const QString& mask, quint32 hostOrderAddress);

    QHash<quint32, bool> _cache;
    mutable QReadWriteLock _cacheLock;
    QStringList _masks;
    mutable QReadWriteLock _masksLock;
    std::atomic<bool> _allowAll{false};
};
