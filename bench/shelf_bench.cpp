// Insert, read and delete of N entries (1 KiB and 64 KiB, directory depth 1
// and 2) through three subjects working in the same directory:
//   floor   the raw system calls of the same work: create a temporary file,
//           write, set the time, close, rename into place; open, fstat,
//           read, close; unlink. Paths are computed before the clock starts.
//   shelf   VShelf with hashed keys.
//   sqlite  one WITHOUT ROWID table (ns, key, value, expiry), WAL,
//           synchronous=NORMAL, prepared statements, one transaction per
//           operation.
// Neither side syncs per operation. Every phase starts after a sync(), so no
// subject pays for the writeback of another. Prints the median time per
// operation over the rounds and the ratios as Markdown tables: first the
// processor time of the running thread (user + system), which other programs
// competing for the processors do not inflate, then the elapsed time.
//
// Usage: shelf_bench [--entries N] [--rounds R] [--dir DIRECTORY]

#include "VShelf.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Lifetime of each entry in seconds. The read phases of the floor and of SQLite compare the expiry
// with the current time, so it has to outlast the insert and read phases together.
constexpr long TimeToLive = 3600;

// Joins both parts of the clock into one number: 2 s and 500000000 ns give 2.5. Callers use only
// the difference between two readings.
double seconds(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds for all entries of one phase.
struct Time
{
    double cpu = 0, wall = 0;
};

// A failed operation ends the run here. The tables are printed last, so no figures come out of
// incomplete work.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "shelf_bench: %s\n", what.c_str());
    std::exit(1);
}

// Exposes where the store puts an entry, so that the floor works on the very
// same paths.
class LayoutShelf : public VShelf
{
public:
    using VShelf::VShelf;
    // The parts are joined without a separator, so they have to bring their own slashes; runFloor
    // cuts the result at its last slash to get the directory.
    QByteArray entryPath(const QByteArray& nameSpace, const QByteArray& key)
    {
        const QByteArray fileKey = genKey(key);
        return getBaseDir() + pathFromKey(nameSpace, fileKey) + fileKey;
    }
};

// Input shared by the three subjects. The two orders hold indexes into keys, and all entries store
// the same data block.
struct Workload
{
    std::vector<QByteArray> keys;
    std::vector<size_t> readOrder;
    std::vector<size_t> deleteOrder;
    QByteArray data;
};

struct Phases
{
    Time insert, read, remove;
};

// Times one phase over every entry in the given order, after flushing what
// the previous phase left dirty.
Time timed(const std::vector<size_t>& order, const std::function<void(size_t)>& operation)
{
    ::sync();
    // The clocks start after the sync, so its cost stays out of the figures. The processor clock
    // counts the calling thread alone; work done by another thread would show only in the elapsed
    // time.
    const double cpu = seconds(CLOCK_THREAD_CPUTIME_ID), wall = seconds(CLOCK_MONOTONIC);
    for (size_t i : order)
        operation(i);
    return Time{seconds(CLOCK_THREAD_CPUTIME_ID) - cpu, seconds(CLOCK_MONOTONIC) - wall};
}

// Gives 0 to n - 1, used as it stands for inserts and as the starting point of the shuffled
// orders.
std::vector<size_t> inOrder(size_t n)
{
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    return order;
}

