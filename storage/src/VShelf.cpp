/*
 * Keeps each cache entry as one file whose modification time is its expiry, so no index has to be
 * kept in step with the files. A key passes through genKey, validNames and pathFromKey; a write
 * also needs makePath, which creates and caches the directory. Writing fills a temporary file,
 * sets its expiry, closes it and renames it onto the entry, while reading checks and reads through
 * one open descriptor. Removing entries is left to VDeleteThread. Operations that take a key or
 * namespace reset the last error before anything else.
 */
#include "VShelf.h"

#include "VDeleteThread.h"
#include "VException.h"
#include "VFileSystemImpl.h"
#include "VMD5.h"
#include "VShelfFile.h"
#include "VShelfHash.h"

#include <QString>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// One year of 365.2422 days: the time to live of an entry stored with 0.
constexpr long DefaultTimeToLive = 31556926;
// How long the first reader that finds an entry expired lets the others keep
// reading it, so that only one of them rebuilds it.
constexpr long ExpiryGrace = 120;
// Counts paths, since each one is inserted at a cost of 1.
constexpr int PathCacheCapacity = 1000;

// Used for the text of exceptions only; paths go to the file system as raw bytes.
QString local(const QByteArray& bytes)
{
    return QString::fromLocal8Bit(bytes);
}

// A name of the file system that stays inside its directory.
bool isPlainName(const QByteArray& name)
{
    // An empty name passes, so callers test for it first: an empty key is an error, an empty
    // namespace means none.
    return !name.contains('/') && !name.contains('\0') && name != "." && name != "..";
}

QByteArray withErrorCode(const QByteArray& text, int error)
{
    return text + " with Error Code : " + QByteArray::number(error);
}

} // namespace

VShelf::VShelfInit::VShelfInit(long dirDepthLevel, const QByteArray& dirSavePath, int lockOnExpire,
                               const QByteArray& identifier, bool md5Key)
    : m_dirDepthLevel(dirDepthLevel),
      m_dirSavePath(dirSavePath),
      m_lockOnExpire(lockOnExpire != 0),
      m_identifier(identifier),
      m_md5Key(md5Key)
{
}

// Leaves a usable base directory or throws. The save path itself is never created, only the
// directory inside it.
VShelf::VShelf(const VShelfInit& settings)
    : m_pathCache(PathCacheCapacity),
      m_savePath(settings.getDirSavePath()),
      m_baseDir(settings.getDirSavePath() + "/VexoShelfDir"),
      m_depthLevel(static_cast<int>(settings.getDirDepthLevel())),
      m_lockOnExpire(settings.getLockOnExpire()),
      m_fileSystem(std::make_unique<VFileSystemImpl>()),
      m_settings(settings)
{
    if (!VShelfFile::isDirectory(m_savePath))
        throw VException(QStringLiteral("save path %1 does not exist").arg(local(m_savePath)));

    if (!VShelfFile::isDirectory(m_baseDir)) {
        if (!m_fileSystem->checkAccess(m_savePath.constData()))
            throw VException(QStringLiteral("not enough permissions in the save path ") + local(m_savePath));
        // A failed creation is accepted when the directory exists by now, as happens when another
        // process sharing the save path made it between the two checks.
        if (!m_fileSystem->createDir(m_baseDir.constData()) && !VShelfFile::isDirectory(m_baseDir))
            throw VException(QStringLiteral("cannot create new directory in the save path ") + local(m_savePath));
    }
    if (!m_fileSystem->checkAccess(m_baseDir.constData()))
        throw VException(QStringLiteral("not have enough permissions in the save path ") + local(m_baseDir));
}

VShelf::~VShelf()
{
    // Releases the deleters that shutdown() has not; shutdown() empties the list, so none is
    // deleted twice.
    qDeleteAll(m_deleteThreads);
}

