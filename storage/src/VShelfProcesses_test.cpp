#include "VShelf.h"

#include "VShelfTestSupport.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstdint>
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

QByteArray payload(std::uint32_t writer, std::uint32_t key, std::mt19937& random)
{
    const std::uint32_t length = 1 + random() % 16384;
    QByteArray bytes(static_cast<qsizetype>(sizeof(Header) + length), Qt::Uninitialized);
    char* body = bytes.data() + sizeof(Header);
    for (std::uint32_t i = 0; i < length; ++i)
        body[i] = static_cast<char>(random());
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
        const QByteArray save = QFile::encodeName(dir.path());
        { VShelf create(settings(save, c.depth, c.md5Key)); }

        std::vector<std::unique_ptr<vexotest::Child>> children;
        for (std::uint32_t writer = 0; writer < Writers; ++writer) {
            children.push_back(std::make_unique<vexotest::Child>([&, writer] {
                VShelf shelf(settings(save, c.depth, c.md5Key));
                std::mt19937 random(writer + 1);
                for (std::uint32_t round = 0; round < Rounds; ++round) {
                    const std::uint32_t key = random() % Keys;
                    const std::uint32_t action = random() % 10;
                    if (action < 5) {
                        if (!put(shelf, "ns", keyName(key), payload(writer, key, random)))
                            return 1;
                    } else if (action < 9) {
                        unsigned int size = 0;
                        char* data = shelf.value("ns", keyName(key), &size);
                        if (!data && shelf.getLastErrorCode() != 0)
                            return 2;
                        const int fault = data ? verify(data, size, key, Writers) : 0;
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
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child " << child->pid() << " status " << status;
        }

        VShelf shelf(settings(save, c.depth, c.md5Key));
        for (std::uint32_t key = 0; key < Keys; ++key) {
            unsigned int size = 0;
            char* data = shelf.value("ns", keyName(key), &size);
            if (data) {
                EXPECT_EQ(verify(data, size, key, Writers), 0) << key;
            }
            shelf.freeResult(data);
        }
        for (const QString& file : below(save))
            EXPECT_FALSE(file.contains(QStringLiteral("/_T_"))) << qPrintable(file);
    }
}

} // namespace
