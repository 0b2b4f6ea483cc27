/*
 * Writes a minidump of the running process to a file descriptor, with raw system calls and buffers
 * mapped beforehand. The constructor gathers the processor and kernel facts and maps the scratch
 * area, so that write() allocates nothing itself. write() reserves the start of the file, reads
 * and parses /proc/self, then appends memory, context and streams one after another. Each step
 * leaves file positions, counts and tables in a Dump on the stack for later steps, so their order
 * matters. The header and directory go over the reserved bytes at the end, and the first output
 * error is kept and answered by write().
 */
#include "VMinidumpWriterUnix.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Stream types of the format, and those of the Linux extension range.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxProcStatusStream = 0x47670004;
constexpr uint32_t kLinuxCmdLineStream = 0x47670006;
constexpr uint32_t kLinuxAuxvStream = 0x47670008;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
// Must equal the number of addStream() calls one write() makes: it sizes the directory in
// Dump::head, and addStream() does not check for room. Six general streams and four Linux ones
// make ten.
constexpr uint32_t kStreamCount = 10;

constexpr uint32_t kHeaderSignature = 0x504d444d; // "MDMP"
constexpr uint32_t kHeaderVersion = 0xa793;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kBuildIdCvSignature = 0x4270454c; // "LEpB": an ELF build id follows
constexpr uint32_t kMiscProcessIdValid = 1;
constexpr uint32_t kFixedFileInfoSignature = 0xfeef04bd;

// The register context of an x86-64 thread as the format lays it out.
constexpr size_t kContextSize = 1232;
// The architecture bit is part of each of the flags below, so or-ing them together sets it once
// and adds the low bits that say which register groups are filled in.
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
constexpr size_t kModuleSize = 108;
constexpr size_t kThreadSize = 48;
constexpr size_t kMemoryDescriptorSize = 16;
constexpr size_t kExceptionStreamSize = 168;
constexpr size_t kSystemInfoSize = 56;
constexpr size_t kMiscInfoSize = 24;
constexpr size_t kCodeBytesAroundIp = 256;
// 1 MiB plus 64 KiB, 1114112 bytes in all: the furthest below a mapping that writeStack() still
// takes a stack pointer to belong to it.
constexpr uint64_t kStackGuardGap = (1u << 20) + (64u << 10); // the kernel's gap, and a frame or so

// The put functions store a value in the machine's byte order, which on x86-64 is the
// little-endian order of the format. Copying bytes lets the target offset be unaligned.
void put16(unsigned char* at, uint16_t v) { std::memcpy(at, &v, 2); }
void put32(unsigned char* at, uint32_t v) { std::memcpy(at, &v, 4); }
void put64(unsigned char* at, uint64_t v) { std::memcpy(at, &v, 8); }

// A place in the dump: a byte count and an offset from the start of the file. A size of zero
// stands for nothing there, as for a module without a build id.
struct Location
{
    uint32_t size = 0;
    uint32_t rva = 0;
};

void putLocation(unsigned char* at, Location l)
{
    put32(at, l.size);
    put32(at + 4, l.rva);
}

// One line of /proc/self/maps. The range is half-open, and the path is kept as a position in
// Scratch::maps, so that text must stay unchanged until the module names have been written.
struct Mapping
{
    uint64_t start, end, offset, inode;
    uint32_t pathStart, pathLength; // in the maps text
    bool readable, writable, executable, isPrivate;
};

// A loaded ELF file. The index of its first mapping lets later steps walk on through the mappings
// from there and find the path. nameRva and cvRecord are known only after
// writeModuleNameAndBuildId().
struct Module
{
    uint64_t base, end;
    uint32_t firstMapping;
    uint32_t nameRva;
    Location cvRecord;
};

// A piece of memory already copied to the file. The entries are collected while the bytes are
// written and turned into the memory list afterwards.
struct MemoryRange
{
    uint64_t start;
    uint32_t size;
    uint32_t rva;
};

// Copies memory of this process without faulting on an unmapped page.
bool readOwnMemory(void* to, uint64_t from, size_t length)
{
    // The kernel does the copy and reports a bad address as an error or a short count, where a
    // plain memcpy would raise a second signal. A short count answers false too, so the target may
    // then be partly filled.
    iovec local{to, length};
    iovec remote{reinterpret_cast<void*>(from), length};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(length);
}

// Reads a whole /proc file with raw read(2); answers the length kept.
size_t readProcFile(const char* path, char* buffer, size_t capacity)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t length = 0;
    // A /proc file may arrive in several pieces, so reading goes on until end of file, an error or
    // a full buffer. What was read before an error is kept, and longer files are cut at the
    // capacity. No terminating NUL is added; callers must use the length.
    while (length < capacity) {
        const ssize_t n = ::read(fd, buffer + length, capacity - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += size_t(n);
    }
    ::close(fd);
    return length;
}

