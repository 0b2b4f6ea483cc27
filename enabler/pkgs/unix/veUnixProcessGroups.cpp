#include "veUnixProcessGroups.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

namespace {

constexpr auto FinishPollInterval = std::chrono::milliseconds(20);

// True while the child behind `handle` has not been collected: it runs or
// is a zombie, and its pid and the number of its group stay taken.
bool uncollected(int handle)
{
    if (handle < 0)
        return false;
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PIDFD, static_cast<id_t>(handle), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool ended(int handle)
{
    pollfd wait{handle, POLLIN, 0};
    return ::poll(&wait, 1, 0) != 0;
}

// The process group of `pid` as /proc shows it, or -1.
pid_t groupOf(pid_t pid)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[1024];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold blanks and
    // parentheses, the last ")" ends it.
    const char* end = std::strrchr(text, ')');
    int group = -1;
    if (!end || std::sscanf(end + 1, " %*c %*d %d", &group) != 1)
        return -1;
    return static_cast<pid_t>(group);
}

// Calls `found` (pid, group) for every process but the leaders of groups.
template <typename Found> void forEachGroupMember(Found found)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        const pid_t group = groupOf(static_cast<pid_t>(pid));
        if (group > 0 && group != pid)
            found(static_cast<pid_t>(pid), group);
    }
    ::closedir(proc);
}

// Every process whose group is `number`, its leader left out.
std::vector<pid_t> processesOfGroup(pid_t number)
{
    std::vector<pid_t> members;
    forEachGroupMember([&](pid_t pid, pid_t group) {
        if (group == number)
            members.push_back(pid);
    });
    return members;
}

} // namespace

veUnixProcessGroups::veUnixProcessGroups(std::chrono::milliseconds grace) : m_grace(grace) {}

veUnixProcessGroups::~veUnixProcessGroups()
{
    for (auto& entry : m_groups)
        forget(entry.second);
}

void veUnixProcessGroups::setGrace(std::chrono::milliseconds grace)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_grace = grace;
}

std::size_t veUnixProcessGroups::count()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_groups.size();
}

void veUnixProcessGroups::forget(Group& group)
{
    if (group.leader >= 0)
        ::close(group.leader);
    group.leader = -1;
    for (const Member& member : group.members)
        ::close(member.handle);
    group.members.clear();
}

void veUnixProcessGroups::addMembers(pid_t number, Group& group)
{
    for (pid_t pid : processesOfGroup(number)) {
        const bool held = std::any_of(group.members.begin(), group.members.end(),
                                      [pid](const Member& member) { return member.pid == pid; });
        if (held)
            continue;
        const int handle = ::pidfd_open(pid, 0);
        if (handle < 0)
            continue;
        // Still in the group once held: the handle is that member's.
        if (groupOf(pid) == number)
            group.members.push_back({pid, handle});
        else
            ::close(handle);
    }
}

void veUnixProcessGroups::end(pid_t leader, int leaderHandle)
{
    if (leader <= 1)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    auto [found, added] = m_groups.try_emplace(leader);
    Group& group = found->second;
    if (added)
        group.deadline = std::chrono::steady_clock::now() + m_grace;

    if (uncollected(leaderHandle)) {
        if (group.leader < 0)
            group.leader = ::fcntl(leaderHandle, F_DUPFD_CLOEXEC, 3);
        ::kill(-leader, SIGTERM);
        return;
    }
    // Collected: only members still in the group keep its number taken. The
    // leader was collected just before, so a number taken again since would
    // have to have gone round every pid in between.
    if (group.leader >= 0) {
        ::close(group.leader);
        group.leader = -1;
    }
    if (::kill(-leader, 0) == 0)
        addMembers(leader, group);
    const bool anyInGroup = std::any_of(group.members.begin(), group.members.end(), [leader](const Member& member) {
        return !ended(member.handle) && groupOf(member.pid) == leader;
    });
    if (anyInGroup)
        ::kill(-leader, SIGTERM);
    if (group.members.empty()) {
        forget(group);
        m_groups.erase(found);
    }
}

void veUnixProcessGroups::killOverdue()
{
    std::lock_guard<std::mutex> guard(m_lock);
    killOverdueLocked(std::chrono::steady_clock::now());
}

void veUnixProcessGroups::killOverdueLocked(std::chrono::steady_clock::time_point now)
{
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        const pid_t number = it->first;
        Group& group = it->second;
        // A leader collected meanwhile had its members gathered when it was
        // (end() is called then).
        if (group.leader >= 0 && !uncollected(group.leader)) {
            ::close(group.leader);
            group.leader = -1;
        }
        group.members.erase(std::remove_if(group.members.begin(), group.members.end(),
                                           [](const Member& member) {
                                               if (!ended(member.handle))
                                                   return false;
                                               ::close(member.handle);
                                               return true;
                                           }),
                            group.members.end());
        if (group.leader < 0 && group.members.empty()) {
            it = m_groups.erase(it);
            continue;
        }
        if (now < group.deadline) {
            ++it;
            continue;
        }
        const bool numberIsTheGroups =
            group.leader >= 0 || std::any_of(group.members.begin(), group.members.end(), [number](const Member& member) {
                return groupOf(member.pid) == number;
            });
        if (numberIsTheGroups)
            ::kill(-number, SIGKILL);
        // Members that moved to a group of their own are still the ending
        // process's.
        for (const Member& member : group.members)
            ::pidfd_send_signal(member.handle, SIGKILL, nullptr, 0);
        forget(group);
        it = m_groups.erase(it);
    }
}

void veUnixProcessGroups::finish()
{
    std::unique_lock<std::mutex> guard(m_lock);
    const auto limit = std::chrono::steady_clock::now() + m_grace;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        killOverdueLocked(now);
        // Leaders that nobody collects keep their group's number: a group
        // with nothing but its leader left is done.
        std::set<pid_t> inhabited;
        forEachGroupMember([&](pid_t, pid_t group) {
            if (m_groups.count(group))
                inhabited.insert(group);
        });
        for (auto it = m_groups.begin(); it != m_groups.end();) {
            const bool done =
                it->second.leader >= 0 && it->second.members.empty() && !inhabited.count(it->first);
            if (done) {
                forget(it->second);
                it = m_groups.erase(it);
            } else {
                ++it;
            }
        }
        if (m_groups.empty())
            return;
        if (now >= limit) {
            for (auto& entry : m_groups)
                entry.second.deadline = now;
            killOverdueLocked(now);
            return;
        }
        guard.unlock();
        std::this_thread::sleep_for(FinishPollInterval);
        guard.lock();
    }
}
