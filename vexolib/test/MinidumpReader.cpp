/*
 * Decodes a minidump held in memory, and reads the build id straight from an ELF file for
 * comparison. The list methods look up a stream by type in the directory and wrap its bytes in a
 * second reader, so record offsets count from the stream's start. Names, thread contexts and
 * dumped memory are stored elsewhere and addressed from the start of the file, so those are read
 * through the outer reader. Mixing up the two readers would give wrong data without an error.
 */
#include "MinidumpReader.h"

#include <QFile>

#include <cstring>
#include <elf.h>

namespace vexotest {

namespace {
constexpr uint32_t kThreadList = 3, kModuleList = 4, kMemoryList = 5, kException = 6, kMiscInfo = 15;
} // namespace

MinidumpReader::MinidumpReader(const QByteArray& bytes) : _bytes(bytes) {}

// Takes up to 8 bytes and gives 0 when they don't all lie in the data, so callers can't tell a
// failed read from a stored zero. The bytes 4d 44 4d 50 give 0x504d444d on a host of either byte
// order.
uint64_t MinidumpReader::u64Bytes(uint64_t at, unsigned count) const
{
    // Little-endian, byte by byte.
    uint64_t v = 0;
    if (at + count > uint64_t(_bytes.size()))
        return 0;
    for (unsigned i = 0; i < count; ++i)
        v |= uint64_t(static_cast<unsigned char>(_bytes.at(qsizetype(at + i)))) << (8 * i);
    return v;
}

uint32_t MinidumpReader::u32(uint64_t at) const
{
    return uint32_t(u64Bytes(at, 4));
}

uint64_t MinidumpReader::u64(uint64_t at) const
{
    return u64Bytes(at, 8);
}

// All or nothing: a range that runs past the end gives an empty array, never a shortened one.
// Callers compare the size to detect this.
QByteArray MinidumpReader::bytes(uint64_t at, uint64_t length) const
{
    if (at + length > uint64_t(_bytes.size()))
        return {};
    return _bytes.mid(qsizetype(at), qsizetype(length));
}

// The length prefix counts bytes, not characters: "ab" has the prefix 4, followed by two UTF-16
// units.
QString MinidumpReader::string(uint32_t rva) const
{
    const uint32_t length = u32(rva);
    const QByteArray units = bytes(uint64_t(rva) + 4, length);
    if (units.size() != qsizetype(length))
        return {};
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(units.constData()), length / 2);
}

// Only the low half of the version word is fixed by the format; the high half is left to the
// writer, so it is masked off.
bool MinidumpReader::hasValidHeader() const
{
    return _bytes.size() >= 32 && u32(0) == 0x504d444d && (u32(4) & 0xffff) == 0xa793;
}

std::vector<uint32_t> MinidumpReader::streamTypes() const
{
    std::vector<uint32_t> types;
    const uint32_t count = u32(8), directory = u32(12);
    // The cap keeps a damaged count from causing billions of reads. A directory entry has 12
    // bytes: type, size and file offset.
    for (uint32_t i = 0; i < count && i < 1000; ++i)
        types.push_back(u32(uint64_t(directory) + 12 * i));
    return types;
}