// Reads digits from `at` and leaves `at` on the first character that is not one, so the caller can
// step over the separator. Without a digit the answer is 0 and `at` does not move. "1f-" gives 1 *
// 16 + 15 = 31 and stops at the '-'.
uint64_t parseHex(const char* text, size_t length, size_t& at)
{
    uint64_t value = 0;
    while (at < length) {
        const char c = text[at];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            break;
        value = value * 16 + digit;
        ++at;
    }
    return value;
}

uint64_t parseDecimal(const char* text, size_t length, size_t& at)
{
    uint64_t value = 0;
    while (at < length && text[at] >= '0' && text[at] <= '9')
        value = value * 10 + uint64_t(text[at++] - '0');
    return value;
}

// Output to the dump file, tracking the position. The first failure sticks.
class DumpFile
{
public:
    explicit DumpFile(int fd) : _fd(fd) {}

    uint32_t position() const { return uint32_t(_position); }
    int error() const { return _error; }

    bool write(const void* data, size_t length)
    {
        if (_error != 0)
            return false;
        // Positions in the dump are 32-bit, so the file may not grow past what they can express.
        // The test comes before anything is written, so a block that is too long leaves no part of
        // itself behind.
        if (_position + length > 0xffffffffu) {
            _error = EFBIG;
            return false;
        }
        const char* bytes = static_cast<const char*>(data);
        // write(2) may take only part of the data. The position moves with each part, so it
        // matches the file offset even when a later part fails.
        while (length > 0) {
            const ssize_t n = ::write(_fd, bytes, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                _error = n < 0 ? errno : EIO;
                return false;
            }
            bytes += n;
            length -= size_t(n);
            _position += uint64_t(n);
        }
        return true;
    }

    // Writes `length` bytes of this process's memory from `address`. Bytes
    // that cannot be read are left as a hole, which reads back as zeros.
    bool writeMemory(uint64_t address, size_t length)
    {
        if (_error != 0)
            return false;
        if (_position + length > 0xffffffffu) {
            _error = EFBIG;
            return false;
        }
        while (length > 0) {
            // The system call itself, not a wrapper a memory checker may
            // have put in its place: the process's memory is copied as it
            // is, checker redzones included.
            const ssize_t n = ::syscall(SYS_write, _fd, reinterpret_cast<const void*>(address), length);
            if (n < 0 && errno == EINTR)
                continue;
            // EFAULT comes back when not even the first byte could be read. When a bad page lies
            // further in, the system call first writes the bytes before it, and the next round
            // fails exactly at the page start.
            if (n < 0 && errno == EFAULT) {
                // Skip to the next page and go on from there.
                const uint64_t pageEnd = (address | 4095) + 1;
                const size_t skip = pageEnd - address < length ? size_t(pageEnd - address) : length;
                // Seeking forward by as much as was skipped keeps each later byte at its address's
                // distance from the start of the range. Without it the rest of the range would
                // appear at wrong addresses.
                if (::lseek(_fd, off_t(skip), SEEK_CUR) < 0) {
                    _error = errno;
                    return false;
                }
                address += skip;
                length -= skip;
                _position += skip;
                continue;
            }
            if (n <= 0) {
                _error = n < 0 ? errno : EIO;
                return false;
            }
            address += uint64_t(n);
            length -= size_t(n);
            _position += uint64_t(n);
        }
        return true;
    }

    // Pads with zeros up to the next multiple of `alignment`, which may be at most 16, the size of
    // the zero buffer. At position 13 with alignment 8 the pad is (8 - 5) % 8 = 3; the outer
    // modulo turns a full 8 into 0 when the position is aligned already.
    bool alignTo(size_t alignment)
    {
        static const char zeros[16] = {};
        const size_t pad = (alignment - _position % alignment) % alignment;
        return write(zeros, pad);
    }

    // Overwrites bytes written earlier and then returns to the end, so appending can go on.
    // write() counts from _position, which is therefore set to the target for the call and put
    // back after it.
    bool writeAt(uint32_t rva, const void* data, size_t length)
    {
        if (_error != 0)
            return false;
        if (::lseek(_fd, off_t(rva), SEEK_SET) < 0) {
            _error = errno;
            return false;
        }
        const uint64_t saved = _position;
        _position = rva;
        const bool ok = write(data, length);
        _position = saved;
        if (ok && ::lseek(_fd, off_t(saved), SEEK_SET) < 0)
            _error = errno;
        return _error == 0;
    }

private:
    int _fd;
    uint64_t _position = 0;
    int _error = 0;
};

