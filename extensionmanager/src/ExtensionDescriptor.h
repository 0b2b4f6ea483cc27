#pragma once

#include "VMutex.h"
#include "VPrintable.h"

#include <QString>

struct _zend_extension;

// One managed engine extension: its id, where its library is, the engine's
// entry record once loaded, and whether it is loaded and enabled (with the
// reasons when not). The flags and messages are guarded by the descriptor's
// own recursive lock; the other setters are for start-up only.
class ExtensionDescriptor : public VPrintable
{
public:
    // `extensionId` must not be null (assertion report otherwise).
    explicit ExtensionDescriptor(const QString& extensionId);
    // Copies every field; the copy has a lock of its own.
    ExtensionDescriptor(const ExtensionDescriptor& other);
    ExtensionDescriptor& operator=(const ExtensionDescriptor&) = delete;
    ~ExtensionDescriptor() override;

    const QString& extensionId() const { return _extensionId; }
    QString expectedName() const { return _expectedName; }
    int order() const { return _order; }
    _zend_extension* extension() const { return _extension; }
    QString fullPath() const { return _fullPath; }
    bool isLoaded() const;
    bool isEnabled() const;
    QString loadedErrorMessage() const;
    QString enabledErrorMessage() const;

    // Texts of the loaded engine extension's entry record; "" when none.
    QString extensionName() const;
    QString version() const;
    QString copyright() const;
    QString author() const;

    void setLoaded();
    void setLoadFailure(const QString& message);
    void setEnabled();
    void setDisabled(const QString& reason);

    void setExpectedName(const QString& name) { _expectedName = name; }
    void setFullPath(const QString& path) { _fullPath = path; }
    void setExtension(_zend_extension* extension) { _extension = extension; }
    void setOrder(int order) { _order = order; }

    VMutex& lock() const { return _lock; }

    QString toString() const override;

private:
    QString _extensionId;
    QString _expectedName = QStringLiteral("");
    int _order = 0;
    _zend_extension* _extension = nullptr;
    QString _fullPath;
    bool _isLoaded = false;
    bool _isEnabled = false;
    QString _loadedErrorMessage = QStringLiteral("");
    QString _enabledErrorMessage = QStringLiteral("");
    mutable VMutex _lock;
};
