#pragma once

#include "VexoLibExport.h"

#include <QList>
#include <QtGlobal>

#include <functional>

// Sums numeric samples into buckets of D seconds and answers the total and
// the average over the newest buckets, for rates over a recent stretch of
// time ("requests in the last five minutes").
//
// Time is read from a monotonic clock in whole seconds, so changes of the
// system clock neither lose samples nor fail. A window keeps at most N
// buckets, and none created more than N x D seconds ago.
//
// Not thread-safe: a window belongs to one thread at a time.
class VEXOLIB_EXPORT VMovingWindow
{
public:
    // Seconds on some fixed, never decreasing scale.
    using Clock = std::function<qint64()>;

    // Throws VException unless `bucketCount` and `bucketSeconds` are at
    // least 1. `clock` defaults to CLOCK_MONOTONIC.
    VMovingWindow(int bucketCount, long bucketSeconds, Clock clock = Clock());
    VMovingWindow(const VMovingWindow&) = default;
    VMovingWindow& operator=(const VMovingWindow&) = default;

    VMovingWindow& operator<<(double sample);

    // The sum of the newest `n` bucket periods (-1: all N), counting from
    // the newest bucket's period; 0 when the window is empty.
    double total(long n = -1);
    // total(n) divided by n (-1: N).
    double average(long n = -1);
    // Drops the buckets created more than N x D seconds ago.
    void trimWindow();
    // Writes the buckets to the debug output.
    void printList();

    int bucketCount() const { return _n; }
    long bucketSeconds() const { return _d; }

private:
    struct Bucket
    {
        qint64 index;
        double total;
        qint64 created;
    };

    qint32 _n;
    qint32 _d;
    QList<Bucket> _buckets;
    qint64 _start;
    Clock _clock;
};
