#pragma once

#include <QString>

#include <QtGlobal>

#include <chrono>
#include <deque>
#include <optional>

// Speed and time left of an image transfer, from the acknowledged byte counts the update run
// reports. The speed is taken over the last few seconds, so that a slow start (connecting, the
// first frames) or a passing stall fades from it. Plain values: the caller supplies the times.
namespace orvi::update {

class TransferMeter final {
public:
    using Clock = std::chrono::steady_clock;

    explicit TransferMeter(std::chrono::milliseconds window = std::chrono::seconds(3));

    // Forgets what was measured; `total` is the image size.
    void start(qint64 total);
    // A progress report of the run: `acknowledged` of `total` bytes at `now`. Nothing yet, or
    // everything, starts the series again (the speed counts from the first acknowledged frame);
    // anything between is recorded.
    void update(qint64 acknowledged, qint64 total, Clock::time_point now);
    // The whole percentage `acknowledged` is of `total`, from 0 to 100.
    static int percent(qint64 acknowledged, qint64 total);
    // The whole percentage of a fraction, cut down and kept from 0 to 100 (0 for not a number).
    static int percent(double fraction);
    // `acknowledged` bytes of the image are taken by the device at `now`. The first record is the
    // start of the series: nothing before the first acknowledgement counts.
    void record(qint64 acknowledged, Clock::time_point now);

    // Bytes per second over the window; known once two acknowledgements lie some time apart.
    std::optional<double> bytes_per_second() const;
    // Whole seconds until every byte is acknowledged at that speed, rounded up.
    std::optional<std::chrono::seconds> time_left() const;

private:
    struct Sample {
        qint64 bytes;
        Clock::time_point at;
    };
    std::chrono::milliseconds _window;
    qint64 _total = 0;
    std::deque<Sample> _samples; // oldest first; the oldest may lie before the window, as its start
};

// How times and speeds are shown, everywhere.
// "8.1 KiB/s"
QString speed_text(double bytes_per_second);
// "6.3 s": a time measured (one decimal).
QString seconds_text(double seconds);
QString seconds_text(std::chrono::milliseconds time);
// "60 s", "2.5 s": a bound as it was set (no more decimals than it has).
QString bound_text(std::chrono::milliseconds bound);
// "0:07", "12:30", "1:02:03"
QString duration_text(std::chrono::seconds duration);
// What a progress display adds to its percentage during a transfer: " · 8.1 KiB/s · 0:07 left",
// or nothing while the speed is not known yet.
QString progress_suffix(const TransferMeter& meter);
// "42% · 8.1 KiB/s · 0:07 left", or the plain "42%".
QString progress_text(int percent, const TransferMeter& meter);
// The line logged after a successful transfer: "Sent 65536 bytes in 6.1 s (10.5 KiB/s)".
QString sent_line(qint64 bytes, std::chrono::microseconds elapsed);

} // namespace orvi::update