bool VShelf::insert(const QByteArray& nameSpace, const QByteArray& key, const char* data, unsigned int length,
                    long ttl)
{
    resetLastError();
    if (key.isEmpty()) {
        setLastError(ShelfEmptyKey, "Cannot use empty key");
        return false;
    }
    if (!data || length == 0) {
        setLastError(ShelfEmptyPointer, "Empty Pointer");
        return false;
    }
    const QByteArray fileKey = genKey(key);
    if (!validNames(nameSpace, fileKey)) {
        setLastError(ShelfInvalidName, "Invalid key or namespace");
        return false;
    }

    // The expiry must fit a signed 32-bit time, as every reader of the store
    // expects; the check is written so that a huge ttl cannot overflow.
    if (ttl == 0)
        ttl = DefaultTimeToLive;
    const long now = VShelfFile::now();
    // With now at 1700000000 the largest ttl accepted is 2147483647 - 1700000000 = 447483647
    // seconds, about 14 years. A negative ttl is refused, so nothing is stored already expired.
    if (ttl < 0 || now < 0 || ttl > std::numeric_limits<std::int32_t>::max() - now) {
        setLastError(ShelfBadTimeToLive, "Failed to set the time to live parameter");
        return false;
    }
    const long expiry = now + ttl;

    const QByteArray relative = pathFromKey(nameSpace, fileKey);
    QByteArray directory = makePath(relative);
    if (directory.isEmpty()) {
        setLastError(ShelfCannotCreateDir, "Could not create dir");
        return false;
    }

    VShelfFile temporary;
    // Only ENOENT is worth a second try; after another error, or a second failure, the file is not
    // open and the check below reports it.
    if (!temporary.createTemporary(directory) && temporary.error() == ENOENT) {
        // The directory was removed from outside since it was cached (the
        // base directory with it, perhaps).
        m_dirCache.remove(relative);
        // The cached path had to go first, or makePath would answer it again without creating
        // anything. The base directory is made again before the directories below it.
        m_fileSystem->createDir(m_baseDir.constData());
        directory = makePath(relative);
        if (directory.isEmpty()) {
            setLastError(ShelfCannotCreateDir, "Could not create dir");
            return false;
        }
        temporary.createTemporary(directory);
    }
    if (!temporary.isOpen()) {
        if (m_settings.getMd5Key())
            setLastError(ShelfFileError, withErrorCode("GetTempFileName failed", temporary.error()));
        else
            setLastError(ShelfFileError,
                         withErrorCode("Failed to open new file " + directory + '/' + TMP_PREFIX
                                           + " in the storage path.",
                                       temporary.error()));
        return false;
    }

    if (!m_fileSystem->writeToFile(temporary.descriptor(), data, length)) {
        setLastError(ShelfFileError, "Failed to write the entire data into the disk");
        // Each failure from here on closes and unlinks the temporary file, so that a failed insert
        // leaves nothing behind and the old entry untouched.
        temporary.close();
        VShelfFile::unlinkFile(temporary.path());
        return false;
    }
    // After the last write: a later write would set the time to now again.
    if (!temporary.setTime(expiry)) {
        setLastError(ShelfBadTimeToLive, "Failed to set the time to live parameter");
        temporary.close();
        VShelfFile::unlinkFile(temporary.path());
        return false;
    }
    temporary.close();

    // One rename replaces the entry: a reader sees the old file or the new
    // one, whole. It cannot be refused for a file in use, so a failure is
    // final (permissions, a directory in the way).
    const QByteArray target = directory + '/' + fileKey;
    // Both names lie in the same directory, hence on one file system, which a rename needs. The
    // path of the temporary file stays known after close().
    const int error = VShelfFile::renameReplacing(temporary.path(), target);
    if (error != 0) {
        setLastError(ShelfFileError,
                     withErrorCode("Failed to rename " + temporary.path() + " to: " + target, error));
        VShelfFile::unlinkFile(temporary.path());
        return false;
    }
    return true;
}

