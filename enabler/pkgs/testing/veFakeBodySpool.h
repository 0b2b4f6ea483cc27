#pragma once

// Test double of the request-body spool. Not thread-safe.

#include "veBodySpool.h"

#include <QByteArray>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// Spool files in memory; each keeps its bytes in `files` after the request
// dropped it.
class veFakeBodySpool : public veBodySpool
{
public:
    class File : public veBodySpoolFile
    {
    public:
        explicit File(std::shared_ptr<QByteArray> bytes) : m_bytes(std::move(bytes)) {}
        bool append(const char* bytes, size_t length) override
        {
            m_bytes->append(bytes, static_cast<qsizetype>(length));
            return true;
        }
        bool read(uint64_t offset, char* buffer, size_t length) override
        {
            if (offset + length > static_cast<uint64_t>(m_bytes->size()))
                return false;
            std::memcpy(buffer, m_bytes->constData() + offset, length);
            return true;
        }
        QByteArray errorText() const override { return "no error"; }

    private:
        std::shared_ptr<QByteArray> m_bytes;
    };

    std::unique_ptr<veBodySpoolFile> create(QByteArray& error) const override
    {
        if (refuse) {
            error = "cannot make a spool file in /nowhere: No such file or directory";
            return nullptr;
        }
        files.push_back(std::make_shared<QByteArray>());
        return std::make_unique<File>(files.back());
    }

    bool refuse = false;
    mutable std::vector<std::shared_ptr<QByteArray>> files;
};
