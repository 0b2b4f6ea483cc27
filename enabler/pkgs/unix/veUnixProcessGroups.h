#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include <sys/types.h>

// What is left of the process groups of PHP processes that end. Each PHP
// process leads a group of its own, numbered by its pid, in which the
// processes its scripts fork stay. When a PHP process ends, or is asked to,
// the rest of its group gets SIGTERM at once and SIGKILL once the grace
// period has passed.
//
// A group's number is signalled only while it is known to be that group's:
// while its leader has not been collected (its number stays taken), or while
// a member seen in the group is alive in it (a member keeps the number taken
// too). Members are held by pidfds, so each is signalled as itself.
//
// Safe to use from several threads.
class veUnixProcessGroups
{
public:
    explicit veUnixProcessGroups(std::chrono::milliseconds grace);
    ~veUnixProcessGroups();
    veUnixProcessGroups(const veUnixProcessGroups&) = delete;
    veUnixProcessGroups& operator=(const veUnixProcessGroups&) = delete;

    void setGrace(std::chrono::milliseconds grace);

    // The group led by `leader` ends; `leaderHandle` is the leader's pidfd
    // (-1 when it has none). A leader not collected yet, which may still
    // run, gets the SIGTERM too. A collected leader must have been collected
    // just before the call: its group's members are then looked for by the
    // number. Calling it again for a group that is ending adds the members
    // found now and keeps the first deadline.
    void end(pid_t leader, int leaderHandle);
    // Kills what is left of the groups whose grace period has passed, and
    // forgets the groups that have nothing left. Meant to be called often.
    void killOverdue();
    // Waits at most the grace period for the members of the groups still
    // ending to end, then kills the rest. For the server's stop, when nobody
    // collects the leaders any more.
    void finish();
    // The groups still ending.
    std::size_t count();

private:
    struct Member
    {
        pid_t pid;
        int handle; // pidfd
    };
    struct Group
    {
        int leader = -1; // a duplicate of the leader's pidfd while it is not collected
        std::vector<Member> members;
        std::chrono::steady_clock::time_point deadline;
    };

    // REQUIRES: m_lock held.
    void addMembers(pid_t number, Group& group);
    void killOverdueLocked(std::chrono::steady_clock::time_point now);
    static void forget(Group& group);

    std::mutex m_lock;
    std::chrono::milliseconds m_grace;
    std::map<pid_t, Group> m_groups;
};