// Does the store's file work with bare system calls, at the paths the store itself would choose.
// The phases depend on each other: read and remove need the files that insert left behind.
Phases runFloor(const QByteArray& save, long depth, const Workload& w)
{
    std::vector<QByteArray> paths, directories;
    {
        // This store object only computes paths and is gone before the first clock starts. It
        // takes the same arguments as the one in runShelf, so that both subjects use the same
        // layout.
        LayoutShelf layout(VShelf::VShelfInit(depth, save, 0, "bench", true));
        for (const QByteArray& key : w.keys) {
            paths.push_back(layout.entryPath("ns", key));
            directories.push_back(paths.back().left(paths.back().lastIndexOf('/')));
        }
    }
    const QByteArray base = save + "/VexoShelfDir";
    QSet<QByteArray> made;
    unsigned counter = 0;
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid()));
    std::vector<char> buffer(static_cast<size_t>(w.data.size()));
    Phases p;

    p.insert = timed(inOrder(w.keys.size()), [&](size_t i) {
        // For a directory base/a/b the loop below makes base, then base/a, and the call after it
        // makes base/a/b. The results of mkdir are not checked, because parents often exist
        // already; a directory that is really missing shows when the temporary file cannot be
        // created.
        const QByteArray& directory = directories[i];
        if (!made.contains(directory)) {
            // mkdir -p below the base directory, as the store does once per directory.
            for (qsizetype slash = base.size(); slash != -1; slash = directory.indexOf('/', slash + 1))
                ::mkdir(directory.left(slash).constData(), 0777);
            ::mkdir(directory.constData(), 0777);
            made.insert(directory);
        }
        // The temporary file lies in the target's own directory, so the rename stays within one
        // file system. The process id and the counter make the name unique, which O_EXCL demands.
        const QByteArray temporary = directory + "/_T_" + pid + '.' + QByteArray::number(++counter);
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd == -1)
            die("floor: cannot create " + temporary.toStdString());
        // write may take fewer bytes than asked for, so the loop goes on from where the last call
        // stopped.
        for (qsizetype done = 0; done < w.data.size();) {
            const ssize_t n = ::write(fd, w.data.constData() + done, static_cast<size_t>(w.data.size() - done));
            if (n <= 0)
                die("floor: write failed");
            done += n;
        }
        // The expiry is kept as the file's modification time, which is what the read phase
        // compares with the current time.
        const long expiry = std::time(nullptr) + TimeToLive;
        const timespec times[2] = {{expiry, 0}, {expiry, 0}};
        // The order matters: the time is set while the descriptor is open, and the rename comes
        // last, so the final name appears only with complete content and its expiry.
        if (::futimens(fd, times) != 0 || ::close(fd) != 0
            || ::rename(temporary.constData(), paths[i].constData()) != 0)
            die("floor: insert failed");
    });
    p.read = timed(w.readOrder, [&](size_t i) {
        const int fd = ::open(paths[i].constData(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        // The checks run from left to right, so fstat sees only a valid descriptor and pread only
        // a filled st. The buffer is as large as one data block, which is the size of each file
        // written above.
        if (fd == -1 || ::fstat(fd, &st) != 0 || st.st_mtime < std::time(nullptr)
            || ::pread(fd, buffer.data(), static_cast<size_t>(st.st_size), 0) != st.st_size)
            die("floor: read failed");
        ::close(fd);
    });
    p.remove = timed(w.deleteOrder, [&](size_t i) {
        if (::unlink(paths[i].constData()) != 0)
            die("floor: unlink failed");
    });
    return p;
}

// The same three phases through the store's public interface. Creating the store is not timed, but
// any directories it makes during insert are.
Phases runShelf(const QByteArray& save, long depth, const Workload& w)
{
    VShelf shelf(VShelf::VShelfInit(depth, save, 0, "bench", true));
    Phases p;
    p.insert = timed(inOrder(w.keys.size()), [&](size_t i) {
        if (!shelf.insert("ns", w.keys[i], w.data.constData(), static_cast<unsigned>(w.data.size()), TimeToLive))
            die("shelf: insert failed: " + shelf.getLastErrorText().toStdString());
    });
    p.read = timed(w.readOrder, [&](size_t i) {
        unsigned int size = 0;
        // The size is compared as well as the pointer, so a truncated entry ends the run instead
        // of counting as a fast read.
        char* bytes = shelf.value("ns", w.keys[i], &size);
        if (!bytes || size != static_cast<unsigned>(w.data.size()))
            die("shelf: read failed");
        // The result has to go back to the store. This happens inside the timed operation, so the
        // cost of releasing it belongs to the read figure.
        shelf.freeResult(bytes);
    });
    p.remove = timed(w.deleteOrder, [&](size_t i) {
        if (!shelf.remove("ns", w.keys[i]))
            die("shelf: remove failed");
    });
    return p;
}

// Owns one prepared statement: a failed prepare ends the program, and the destructor finalizes the
// handle that operator* lends out.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &_statement, nullptr) != SQLITE_OK)
            die(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(_statement); }
    sqlite3_stmt* operator*() const { return _statement; }

private:
    sqlite3_stmt* _statement = nullptr;
};

void execute(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
        die(std::string("sqlite: ") + (error ? error : "?"));
}

