#pragma once

// The file operations of the gatherer: what a path names, copies of files
// and folder trees, private folders and files, deletion of a tree.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class GathererPathKind { Missing = 0, Folder = 1, File = 2 };

// What `path` itself names (no wildcards): a folder, anything else, nothing.
GathererPathKind gathererPathKind(const std::string& path);

// The paths a copy entry names: the matches of `pattern` as a wildcard
// pattern, sorted, or the pattern itself when it exists but matches nothing
// as a pattern (a name with "[" in it).
std::vector<std::string> gathererMatches(const std::string& pattern);

// Folder when every match is a folder, File when any is not, Missing for none.
GathererPathKind gathererKindOfMatches(const std::vector<std::string>& matches);

// The last name of a path, trailing "/" ignored ("a/b/" gives "b").
std::string gathererLastName(const std::string& path);

// Copies files and folder trees. Files are read to their end (files under
// /proc report a size of 0) and get their source's modification time.
// Inside a tree, special files and symbolic links to folders are left out.
// One folder (the gatherer's own temporary folder) is never copied, so that
// copying a folder that holds it does not copy the copy. Every file or folder
// that could not be copied adds one line to `problems`; the rest goes on.
class GathererCopier {
public:
    explicit GathererCopier(const std::string& excludedFolder);

    // Copies `source` into the existing folder `folder`, under its own last
    // name; a folder of that name already there is merged with it.
    void copyInto(const std::string& source, const std::string& folder, std::vector<std::string>& problems);

    // Copies `source` to `target`: into it when `target` is an existing
    // folder, else to that very name, creating missing parent folders.
    void copyTo(const std::string& source, const std::string& target, std::vector<std::string>& problems);

private:
    void copyTree(const std::string& source, const std::string& target, bool top, std::vector<std::string>& problems);
    bool copyFile(const std::string& source, const std::string& target, std::vector<std::string>& problems);
    bool isExcluded(dev_t device, ino_t inode) const;

    bool _haveExcluded = false;
    dev_t _excludedDevice = 0;
    ino_t _excludedInode = 0;
};

// Creates `path` and its missing parents (mode 0700). Empty answer: done.
std::string gathererMakeFolders(const std::string& path);

// Creates a new folder, mode 0700, named `prefix` plus six random
// characters; gives its path, or an empty string with `error` set.
std::string gathererMakeUniqueFolder(const std::string& prefix, std::string& error);

// Creates the folder `path` (mode 0700); its parent must exist. Empty
// answer: done.
std::string gathererMakeFolder(const std::string& path);

// Reads the whole file. When the program runs as root, only a file that no
// one but root can change is accepted (what it lists is run as root).
// Without a value, `error` names the file and the reason.
std::optional<std::string> gathererReadTrustedFile(const std::string& path, std::string& error);

// Makes the file `staged` owner-only and then moves it to `target`, so
// that it is never readable by others under its final name. Empty answer:
// done.
std::string gathererPublishPrivateFile(const std::string& staged, const std::string& target);

// Creates or truncates a file for writing, owner-only, never through a
// symbolic link; close-on-exec. Gives the descriptor or -1 (errno set).
int gathererCreateFile(const std::string& path);

// Deletes `path` with everything below it, never following symbolic links.
// Empty answer: done; else the reason.
std::string gathererDeleteTree(const std::string& path);

// Writes all of `data` to `fd`. False with errno set on failure.
bool gathererWriteAll(int fd, const char* data, std::size_t size);

// "<what> <path>: <system error text of errnum>"
std::string gathererSystemError(const std::string& what, const std::string& path, int errnum);

// Closes its descriptor when it goes.
class GathererFd {
public:
    explicit GathererFd(int fd = -1) : _fd(fd) {}
    ~GathererFd();
    GathererFd(const GathererFd&) = delete;
    GathererFd& operator=(const GathererFd&) = delete;
    int get() const { return _fd; }
    void reset(int fd)
    {
        close();
        _fd = fd;
    }
    bool valid() const { return _fd >= 0; }
    // Closes now; false (errno set) when the close reports an error.
    bool close();

private:
    int _fd;
};