char* VShelf::value(const QByteArray& nameSpace, const QByteArray& key, unsigned int* size)
{
    resetLastError();
    if (key.isEmpty()) {
        setLastError(ShelfEmptyKey, "Cannot use empty key");
        return nullptr;
    }
    if (!size) {
        setLastError(ShelfEmptyPointer, "Empty Pointer");
        return nullptr;
    }
    *size = 0;
    const QByteArray path = entryPath(nameSpace, key);
    if (path.isEmpty())
        return nullptr;

    VShelfFile file;
    // A file that cannot be opened counts as a miss, with no error set.
    if (!file.openForReading(path))
        return nullptr;
    qint64 length = 0;
    long expiry = 0;
    // An empty file is a miss too: insert refuses a length of 0, so it cannot be an entry stored
    // here.
    if (!file.status(&length, &expiry) || length == 0)
        return nullptr;

    const long now = VShelfFile::now();
    if (now > expiry) {
        // The time is set on this very file: an entry renamed into place
        // meanwhile keeps its own expiry.
        if (m_lockOnExpire)
            file.setTime(now + ExpiryGrace);
        return nullptr;
    }

    char* buffer = m_fileSystem->readFromFile(file.descriptor(), size);
    // A buffer without bytes is freed here, so a non-null result always comes with a size above 0.
    if (buffer && *size == 0) {
        std::free(buffer);
        buffer = nullptr;
    }
    return buffer;
}

bool VShelf::remove(const QByteArray& nameSpace, const QByteArray& key)
{
    resetLastError();
    if (key.isEmpty()) {
        setLastError(ShelfEmptyKey, "Cannot use empty key");
        return false;
    }
    const QByteArray path = entryPath(nameSpace, key);
    if (path.isEmpty())
        return false;
    // The false keeps a failure out of the log; the caller learns of it from the result alone.
    return VDeleteThread::safeDeleteFile(path, false);
}

bool VShelf::clear(const QByteArray& nameSpace)
{
    resetLastError();
    if (!nameSpace.isEmpty() && !isPlainName(nameSpace)) {
        setLastError(ShelfInvalidName, "Invalid key or namespace");
        return false;
    }
    const QByteArray directory = nameSpace.isEmpty() ? getBaseDir() : getBaseDirWithNS(nameSpace);
    // A namespace nothing was ever stored in has no directory, so there is nothing to delete and
    // that is a success.
    if (!VShelfFile::isDirectory(directory))
        return true;
    // Cleared so that the message cannot carry the error of an earlier call, and copied right
    // after the check because building the text may change it.
    errno = 0;
    if (!m_fileSystem->checkAccess(directory.constData())) {
        const int error = errno;
        setLastError(ShelfNotWritable,
                     QByteArray("Vexo Cache storage save path is not writable : ") + std::strerror(error));
        return false;
    }
    auto* deleter = new VDeleteThread(directory);
    // Calls run() directly instead of start(), so the deletion happens on the caller's thread. The
    // result is true even if single files could not be deleted.
    deleter->run();
    m_deleteThreads.append(deleter);
    return true;
}

StorageType VShelf::getType()
{
    return StorageDisk;
}

void VShelf::shutdown()
{
    for (VDeleteThread* deleter : std::as_const(m_deleteThreads)) {
        deleter->join();
        delete deleter;
    }
    m_deleteThreads.clear();
}

void VShelf::freeResult(char* result)
{
    if (result)
        std::free(result);
}

void VShelf::setErrorStream(VDebug::StreamId stream)
{
    // The stream is held by VDeleteThread and not by this object, so setting it here also affects
    // other stores.
    VDeleteThread::setErrorStream(stream);
}

VDebug::StreamId VShelf::errorStream()
{
    return VDeleteThread::errorStream();
}

int VShelf::getResetCounter() const
{
    return 0;
}

void VShelf::cleanExpiredEntries()
{
    // Starts at the base directory, so other files in the save path are not touched.
    removeExpiredSubTree(m_baseDir);
}