Phases runSqlite(const QByteArray& save, const Workload& w)
{
    const QByteArray file = save + "/bench.sqlite";
    sqlite3* db = nullptr;
    if (sqlite3_open(file.constData(), &db) != SQLITE_OK)
        die("sqlite: cannot open " + file.toStdString());
    execute(db, "PRAGMA journal_mode=WAL");
    execute(db, "PRAGMA synchronous=NORMAL");
    execute(db, "CREATE TABLE entries (ns BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, "
                "expiry INTEGER NOT NULL, PRIMARY KEY (ns, key)) WITHOUT ROWID");
    Phases p;
    {
        // The enclosing block finalizes the statements before sqlite3_close, which refuses to
        // close a connection that still has prepared statements.
        Statement insert(db, "INSERT OR REPLACE INTO entries (ns, key, value, expiry) VALUES (?1, ?2, ?3, ?4)");
        Statement select(db, "SELECT value FROM entries WHERE ns = ?1 AND key = ?2 AND expiry > ?3");
        Statement remove(db, "DELETE FROM entries WHERE ns = ?1 AND key = ?2");
        std::vector<char> buffer(static_cast<size_t>(w.data.size()));

        p.insert = timed(inOrder(w.keys.size()), [&](size_t i) {
            // SQLITE_STATIC makes SQLite use the bytes in place without copying them, so they must
            // stay unchanged while the statement runs; the literal and the workload outlive the
            // whole phase.
            sqlite3_bind_blob(*insert, 1, "ns", 2, SQLITE_STATIC);
            sqlite3_bind_blob(*insert, 2, w.keys[i].constData(), static_cast<int>(w.keys[i].size()), SQLITE_STATIC);
            sqlite3_bind_blob(*insert, 3, w.data.constData(), static_cast<int>(w.data.size()), SQLITE_STATIC);
            sqlite3_bind_int64(*insert, 4, std::time(nullptr) + TimeToLive);
            // No transaction is opened by hand, so each insert commits on its own when the step
            // completes.
            if (sqlite3_step(*insert) != SQLITE_DONE)
                die(std::string("sqlite: insert: ") + sqlite3_errmsg(db));
            // A statement has to be reset before new values can be bound to it for the next entry.
            sqlite3_reset(*insert);
        });
        p.read = timed(w.readOrder, [&](size_t i) {
            sqlite3_bind_blob(*select, 1, "ns", 2, SQLITE_STATIC);
            sqlite3_bind_blob(*select, 2, w.keys[i].constData(), static_cast<int>(w.keys[i].size()), SQLITE_STATIC);
            sqlite3_bind_int64(*select, 3, std::time(nullptr));
            if (sqlite3_step(*select) != SQLITE_ROW)
                die("sqlite: read failed");
            // The blob belongs to SQLite and is valid only until the reset, so it is copied out
            // first. The copy also matches the floor, whose pread fills a buffer of its own.
            const int size = sqlite3_column_bytes(*select, 0);
            std::memcpy(buffer.data(), sqlite3_column_blob(*select, 0), static_cast<size_t>(size));
            sqlite3_reset(*select);
        });
        p.remove = timed(w.deleteOrder, [&](size_t i) {
            sqlite3_bind_blob(*remove, 1, "ns", 2, SQLITE_STATIC);
            sqlite3_bind_blob(*remove, 2, w.keys[i].constData(), static_cast<int>(w.keys[i].size()), SQLITE_STATIC);
            // A DELETE that matches no row also ends with SQLITE_DONE; only the change count shows
            // that the entry was there.
            if (sqlite3_step(*remove) != SQLITE_DONE || sqlite3_changes(db) != 1)
                die("sqlite: delete failed");
            sqlite3_reset(*remove);
        });
    }
    sqlite3_close(db);
    // The database and its companion files go away, because the next call runs CREATE TABLE again
    // and would fail on an existing table.
    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((file + suffix).constData());
    return p;
}