// A text converted to UTF-16 (invalid UTF-8 bytes become U+FFFD) and
// written as a length-prefixed string; answers its RVA.
uint32_t writeString(DumpFile& out, const char* text, size_t length, uint16_t* units,
                     size_t maxUnits)
{
    size_t count = 0;
    size_t i = 0;
    // Room is kept for a surrogate pair and the terminator, so one round may add two units without
    // a further check. Text that does not fit is cut off at a whole character.
    while (i < length && count + 2 < maxUnits) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0xfffd;
        size_t extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            cp = c & 0x1f;
            extra = 1;
        } else if ((c & 0xf0) == 0xe0) {
            cp = c & 0x0f;
            extra = 2;
        } else if ((c & 0xf8) == 0xf0) {
            cp = c & 0x07;
            extra = 3;
        }
        bool valid = c < 0x80 || extra > 0;
        // Each continuation byte must have the form 10xxxxxx and adds six bits. The range check on
        // i + k stops a sequence cut off at the end of the text from reading past it.
        for (size_t k = 1; valid && k <= extra; ++k) {
            if (i + k >= length || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        // Only the lead byte is replaced and stepped over. The bytes after it are looked at
        // afresh, so a valid character right behind a broken sequence is not lost.
        if (!valid) {
            cp = 0xfffd;
            extra = 0;
        }
        i += 1 + extra;
        // Characters above 0xffff take two units. For U+1F600 the remainder is 0xf600, which gives
        // 0xd800 + 0x3d = 0xd83d and 0xdc00 + 0x200 = 0xde00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units[count++] = uint16_t(0xd800 + (cp >> 10));
            units[count++] = uint16_t(0xdc00 + (cp & 0x3ff));
        } else {
            units[count++] = uint16_t(cp);
        }
    }
    units[count] = 0;
    // Alignment has to come before the position is taken, or the answered RVA would point at the
    // padding.
    out.alignTo(4);
    const uint32_t rva = out.position();
    unsigned char prefix[4];
    // The prefix counts bytes, not units, and leaves out the terminator that is written after the
    // text: "abc" has prefix 6 and is followed by 8 bytes.
    put32(prefix, uint32_t(count * 2));
    out.write(prefix, 4);
    out.write(units, (count + 1) * 2);
    return rva;
}

#if defined(__x86_64__)
void fillContext(unsigned char* c, const ucontext_t* uc)
{
    // Fields that are not set below, such as the debug registers, read as zero, and nothing of an
    // earlier dump stays in the reused buffer.
    std::memset(c, 0, kContextSize);
    const greg_t* g = uc->uc_mcontext.gregs;
    put32(c + 48, kContextControl | kContextInteger | kContextSegments | kContextFloatingPoint);
    // cs, gs and fs share one register slot of the signal frame; the kernel
    // keeps ss in its last 16 bits.
    const uint64_t csgsfs = uint64_t(g[REG_CSGSFS]);
    put16(c + 56, uint16_t(csgsfs));             // cs
    put16(c + 64, uint16_t(csgsfs >> 16));       // gs
    put16(c + 62, uint16_t(csgsfs >> 32));       // fs
    put16(c + 66, uint16_t(csgsfs >> 48));       // ss
    put32(c + 68, uint32_t(g[REG_EFL]));
    // The format stores the registers in the processor's own numbering, which differs from the
    // order in the signal frame. Each gets 8 bytes from offset 120: rsp is fifth, at 120 + 32 =
    // 152, and the sixteenth ends at 248, where rip follows.
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
        put64(c + 120 + 8 * i, uint64_t(g[order[i]]));
    put64(c + 248, uint64_t(g[REG_RIP]));
    // The pointer is null when the signal frame carries no floating-point state; the area then
    // stays zero.
    if (uc->uc_mcontext.fpregs) {
        // The FXSAVE image the kernel saved is the format's floating-point
        // save area as it stands.
        std::memcpy(c + 256, uc->uc_mcontext.fpregs, 512);
        put32(c + 52, uc->uc_mcontext.fpregs->mxcsr);
    }
}

uint64_t stackPointer(const ucontext_t* uc) { return uint64_t(uc->uc_mcontext.gregs[REG_RSP]); }
uint64_t instructionPointer(const ucontext_t* uc) { return uint64_t(uc->uc_mcontext.gregs[REG_RIP]); }
#endif

} // namespace

// The working memory of write(), too large for a signal stack. There is one per writer and each
// write() overwrites it, so two calls on the same writer must not overlap.
struct VMinidumpWriter::Scratch
{
    char maps[MAX_PROC_FILE];
    char status[MAX_SMALL_PROC_FILE];
    char cmdline[MAX_SMALL_PROC_FILE];
    char auxv[MAX_SMALL_PROC_FILE];
    Mapping mappings[MAX_MAPPINGS];
    Module modules[MAX_MODULES];
    MemoryRange ranges[MAX_MEMORY_RANGES];
    uint16_t units[8192];
    unsigned char context[kContextSize];
    unsigned char record[4096];
};

