/*
 * Checks the MD5, SHA-256 and RC4 classes against published vectors, the coreutils programs and
 * fixed expected values. readVectors() turns a vector file into records that the SHA-256 and RC4
 * tests look up by field name, and arc4() wraps one encryption from a chosen key-stream offset.
 * Tests that need installed files or programs skip when these are absent, or fail under CI. Others
 * feed the same bytes in different pieces, or reuse one cipher object, to check the state kept
 * between calls.
 */
#include "VMD5.h"
#include "VRc4.h"
#include "VSHA256.h"

#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <random>

namespace {

const QString vectorsDir = QStringLiteral("/usr/lib/python3/dist-packages/cryptography_vectors");

// Skips when the file is missing, or fails under CI, where the test scripts
// install the package that ships it.
#define REQUIRE_VECTORS(path)                                                                        \
    do {                                                                                             \
        if (!QFile::exists(path)) {                                                                  \
            if (vexoRunningInCi())                                                                   \
                FAIL() << qPrintable(path) << " is missing: the test scripts must install it";      \
            GTEST_SKIP() << qPrintable(path)                                                         \
                         << " is missing (python3-cryptography-vectors; scripts/install-deps.sh test)"; \
        }                                                                                            \
    } while (0)

// The records of a NIST-style vector file: "NAME = value" lines, records
// separated by blank lines; comments and "[...]" lines are skipped.
QList<QHash<QByteArray, QByteArray>> readVectors(const QString& path)
{
    QFile file(path);
    QList<QHash<QByteArray, QByteArray>> records;
    // A file that cannot be opened gives an empty list, which the callers turn into a failure
    // through their checks on the record count.
    if (!file.open(QIODevice::ReadOnly))
        return records;
    QHash<QByteArray, QByteArray> record;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        const qsizetype equals = line.indexOf('=');
        if (line.isEmpty() || line.startsWith('#') || line.startsWith('[') || equals < 0) {
            // A blank line ends a record only when fields were collected, so runs of blank lines
            // add no empty records. Comments and bracketed lines leave the open record as it is.
            if (line.isEmpty() && !record.isEmpty()) {
                records.append(record);
                record.clear();
            }
            continue;
        }
        record.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    // The last record may end at the end of the file without a blank line after it.
    if (!record.isEmpty())
        records.append(record);
    return records;
}

TEST(VMD5, Rfc1321Suite)
{
    const struct
    {
        const char* text;
        const char* digest;
    } suite[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : suite) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VMD5::hash(c.text), c.digest);
        VMD5 md5;
        md5.appendBlock(c.text);
        EXPECT_EQ(md5.completedHash(), c.digest);
        EXPECT_EQ(md5.completedHash(), c.digest) << "asked again";
    }
    EXPECT_EQ(VMD5::HashSize, 32);
    EXPECT_EQ(VMD5::DigestSize, 16);
}

TEST(VSHA256, NistShortAndLongMessages)
{
    for (const char* name : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
        const QString path = vectorsDir + QStringLiteral("/hashes/SHA2/") + QLatin1String(name);
        REQUIRE_VECTORS(path);
        const auto records = readVectors(path);
        ASSERT_GE(records.size(), 64) << name;
        for (const auto& r : records) {
            const qsizetype bits = r.value("Len").toLongLong();
            // Len counts bits, so it is divided by 8 to cut the message to its bytes. With Len 0
            // the result is empty whatever Msg holds, and with Len 24 three bytes remain.
            const QByteArray message = QByteArray::fromHex(r.value("Msg")).left(bits / 8);
            SCOPED_TRACE(std::string(name) + " Len " + std::to_string(bits));
            EXPECT_EQ(VSHA256::hash(message), r.value("MD"));
            // The same text fed in two pieces.
            VSHA256 split;
            split.appendBlock(message.left(message.size() / 3));
            split.appendBlock(message.mid(message.size() / 3));
            EXPECT_EQ(split.completedHash(), r.value("MD"));
        }
    }
}