// Sorts its own copy. An odd count gives the middle value, an even one the mean of the middle two:
// 4, 1, 3, 2 gives 2.5. The list must not be empty, which main ensures by refusing zero rounds.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    size_t entries = 20000;
    int rounds = 3;
    QByteArray parent = qgetenv("TMPDIR").isEmpty() ? QByteArray("/tmp") : qgetenv("TMPDIR");
    // Options are read as pairs of name and value; a last word without a partner is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--entries")
            entries = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (option == "--dir")
            parent = argv[i + 1];
        else
            die("unknown option " + option);
    }
    // Text that is not a number is converted to 0 and ends here too. Later code divides by the
    // number of entries and takes medians over the rounds, so neither may be 0.
    if (entries == 0 || rounds <= 0)
        die("usage: shelf_bench [--entries N] [--rounds R] [--dir DIRECTORY]");

    // mkdtemp replaces the X characters in place, so the pattern holds the real directory name
    // afterwards.
    QByteArray pattern = parent + "/shelf-bench-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        die("cannot create a directory in " + parent.toStdString());
    const QByteArray save = pattern;

    // The fixed seed repeats the same orders and data from run to run. The generator runs on
    // between the two shuffles, so deletes follow a different order from reads.
    std::mt19937 random(42);
    Workload w;
    for (size_t i = 0; i < entries; ++i)
        w.keys.push_back("entry-" + QByteArray::number(static_cast<qulonglong>(i)));
    w.readOrder = inOrder(entries);
    std::shuffle(w.readOrder.begin(), w.readOrder.end(), random);
    w.deleteOrder = inOrder(entries);
    std::shuffle(w.deleteOrder.begin(), w.deleteOrder.end(), random);

    // One line of the tables; index 0 of each pair is processor time and index 1 elapsed time.
    struct Row
    {
        int size;
        long depth;
        const char* operation;
        double floor[2], shelf[2], sqlite[2]; // µs per entry: processor, elapsed
    };
    std::vector<Row> rows;
    for (const int size : {1024, 65536}) {
        // The block can start uninitialized because the loop below overwrites each byte with the
        // low eight bits of a random number.
        w.data = QByteArray(size, Qt::Uninitialized);
        for (char& c : w.data)
            c = static_cast<char>(random());
        for (const long depth : {1L, 2L}) {
            // [subject][operation][clock] over the rounds
            std::vector<double> times[3][3][2];
            for (int round = 0; round < rounds; ++round) {
                // The order of the subjects turns from round to round.
                for (int turn = 0; turn < 3; ++turn) {
                    // Round 0 runs the subjects as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2,
                    // 0, 1, so with three rounds each one takes each place once.
                    const int subject = (turn + round) % 3;
                    // SQLite has no directory depth; it is measured again for each depth so that
                    // its figures come from the same rounds as the others.
                    const Phases p = subject == 0   ? runFloor(save, depth, w)
                                     : subject == 1 ? runShelf(save, depth, w)
                                                    : runSqlite(save, w);
                    const Time* phase[3] = {&p.insert, &p.read, &p.remove};
                    for (int op = 0; op < 3; ++op) {
                        times[subject][op][0].push_back(phase[op]->cpu);
                        times[subject][op][1].push_back(phase[op]->wall);
                    }
                    // Every subject starts without directories.
                    QDir(QFile::decodeName(save + "/VexoShelfDir")).removeRecursively();
                }
            }
            const char* names[3] = {"insert", "read", "delete"};
            // Turns the seconds of a phase into microseconds per entry: with 20000 entries the
            // factor is 50, so a phase of 0.4 s gives 20 µs.
            const double perEntry = 1e6 / static_cast<double>(entries);
            for (int op = 0; op < 3; ++op) {
                Row row{size, depth, names[op], {}, {}, {}};
                for (int clock = 0; clock < 2; ++clock) {
                    row.floor[clock] = median(times[0][op][clock]) * perEntry;
                    row.shelf[clock] = median(times[1][op][clock]) * perEntry;
                    row.sqlite[clock] = median(times[2][op][clock]) * perEntry;
                }
                rows.push_back(row);
                // Progress goes to stderr, which keeps the Markdown on stdout free of it.
                std::fprintf(stderr, "%d KiB depth %ld %s done\n", size / 1024, depth, names[op]);
            }
        }
    }

    std::printf("%zu entries, median of %d rounds, in %s\n", entries, rounds, save.constData());
    for (int clock = 0; clock < 2; ++clock) {
        std::printf("\n%s time per operation:\n\n", clock == 0 ? "Processor" : "Elapsed");
        std::printf("| size | depth | operation | floor µs | shelf µs | sqlite µs | shelf / floor | shelf / sqlite |\n");
        std::printf("| ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: |\n");
        for (const Row& r : rows)
            std::printf("| %d KiB | %ld | %s | %.1f | %.1f | %.1f | %.2f | %.2f |\n", r.size / 1024, r.depth,
                        r.operation, r.floor[clock], r.shelf[clock], r.sqlite[clock], r.shelf[clock] / r.floor[clock],
                        r.shelf[clock] / r.sqlite[clock]);
    }
    QDir(QFile::decodeName(save)).removeRecursively();
    return 0;
}
