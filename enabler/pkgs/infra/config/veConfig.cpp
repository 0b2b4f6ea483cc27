/*
 * Owns one pool descriptor per MIME type, plus the asynchronous settings, and derives the slow
 * log's path from the main log's.
 */
#include "veConfig.h"

#include "veAsyncSettings.h"
#include "veProcessPoolDescriptor.h"

#include <algorithm>

veConfig::veConfig() = default;

veConfig::~veConfig()
{
    qDeleteAll(m_pools);
}

QList<QByteArray> veConfig::mimeTypes() const
{
    QList<QByteArray> keys = m_pools.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

veProcessPoolDescriptor* veConfig::poolDescriptor(const QByteArray& mimeType) const
{
    return m_pools.value(mimeType, nullptr);
}

void veConfig::addPoolDescriptor(veProcessPoolDescriptor* descriptor)
{
    if (!descriptor)
        return;
    veProcessPoolDescriptor*& slot = m_pools[descriptor->mimeType()];
    // A second descriptor for a type frees the first, so pointers from poolDescriptor die;
    // re-adding the same one must not.
    if (slot != descriptor)
        delete slot;
    slot = descriptor;
}

void veConfig::setAsyncSettings(veAsyncSettings* settings)
{
    if (settings != m_asyncSettings.get())
        m_asyncSettings.reset(settings);
}

QByteArray veConfig::defaultSlowlogPath(const QByteArray& logFilePath)
{
    if (logFilePath.isEmpty())
        return QByteArray();
    QByteArray base = logFilePath;
    // "php.log" gives "php-slow.log"; without that ending, "php" gives the same.
    if (base.endsWith(".log"))
        base.chop(4);
    return base + "-slow.log";
}