VMinidumpWriter::VMinidumpWriter()
{
    // Rounded up to whole 4096-byte pages, and kept because munmap() in the destructor needs the
    // same length: 5000 bytes would become 8192.
    _scratchSize = (sizeof(Scratch) + 4095) & ~size_t(4095);
    void* memory = ::mmap(nullptr, _scratchSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED)
        _scratch = static_cast<Scratch*>(memory); // zero pages: no constructor needed

    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The format has one byte for the count. A failed sysconf() answers -1, which becomes 1, and
    // 300 processors become 255.
    _facts.processorCount = uint8_t(processors > 255 ? 255 : processors < 1 ? 1 : processors);
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // The vendor text of CPUID leaf 0 reads in the order ebx, edx, ecx, so the registers are
        // not stored in alphabetical order.
        _facts.vendor[0] = ebx;
        _facts.vendor[1] = edx;
        _facts.vendor[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        _facts.version = eax;
        _facts.features = edx;
        // The extended family counts only when the base family is 0xf, and the extended model from
        // family 6 up. An eax of 0x000906ea gives family 6, model 0xe + 0x90 = 0x9e and stepping
        // 0xa, so level 6 and revision 0x9e0a.
        unsigned family = (eax >> 8) & 0xf;
        unsigned model = (eax >> 4) & 0xf;
        if (family == 0xf)
            family += (eax >> 20) & 0xff;
        if (family >= 6)
            model += ((eax >> 16) & 0xf) << 4;
        _facts.processorLevel = uint16_t(family);
        _facts.processorRevision = uint16_t((model << 8) | (eax & 0xf));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        _facts.amdFeatures = edx;
#endif
    utsname names{};
    if (::uname(&names) == 0) {
        // Takes up to three numbers from the release text: "5.15.0-91" gives 5, 15 and 0, and
        // parsing ends at the '-'. A missing number comes out as 0, since parseDecimal() then
        // finds no digit.
        size_t at = 0;
        const size_t releaseLength = std::strlen(names.release);
        _facts.kernelMajor = uint32_t(parseDecimal(names.release, releaseLength, at));
        if (at < releaseLength && names.release[at] == '.')
            ++at;
        _facts.kernelMinor = uint32_t(parseDecimal(names.release, releaseLength, at));
        if (at < releaseLength && names.release[at] == '.')
            ++at;
        _facts.kernelBuild = uint32_t(parseDecimal(names.release, releaseLength, at));
        size_t n = 0;
        // Appends as much as fits and leaves one byte for the NUL set at the end, so a long
        // version text is cut short, not written past the array.
        auto add = [&](const char* text) {
            for (size_t i = 0; text[i] != '\0' && n + 1 < sizeof _facts.kernelText; ++i)
                _facts.kernelText[n++] = text[i];
        };
        add(names.sysname);
        add(" ");
        add(names.release);
        add(" ");
        add(names.version);
        add(" ");
        add(names.machine);
        _facts.kernelText[n] = '\0';
    }
}

VMinidumpWriter::~VMinidumpWriter()
{
    if (_scratch)
        ::munmap(_scratch, _scratchSize);
}

// One write()'s state: the file, the directory being filled, and what was
// read and found on the way. Lives on the stack of write().
struct VMinidumpWriter::Dump
{
    Dump(int fd, Scratch& scratch) : out(fd), s(scratch) {}

    DumpFile out;
    Scratch& s;
    // Header and directory, written last at the start of the file.
    unsigned char head[kHeaderSize + kStreamCount * kDirectoryEntrySize] = {};
    uint32_t streamIndex = 0;
    size_t mapsLength = 0;
    size_t statusLength = 0;
    size_t cmdlineLength = 0;
    size_t auxvLength = 0;
    size_t mappingCount = 0;
    size_t moduleCount = 0;
    size_t rangeCount = 0;
    // Index in Scratch::ranges of the stack's copy, or -1 when no stack was found;
    // writeThreadList() uses it to refer to those bytes.
    int stackRange = -1;
    Location contextLocation;

    // Fills the next directory entry in memory only; writeHeader() puts it in the file. Entries
    // lie 12 bytes apart after the 32-byte header, so the third starts at 56.
    void addStream(uint32_t type, Location where)
    {
        unsigned char* entry = head + kHeaderSize + kDirectoryEntrySize * streamIndex++;
        put32(entry, type);
        putLocation(entry + 4, where);
    }

    // Appends a block at the next multiple of 8 and answers where it is. After an output error the
    // place means nothing, but the error sticks in `out` and write() answers it.
    Location writeBlob(const void* data, size_t length)
    {
        out.alignTo(8);
        Location where{uint32_t(length), out.position()};
        out.write(data, length);
        return where;
    }

    // Starts a list stream with its count of entries; answers its RVA.
    uint32_t beginList(size_t count)
    {
        // The answered position is that of the count itself. The caller must write the entries
        // directly behind it, with nothing in between, because readers find them by stepping on by
        // the entry size.
        out.alignTo(8);
        const uint32_t rva = out.position();
        unsigned char bytes[4];
        put32(bytes, uint32_t(count));
        out.write(bytes, 4);
        return rva;
    }

    uint32_t writeText(const char* text, size_t length)
    {
        return writeString(out, text, length, s.units, sizeof s.units / sizeof s.units[0]);
    }

    // The memory range's index, or -1 when there is none or no room left.
    int addMemory(uint64_t start, uint64_t end)
    {
        // An empty range or a full table is passed over, and the dump goes on without that range.
        if (end <= start || rangeCount >= MAX_MEMORY_RANGES)
            return -1;
        out.alignTo(16);
        MemoryRange& r = s.ranges[rangeCount];
        r.start = start;
        // The size has 32 bits, so callers limit the range before they come here, as the stack and
        // data segment steps do with their maximum sizes.
        r.size = uint32_t(end - start);
        r.rva = out.position();
        out.writeMemory(start, r.size);
        return int(rangeCount++);
    }

    bool samePath(const Mapping& a, const Mapping& b) const
    {
        // Length and inode are compared first, which settles most cases and makes sure that
        // memcmp() stays within both paths.
        return a.pathLength == b.pathLength && a.inode == b.inode
               && std::memcmp(s.maps + a.pathStart, s.maps + b.pathStart, a.pathLength) == 0;
    }

    const Mapping* findMapping(uint64_t address) const
    {
        for (size_t i = 0; i < mappingCount; ++i)
            if (address >= s.mappings[i].start && address < s.mappings[i].end)
                return &s.mappings[i];
        return nullptr;
    }
};

// Answers 0 or an errno value. The descriptor must be seekable, as the start of the file is
// written twice. The steps depend on one another: modules must be known before their data segments
// are copied, the context must be written before the exception and thread streams refer to it, and
// the memory list comes after the last range was added.
int VMinidumpWriter::write(int fd, int signo, const siginfo_t* info, const ucontext_t* context, pid_t tid)
{
#if !defined(__x86_64__)
    (void)fd; (void)signo; (void)info; (void)context; (void)tid;
    return ENOSYS;
#else
    if (!_scratch)
        return ENOMEM;
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return errno;
    Dump dump(fd, *_scratch);
    // Room for the header and the directory, which are written last.
    dump.out.write(dump.head, sizeof dump.head);

    readProcFiles(dump);
    parseMappings(dump);
    findModules(dump);
    writeMemory(dump, context);
    writeContext(dump, context);
    writeSystemInfo(dump);
    writeMiscInfo(dump);
    writeException(dump, signo, info, tid);
    writeThreadList(dump, tid);
    writeModules(dump);
    writeMemoryList(dump);
    writeLinuxStreams(dump);
    writeHeader(dump);
    // EINVAL and EROFS say that this kind of file cannot be synchronized, not that data was lost,
    // so they do not make the dump a failure.
    if (dump.out.error() == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        return errno;
    return dump.out.error();
#endif
}

#if defined(__x86_64__)

// The process as /proc tells it.
void VMinidumpWriter::readProcFiles(Dump& dump)
{
    Scratch& s = dump.s;
    dump.mapsLength = readProcFile("/proc/self/maps", s.maps, sizeof s.maps);
    dump.statusLength = readProcFile("/proc/self/status", s.status, sizeof s.status);
    dump.cmdlineLength = readProcFile("/proc/self/cmdline", s.cmdline, sizeof s.cmdline);
    dump.auxvLength = readProcFile("/proc/self/auxv", s.auxv, sizeof s.auxv);
}

// Walks the text line by line. In "1000-3000 r-xp 00002000 08:01 77   /lib/a.so" it takes start
// 0x1000, end 0x3000, readable, executable and private, offset 0x2000, then steps over the device,
// takes inode 77 and skips the blanks before the path. Anonymous mappings have inode 0 and an
// empty path.
void VMinidumpWriter::parseMappings(Dump& dump)
{
    Scratch& s = dump.s;
    size_t mappingCount = 0;
    for (size_t at = 0; at < dump.mapsLength && mappingCount < MAX_MAPPINGS;) {
        size_t lineEnd = at;
        while (lineEnd < dump.mapsLength && s.maps[lineEnd] != '\n')
            ++lineEnd;
        Mapping& m = s.mappings[mappingCount];
        size_t p = at;
        m.start = parseHex(s.maps, lineEnd, p);
        ++p; // '-'
        m.end = parseHex(s.maps, lineEnd, p);
        ++p;
        if (p + 4 <= lineEnd) {
            m.readable = s.maps[p] == 'r';
            m.writable = s.maps[p + 1] == 'w';
            m.executable = s.maps[p + 2] == 'x';
            m.isPrivate = s.maps[p + 3] == 'p';
        }
        // Steps over the four permission letters and the blank after them.
        p += 5;
        m.offset = parseHex(s.maps, lineEnd, p);
        ++p;
        while (p < lineEnd && s.maps[p] != ' ') // device
            ++p;
        ++p;
        m.inode = parseDecimal(s.maps, lineEnd, p);
        while (p < lineEnd && s.maps[p] == ' ')
            ++p;
        m.pathStart = uint32_t(p);
        m.pathLength = uint32_t(lineEnd > p ? lineEnd - p : 0);
        // A line without a proper range is not counted, so the next line reuses its slot.
        if (m.end > m.start)
            ++mappingCount;
        at = lineEnd + 1;
    }
    dump.mappingCount = mappingCount;
}

// Modules: every mapped ELF file, from its mapping at offset 0 to the end of
// the last mapping of the same file.
void VMinidumpWriter::findModules(Dump& dump)
{
    Scratch& s = dump.s;
    const size_t mappingCount = dump.mappingCount;
    size_t moduleCount = 0;
    for (size_t i = 0; i < mappingCount && moduleCount < MAX_MODULES; ++i) {
        const Mapping& m = s.mappings[i];
        // A module starts at a readable mapping of a real file from offset 0, where the ELF header
        // lies. Names such as [stack] and anonymous memory fall out here.
        if (m.offset != 0 || m.inode == 0 || m.pathLength == 0 || s.maps[m.pathStart] != '/' || !m.readable)
            continue;
        unsigned char magic[SELFMAG];
        // A mapping marked readable can still fail to be read, for instance when its file has been
        // shortened, so the magic bytes are fetched with readOwnMemory().
        if (!readOwnMemory(magic, m.start, SELFMAG) || std::memcmp(magic, ELFMAG, SELFMAG) != 0)
            continue;
        Module& module = s.modules[moduleCount++];
        module.base = m.start;
        module.end = m.end;
        module.firstMapping = uint32_t(i);
        module.cvRecord = {};
        for (size_t k = i + 1; k < mappingCount; ++k) {
            // Mappings at 0x1000-0x2000 with offset 0, 0x2000-0x3000 and 0x5000-0x6000 of one file
            // give a module from 0x1000 to 0x6000. Anonymous mappings in between are stepped over;
            // another file ends the search, and so does the same file at offset 0 again, which
            // starts a module of its own.
            if (dump.samePath(s.mappings[k], m) && s.mappings[k].offset != 0)
                module.end = s.mappings[k].end;
            else if (s.mappings[k].inode != 0)
                break;
        }
    }
    dump.moduleCount = moduleCount;
}

// Memory: the stack of the crashing thread, the code around the instruction
// pointer, the writable data segments.
void VMinidumpWriter::writeMemory(Dump& dump, const ucontext_t* context)
{
    writeStack(dump, stackPointer(context));
    writeCodeAround(dump, instructionPointer(context));
    writeDataSegments(dump);
}

void VMinidumpWriter::writeStack(Dump& dump, uint64_t sp)
{
    const Mapping* stack = dump.findMapping(sp);
    if (!stack || !stack->readable || !stack->writable) {
        // A stack overflow leaves the stack pointer below its stack, in the
        // kernel's guard gap or on a thread's guard page: the stack is the
        // mapping right above it.
        stack = nullptr;
        for (size_t i = 0; i < dump.mappingCount; ++i) {
            const Mapping& m = dump.s.mappings[i];
            // The first match is the nearest one, since the kernel lists mappings by rising
            // address.
            if (m.start > sp && m.start - sp <= kStackGuardGap && m.readable && m.writable) {
                stack = &m;
                break;
            }
        }
    }
    if (stack) {
        // Code may use the 128 bytes below the stack pointer without moving it, so they are copied
        // too, unless the mapping starts sooner. After an overflow the stack pointer is below the
        // mapping, and the copy starts with the mapping.
        uint64_t start = sp >= stack->start + 128 ? sp - 128 : stack->start; // with the red zone
        // When the stack is longer than the limit, the part nearest the stack pointer is kept,
        // which holds the innermost frames.
        uint64_t end = stack->end - start > MAX_STACK_BYTES ? start + MAX_STACK_BYTES : stack->end;
        dump.stackRange = dump.addMemory(start, end);
    }
}

void VMinidumpWriter::writeCodeAround(Dump& dump, uint64_t ip)
{
    // An instruction pointer outside any mapping, as after a call through a null pointer, adds no
    // range.
    if (const Mapping* code = dump.findMapping(ip); code && code->readable) {
        // Up to 256 bytes on either side, held within the mapping: 16 bytes into it, the range has
        // the 16 bytes before and up to 256 from there on.
        const uint64_t start = ip - code->start > kCodeBytesAroundIp ? ip - kCodeBytesAroundIp : code->start;
        const uint64_t end = code->end - ip > kCodeBytesAroundIp ? ip + kCodeBytesAroundIp : code->end;
        dump.addMemory(start, end);
    }
}

void VMinidumpWriter::writeDataSegments(Dump& dump)
{
    Scratch& s = dump.s;
    uint64_t dataTotal = 0;
    for (size_t i = 0; i < dump.moduleCount; ++i) {
        const Module& module = s.modules[i];
        for (size_t k = module.firstMapping; k < dump.mappingCount; ++k) {
            const Mapping& m = s.mappings[k];
            const bool ofModule = m.end <= module.end;
            // The anonymous mapping right after a module's data holds its bss.
            const bool bss = !ofModule && m.inode == 0 && m.pathLength == 0 && k > 0
                             && s.mappings[k - 1].end == m.start && s.mappings[k - 1].end == module.end;
            if (!ofModule && !bss)
                break;
            if (!m.readable || !m.writable || !m.isPrivate)
                continue;
            uint64_t size = m.end - m.start;
            if (size > MAX_DATA_SEGMENT_BYTES)
                size = MAX_DATA_SEGMENT_BYTES;
            // A segment that would exceed the total is left out, but the walk goes on, as a
            // smaller one further on may still fit.
            if (dataTotal + size > MAX_DATA_TOTAL_BYTES)
                continue;
            dataTotal += size;
            dump.addMemory(m.start, m.start + size);
        }
    }
}

// The register context, shared by the exception and the thread.
void VMinidumpWriter::writeContext(Dump& dump, const ucontext_t* context)
{
    fillContext(dump.s.context, context);
    dump.contextLocation = dump.writeBlob(dump.s.context, kContextSize);
}

// System info and its kernel version string.
void VMinidumpWriter::writeSystemInfo(Dump& dump)
{
    // The string goes out first because the stream holds its position.
    const uint32_t kernelRva = dump.writeText(_facts.kernelText, std::strlen(_facts.kernelText));
    unsigned char b[kSystemInfoSize] = {};
    put16(b + 0, kArchitectureAmd64);
    put16(b + 2, _facts.processorLevel);
    put16(b + 4, _facts.processorRevision);
    b[6] = _facts.processorCount;
    b[7] = 1; // a workstation
    put32(b + 8, _facts.kernelMajor);
    put32(b + 12, _facts.kernelMinor);
    put32(b + 16, _facts.kernelBuild);
    put32(b + 20, kPlatformLinux);
    put32(b + 24, kernelRva);
    put32(b + 32, _facts.vendor[0]);
    put32(b + 36, _facts.vendor[1]);
    put32(b + 40, _facts.vendor[2]);
    put32(b + 44, _facts.version);
    put32(b + 48, _facts.features);
    put32(b + 52, _facts.amdFeatures);
    dump.addStream(kSystemInfoStream, dump.writeBlob(b, sizeof b));
}

void VMinidumpWriter::writeMiscInfo(Dump& dump)
{
    unsigned char b[kMiscInfoSize] = {};
    // The structure starts with its own size, and the flags after it say which of the fields are
    // valid; here that is the process id alone.
    put32(b + 0, kMiscInfoSize);
    put32(b + 4, kMiscProcessIdValid);
    put32(b + 8, uint32_t(::getpid()));
    dump.addStream(kMiscInfoStream, dump.writeBlob(b, sizeof b));
}

// The exception: signal number, si_code, fault address.
void VMinidumpWriter::writeException(Dump& dump, int signo, const siginfo_t* info, pid_t tid)
{
    unsigned char b[kExceptionStreamSize] = {};
    put32(b + 0, uint32_t(tid));
    put32(b + 8, uint32_t(signo));
    put32(b + 12, info ? uint32_t(info->si_code) : 0);
    const bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
    // si_addr is meaningful only when the kernel raised one of these faults. A signal sent by
    // kill() has an si_code of 0 or less and stores the sender in the same bytes, so the address
    // is given as 0.
    const uint64_t address = info && fault && info->si_code > 0 ? uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)) : 0;
    put64(b + 24, address);
    putLocation(b + 160, dump.contextLocation);
    dump.addStream(kExceptionStream, dump.writeBlob(b, sizeof b));
}

