// Reads and writes one 10 MB JSON document with VJsonReader / VJsonWriter,
// Qt's QJsonDocument and RapidJSON, and prints the median time of each and
// the ratios against ours (peer time / our time: above 1 means we are
// faster).
//
// Our reader takes a QString and our writer makes one; the two peers read
// and write UTF-8 bytes. The rows "with UTF-8" add the conversion between
// bytes and QString to our side, which is the like-for-like comparison
// when the text comes from or goes to a file.
//
// The contenders of one direction take turns within each round, so that
// a busy machine slows them alike; each figure is the median over the
// rounds of the wall-clock time and of the process's CPU time (user and
// system, page faults included), which other processes disturb less.
//
// Usage: vexo_json_bench [megabytes (10)] [rounds (7)]

#include "VJsonReader.h"
#include "VJsonWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace {

// A document of records such as a service would exchange: names, numbers of
// every kind, flags, short lists and nested objects, a little non-ASCII text.
QByteArray makeDocument(qsizetype bytes)
{
    std::mt19937 random(42);
    const char* const words[] = {"alpha", "beta", "gamma", "delta", "Zürich", "東京", "naïve", "path/to/file",
                                 "line\nbreak", "quote\"d"};
    QJsonArray records;
    qsizetype size = 0;
    for (int id = 0; size < bytes; ++id) {
        QJsonObject record;
        record.insert(QStringLiteral("id"), id);
        record.insert(QStringLiteral("name"), QString::fromUtf8(words[random() % 10]) + QString::number(id));
        record.insert(QStringLiteral("score"), double(random() % 1000000) / 1000.0);
        record.insert(QStringLiteral("ratio"), std::ldexp(double(random()), -40));
        record.insert(QStringLiteral("active"), random() % 2 == 0);
        record.insert(QStringLiteral("parent"), QJsonValue());
        QJsonArray tags;
        for (unsigned int i = random() % 5; i > 0; --i)
            tags.append(QString::fromUtf8(words[random() % 10]));
        record.insert(QStringLiteral("tags"), tags);
        QJsonObject location;
        location.insert(QStringLiteral("x"), int(random() % 100000) - 50000);
        location.insert(QStringLiteral("y"), double(random() % 100000) / 7.0);
        location.insert(QStringLiteral("label"), QStringLiteral("room ") + QString::number(random() % 500));
        record.insert(QStringLiteral("location"), location);
        records.append(record);
        size += 370; // about what one record takes, indented
    }
    return QJsonDocument(records).toJson(QJsonDocument::Indented);
}

struct Timing
{
    double wallMs = 0;
    double cpuMs = 0;
};

double cpuNowMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the bodies in turn, `rounds` times, and answers the median times of
// each.
std::vector<Timing> race(int rounds, const std::vector<std::function<void()>>& bodies)
{
    std::vector<std::vector<double>> wall(bodies.size()), cpu(bodies.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = cpuNowMs();
            bodies[i]();
            cpu[i].push_back(cpuNowMs() - cpuStart);
            wall[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::vector<Timing> result;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        result.push_back({median(wall[i]), median(cpu[i])});
    return result;
}

void row(const char* what, const Timing& t, const Timing& ours, double bytes)
{
    std::printf("  %-34s %8.1f ms %7.1f MB/s  peer/ours %5.2f   cpu %8.1f ms  peer/ours %5.2f\n", what, t.wallMs,
                bytes / t.wallMs / 1000.0, t.wallMs / ours.wallMs, t.cpuMs, t.cpuMs / ours.cpuMs);
}

} // namespace

int main(int argc, char** argv)
{
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const QByteArray utf8 = makeDocument(qsizetype(megabytes) * 1000 * 1000);
    const QString text = QString::fromUtf8(utf8);
    const double bytes = double(utf8.size());
    std::printf("document: %.1f MB of UTF-8, %d rounds, median times\n", bytes / 1e6, rounds);

    // Reading. Every round reads into a new value and drops it again, so
    // each figure holds a whole cycle of building and freeing a document.
    const std::vector<Timing> read = race(rounds, {
        [&] {
            VJsonReader reader;
            VJsonValue value;
            if (reader.parse(text, &value) != 0)
                std::abort();
        },
        [&] {
            VJsonReader reader;
            VJsonValue value;
            if (reader.parse(QString::fromUtf8(utf8), &value) != 0)
                std::abort();
        },
        [&] {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
            if (error.error != QJsonParseError::NoError)
                std::abort();
        },
        [&] {
            rapidjson::Document document;
            document.Parse(utf8.constData(), size_t(utf8.size()));
            if (document.HasParseError())
                std::abort();
        },
    });

    std::printf("read (and free)\n");
    row("VJsonReader (QString in)", read[0], read[0], bytes);
    row("VJsonReader with UTF-8 decoding", read[1], read[1], bytes);
    row("QJsonDocument::fromJson", read[2], read[1], bytes);
    row("rapidjson::Document::Parse", read[3], read[1], bytes);

    // Writing the document, indented.
    VJsonValue ours;
    VJsonReader().parse(text, &ours);
    const QJsonDocument qt = QJsonDocument::fromJson(utf8);
    rapidjson::Document rapid;
    rapid.Parse(utf8.constData(), size_t(utf8.size()));

    QString outOurs;
    QByteArray outOursUtf8;
    QByteArray outQt;
    std::size_t rapidSize = 0;
    const std::vector<Timing> write = race(rounds, {
        [&] {
            QString out;
            VJsonWriter().write(ours, out);
            outOurs = out;
        },
        [&] {
            QString out;
            VJsonWriter().write(ours, out);
            outOursUtf8 = out.toUtf8();
        },
        [&] { outQt = qt.toJson(QJsonDocument::Indented); },
        [&] {
            rapidjson::StringBuffer buffer;
            rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
            rapid.Accept(writer);
            rapidSize = buffer.GetSize();
        },
    });

    std::printf("write (indented)\n");
    row("VJsonWriter (QString out)", write[0], write[0], bytes);
    row("VJsonWriter with UTF-8 encoding", write[1], write[1], bytes);
    row("QJsonDocument::toJson", write[2], write[1], bytes);
    row("rapidjson::PrettyWriter", write[3], write[1], bytes);
    std::printf("output sizes: ours %lld bytes, Qt %lld, RapidJSON %zu\n", static_cast<long long>(outOursUtf8.size()),
                static_cast<long long>(outQt.size()), rapidSize);
    return 0;
}