TEST(VSHA256, MillionAs)
{
    VSHA256 sha;
    // 1000 is no multiple of the 64-byte block, since 15 blocks leave 40 bytes over. Seven of
    // eight appends therefore end inside a block, and the hash has to carry the rest over.
    const QByteArray thousand(1000, 'a');
    for (int i = 0; i < 1000; ++i)
        sha.appendBlock(thousand);
    EXPECT_EQ(sha.completedHash(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(VDigests, SplitFeedsGiveTheWholeDigest)
{
    QByteArray text;
    // The bytes step through 0x80 to 0xff by 7: index 18 gives 0x80 + 126, or 0xfe, and index 19
    // wraps to 0x80 + 133 % 128, or 0x85. With 200 of them the text fills three 64-byte blocks and
    // starts a fourth.
    for (int i = 0; i < 200; ++i)
        text.append(static_cast<char>(0x80 + (i * 7) % 128));
    const QByteArray md5 = VMD5::hash(text);
    const QByteArray sha = VSHA256::hash(text);
    // The loop includes both ends, so an empty first piece and an empty second piece are tried
    // too.
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        VMD5 m;
        VSHA256 s;
        m.appendBlock(text.left(cut));
        s.appendBlock(text.left(cut));
        m.appendBlock(text.mid(cut));
        s.appendBlock(text.mid(cut));
        ASSERT_EQ(m.completedHash(), md5);
        ASSERT_EQ(s.completedHash(), sha);
    }
}

QByteArray coreutilsDigest(const QString& program, const QString& file)
{
    QProcess p;
    p.start(program, {file});
    // A failure is answered as text that cannot equal a digest, so the comparison in the test
    // fails and shows the program's own error output.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return "failed: " + p.readAllStandardError();
    // The programs print the digest first and the file name after it, so the leading 32 or 64 hex
    // digits are kept.
    return p.readAllStandardOutput().left(program.endsWith(QLatin1String("md5sum")) ? 32 : 64);
}

TEST(VDigests, RandomHighBytesAgreeWithCoreutils)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/md5sum");
    VEXO_REQUIRE_PROGRAM("/usr/bin/sha256sum");
    vexotest::TempDir dir;
    // A fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 random(20261215);
    // Padding takes at least 9 bytes, one marker and an 8-byte length. So 55 bytes still fit one
    // 64-byte block while 56 need a second, and 119 and 120 repeat that step one block later.
    const int sizes[] = {1, 55, 56, 63, 64, 65, 119, 120, 1000, 100003};
    for (int size : sizes) {
        SCOPED_TRACE(size);
        QByteArray data(size, Qt::Uninitialized);
        for (char& byte : data)
            byte = static_cast<char>(0x80 | (random() & 0x7f));
        const QString path = dir.file(QStringLiteral("data"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(data), data.size());
        file.close();
        EXPECT_EQ(VMD5::hash(data), coreutilsDigest(QStringLiteral("/usr/bin/md5sum"), path).toUpper());
        EXPECT_EQ(VSHA256::hash(data), coreutilsDigest(QStringLiteral("/usr/bin/sha256sum"), path));
    }
}

// The data is taken by value and encrypted in place, so the caller's array stays unchanged. The
// first `skip` bytes of key stream are used up on a throwaway buffer; with 0 nothing is used up.
QByteArray arc4(const QByteArray& key, qsizetype skip, QByteArray data)
{
    VRc4 cipher(key);
    QByteArray discard(skip, '\0');
    cipher.rc4(reinterpret_cast<unsigned char*>(discard.data()), static_cast<long>(discard.size()));
    cipher.rc4(reinterpret_cast<unsigned char*>(data.data()), static_cast<long>(data.size()));
    return data;
}

TEST(VRc4, Rfc6229KeyStreams)
{
    const QString dir = vectorsDir + QStringLiteral("/ciphers/ARC4");
    REQUIRE_VECTORS(dir + QStringLiteral("/rfc-6229-40.txt"));
    const QStringList files = QDir(dir).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name);
    ASSERT_GE(files.size(), 8);
    for (const QString& name : files) {
        const auto records = readVectors(dir + QLatin1Char('/') + name);
        ASSERT_FALSE(records.isEmpty()) << qPrintable(name);
        for (const auto& r : records) {
            SCOPED_TRACE(qPrintable(name + QStringLiteral(" offset ") + QString::fromLatin1(r.value("OFFSET"))));
            const QByteArray result = arc4(QByteArray::fromHex(r.value("KEY")), r.value("OFFSET").toLongLong(),
                                           QByteArray::fromHex(r.value("PLAINTEXT")));
            EXPECT_EQ(result.toHex(), r.value("CIPHERTEXT"));
        }
    }
}

TEST(VRc4, SelfTestAndKnownVectors)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(arc4_self_test(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  ARC4 test #1: passed\n  ARC4 test #2: passed\n  ARC4 test #3: passed\n\n");

    const QByteArray key = QByteArray::fromHex("0123456789abcdef");
    // The first expected text is the second XORed with the plaintext: encrypting zeros gives the
    // bare key stream, whose first byte 74 combined with 01 gives 75.
    EXPECT_EQ(arc4(key, 0, key).toHex(), "75b7878099e0c596");
    EXPECT_EQ(arc4(key, 0, QByteArray(8, '\0')).toHex(), "7494c2e7104b0879");
    EXPECT_EQ(arc4(QByteArray(8, '\0'), 0, QByteArray(8, '\0')).toHex(), "de188941a3375d3a");
    // An empty password schedules as the single byte 0, like any all-zero key.
    EXPECT_EQ(arc4(QByteArray(), 0, QByteArray(8, '\0')).toHex(), "de188941a3375d3a");
}

TEST(VRc4, StateCopyResetAndRoundTrip)
{
    const QByteArray plain = "attack at dawn, bring \x80\xff bytes";
    auto bytes = [](QByteArray& a) { return reinterpret_cast<unsigned char*>(a.data()); };

    VRc4 cipher("secret");
    // The copy shares its bytes with `plain` until data() detaches it, so encrypting in place
    // leaves `plain` intact for the comparisons.
    QByteArray text = plain;
    cipher.rc4(bytes(text), text.size());
    EXPECT_NE(text, plain);
    cipher.reset();
    cipher.rc4(bytes(text), text.size());
    EXPECT_EQ(text, plain) << "the same call decrypts from a reset state";

    // Advance into the key stream, then copy both ways.
    VRc4 source("secret");
    QByteArray head(10, '\0');
    source.rc4(bytes(head), head.size());
    VRc4 copied(source);
    VRc4 assigned;
    assigned = source;

    QByteArray next(16, '\0'), fromCopy(16, '\0'), fromAssigned(16, '\0');
    source.rc4(bytes(next), next.size());
    copied.rc4(bytes(fromCopy), fromCopy.size());
    assigned.rc4(bytes(fromAssigned), fromAssigned.size());
    EXPECT_EQ(fromAssigned, next) << "assignment continues the key stream";
    // Ten bytes of `head` and the first six of `next` make up the 16 from the start of the key
    // stream.
    EXPECT_EQ(fromCopy, head + next.left(6)) << "a copy starts the key stream again";

    VRc4 other("other");
    other.setPassword("secret");
    QByteArray again(10, '\0');
    other.rc4(bytes(again), again.size());
    EXPECT_EQ(again, head);

    // Null data or a non-positive length change nothing.
    other.rc4(nullptr, 5);
    other.rc4(bytes(again), 0);
    other.rc4(bytes(again), -3);
    EXPECT_EQ(again, head);
}

} // namespace
