/*
 * Lets several processes work on one store at once and checks that readers get no torn or foreign
 * payload and that no temporary file survives. Each writer puts a header before random bytes, and
 * readers recompute the checksum it carries. Children report through exit codes, which the parent
 * turns into test results. The second test uses two pipes to hold an entry open in one process
 * while another removes and replaces it.
 */
#include "VShelf.h"

#include "VShelfTestSupport.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace shelftest;
using vexotest::TempDir;

namespace {

// A payload names its writer and its key and carries a checksum of its body,
// so that a reader can tell an intact payload from a mix of two or from
// another key's bytes.
struct Header
{
    std::uint32_t writer;
    std::uint32_t key;
    std::uint32_t length;
    std::uint32_t checksum;
};

std::uint32_t checksum(const char* data, std::size_t length)
{
    std::uint32_t h = 2166136261u; // FNV-1a
    for (std::size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(data[i])) * 16777619u;
    return h;
}

// The body has 1 to 16384 bytes, so with the 16-byte header a payload measures 17 to 16400 bytes
// and is never empty.
QByteArray payload(std::uint32_t writer, std::uint32_t key, std::mt19937& random)
{
    const std::uint32_t length = 1 + random() % 16384;
    QByteArray bytes(static_cast<qsizetype>(sizeof(Header) + length), Qt::Uninitialized);
    char* body = bytes.data() + sizeof(Header);
    for (std::uint32_t i = 0; i < length; ++i)
        body[i] = static_cast<char>(random());
    // The header comes last because its checksum needs the finished body.
    const Header header{writer, key, length, checksum(body, length)};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// 0 for an intact payload of `key`, else what is wrong with it.
int verify(const char* data, unsigned int size, std::uint32_t key, std::uint32_t writers)
{
    Header header;
    if (size < sizeof header)
        return 10;
    std::memcpy(&header, data, sizeof header);
    if (header.key != key)
        return 11;
    if (header.writer >= writers)
        return 12;
    // Must precede the checksum, which reads header.length bytes: a wrong length could lead it
    // past the end of the buffer.
    if (size != sizeof header + header.length)
        return 13;
    return checksum(data + sizeof header, header.length) == header.checksum ? 0 : 14;
}

const QByteArray keyName(std::uint32_t key)
{
    return "key-" + QByteArray::number(key);
}

TEST(VShelfProcesses, ConcurrentWritersAndReadersSeeWholePayloads)
{
    constexpr std::uint32_t Writers = 4, Keys = 8, Rounds = 400;
    struct Case
    {
        long depth;
        bool md5Key;
    };
    for (const Case c : {Case{1, false}, Case{2, true}, Case{0, false}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " md5 " << c.md5Key);
        TempDir dir;
        // The short-lived store below makes the base directory before the children start.
        const QByteArray save = QFile::encodeName(dir.path());
        { VShelf create(settings(save, c.depth, c.md5Key)); }

        std::vector<std::unique_ptr<vexotest::Child>> children;
        for (std::uint32_t writer = 0; writer < Writers; ++writer) {
            children.push_back(std::make_unique<vexotest::Child>([&, writer] {
                // Each child has its own store object, so the processes meet only in the files.
                // The fixed seeds 1 to 4 repeat the same choices in each run, though not the same
                // interleaving.
                VShelf shelf(settings(save, c.depth, c.md5Key));
                std::mt19937 random(writer + 1);
                for (std::uint32_t round = 0; round < Rounds; ++round) {
                    const std::uint32_t key = random() % Keys;
                    // Values 0 to 4 write, 5 to 8 read and 9 removes: about half, four tenths and
                    // one tenth of the rounds.
                    const std::uint32_t action = random() % 10;
                    if (action < 5) {
                        if (!put(shelf, "ns", keyName(key), payload(writer, key, random)))
                            return 1;
                    } else if (action < 9) {
                        unsigned int size = 0;
                        char* data = shelf.value("ns", keyName(key), &size);
                        // A null answer with code 0 is a plain miss, expected while others remove
                        // keys.
                        if (!data && shelf.getLastErrorCode() != 0)
                            return 2;
                        const int fault = data ? verify(data, size, key, Writers) : 0;
                        // Freed only after verify has read the bytes, and before the return, so
                        // that a fault does not leak them.
                        shelf.freeResult(data);
                        if (fault)
                            return fault;
                    } else if (!shelf.remove("ns", keyName(key)) && shelf.getLastErrorCode() != 0) {
                        return 3;
                    }
                }
                return 0;
            }));
        }
        for (auto& child : children) {
            const int status = child->wait(120000);
            // The printed status is the raw wait status: on Linux exit code 14, a bad checksum,
            // shows as 3584, which is 14 * 256.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child " << child->pid() << " status " << status;
        }

        VShelf shelf(settings(save, c.depth, c.md5Key));
        for (std::uint32_t key = 0; key < Keys; ++key) {
            unsigned int size = 0;
            char* data = shelf.value("ns", keyName(key), &size);
            // A missing key passes, since the last action on it may have been a removal.
            if (data) {
                EXPECT_EQ(verify(data, size, key, Writers), 0) << key;
            }
            shelf.freeResult(data);
        }
        for (const QString& file : below(save))
            EXPECT_FALSE(file.contains(QStringLiteral("/_T_"))) << qPrintable(file);
    }
}

// Another process holds an entry's file open while the entry is removed: the
// name is free at once, the holder keeps reading its bytes, and nothing is
// left behind.
TEST(VShelfProcesses, RemovesEntryHeldOpenByAnotherProcess)
{
    TempDir dir;
    const QByteArray save = QFile::encodeName(dir.path());
    VShelf shelf(settings(save, 1, true));
    ASSERT_TRUE(put(shelf, "ns", "held", "held bytes"));
    const QStringList files = below(save);
    ASSERT_EQ(files.size(), 1);
    const QByteArray path = save + QFile::encodeName(files.first());

    // opened carries the holder's report to the parent, go the parent's permission to continue.
    int opened[2], go[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(go), 0);
    vexotest::Child holder([&] {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        char c = fd == -1 ? 'x' : 'o';
        // The holder reports first and then blocks, so the file stays open through the parent's
        // checks. An x reports a failed open instead of leaving the parent waiting.
        if (::write(opened[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1 || fd == -1)
            return 1;
        char buffer[32] = {};
        // The buffer is larger than the 10 expected bytes, so extra ones would show in n.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
        return n == 10 && QByteArray(buffer, 10) == "held bytes" ? 0 : 2;
    });
    char c = 0;
    // Waits until the file is open; otherwise the removal could win the race.
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');

    EXPECT_TRUE(shelf.remove("ns", "held"));
    EXPECT_FALSE(exists(path)) << "the name is free at once";
    EXPECT_TRUE(get(shelf, "ns", "held").isNull());
    ASSERT_TRUE(put(shelf, "ns", "held", "a new entry under the same name"));

    // The holder's descriptor now points at a deleted file.
    bool deleted = false;
    QDir fds(QStringLiteral("/proc/%1/fd").arg(holder.pid()));
    // QDir::System is needed because links whose target no longer exists are listed only with it.
    for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        deleted = deleted || fd.symLinkTarget().endsWith(QStringLiteral(" (deleted)"));
    EXPECT_TRUE(deleted);

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const int status = holder.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder read its bytes: " << status;
    EXPECT_EQ(below(save), files) << "the new entry and no _T_ file";
    EXPECT_EQ(get(shelf, "ns", "held"), "a new entry under the same name");
    for (int fd : {opened[0], opened[1], go[0], go[1]})
        ::close(fd);
}

} // namespace
