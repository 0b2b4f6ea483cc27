#pragma once

#include <cstddef>

namespace vexoutils {

// Copies bytes of this process's memory that another thread may be
// changing or freeing meanwhile: a read of an address that is not mapped
// answers false instead of faulting.
class MemoryReader
{
public:
    virtual ~MemoryReader() = default;
    // Copies `bytes` bytes from `address` into `into`; false when any of
    // them cannot be read, and `into` then holds no meaning.
    virtual bool read(const void* address, void* into, std::size_t bytes) = 0;

    template <typename T>
    bool readValue(const void* address, T* into)
    {
        return read(address, into, sizeof(T));
    }
};

// Reads through a pipe of its own: the kernel copies the bytes into the
// pipe and answers EFAULT for an address that is not mapped, which needs no
// tracing permission and no signal handler. One thread uses an instance at
// a time.
class PipeMemoryReader final : public MemoryReader
{
public:
    // Throws VException when the pipe cannot be created.
    PipeMemoryReader();
    ~PipeMemoryReader() override;
    PipeMemoryReader(const PipeMemoryReader&) = delete;
    PipeMemoryReader& operator=(const PipeMemoryReader&) = delete;

    bool read(const void* address, void* into, std::size_t bytes) override;

private:
    // Empties the pipe after a write that copied only part of a span.
    void drain();

    int _readEnd = -1;
    int _writeEnd = -1;
};

} // namespace vexoutils
