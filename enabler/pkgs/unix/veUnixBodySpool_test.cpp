// Spool files on the real file system: unnamed, private, and read back as
// they were written.
#include "veUnixBodySpool.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

TEST(veUnixBodySpoolTest, FileHasNoNameAndReadsBackWhatWasWritten)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    veUnixBodySpool spool(QFile::encodeName(dir.path()));
    QByteArray error;
    std::unique_ptr<veBodySpoolFile> file = spool.create(error);
    ASSERT_NE(file, nullptr) << error.constData();
    const QByteArray first(70000, 'x');
    const QByteArray second = "and the end";
    ASSERT_TRUE(file->append(first.constData(), size_t(first.size())));
    ASSERT_TRUE(file->append(second.constData(), size_t(second.size())));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << "nobody can open the file by a name";

    char buffer[16] = {};
    ASSERT_TRUE(file->read(uint64_t(first.size()) - 3, buffer, 14));
    EXPECT_EQ(QByteArray(buffer, 14), "xxxand the end");
    EXPECT_FALSE(file->read(uint64_t(first.size()), buffer, 12)) << "one byte past the end";
    EXPECT_FALSE(file->errorText().isEmpty());
}

TEST(veUnixBodySpoolTest, MissingDirectoryIsNamedInTheError)
{
    veUnixBodySpool spool("/nonexistent/vexo-spool");
    QByteArray error;
    EXPECT_EQ(spool.create(error), nullptr);
    EXPECT_TRUE(error.startsWith("cannot make a spool file in /nonexistent/vexo-spool: ")) << error.constData();
}

} // namespace
