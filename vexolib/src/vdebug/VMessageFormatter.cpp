/*
 * Parses message formats from XML into two hash tables, one keyed by lower-cased name and one by
 * numeric id, and answers lookups from them. The shared instance is built under a lock, filled
 * completely and only then published through an atomic pointer, so getInstance() reads it without
 * taking the lock. A lookup that finds nothing returns a text naming the missing key instead of
 * failing.
 */
#include "VMessageFormatter.h"

#include "VAssert.h"
#include "VException.h"
#include "VMutex.h"

#include <QDomDocument>
#include <QDomElement>

#include <atomic>

namespace {

std::atomic<VMessageFormatter*> _messageFormatter{nullptr};

VMutex& initLock()
{
    // Allocated on first use and never deleted, so the lock stays usable while other static
    // objects are set up or destroyed.
    static VMutex* lock = new VMutex;
    return *lock;
}

} // namespace

void VMessageFormatter::initFromXml(const QString& xmlText)
{
    initLock().lock();
    if (_messageFormatter.load() == nullptr) {
        auto* formatter = new VMessageFormatter;
        try {
            formatter->loadFromXml(xmlText);
        } catch (...) {
            // A failed parse leaves the pointer null, so a later call can still create the
            // instance from other text.
            delete formatter;
            initLock().unlock();
            throw;
        }
        _messageFormatter.store(formatter);
    }
    initLock().unlock();
}

const VMessageFormatter* VMessageFormatter::getInstance()
{
    V_ASSERT_MSG(_messageFormatter != 0, "VMessageFormatter::getInstance(): called before init");
    return _messageFormatter.load();
}

void VMessageFormatter::loadFromXml(const QString& xmlText)
{
    QDomDocument document;
    QString error;
    int line = 0;
    int column = 0;
    if (!document.setContent(xmlText, &error, &line, &column)) {
        throw VException(QStringLiteral("VMessageFormatter: the message formats are not valid XML "
                                        "(line %1, column %2): %3")
                             .arg(line)
                             .arg(column)
                             .arg(error));
    }
    const QDomElement root = document.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull();
         group = group.nextSiblingElement()) {
        for (QDomElement entry = group.firstChildElement(); !entry.isNull();
             entry = entry.nextSiblingElement()) {
            const QString format = entry.attribute(QStringLiteral("format"));
            const QString name = entry.attribute(QStringLiteral("name"));
            if (!name.isEmpty())
                _byName.insert(name.toLower(), format);
            // A missing or non-numeric id makes toUInt() return 0; without idOk such entries would
            // be filed under id 0.
            bool idOk = false;
            const unsigned int id = entry.attribute(QStringLiteral("id")).toUInt(&idOk, 10);
            if (idOk)
                _byId.insert(id, format);
        }
    }
}

QString VMessageFormatter::resolveMessageFormat(const QString& name) const
{
    const auto it = _byName.constFind(name.toLower());
    if (it != _byName.constEnd())
        return it.value();
    return QStringLiteral("Unsupported message name: %1").arg(name);
}

QString VMessageFormatter::resolveMessageFormat(unsigned int id) const
{
    const auto it = _byId.constFind(id);
    if (it != _byId.constEnd())
        return it.value();
    return QStringLiteral("Unsupported message Id: %1").arg(id);
}
