#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vexotest {

// Reads back a minidump file for the tests: the header, the stream
// directory and the streams the crash handler writes. Every read is bounds
// checked; a malformed file reads as empty parts.
class MinidumpReader
{
public:
    struct Module
    {
        uint64_t base = 0;
        uint32_t size = 0;
        QString name;
        QByteArray buildId; // empty without an ELF build-id record
    };
    struct MemoryRange
    {
        uint64_t start = 0;
        uint32_t size = 0;
        uint32_t rva = 0;
    };
    struct Exception
    {
        uint32_t threadId = 0;
        uint32_t code = 0;
        uint32_t flags = 0;
        uint64_t address = 0;
        uint64_t rsp = 0;
        uint64_t rip = 0;
    };
    struct Thread
    {
        uint32_t threadId = 0;
        uint64_t stackStart = 0;
        uint32_t stackSize = 0;
        uint64_t rsp = 0;
    };

    explicit MinidumpReader(const QByteArray& bytes);

    bool hasValidHeader() const;
    std::vector<uint32_t> streamTypes() const;
    std::optional<QByteArray> stream(uint32_t type) const;

    std::optional<Exception> exception() const;
    std::vector<Thread> threads() const;
    std::vector<Module> modules() const;
    std::vector<MemoryRange> memoryRanges() const;
    uint32_t processId() const; // from the misc info stream; 0 if absent
    // The dumped bytes at `address`, or empty when no range holds them all.
    QByteArray memoryAt(uint64_t address, uint32_t length) const;

private:
    uint64_t u64Bytes(uint64_t at, unsigned count) const;
    uint32_t u32(uint64_t at) const;
    uint64_t u64(uint64_t at) const;
    QByteArray bytes(uint64_t at, uint64_t length) const;
    QString string(uint32_t rva) const;

    QByteArray _bytes;
};

// The GNU build id of an ELF file on disk; empty if it has none.
QByteArray elfFileBuildId(const QString& path);

} // namespace vexotest
