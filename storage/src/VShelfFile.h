#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

// The file-system calls of the disk storage: one entry file open on a
// descriptor, and walks over the files below a directory. Paths are raw
// bytes, passed to the system unchanged.
//
// An object owns its descriptor (closed by close() or the destructor) and
// belongs to one thread at a time; the static functions are thread-safe.
class VShelfFile
{
public:
    VShelfFile() = default;
    ~VShelfFile();
    VShelfFile(const VShelfFile&) = delete;
    VShelfFile& operator=(const VShelfFile&) = delete;

    // Creates a new, empty file for writing in `directory` under a name that
    // begins with "_T_" and that no other file had, in this process or any
    // other (the name is taken exclusively, never reused while it exists).
    // The mode is 0666 less the umask. False on failure, with error() set.
    bool createTemporary(const QByteArray& directory);
    // Opens an existing file for reading. False on failure, with error() set.
    bool openForReading(const QByteArray& path);

    bool isOpen() const { return m_fd != -1; }
    int descriptor() const { return m_fd; }
    // The path given or created by the last successful open.
    const QByteArray& path() const { return m_path; }
    // The system error number of the last failure of this object.
    int error() const { return m_error; }

    // Size and modification time (Unix seconds) of the open file; false when
    // it cannot be examined or is not a regular file.
    bool status(qint64* size, long* modified);
    // Sets the access and modification times of the open file.
    bool setTime(long t);
    // Closes the descriptor; harmless when none is open.
    void close();

    // Renames `from` to `to`, replacing a file at `to` in one step (readers
    // of the old file keep reading it). 0, or the system error number.
    static int renameReplacing(const QByteArray& from, const QByteArray& to);
    // Removes the name `path`. 0, or the system error number.
    static int unlinkFile(const QByteArray& path);
    // Modification and status-change times (Unix seconds) of `path` itself
    // (a symbolic link is not followed) and its size; false when it cannot
    // be examined.
    static bool fileTimes(const QByteArray& path, long* modified, long* changed, qint64* size);
    // True when `path` names a directory.
    static bool isDirectory(const QByteArray& path);
    // The current time in Unix seconds.
    static long now();

    // Calls `visit` with the path of every entry below `directory` that is
    // not a directory, descending into every subdirectory (symbolic links to
    // directories are entries, never followed), in no particular order.
    static void forEachFileBelow(const QByteArray& directory,
                                 const std::function<void(const QByteArray& path, const QByteArray& name)>& visit);

private:
    int m_fd = -1;
    int m_error = 0;
    QByteArray m_path;
};