long VShelf::getLastModified(const QByteArray& nameSpace, const QByteArray& key)
{
    resetLastError();
    if (key.isEmpty()) {
        setLastError(ShelfEmptyKey, "Cannot use empty key");
        return -1;
    }
    const QByteArray path = entryPath(nameSpace, key);
    return path.isEmpty() ? -1 : checkTTL(path);
}

// Looks at the file without changing it, so asking for an expiry never grants the grace period,
// unlike checkAndFixTTL.
long VShelf::checkTTL(const QByteArray& path)
{
    long modified = 0, changed = 0;
    qint64 size = 0;
    if (!VShelfFile::fileTimes(path, &modified, &changed, &size) || size == 0)
        return -1;
    return modified >= 0 && VShelfFile::now() < modified ? modified : -1;
}

// Like checkTTL, but an expired entry gets the grace period when lock on expire is set. This call
// still answers -1; the next one within 120 seconds finds a valid time.
long VShelf::checkAndFixTTL(const QByteArray& path)
{
    VShelfFile file;
    qint64 size = 0;
    long modified = 0;
    if (!file.openForReading(path) || !file.status(&size, &modified))
        return -1;
    if (size == 0) {
        vDebugWarning(errorStream()) << "VShelf::checkAndFixTTL(): 0 file size" << flush;
        return -1;
    }
    const long now = VShelfFile::now();
    if (modified >= 0 && now < modified)
        return modified;
    if (modified >= 0 && m_lockOnExpire)
        file.setTime(now + ExpiryGrace);
    return -1;
}

QByteArray VShelf::genKey(const QByteArray& key)
{
    return m_settings.getMd5Key() ? VMD5::hash(key) : key;
}

QByteArray VShelf::getBaseDir()
{
    return m_baseDir;
}

QByteArray VShelf::getBaseDirWithNS(const QByteArray& nameSpace)
{
    return m_baseDir + '/' + nameSpace;
}

