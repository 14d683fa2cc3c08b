/*
 * Turns a transfer's acknowledged byte counts into speed, percentage and time left, and formats
 * these as text. update() passes each report to start(), which empties the samples, or to
 * record(), which appends one and trims the oldest. bytes_per_second() works from the first and
 * last sample kept, and time_left() applies that speed to the bytes remaining. The total comes
 * only from start(); record() leaves it alone.
 */
#include "update/transfer_meter.h"

#include <algorithm>
#include <cmath>

namespace orvi::update {

namespace {

constexpr double KIB = 1024.0;

} // namespace

TransferMeter::TransferMeter(std::chrono::milliseconds window) : _window(window) {}

void TransferMeter::start(qint64 total) {
    _total = total;
    _samples.clear();
}

void TransferMeter::record(qint64 acknowledged, Clock::time_point now) {
    // A count that went down would give a negative speed. An equal count is kept, so a stall pulls
    // the speed down.
    if (!_samples.empty() && acknowledged < _samples.back().bytes) {
        _samples.clear(); // a new series (the run started again)
    }
    _samples.push_back({acknowledged, now});
    // Keep one sample at or before the window's start, so that the window is measured whole.
    while (_samples.size() > 2 && _samples[1].at <= now - _window) {
        // With a 3 s window and samples at 0, 1, 2, 3 and 4 s, the one at 0 s goes, as the one at
        // 1 s already reaches the window's start. Two samples always stay, so a long stall still
        // leaves a span to measure.
        _samples.pop_front();
    }
}

std::optional<double> TransferMeter::bytes_per_second() const {
    if (_samples.size() < 2) {
        return std::nullopt;
    }
    const auto span = std::chrono::duration<double>(_samples.back().at - _samples.front().at).count();
    if (span <= 0.0) {
        return std::nullopt;
    }
    return double(_samples.back().bytes - _samples.front().bytes) / span;
}

void TransferMeter::update(qint64 acknowledged, qint64 total, Clock::time_point now) {
    // The last report empties the samples too, so progress_suffix() adds nothing at 100%.
    if (acknowledged == 0 || acknowledged >= total) {
        start(total);
    } else {
        record(acknowledged, now);
    }
}

int TransferMeter::percent(qint64 acknowledged, qint64 total) {
    return percent(double(acknowledged) / double(std::max<qint64>(1, total)));
}

int TransferMeter::percent(double fraction) {
    // Clamped while still a double, because converting an out-of-range double to int is undefined.
    return std::isfinite(fraction) ? int(std::clamp(std::trunc(fraction * 100.0), 0.0, 100.0)) : 0;
}

std::optional<std::chrono::seconds> TransferMeter::time_left() const {
    const auto speed = bytes_per_second();
    // A known speed also guarantees that a sample exists for back() below.
    if (!speed || *speed <= 0.0) {
        return std::nullopt;
    }
    const qint64 left = std::max<qint64>(0, _total - _samples.back().bytes);
    return std::chrono::seconds(qint64(std::ceil(double(left) / *speed)));
}

QString speed_text(double bytes_per_second) {
    return QString::number(bytes_per_second / KIB, 'f', 1) + QStringLiteral(" KiB/s");
}

QString seconds_text(double seconds) { return QString::number(seconds, 'f', 1) + QStringLiteral(" s"); }

QString seconds_text(std::chrono::milliseconds time) { return seconds_text(double(time.count()) / 1000.0); }

QString bound_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) {
        return QStringLiteral("%1 s").arg(bound.count() / 1000);
    }
    // 'g' drops trailing zeros: 2500 ms gives "2.5 s".
    return QString::number(double(bound.count()) / 1000.0, 'g', 6) + QStringLiteral(" s");
}

QString duration_text(std::chrono::seconds duration) {
    const qint64 total = std::max<qint64>(0, duration.count());
    const qint64 hours = total / 3600;
    // 3723 s is 62 minutes, so 2 past the hour: "1:02:03".
    const qint64 minutes = (total / 60) % 60;
    const qint64 seconds = total % 60;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (hours > 0) {
        return QStringLiteral("%1:%2:%3").arg(hours).arg(two(minutes), two(seconds));
    }
    return QStringLiteral("%1:%2").arg(minutes).arg(two(seconds));
}

QString progress_suffix(const TransferMeter& meter) {
    const auto speed = meter.bytes_per_second();
    const auto left = meter.time_left();
    if (!speed || !left) {
        return QString();
    }
    return QStringLiteral(" \u00B7 ") + speed_text(*speed) + QStringLiteral(" \u00B7 ") + duration_text(*left) +
           QStringLiteral(" left");
}

QString progress_text(int percent, const TransferMeter& meter) {
    return QStringLiteral("%1%").arg(percent) + progress_suffix(meter);
}

QString sent_line(qint64 bytes, std::chrono::microseconds elapsed) {
    const double seconds = double(elapsed.count()) / 1e6;
    // A transfer too short to measure shows 0.0 KiB/s instead of dividing by zero.
    const double speed = seconds > 0.0 ? double(bytes) / seconds : 0.0;
    return QStringLiteral("Sent %1 bytes in %2 (%3)").arg(bytes).arg(seconds_text(seconds), speed_text(speed));
}

} // namespace orvi::update
