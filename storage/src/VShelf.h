#pragma once

#include "ShelfExport.h"
#include "VStorage.h"

#include <QByteArray>
#include <QCache>
#include <QList>
#include <QMap>

#include <memory>

class VDeleteThread;
class VFileSystemImpl;

// Error codes of VShelf, left in the last error.
enum VShelfError {
    ShelfNoError = 0,
    ShelfEmptyKey = 1,           // "Cannot use empty key"
    ShelfFileError = 2,          // temporary file, write or rename failed
    ShelfNotWritable = 7,        // clear: the directory is not writable
    ShelfCannotCreateDir = 8,    // "Could not create dir"
    ShelfBadTimeToLive = 10,     // "Failed to set the time to live parameter"
    ShelfEmptyPointer = 11,      // "Empty Pointer"
    ShelfInvalidName = 12        // "Invalid key or namespace"
};

// The disk store: one file per entry at
//   <save path>/VexoShelfDir<relative directory><file key>
// holding exactly the stored bytes, with the expiry time (Unix seconds) as
// the file's modification time. Files whose names begin with "_T_" are
// temporary and never entries.
//
// Namespaces (and, without the MD5 key setting, keys) become names in the
// file system: a "/" or NUL byte in them, or a name "." or "..", is refused
// with error 12 ("Invalid key or namespace"); so is, without the MD5 key
// setting, a key that begins with "_T_", or with "." at depth 1 or 2.
//
// An object is used by one thread at a time (its caches are not locked);
// any number of objects and processes may share one save path.
class SHELF_EXPORT VShelf : public VStorage
{
public:
    // The settings of a store. The identifier is kept for the caller only.
    class SHELF_EXPORT VShelfInit
    {
    public:
        VShelfInit(long dirDepthLevel, const QByteArray& dirSavePath, int lockOnExpire,
                   const QByteArray& identifier, bool md5Key);

        long getDirDepthLevel() const { return m_dirDepthLevel; }
        const QByteArray& getDirSavePath() const { return m_dirSavePath; }
        bool getLockOnExpire() const { return m_lockOnExpire; }
        const QByteArray& getIdentifier() const { return m_identifier; }
        bool getMd5Key() const { return m_md5Key; }
        void setMd5Key(bool md5Key) { m_md5Key = md5Key; }

    private:
        long m_dirDepthLevel;
        QByteArray m_dirSavePath;
        bool m_lockOnExpire;
        QByteArray m_identifier;
        bool m_md5Key;
    };

    // Creates "<save path>/VexoShelfDir" when needed. Throws VException when
    // the save path does not exist or it or the base directory cannot be
    // read and written.
    explicit VShelf(const VShelfInit& settings);
    ~VShelf() override;
    VShelf(const VShelf&) = delete;
    VShelf& operator=(const VShelf&) = delete;

    // Stores `length` bytes for `ttl` seconds (0: one year); an existing
    // entry is replaced atomically for its readers.
    bool insert(const QByteArray& nameSpace, const QByteArray& key, const char* data, unsigned int length,
                long ttl) override;
    // The entry's bytes (release them with freeResult) and their number in
    // `*size`; null for a miss (missing, empty or expired), which sets no error.
    char* value(const QByteArray& nameSpace, const QByteArray& key, unsigned int* size) override;
    // Deletes the entry; false when there was none or it could not be deleted.
    bool remove(const QByteArray& nameSpace, const QByteArray& key) override;
    // Deletes every entry of the namespace (of the whole store for an empty
    // one) before it returns; directories stay.
    bool clear(const QByteArray& nameSpace) override;
    StorageType getType() override;
    // Joins and releases the deleters made by clear().
    void shutdown() override;
    void freeResult(char* result) override;
    void setErrorStream(VDebug::StreamId stream) override;
    virtual int getResetCounter() const;
    // Deletes every expired entry of the store, and temporary files left
    // behind for more than a day.
    virtual void cleanExpiredEntries();

    // The entry's expiry time in Unix seconds, or -1 for a miss.
    long getLastModified(const QByteArray& nameSpace, const QByteArray& key);
    VDebug::StreamId errorStream();

protected:
    long checkAndFixTTL(const QByteArray& path);
    long checkTTL(const QByteArray& path);
    QByteArray genKey(const QByteArray& key);
    QByteArray getBaseDir();
    QByteArray getBaseDirWithNS(const QByteArray& nameSpace);
    // Writes the `length` lowest decimal digits of `value` to `buffer`, least
    // significant first.
    void itoa(char* buffer, unsigned int length, unsigned int value);
    QByteArray makePath(const QByteArray& relativePath);
    QByteArray pathFromKey(const QByteArray& nameSpace, const QByteArray& fileKey);

    // Temporary files older than this many seconds are swept by
    // cleanExpiredEntries (one day unless changed).
    void setStaleTemporaryAge(long seconds) { m_staleTemporaryAge = seconds; }

private:
    // True when the namespace and file key stay names inside the store.
    bool validNames(const QByteArray& nameSpace, const QByteArray& fileKey);
    // Checks the names and answers the entry's full path, or an empty array
    // with error 12 set.
    QByteArray entryPath(const QByteArray& nameSpace, const QByteArray& key);
    void removeExpiredSubTree(const QByteArray& directory);

    QCache<QByteArray, QByteArray> m_pathCache;
    QMap<QByteArray, QByteArray> m_dirCache;
    QByteArray m_savePath;
    QByteArray m_baseDir;
    int m_depthLevel;
    QList<VDeleteThread*> m_deleteThreads;
    bool m_lockOnExpire;
    std::unique_ptr<VFileSystemImpl> m_fileSystem;
    VShelfInit m_settings;
    long m_staleTemporaryAge = 24 * 60 * 60;
};