// The first entry of the type decides. If its data doesn't fit in the file, the result is nullopt
// even if a later entry has the same type. A stream of size 0 is returned as an empty array.
std::optional<QByteArray> MinidumpReader::stream(uint32_t type) const
{
    const uint32_t count = u32(8), directory = u32(12);
    for (uint32_t i = 0; i < count && i < 1000; ++i) {
        const uint64_t entry = uint64_t(directory) + 12 * i;
        if (u32(entry) == type) {
            const uint32_t size = u32(entry + 4);
            QByteArray data = bytes(u32(entry + 8), size);
            if (data.size() == qsizetype(size))
                return data;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<MinidumpReader::Exception> MinidumpReader::exception() const
{
    const auto s = stream(kException);
    // 8 bytes of thread id and padding, 152 of exception record and 8 for the context's size and
    // offset make 168.
    if (!s || s->size() < 168)
        return std::nullopt;
    const MinidumpReader in(*s);
    Exception e;
    e.threadId = in.u32(0);
    e.code = in.u32(8);
    e.flags = in.u32(12);
    e.address = in.u64(24);
    const uint32_t contextSize = in.u32(160), contextRva = in.u32(164);
    const QByteArray context = bytes(contextRva, contextSize);
    // 1232 bytes is the size of the x86-64 context. The general registers start at 120 and rsp is
    // the fifth, so it is at 152. With another size both registers stay 0, but the rest is still
    // returned.
    if (context.size() == 1232) {
        const MinidumpReader c(context);
        e.rsp = c.u64(120 + 4 * 8);
        e.rip = c.u64(248);
    }
    return e;
}

std::vector<MinidumpReader::Thread> MinidumpReader::threads() const
{
    std::vector<Thread> result;
    const auto s = stream(kThreadList);
    if (!s)
        return result;
    const MinidumpReader in(*s);
    const uint32_t count = in.u32(0);
    // Stops at the first record that isn't wholly in the stream, whatever the count says: 100
    // bytes hold two threads, 4 + 2 * 48.
    for (uint32_t i = 0; i < count && 4 + 48 * (i + 1) <= uint32_t(s->size()); ++i) {
        const uint64_t t = 4 + 48 * i;
        Thread thread;
        thread.threadId = in.u32(t);
        thread.stackStart = in.u64(t + 24);
        thread.stackSize = in.u32(t + 32);
        const QByteArray context = bytes(in.u32(t + 44), in.u32(t + 40));
        if (context.size() == 1232)
            thread.rsp = MinidumpReader(context).u64(152);
        result.push_back(thread);
    }
    return result;
}

std::vector<MinidumpReader::Module> MinidumpReader::modules() const
{
    std::vector<Module> result;
    const auto s = stream(kModuleList);
    if (!s)
        return result;
    const MinidumpReader in(*s);
    const uint32_t count = in.u32(0);
    for (uint32_t i = 0; i < count && 4 + 108 * (i + 1) <= uint32_t(s->size()); ++i) {
        const uint64_t m = 4 + 108 * i;
        Module module;
        module.base = in.u64(m);
        module.size = in.u32(m + 8);
        module.name = string(in.u32(m + 20));
        const QByteArray cv = bytes(in.u32(m + 80), in.u32(m + 76));
        // The record starts with the bytes "LEpB" and the rest is the build id, so a record of 4
        // bytes or fewer has none.
        if (cv.size() > 4 && MinidumpReader(cv).u32(0) == 0x4270454c)
            module.buildId = cv.mid(4);
        result.push_back(module);
    }
    return result;
}

std::vector<MinidumpReader::MemoryRange> MinidumpReader::memoryRanges() const
{
    std::vector<MemoryRange> result;
    const auto s = stream(kMemoryList);
    if (!s)
        return result;
    const MinidumpReader in(*s);
    const uint32_t count = in.u32(0);
    for (uint32_t i = 0; i < count && 4 + 16 * (i + 1) <= uint32_t(s->size()); ++i) {
        const uint64_t d = 4 + 16 * i;
        result.push_back({in.u64(d), in.u32(d + 8), in.u32(d + 12)});
    }
    return result;
}

uint32_t MinidumpReader::processId() const
{
    const auto s = stream(kMiscInfo);
    // Bit 0 of the flags word says whether the process id field is valid.
    if (!s || s->size() < 12 || !(MinidumpReader(*s).u32(4) & 1))
        return 0;
    return MinidumpReader(*s).u32(8);
}

// One range has to hold the whole request; adjoining ranges are not joined. With a range at 0x1000
// stored at file offset 0x500, address 0x1010 is read from 0x510.
QByteArray MinidumpReader::memoryAt(uint64_t address, uint32_t length) const
{
    for (const MemoryRange& r : memoryRanges())
        if (address >= r.start && address + length <= r.start + r.size)
            return bytes(r.rva + (address - r.start), length);
    return {};
}

// Goes through the program headers, so it doesn't depend on a section table. The structures are
// for 64-bit ELF files.
QByteArray elfFileBuildId(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray elf = file.readAll();
    Elf64_Ehdr header;
    if (elf.size() < qsizetype(sizeof header))
        return {};
    // Copied out, because the byte array doesn't promise the alignment these structures need.
    std::memcpy(&header, elf.constData(), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        const qsizetype at = qsizetype(header.e_phoff + uint64_t(i) * sizeof ph);
        if (at + qsizetype(sizeof ph) > elf.size())
            return {};
        std::memcpy(&ph, elf.constData() + at, sizeof ph);
        if (ph.p_type != PT_NOTE)
            continue;
        for (uint64_t n = ph.p_offset; n + sizeof(Elf64_Nhdr) <= ph.p_offset + ph.p_filesz;) {
            Elf64_Nhdr note;
            std::memcpy(&note, elf.constData() + n, sizeof note);
            const uint64_t name = n + sizeof note;
            // Name and descriptor are each padded to 4 bytes: a size of 5 takes up 8.
            const uint64_t desc = name + ((note.n_namesz + 3) & ~3u);
            // The name size of 4 includes the terminating zero, which memcmp compares too.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4
                && std::memcmp(elf.constData() + name, "GNU", 4) == 0)
                return elf.mid(qsizetype(desc), note.n_descsz);
            n = desc + ((note.n_descsz + 3) & ~3u);
        }
    }
    return {};
}

} // namespace vexotest
