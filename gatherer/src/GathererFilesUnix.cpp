/*
 * Implements the gatherer's file work directly on POSIX calls, with std::filesystem for making
 * folder chains and deleting trees. Copies enter through copyInto() or copyTo(), which settle the
 * target's name; copyTree() then decides by file type, calls itself for the entries of a folder
 * and leaves regular files to copyFile(). Errors travel as text or errno values rather than
 * exceptions, and a copy error is added to the caller's list so that the remaining entries still
 * get their turn.
 */
#include "GathererFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kCopyBufferSize = 64 * 1024;

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The names in a folder, sorted, without "." and "..".
bool listFolder(const std::string& path, std::vector<std::string>& names, int& errnum)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        errnum = errno;
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    // readdir() answers null both at the end and on an error; a cleared errno is what tells the
    // two apart afterwards.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        // Building and storing the name may have changed errno, so it is cleared again before the
        // next readdir().
        errno = 0;
    }
    if (errno != 0) {
        errnum = errno;
        return false;
    }
    // Gives copies and problem lines an order that does not depend on how the file system stores
    // the folder.
    std::sort(names.begin(), names.end());
    return true;
}

} // namespace

GathererFd::~GathererFd()
{
    if (_fd >= 0)
        ::close(_fd);
}

bool GathererFd::close()
{
    if (_fd < 0)
        return true;
    const int result = ::close(_fd);
    // Forgotten even when the close failed. Otherwise the destructor would close the number again,
    // which may belong to another file by then.
    _fd = -1;
    return result == 0;
}

std::string gathererSystemError(const std::string& what, const std::string& path, int errnum)
{
    return what + " " + path + ": " + std::strerror(errnum);
}

GathererPathKind gathererPathKind(const std::string& path)
{
    struct stat st;
    // stat() follows links: a link to a folder counts as Folder, a dangling one as Missing.
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return GathererPathKind::Missing;
    return S_ISDIR(st.st_mode) ? GathererPathKind::Folder : GathererPathKind::File;
}

std::vector<std::string> gathererMatches(const std::string& pattern)
{
    std::vector<std::string> matches;
    if (pattern.empty())
        return matches;
    // Zeroed so that globfree() gets a valid structure even when glob() found nothing or failed.
    glob_t found{};
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            matches.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    struct stat st;
    // As a pattern, "odd[1]" matches "odd1" and not itself, so a file of that very name is found
    // here. lstat() lets a dangling link count as existing too.
    if (matches.empty() && ::lstat(pattern.c_str(), &st) == 0)
        matches.push_back(pattern);
    return matches;
}

GathererPathKind gathererKindOfMatches(const std::vector<std::string>& matches)
{
    if (matches.empty())
        return GathererPathKind::Missing;
    // One folder and one plain file together give File. So does a dangling link, whose own kind is
    // Missing.
    for (const std::string& match : matches) {
        if (gathererPathKind(match) != GathererPathKind::Folder)
            return GathererPathKind::File;
    }
    return GathererPathKind::Folder;
}

std::string gathererLastName(const std::string& path)
{
    // For "a/b/", `end` is 2, `slash` is 1 and `start` is 2, so one character, "b", is taken. A
    // path of slashes alone, or an empty one, gives an empty name.
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return {};
    const std::size_t slash = path.rfind('/', end);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

std::string gathererMakeFolders(const std::string& path)
{
    std::error_code ec;
    // Leaves early so that the chmod below does not change the mode of a folder that was there
    // before.
    if (gathererPathKind(path) == GathererPathKind::Folder)
        return {};
    std::filesystem::create_directories(path, ec);
    if (ec)
        return "Cannot create the folder " + path + ": " + ec.message();
    ::chmod(path.c_str(), 0700);
    return {};
}

std::string gathererMakeUniqueFolder(const std::string& prefix, std::string& error)
{
    std::string name = prefix + "XXXXXX";
    // mkdtemp() replaces the six X in place, so it needs a writable buffer, and `name` holds the
    // real path afterwards.
    if (!::mkdtemp(name.data())) {
        error = gathererSystemError("Cannot create the folder", name, errno);
        return {};
    }
    return name;
}

std::string gathererMakeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0)
        return gathererSystemError("Cannot create the folder", path, errno);
    return {};
}

std::optional<std::string> gathererReadTrustedFile(const std::string& path, std::string& error)
{
    GathererFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = gathererSystemError("Cannot open the file", path, errno);
        return std::nullopt;
    }
    struct stat st;
    // Asks the open descriptor rather than the path, so the owner and mode checked belong to the
    // very file that is read below.
    if (::fstat(fd.get(), &st) != 0) {
        error = gathererSystemError("Cannot read the file", path, errno);
        return std::nullopt;
    }
    // For a root-owned file, mode 0664 leaves the group-write bit 020 and is refused, while 0644
    // leaves 0 and passes. Under another effective user the check does not apply.
    if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        error = "Refusing the file " + path +
                ": the gatherer runs as root, so the file must belong to root and be writable by root only";
        return std::nullopt;
    }
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = gathererSystemError("Cannot read the file", path, errno);
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

