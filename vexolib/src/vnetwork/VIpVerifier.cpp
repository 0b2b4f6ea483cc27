/*
 * Decides whether an IPv4 client may connect by testing its address against a list of text masks.
 * addMasks() checks the form of each mask and stores its text; verify() answers from the cache or
 * tries the stored masks in turn with matches(), then caches the result. The masks and the cache
 * have a lock each, and code that holds both takes the cache lock first. The allow-all flag is
 * atomic and is read without these locks.
 */
#include "VIpVerifier.h"

#include "VDebug.h"

#include <QReadLocker>
#include <QRegularExpression>
#include <QWriteLocker>

#include <arpa/inet.h>

VIpVerifier::VIpVerifier(const QStringList& masks, bool allowAll)
{
    _allowAll = allowAll;
    addMasks(masks);
    QReadLocker lock(&_masksLock);
    // An accepted mask outweighs the joker, whether that came from the flag or from the list: "*"
    // with "10.1.*.*" admits just 10.1.x.x and loopback. A mask that addMasks() skipped does not
    // count here.
    if (!_masks.isEmpty() && _allowAll) {
        vDebugNotice(VDebug::STDOUT) << "joker (*) was IGNORED in allowed IPs" << flush;
        _allowAll = false;
    }
}

void VIpVerifier::addMask(const QString& mask)
{
    addMasks(QStringList{mask});
}

void VIpVerifier::addMasks(const QStringList& masks)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        R"(\d+\.\d+\.\d+\.\d+|\d+\.\d+\.\d+\.\*|\d+\.\d+\.\*\.\*|\d+\.\*\.\*\.\*|\*\.\*\.\*\.\*|)"
        R"(\d+\.\d+\.\d+\.\d+\/([1-2]?[0-9]|3[0-2]))")));
    QWriteLocker lock(&_masksLock);
    for (const QString& entry : masks) {
        const QString mask = entry.trimmed();
        if (mask == QLatin1String("*") || mask == QLatin1String("*.*.*.*")) {
            _allowAll = true;
        } else if (pattern.match(mask).hasMatch()) {
            _masks << mask;
        } else {
            vDebugWarning(VDebug::STDOUT)
                << QStringLiteral("Error in parsing \"%1\" for allowed IPs. Mask skipped.").arg(mask) << flush;
        }
    }
}

void VIpVerifier::resetMasks(const QStringList& masks)
{
    clear();
    addMasks(masks);
}

void VIpVerifier::clear()
{
    QWriteLocker cacheLock(&_cacheLock);
    QWriteLocker masksLock(&_masksLock);
    _masks.clear();
    _cache.clear();
}

bool VIpVerifier::verify(unsigned long address)
{
    const quint32 host = ntohl(static_cast<quint32>(address));
    if ((host >> 24) == 127 || _allowAll)
        return true;
    {
        QReadLocker lock(&_cacheLock);
        const auto it = _cache.constFind(host);
        if (it != _cache.constEnd())
            return *it;
    }
    // Held from before the masks are tried until the answer is stored, so clear() cannot run in
    // between and leave an answer from the old masks in the emptied cache.
    QWriteLocker cacheLock(&_cacheLock);
    QReadLocker masksLock(&_masksLock);
    bool allowed = false;
    for (const QString& mask : std::as_const(_masks)) {
        if (matches(mask, host)) {
            allowed = true;
            break;
        }
    }
    _cache.insert(host, allowed);
    return allowed;
}

// A mask names a network: its address and a prefix length. An explicit
// prefix is taken as written; without one, every "*" (and every octet 255)
// shortens the prefix by 8 bits. Octets are decimal.
bool VIpVerifier::matches(const QString& mask, quint32 hostOrderAddress)
{
    const qsizetype slash = mask.indexOf(QLatin1Char('/'));
    const QString addressText = slash < 0 ? mask : mask.left(slash);
    const QStringList octets = addressText.split(QLatin1Char('.'));
    if (octets.size() != 4)
        return false;

    quint32 maskAddress = 0;
    int wildcards = 0;
    for (const QString& octet : octets) {
        unsigned int value = 255;
        if (octet == QLatin1String("*")) {
            ++wildcards;
        } else {
            bool ok = false;
            value = octet.toUInt(&ok, 10);
            if (!ok || value > 255)
                return false;
            if (value == 255 && slash < 0)
                ++wildcards;
        }
        maskAddress = (maskAddress << 8) | value;
    }
    // The all-ones address never matches.
    if (maskAddress == 0xFFFFFFFFu)
        return false;

    int prefix = 32 - 8 * wildcards;
    if (slash >= 0) {
        bool ok = false;
        prefix = mask.mid(slash + 1).toInt(&ok, 10);
        if (!ok || prefix < 0 || prefix > 32)
            return false;
    }
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; its zero net
    // mask makes the comparison true for every host.
    const quint32 netMask = prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
    return (maskAddress & netMask) == (hostOrderAddress & netMask);
}

QString VIpVerifier::getConfigString() const
{
    if (_allowAll)
        return QStringLiteral("joker (*) specified - ALL IPs ARE ALLOWED to connect");
    QReadLocker lock(&_masksLock);
    if (_masks.isEmpty())
        return QStringLiteral("no IPs are allowed to communicate with this machine!");
    return QStringLiteral("the following IPs/masks are allowed to communicate with this machine: ") +
           _masks.join(QLatin1Char(','));
}
