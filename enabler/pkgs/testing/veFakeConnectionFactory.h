#pragma once

// Test double of the launcher's connection factory.

#include "veFakeConnection.h"
#include "veProcessConnectionFactory.h"

#include <QByteArray>

#include <atomic>
#include <memory>

// Fake connections for the launcher, named "fake.1", "fake.2", ... in the
// order they are made. Thread-safe.
class veFakeConnectionFactory : public veProcessConnectionFactory
{
public:
    veConnectionRef create(bool, const QByteArray&, int) override
    {
        return std::make_shared<veFakeConnection>("fake." + QByteArray::number(++m_made));
    }

private:
    std::atomic<int> m_made{0};
};
