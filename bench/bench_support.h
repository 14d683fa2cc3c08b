#pragma once

// What the benchmarks share besides the link model: the process's CPU time, the machine's load
// (it is shared, so every report says how busy it was), keeping the report apart from the
// product's log lines, which also go to standard output, the image they send and the median.

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace orvi::bench {

// CPU time of this process so far (all its threads), in ms.
inline double process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of the calling thread so far, in ms.
inline double thread_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Context switches of this process so far (all its threads), voluntary and not: roughly how often
// it was woken.
inline long process_context_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// 1, 5 and 15 minute load averages, runnable and total threads.
inline QByteArray load_average() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArrayLiteral("unknown\n");
}

// Points standard output (the product's log) at /dev/null and returns a stream on the original
// one, for the report; line-buffered. Falls back to stdout itself when that fails.
inline FILE* report_apart_from_log() {
    FILE* report = stdout;
    const int saved = dup(STDOUT_FILENO);
    if (saved >= 0 && std::freopen("/dev/null", "w", stdout) != nullptr) {
        if (FILE* original = fdopen(saved, "w")) {
            report = original;
        }
    }
    std::setvbuf(report, nullptr, _IOLBF, 0);
    return report;
}

// The image every benchmark sends: `size` pseudo-random bytes, the same every time.
inline QByteArray random_image(qsizetype size) {
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator rng(2026);
    for (auto& ch : image) {
        ch = char(rng.bounded(256));
    }
    return image;
}

// Writes `image` to `path`; false when that failed.
inline bool write_image(const QString& path, const QByteArray& image) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(image) == image.size();
}

// The median of `v` (the mean of the middle two for an even count); 0 when empty.
// Milliseconds from `a` to `b`, to the microsecond.
inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count()) / 1e3;
}

inline double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

} // namespace orvi::bench