// The thread list: the crashing thread.
void VMinidumpWriter::writeThreadList(Dump& dump, pid_t tid)
{
    // A count of one and the thread entry behind it. Fields that are not set stay zero, among them
    // the stack's when no stack was copied.
    unsigned char b[4 + kThreadSize] = {};
    put32(b, 1);
    unsigned char* t = b + 4;
    put32(t + 0, uint32_t(tid));
    if (dump.stackRange >= 0) {
        const MemoryRange& r = dump.s.ranges[dump.stackRange];
        put64(t + 24, r.start);
        // Points at the bytes addMemory() already wrote, so the stack is in the file once though
        // both this entry and the memory list name it.
        putLocation(t + 32, {r.size, r.rva});
    }
    putLocation(t + 40, dump.contextLocation);
    dump.addStream(kThreadListStream, dump.writeBlob(b, sizeof b));
}

// Modules: names and build ids first, then the list.
void VMinidumpWriter::writeModules(Dump& dump)
{
    // Names and build ids have varying lengths and must be out before beginList(), since the list
    // entries have to lie side by side.
    for (size_t i = 0; i < dump.moduleCount; ++i)
        writeModuleNameAndBuildId(dump, i);
    writeModuleList(dump);
}

void VMinidumpWriter::writeModuleNameAndBuildId(Dump& dump, size_t moduleIndex)
{
    Scratch& s = dump.s;
    Module& module = s.modules[moduleIndex];
    const Mapping& m = s.mappings[module.firstMapping];
    module.nameRva = dump.writeText(s.maps + m.pathStart, m.pathLength);
    // An empty record is what the module keeps if one of the returns below is taken or no build id
    // is found.
    module.cvRecord = {};

    Elf64_Ehdr header;
    // The limit of 64 program headers is the size of the array below; the entry size must match
    // because the table is read as an array of Elf64_Phdr.
    if (!readOwnMemory(&header, module.base, sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 64)
        return;
    Elf64_Phdr headers[64];
    if (!readOwnMemory(headers, module.base + header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr)))
        return;
    // What to add to an address in the file to get the one in memory. A file linked to fixed
    // addresses needs 0. Otherwise it is the distance between the base and the page of the first
    // loaded segment: base 0x7f0000400000 and p_vaddr 0x400000 give 0x7f0000000000.
    uint64_t bias = 0;
    if (header.e_type == ET_DYN) {
        for (size_t k = 0; k < header.e_phnum; ++k)
            if (headers[k].p_type == PT_LOAD) {
                bias = module.base - (headers[k].p_vaddr & ~uint64_t(4095));
                break;
            }
    }
    for (size_t k = 0; k < header.e_phnum && module.cvRecord.size == 0; ++k) {
        if (headers[k].p_type != PT_NOTE)
            continue;
        // The notes are read 4 bytes into the buffer, so the signature can later be put in front
        // without overwriting them.
        unsigned char* notes = s.record + 4;
        const size_t capacity = sizeof s.record - 4;
        const size_t length = headers[k].p_memsz < capacity ? size_t(headers[k].p_memsz) : capacity;
        if (!readOwnMemory(notes, bias + headers[k].p_vaddr, length))
            continue;
        for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= length;) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes + at, sizeof note);
            const size_t nameAt = at + sizeof note;
            // Name and descriptor are each padded to a multiple of 4. For a usual build id the
            // 12-byte header and the 4-byte name put the descriptor at 16, and its 20 bytes end at
            // 36.
            const size_t descAt = nameAt + ((note.n_namesz + 3) & ~3u);
            const size_t next = descAt + ((note.n_descsz + 3) & ~3u);
            if (next > length || descAt > length)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4
                && std::memcmp(notes + nameAt, "GNU", 4) == 0 && note.n_descsz > 0) {
                put32(s.record, kBuildIdCvSignature);
                // The descriptor moves down within the same buffer and may overlap its old place,
                // which memmove() allows and memcpy() does not. A 20-byte id makes a record of 24
                // bytes.
                std::memmove(s.record + 4, notes + descAt, note.n_descsz);
                dump.out.alignTo(4);
                module.cvRecord = {uint32_t(4 + note.n_descsz), dump.out.position()};
                dump.out.write(s.record, 4 + note.n_descsz);
                break;
            }
            at = next;
        }
    }
}

