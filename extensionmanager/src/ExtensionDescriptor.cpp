/*
 * Holds what is known about one managed extension while it is located, loaded and started. The two
 * flags and their messages change together under the lock, so no reader sees a flag between the
 * two assignments. The descriptive texts are read from the engine's entry record on each call, so
 * the pointer must be cleared when that record goes away.
 */
#include "ExtensionDescriptor.h"

#include "PhpEngine.h"
#include "VAssert.h"

#include <QStringList>

#include <mutex>
#include <utility>

namespace {

QString entryText(const char* text)
{
    // A record may leave a text null; the answer is then empty but not a null string.
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("");
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

ExtensionDescriptor::ExtensionDescriptor(const QString& extensionId)
    : _extensionId(extensionId)
{
    // Tests for null, not for empty: an empty id that is not null passes.
    V_ASSERT_MSG(!_extensionId.isNull(), "extensionId is not supposed to be null string");
}

ExtensionDescriptor::ExtensionDescriptor(const ExtensionDescriptor& other)
    : VPrintable(other)
    , _extensionId(other._extensionId)
    , _expectedName(other._expectedName)
    , _order(other._order)
    , _extension(other._extension)
    , _fullPath(other._fullPath)
{
    // The source's lock guards the flags and messages, so they are copied here and not in the
    // initialiser list. The new object needs no locking, since no other thread can know it yet.
    std::lock_guard<VMutex> guard(other._lock);
    _isLoaded = other._isLoaded;
    _isEnabled = other._isEnabled;
    _loadedErrorMessage = other._loadedErrorMessage;
    _enabledErrorMessage = other._enabledErrorMessage;
}

// The entry record is not freed here: the descriptor only points to it, and it lives in the
// engine's list.
ExtensionDescriptor::~ExtensionDescriptor() = default;

bool ExtensionDescriptor::isLoaded() const
{
    std::lock_guard<VMutex> guard(_lock);
    return _isLoaded;
}

bool ExtensionDescriptor::isEnabled() const
{
    std::lock_guard<VMutex> guard(_lock);
    return _isEnabled;
}

QString ExtensionDescriptor::loadedErrorMessage() const
{
    std::lock_guard<VMutex> guard(_lock);
    return _loadedErrorMessage;
}

QString ExtensionDescriptor::enabledErrorMessage() const
{
    std::lock_guard<VMutex> guard(_lock);
    return _enabledErrorMessage;
}

QString ExtensionDescriptor::extensionName() const
{
    // Reads the pointer without the lock, as it is set at start-up only. After a load is undone
    // the loader sets it to null, and the text becomes "".
    return _extension ? entryText(_extension->name) : QStringLiteral("");
}

QString ExtensionDescriptor::version() const
{
    return _extension ? entryText(_extension->version) : QStringLiteral("");
}

QString ExtensionDescriptor::copyright() const
{
    return _extension ? entryText(_extension->copyright) : QStringLiteral("");
}

QString ExtensionDescriptor::author() const
{
    return _extension ? entryText(_extension->author) : QStringLiteral("");
}

void ExtensionDescriptor::setLoaded()
{
    std::lock_guard<VMutex> guard(_lock);
    // Leaves the enabled flag alone; the loader sets that one earlier, before the extension's
    // start-up runs.
    _isLoaded = true;
    _loadedErrorMessage = QStringLiteral("");
}

void ExtensionDescriptor::setLoadFailure(const QString& message)
{
    std::lock_guard<VMutex> guard(_lock);
    _isLoaded = false;
    // An extension that is not loaded cannot be enabled. This also takes back the setEnabled()
    // made before a start-up that then failed.
    _isEnabled = false;
    _loadedErrorMessage = message;
    // Cleared so that the load failure is the one reason left to show.
    _enabledErrorMessage = QStringLiteral("");
}

void ExtensionDescriptor::setEnabled()
{
    std::lock_guard<VMutex> guard(_lock);
    _isEnabled = true;
    _enabledErrorMessage = QStringLiteral("");
}

void ExtensionDescriptor::setDisabled(const QString& reason)
{
    // The loaded flag and its message stay as they are, so an extension can be loaded yet
    // disabled.
    std::lock_guard<VMutex> guard(_lock);
    _isEnabled = false;
    _enabledErrorMessage = reason;
}

QString ExtensionDescriptor::toString() const
{
    std::lock_guard<VMutex> guard(_lock);
    const QString expected = _expectedName.isEmpty() ? QStringLiteral("[NOT SPECIFIED]") : _expectedName;
    // Hexadecimal, "0x0" when no entry record is set.
    const QString address = QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(_extension), 16);
    const std::pair<const char*, QString> fields[] = {
        {"extensionId", _extensionId},         {"expectedName", expected},
        {"extensionName", extensionName()},    {"version", version()},
        {"copyright", copyright()},            {"author", author()},
        {"order", QString::number(_order)},    {"extension", address},
        {"fullPath", _fullPath},               {"isLoaded", flag(_isLoaded)},
        {"loadedErrorMessage", _loadedErrorMessage}, {"isEnabled", flag(_isEnabled)},
        {"enabledErrorMessage", _enabledErrorMessage},
    };
    QStringList pairs;
    // The array's order is the order in the text, which starts "extensionId: ..., expectedName:
    // ...".
    for (const auto& [name, value] : fields)
        pairs << QLatin1String(name) + QStringLiteral(": ") + value;
    return pairs.join(QStringLiteral(", "));
}
