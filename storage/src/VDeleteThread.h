#pragma once

#include "ShelfExport.h"
#include "VDebug.h"
#include "VThread.h"

#include <QByteArray>

#include <atomic>

class QDir;

// The prefix of temporary files: those of an insert in progress and those of
// a deletion. Such files are never taken for entries and never deleted here.
SHELF_EXPORT extern const char TMP_PREFIX[4];

// Deletes the files of the disk storage, which may still be open elsewhere
// when they must go. On Linux removing a name frees it at once even while a
// reader holds the file, which keeps its bytes until it closes it; renaming
// the file aside first is needed only where removing the name is refused.
//
// As a thread (or by calling run() directly) it deletes every file below one
// directory, keeping the directories. The static functions keep no state and
// may run on any thread at once; the error stream setting is process-wide.
class SHELF_EXPORT VDeleteThread : public VThread
{
public:
    explicit VDeleteThread(const QByteArray& directory);
    ~VDeleteThread() override;

    // Deletes every file below the directory (removeSubTree).
    void run() override;

    // Deletes every file below `directory`, in all subdirectories, with
    // safeDeleteFile and logging; directories stay.
    void removeSubTree(QDir& directory);

    // True when the file is gone, and for files named with TMP_PREFIX, which
    // are left alone. False when there was no such file, or when it could
    // not be deleted (logged when `log` is set).
    static bool safeDeleteFile(const QByteArray& path, bool log);
    // Moves the file aside to a fresh TMP_PREFIX name in its own directory and
    // deletes it there. True when it is gone (or vanished on the way).
    static bool markForDeletion(const QByteArray& path, bool log);

    static VDebug::StreamId errorStream() { return m_errorStream.load(); }
    static void setErrorStream(VDebug::StreamId stream) { m_errorStream.store(stream); }

    const QByteArray& directory() const { return m_directory; }

private:
    static void removeFilesBelow(const QByteArray& directory);

    static std::atomic<VDebug::StreamId> m_errorStream;
    QByteArray m_directory;
};
