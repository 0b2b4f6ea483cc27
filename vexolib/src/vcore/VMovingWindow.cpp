/*
 * Each sample goes into a bucket numbered by the whole bucket lengths passed since construction,
 * and queries walk the list from its newest end. The list stays ordered by index, because new
 * buckets join at the back and old ones leave at the front. Periods without samples get no bucket,
 * so sums compare indices instead of counting entries.
 */
#include "VMovingWindow.h"

#include "VException.h"

#include <QDebug>

#include <limits>
#include <time.h>

namespace {

qint64 monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec);
}

} // namespace

VMovingWindow::VMovingWindow(int bucketCount, long bucketSeconds, Clock clock)
    : _n(bucketCount), _d(0), _start(0), _clock(clock ? std::move(clock) : Clock(monotonicSeconds))
{
    if (bucketCount < 1)
        throw VException(QStringLiteral("VMovingWindow: the bucket count must be at least 1, not %1").arg(bucketCount));
    if (bucketSeconds < 1 || bucketSeconds > std::numeric_limits<qint32>::max())
        throw VException(QStringLiteral("VMovingWindow: the bucket length must be 1 to %1 seconds, not %2")
                             .arg(std::numeric_limits<qint32>::max())
                             .arg(bucketSeconds));
    _d = static_cast<qint32>(bucketSeconds);
    // Read in the body because _clock is declared after _start and is not yet built when _start is
    // initialized.
    _start = _clock();
}

VMovingWindow& VMovingWindow::operator<<(double sample)
{
    const qint64 now = _clock();
    // With 10-second buckets started at 1000, a sample at 1009 gives index 0 and one at 1010 gives
    // index 1.
    const qint64 index = (now - _start) / _d;
    if (_buckets.isEmpty() || _buckets.last().index < index) {
        // The creation time is that of the first sample, not the start of the period; trimWindow()
        // measures age from it.
        _buckets.append(Bucket{index, sample, now});
        while (_buckets.size() > _n)
            _buckets.removeFirst();
    } else {
        // A monotonic clock never goes back, so this is the newest bucket.
        _buckets.last().total += sample;
    }
    return *this;
}

void VMovingWindow::trimWindow()
{
    // The cast makes the product 64-bit; two large 32-bit factors would overflow.
    const qint64 oldest = _clock() - static_cast<qint64>(_n) * _d;
    while (!_buckets.isEmpty() && _buckets.first().created < oldest)
        _buckets.removeFirst();
}

double VMovingWindow::total(long n)
{
    if (_buckets.isEmpty())
        return 0;
    if (n == -1)
        n = _n;
    trimWindow();
    if (_buckets.isEmpty())
        return 0;
    const qint64 newest = _buckets.last().index;
    double sum = 0;
    // With buckets 0 and 3, n = 3 takes only bucket 3, since 3 - 0 + 1 = 4 exceeds 3.
    for (auto it = _buckets.crbegin(); it != _buckets.crend() && newest - it->index + 1 <= n; ++it)
        sum += it->total;
    return sum;
}

double VMovingWindow::average(long n)
{
    if (n == -1)
        n = _n;
    if (n <= 0)
        return 0;
    return total(n) / static_cast<double>(n);
}

void VMovingWindow::printList()
{
    trimWindow();
    qDebug() << "printing list ... " << _buckets.size() << "items";
    for (const Bucket& bucket : std::as_const(_buckets))
        qDebug().nospace() << "(" << bucket.index << " => " << bucket.total << ")";
}
