#pragma once

#include "VNamedObjects.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>

// A private directory for the named objects of one test, under /dev/shm
// where they live in production. TearDown checks that the objects' last
// handles removed their files.
class ShmTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QByteArray pattern("/dev/shm/vexo-shm-test-XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        _directory = QFile::decodeName(pattern);
        VNamedObjects::setDirectory(_directory);
    }
    void TearDown() override
    {
        EXPECT_EQ(entries(), QStringList()) << "left behind in " << _directory.toStdString();
        VNamedObjects::setDirectory(QString());
        QDir(_directory).removeRecursively();
    }
    QStringList entries() const
    {
        return QDir(_directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                          QDir::Name);
    }
    const QString& directory() const { return _directory; }

private:
    QString _directory;
};
