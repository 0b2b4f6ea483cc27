// The shared memory hash table against std::unordered_map: inserts and
// lookups per second in one process, then with the table shared by two
// processes (a second copy of this program attaches it and inserts while
// this one looks up). Prints each rate and its ratio to std::unordered_map's
// rate for the same work in one process.
//
// Usage: shm_hash_bench [KEYS]   (default 50000)

#include "VMMapHash.h"
#include "VNamedObjects.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// posix_spawn gets this environment, which by then holds the directory variable set in main.
// child() sets no directory itself.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

QByteArray keyOf(const char* prefix, int i)
{
    return QByteArray(prefix) + QByteArray::number(i);
}

QByteArray valueOf(int i)
{
    // Pads with zeros on the left, so 42 becomes 0000000000000042. An int has at most 11
    // characters, so every value is exactly 16 bytes, the length main copies into the map.
    return QByteArray::number(i).rightJustified(16, '0');
}

// The second process: attaches the table and inserts `count` new keys.
int child(const char* name, int count)
{
    VMMapHash hash;
    if (!hash.attach(name)) {
        std::fprintf(stderr, "attach: %s\n", hash.errorString().toLocal8Bit().constData());
        return 1;
    }
    // The keys are made before the clock starts. Their prefix differs from that of the parent's
    // keys, so each insert brings a new key.
    std::vector<QByteArray> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back(keyOf("other", i));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!hash.atomicInsert(keys[static_cast<size_t>(i)], valueOf(i))) {
            std::fprintf(stderr, "insert: %s\n", hash.errorString().toLocal8Bit().constData());
            return 1;
        }
    }
    // Standard output is the pipe to the parent, which parses this line as a number; messages
    // therefore go to stderr.
    std::printf("%f\n", count / seconds(start));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && QByteArray(argv[1]) == "child")
        return child(argv[2], std::atoi(argv[3]));
    const int count = argc > 1 ? std::atoi(argv[1]) : 50000;

    // mkdtemp overwrites the six X in place, so the name has to be in a writable buffer.
    QByteArray directory("/dev/shm/vexo-bench-XXXXXX");
    if (!::mkdtemp(directory.data()))
        return 1;
    // The directory is set twice: by the call for this process, and in the environment for the one
    // spawned later.
    VNamedObjects::setDirectory(QFile::decodeName(directory));
    ::setenv(VNamedObjects::directoryVariable, directory.constData(), 1);

    std::vector<QByteArray> keys;
    std::vector<QByteArray> values;
    std::vector<std::string> stdKeys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(keyOf("key", i));
        values.push_back(valueOf(i));
        stdKeys.emplace_back(keys.back().constData(), static_cast<size_t>(keys.back().size()));
    }

    // std::unordered_map, one process.
    std::unordered_map<std::string, std::string> map;
    // The map starts empty with nothing reserved, so its rehashing while it grows is part of the
    // insert time.
    auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        map[stdKeys[static_cast<size_t>(i)]] = std::string(values[static_cast<size_t>(i)].constData(), 16);
    const double mapInserts = count / seconds(start);
    // Adding up the lengths and printing the sum keeps the compiler from dropping the lookups.
    // With 50000 keys this pass adds 800000.
    size_t found = 0;
    start = Clock::now();
    for (int i = 0; i < count; ++i)
        found += map.find(stdKeys[static_cast<size_t>(i)])->second.size();
    const double mapLookups = count / seconds(start);

    // The shared table, one process.
    const unsigned int size = static_cast<unsigned int>(count) * 2 * 64;
    // For 50000 keys the size is 6400000, or 128 for each key. The second process later adds as
    // many keys again to this table.
    VMMapHash hash;
    if (!hash.create("bench", size)) {
        std::fprintf(stderr, "create: %s\n", hash.errorString().toLocal8Bit().constData());
        return 1;
    }
    start = Clock::now();
    for (int i = 0; i < count; ++i)
        hash.insert(keys[static_cast<size_t>(i)], values[static_cast<size_t>(i)]);
    const double hashInserts = count / seconds(start);
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Reset for every key, so that a length from the lookup before cannot be counted again.
        void* data = nullptr;
        int length = 0;
        hash.value(keys[static_cast<size_t>(i)], &data, length);
        found += static_cast<size_t>(length);
    }
    const double hashLookups = count / seconds(start);

    // Two processes: the other one inserts while this one looks up.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes standard output, and the read end, which only the
    // parent uses, is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string countText = std::to_string(count);
    char* childArgs[] = {argv[0], const_cast<char*>("child"), const_cast<char*>("bench"),
                         const_cast<char*>(countText.c_str()), nullptr};
    pid_t pid = 0;
    // /proc/self/exe starts this same binary even when argv[0] is a bare name or a relative path.
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, childArgs, environ) != 0)
        return 1;
    ::close(pipeFds[1]);
    long sharedReads = 0;
    start = Clock::now();
    int status = 0;
    // With WNOHANG, waitpid answers 0 while the child runs, so whole passes repeat until it has
    // ended. With 50000 keys a pass makes 7143 lookups, from key 0 to key 49994. The rate covers
    // the child's whole life, including its start and the making of its keys.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        for (int i = 0; i < count; i += 7) {
            void* data = nullptr;
            int length = 0;
            hash.value(keys[static_cast<size_t>(i)], &data, length);
            found += static_cast<size_t>(length);
            ++sharedReads;
        }
    }
    const double sharedLookups = sharedReads / seconds(start);
    char line[64] = {};
    // The child has ended and the parent's copy of the write end is closed, so this cannot block:
    // it gives the buffered line, or 0 if nothing was printed. The byte left over in the zeroed
    // buffer ends the string for atof.
    const ssize_t got = ::read(pipeFds[0], line, sizeof line - 1);
    ::close(pipeFds[0]);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the second process failed\n");
        return 1;
    }
    const double sharedInserts = std::atof(line);
    // Read while the table is still open; the allocator is closed next, and then the directory is
    // removed.
    const int buckets = hash.bucketCount();
    hash.getAllocator().close();
    QDir(QFile::decodeName(directory)).removeRecursively();

    std::printf("%d keys (%zu bytes read), %d buckets\n\n", count, found, buckets);
    std::printf("| work | std::unordered_map /s | VMMapHash /s | ratio |\n|---|---|---|---|\n");
    auto row = [](const char* what, double peer, double ours) {
        // The ratio is ours over the peer's: 500000 against 2000000 prints 0.250, and above 1 the
        // shared table is faster.
        std::printf("| %s | %.0f | %.0f | %.3f |\n", what, peer, ours, ours / peer);
    };
    row("inserts, one process", mapInserts, hashInserts);
    row("lookups, one process", mapLookups, hashLookups);
    row("inserts by a second process", mapInserts, sharedInserts);
    row("lookups beside the second process's inserts", mapLookups, sharedLookups);
    return 0;
}