void VMinidumpWriter::writeModuleList(Dump& dump)
{
    DumpFile& out = dump.out;
    const uint32_t listRva = dump.beginList(dump.moduleCount);
    for (size_t i = 0; i < dump.moduleCount; ++i) {
        const Module& module = dump.s.modules[i];
        unsigned char b[kModuleSize] = {};
        // The offsets follow the format's module entry; the version block that starts at 24 has
        // only its signature set, and the build id's place follows it at 76.
        put64(b + 0, module.base);
        put32(b + 8, uint32_t(module.end - module.base));
        put32(b + 20, module.nameRva);
        put32(b + 24, kFixedFileInfoSignature);
        putLocation(b + 76, module.cvRecord);
        out.write(b, sizeof b);
    }
    // The stream covers the count and the entries: three modules take 4 + 3 * 108 = 328 bytes.
    dump.addStream(kModuleListStream, {uint32_t(4 + dump.moduleCount * kModuleSize), listRva});
}

void VMinidumpWriter::writeMemoryList(Dump& dump)
{
    DumpFile& out = dump.out;
    // Needs the final rangeCount, so no range may be added after this step.
    const uint32_t listRva = dump.beginList(dump.rangeCount);
    for (size_t i = 0; i < dump.rangeCount; ++i) {
        const MemoryRange& r = dump.s.ranges[i];
        unsigned char b[kMemoryDescriptorSize];
        put64(b, r.start);
        putLocation(b + 8, {r.size, r.rva});
        out.write(b, sizeof b);
    }
    dump.addStream(kMemoryListStream, {uint32_t(4 + dump.rangeCount * kMemoryDescriptorSize), listRva});
}

