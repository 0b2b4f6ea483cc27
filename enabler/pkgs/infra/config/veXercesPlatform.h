#pragma once

#include <QByteArray>

// Holds the Xerces-C platform initialised for as long as the object lives.
// Xerces counts its own initialisations but does not lock them; this class
// serialises them, so readers may be built and destroyed on any thread.
// Construction never throws: on failure isInitialized() is false and
// errorText() says why.
class veXercesPlatform
{
public:
    veXercesPlatform();
    ~veXercesPlatform();
    veXercesPlatform(const veXercesPlatform&) = delete;
    veXercesPlatform& operator=(const veXercesPlatform&) = delete;

    bool isInitialized() const { return m_initialized; }
    const QByteArray& errorText() const { return m_errorText; }

private:
    bool m_initialized = false;
    QByteArray m_errorText;
};