// Exactly `length` digits are written, with zeros at the end and no terminating NUL: for length 4,
// 1234 gives "4321" and 7 gives "7000".
void VShelf::itoa(char* buffer, unsigned int length, unsigned int value)
{
    for (unsigned int i = 0; i < length; ++i) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// A cached path is answered without checking that the directory still exists; insert handles one
// that has vanished.
QByteArray VShelf::makePath(const QByteArray& relativePath)
{
    const auto cached = m_dirCache.constFind(relativePath);
    if (cached != m_dirCache.constEnd())
        return cached.value();
    QByteArray full = m_fileSystem->makePath(m_baseDir, relativePath);
    // Callers append '/' and the file name themselves. The size check keeps a lone "/" from
    // becoming empty, which would read as a failure.
    while (full.size() > 1 && full.endsWith('/'))
        full.chop(1);
    // A failure is not cached, so the next insert tries again to create the directory.
    if (!full.isEmpty())
        m_dirCache.insert(relativePath, full);
    return full;
}

// The result begins and ends with '/', so it fits between the base directory and the file key.
// Changing how it is built would make entries already on disk unreachable.
QByteArray VShelf::pathFromKey(const QByteArray& nameSpace, const QByteArray& fileKey)
{
    QByteArray path;
    if (m_settings.getMd5Key()) {
        // Keyed by the names themselves: two namespaces with equal hashes
        // must not share a cached path. No name holds a NUL byte.
        const QByteArray cacheKey = nameSpace + '\0' + fileKey;
        if (const QByteArray* cached = m_pathCache.object(cacheKey))
            return *cached;

        unsigned int h = shelfByteHash(fileKey);
        // Depth 2 needs the most room: three slashes and four digits, 7 of the 8 bytes.
        char digits[8]; // "/dddd/" or "/dd/dd/", built here, never in shared storage
        int used = 0;
        if (m_depthLevel == 1) {
            digits[used++] = '/';
            // In namespace "web", a hash of 1234 gives "/web/4321/".
            itoa(digits + used, 4, h);
            used += 4;
        } else if (m_depthLevel == 2) {
            digits[used++] = '/';
            // A hash of 25 gives "/52/00/": its low digits name the first directory, and what is
            // left after the shift names the second.
            itoa(digits + used, 2, h & 0x1FFFF);
            used += 2;
            h >>= 16;
            digits[used++] = '/';
            itoa(digits + used, 2, h & 0x1FFFF);
            used += 2;
        }
        digits[used++] = '/';

        if (!nameSpace.isEmpty())
            path = '/' + nameSpace;
        path.append(digits, used);
        // The cache owns the new array and may drop it at any time, so the local copy is returned.
        m_pathCache.insert(cacheKey, new QByteArray(path), 1);
        return path;
    }

    path = "/";
    if (!nameSpace.isEmpty())
        path += nameSpace + '/';
    // Key "apple" in namespace "web" gives "/web/" at depth 0, "/web/a/" at depth 1 and
    // "/web/a/ap/" at depth 2. A key of one byte stops at "/web/a/" even at depth 2.
    if (m_depthLevel != 0 && !fileKey.isEmpty()) {
        path += fileKey.at(0);
        path += '/';
    }
    if (m_depthLevel > 1 && fileKey.size() > 1)
        path += fileKey.left(2) + '/';
    return path;
}

bool VShelf::validNames(const QByteArray& nameSpace, const QByteArray& fileKey)
{
    if (!nameSpace.isEmpty() && !isPlainName(nameSpace))
        return false;
    if (!isPlainName(fileKey))
        return false;
    if (m_settings.getMd5Key())
        return true;
    // Without hashing, the key is the file name: one that begins with the
    // prefix of temporary files would never be deleted, and swept as a
    // leftover. Its first bytes name directories: "." or ".." would name the
    // namespace's own directory or its parent.
    if (fileKey.startsWith(QByteArrayView(TMP_PREFIX, sizeof TMP_PREFIX - 1)))
        return false;
    return m_depthLevel == 0 || !fileKey.startsWith('.');
}

// Only computes the path and creates no directory, so looking up or removing a missing entry
// leaves the store as it was.
QByteArray VShelf::entryPath(const QByteArray& nameSpace, const QByteArray& key)
{
    const QByteArray fileKey = genKey(key);
    if (!validNames(nameSpace, fileKey)) {
        setLastError(ShelfInvalidName, "Invalid key or namespace");
        return QByteArray();
    }
    return m_baseDir + pathFromKey(nameSpace, fileKey) + fileKey;
}

void VShelf::removeExpiredSubTree(const QByteArray& directory)
{
    // Taken once for the whole walk. An entry inserted during it expires at least a second after
    // this time and is therefore kept.
    const long now = VShelfFile::now();
    const long staleAge = m_staleTemporaryAge;
    VShelfFile::forEachFileBelow(directory, [now, staleAge](const QByteArray& path, const QByteArray& name) {
        long modified = 0, changed = 0;
        qint64 size = 0;
        if (!VShelfFile::fileTimes(path, &modified, &changed, &size))
            return;
        if (name.startsWith(QByteArrayView(TMP_PREFIX, sizeof TMP_PREFIX - 1))) {
            // Left by an insert or a deletion that never finished (the
            // process was killed). The status-change time is that of the
            // last write, which no one can set to the future.
            if (changed <= now - staleAge) {
                // Unlinked directly because safeDeleteFile skips names with this prefix. ENOENT
                // means that someone else removed the file first, which is no failure.
                const int error = VShelfFile::unlinkFile(path);
                if (error != 0 && error != ENOENT)
                    vDebugError(VDeleteThread::errorStream())
                        << QByteArray("Failed to remove the stale temporary file " + path + ". Error "
                                      + QByteArray::number(error))
                        << flush;
            }
            return;
        }
        if (modified <= now)
            VDeleteThread::safeDeleteFile(path, true);
    });
}
