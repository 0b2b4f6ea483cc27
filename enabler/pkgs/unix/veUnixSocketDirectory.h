#pragma once

#include <QByteArray>

#include <sys/types.h>

// The directories that hold the PHP processes' sockets: <base>/<child pid>/
// per Apache child. Prepared by the server while it is still root, and
// swept of the directories that children which died without cleaning up
// left behind. Every step works on descriptors opened with O_NOFOLLOW, so a
// link planted in the tree is never followed.
class veUnixSocketDirectory
{
public:
    // Creates `path` (and missing parents, 0755) unless it exists, then
    // gives it to `owner`:`group` with mode 0700. False with `error` set when
    // it cannot, or when `path` is not a directory.
    static bool prepare(const QByteArray& path, uid_t owner, gid_t group, QByteArray& error);

    // Removes the per-child directories under `base` whose child is no
    // longer alive: a name that is a pid without a process, a directory
    // (not a link) owned by `owner`, holding only sockets and plain files.
    // Returns how many were removed.
    static int removeDeadChildren(const QByteArray& base, uid_t owner);
};