std::string gathererPublishPrivateFile(const std::string& staged, const std::string& target)
{
    // The order matters: restricting the mode after the move would leave a moment in which others
    // might open the target.
    if (::chmod(staged.c_str(), 0600) != 0)
        return gathererSystemError("Cannot restrict access to the archive", staged, errno);
    // rename() replaces an existing target in one step, but works only within one file system.
    if (::rename(staged.c_str(), target.c_str()) != 0)
        return gathererSystemError("Cannot move the archive to", target, errno);
    return {};
}

int gathererCreateFile(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last name is a symbolic link, instead of truncating
    // the file it points to.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string gathererDeleteTree(const std::string& path)
{
    std::error_code ec;
    // A path that does not exist is no error for remove_all(), so deleting it twice also answers
    // "done".
    std::filesystem::remove_all(path, ec);
    if (ec)
        return "Cannot delete the folder " + path + ": " + ec.message();
    return {};
}

bool gathererWriteAll(int fd, const char* data, std::size_t size)
{
    // write() may take fewer bytes than offered, so pointer and size advance by what was taken. A
    // size of 0 succeeds without a call.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

GathererCopier::GathererCopier(const std::string& excludedFolder)
{
    struct stat st;
    // The folder is remembered by device and inode, which match however its path is spelled. It
    // must exist by now; an empty or missing path excludes nothing.
    if (!excludedFolder.empty() && ::stat(excludedFolder.c_str(), &st) == 0) {
        _haveExcluded = true;
        _excludedDevice = st.st_dev;
        _excludedInode = st.st_ino;
    }
}

bool GathererCopier::isExcluded(dev_t device, ino_t inode) const
{
    return _haveExcluded && device == _excludedDevice && inode == _excludedInode;
}

void GathererCopier::copyInto(const std::string& source, const std::string& folder, std::vector<std::string>& problems)
{
    const std::string name = gathererLastName(source);
    // "/" has no last name, so its contents go straight into `folder`.
    copyTree(source, name.empty() ? folder : joinPath(folder, name), true, problems);
}

void GathererCopier::copyTo(const std::string& source, const std::string& target, std::vector<std::string>& problems)
{
    // Checked at each call, so an earlier copy that created `target` as a folder makes the next
    // one land inside it.
    if (gathererPathKind(target) == GathererPathKind::Folder) {
        copyInto(source, target, problems);
        return;
    }
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    // A bare name has no parent path and is created in the current folder.
    if (!parent.empty()) {
        if (std::string error = gathererMakeFolders(parent.string()); !error.empty()) {
            problems.push_back(error);
            return;
        }
    }
    copyTree(source, target, true, problems);
}

// `top` is true just for the entry the caller named and false for what the recursion finds below
// it.
void GathererCopier::copyTree(const std::string& source, const std::string& target, bool top,
                              std::vector<std::string>& problems)
{
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) {
        problems.push_back(gathererSystemError("Can't copy", source, errno));
        return;
    }
    // After the second stat(), `st` describes what the link points to, so the tests below treat
    // the link like its target. A dangling link is left out without a problem line.
    if (S_ISLNK(st.st_mode)) {
        // A link named in the INI file is followed; inside a tree only links
        // to files are, so that a tree never leads out of itself or in circles.
        if (::stat(source.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode) && !top)
            return;
    }
    if (S_ISREG(st.st_mode)) {
        copyFile(source, target, problems);
        return;
    }
    // Left out without a problem line. The exclusion also holds for a folder the caller named
    // directly.
    if (!S_ISDIR(st.st_mode) || isExcluded(st.st_dev, st.st_ino))
        return;

    // An existing folder is accepted, which is how two sources of the same name get merged. If a
    // plain file has the name, the whole subtree is given up with one problem line.
    if (::mkdir(target.c_str(), 0700) != 0 && !(errno == EEXIST && gathererPathKind(target) == GathererPathKind::Folder)) {
        problems.push_back(gathererSystemError("Can't create", target, errno));
        return;
    }
    std::vector<std::string> names;
    int errnum = 0;
    if (!listFolder(source, names, errnum)) {
        problems.push_back(gathererSystemError("Can't copy", source, errnum));
        return;
    }
    for (const std::string& name : names)
        copyTree(joinPath(source, name), joinPath(target, name), false, problems);
}

bool GathererCopier::copyFile(const std::string& source, const std::string& target, std::vector<std::string>& problems)
{
    // O_NONBLOCK keeps a file that turned into a FIFO since it was looked at
    // from blocking the open.
    GathererFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid()) {
        problems.push_back(gathererSystemError("Can't copy", source, errno));
        return false;
    }
    struct stat st;
    // The type is tested again on the open file, since it may have changed after copyTree()
    // looked. The times used at the end come from here as well.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    GathererFd out(gathererCreateFile(target));
    if (!out.valid()) {
        problems.push_back(gathererSystemError("Can't create", target, errno));
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.get(), kCopyBufferSize);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            problems.push_back(gathererSystemError("Can't read", source, errno));
            return false;
        }
        if (!gathererWriteAll(out.get(), buffer.get(), static_cast<std::size_t>(got))) {
            problems.push_back(gathererSystemError("Can't write", target, errno));
            return false;
        }
    }
    // Set after the last write, because writing would move the modification time again.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    // Closed by hand because some file systems report a failed write only now; the destructor
    // would drop that error.
    if (!out.close()) {
        problems.push_back(gathererSystemError("Can't write", target, errno));
        return false;
    }
    return true;
}
