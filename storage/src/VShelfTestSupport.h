#pragma once

// Helpers shared by the tests of the disk storage.

#include "VShelf.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shelftest {

// Exposes the protected helpers of the store.
class TestShelf : public VShelf
{
public:
    using VShelf::VShelf;
    using VShelf::checkAndFixTTL;
    using VShelf::genKey;
    using VShelf::pathFromKey;
    using VShelf::setStaleTemporaryAge;
};

inline VShelf::VShelfInit settings(const QByteArray& savePath, long depth, bool md5Key, bool lockOnExpire = false)
{
    return VShelf::VShelfInit(depth, savePath, lockOnExpire ? 1 : 0, "test", md5Key);
}

// The entry's bytes, or a null array for a miss.
inline QByteArray get(VStorage& store, const QByteArray& nameSpace, const QByteArray& key)
{
    unsigned int size = 0;
    char* data = store.value(nameSpace, key, &size);
    if (!data)
        return QByteArray();
    const QByteArray copy(data, size);
    store.freeResult(data);
    return copy;
}

inline bool put(VStorage& store, const QByteArray& nameSpace, const QByteArray& key, const QByteArray& data,
                long ttl = 3600)
{
    return store.insert(nameSpace, key, data.constData(), static_cast<unsigned int>(data.size()), ttl);
}

// Paths (relative to `directory`) of the files, or of the directories, below it.
inline QStringList below(const QByteArray& directory, bool directories = false)
{
    QStringList found;
    const QString root = QFile::decodeName(directory);
    QDirIterator it(root, (directories ? QDir::Dirs : QDir::Files) | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next().mid(root.size());
    found.sort();
    return found;
}

inline bool exists(const QByteArray& path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0;
}

inline long mtimeOf(const QByteArray& path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 ? static_cast<long>(st.st_mtim.tv_sec) : -1;
}

inline void setMtime(const QByteArray& path, long t)
{
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0) << path.constData();
}

// Runs `body` in a child process without the rights of root (as "nobody"
// when the tests run as root, as this user otherwise) and answers its exit
// code: `body` answers 0 when all its checks held, else a number naming the
// failed check. `directory` is made reachable for that user.
inline int runUnprivileged(const QByteArray& directory, const std::function<int()>& body)
{
    if (::geteuid() == 0)
        ::chmod(directory.constData(), 0755);
    vexotest::Child child([&] {
        if (::geteuid() == 0) {
            const gid_t nobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                return 90;
        }
        return body();
    });
    const int status = child.wait(60000);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

} // namespace shelftest
