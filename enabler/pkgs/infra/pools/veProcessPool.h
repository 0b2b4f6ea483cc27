#pragma once

#include <QByteArray>

// A pool of processes serving one MIME type.
class veProcessPool
{
public:
    virtual ~veProcessPool() = default;
    virtual QByteArray mimeType() const = 0;
};