// The Linux streams, as /proc gave them.
void VMinidumpWriter::writeLinuxStreams(Dump& dump)
{
    Scratch& s = dump.s;
    // A file that could not be read still gets its entry, with size 0, so the number of streams
    // stays the same.
    dump.addStream(kLinuxMapsStream, dump.writeBlob(s.maps, dump.mapsLength));
    dump.addStream(kLinuxProcStatusStream, dump.writeBlob(s.status, dump.statusLength));
    dump.addStream(kLinuxCmdLineStream, dump.writeBlob(s.cmdline, dump.cmdlineLength));
    dump.addStream(kLinuxAuxvStream, dump.writeBlob(s.auxv, dump.auxvLength));
}

// The header and the directory, over the room left for them at the start.
void VMinidumpWriter::writeHeader(Dump& dump)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    put32(dump.head + 0, kHeaderSignature);
    put32(dump.head + 4, kHeaderVersion);
    // The number of streams added so far, so each addStream() call must have come before this. The
    // next field is the position of the directory, right behind the header.
    put32(dump.head + 8, dump.streamIndex);
    put32(dump.head + 12, kHeaderSize);
    put32(dump.head + 20, uint32_t(now.tv_sec));
    // After an earlier output error this writes nothing, and the start of the file keeps its
    // zeros.
    dump.out.writeAt(0, dump.head, sizeof dump.head);
}

#endif
