#include "update/transfer_meter.h"

#include <QTest>

using namespace std::chrono_literals;
using orvi::update::TransferMeter;

namespace {

using Clock = TransferMeter::Clock;

// A point on a made-up timeline: the meter only ever compares the times it is given.
Clock::time_point at(std::chrono::milliseconds offset) { return Clock::time_point{} + 1h + offset; }

using Records = QList<QPair<int, qint64>>; // (ms, bytes acknowledged)

} // namespace

class TestTransferMeter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row: acknowledged byte counts at given times (ms), then what the meter says.
    void speed_and_time_left_data() {
        QTest::addColumn<Records>("records");
        QTest::addColumn<double>("speed");                       // bytes per second; < 0: not known
        QTest::addColumn<int>("left");                           // seconds; < 0: not known
        using R = Records;
        QTest::newRow("nothing acknowledged yet") << R{} << -1.0 << -1;
        QTest::newRow("one acknowledgement is no speed") << R{{0, 506}} << -1.0 << -1;
        QTest::newRow("two at the same moment are no speed") << R{{0, 506}, {0, 1012}} << -1.0 << -1;
        QTest::newRow("steady 10240 B/s") << R{{0, 2048}, {100, 3072}, {200, 4096}} << 10240.0 << 6;
        QTest::newRow("time left rounds up") << R{{0, 1}, {1000, 10241}} << 10240.0 << 6;
        // 1 KiB/s for 10 s, then 10 KiB/s for 3 s: only the last 3 s count.
        QTest::newRow("a slow start fades out of the window")
            << R{{0, 1024}, {10000, 11264}, {11000, 21504}, {12000, 31744}, {13000, 41984}} << 10240.0 << 3;
        QTest::newRow("a stall over the whole window: no time left")
            << R{{0, 1024}, {1000, 2048}, {5000, 2048}, {9000, 2048}} << 0.0 << -1;
        QTest::newRow("all acknowledged") << R{{0, 40960}, {1000, 65536}} << 24576.0 << 0;
    }
    void speed_and_time_left() {
        QFETCH(Records, records);
        QFETCH(double, speed);
        QFETCH(int, left);
        TransferMeter meter(3s);
        meter.start(65536);
        for (const auto& [ms, bytes] : records) {
            meter.record(bytes, at(std::chrono::milliseconds(ms)));
        }
        const auto measured = meter.bytes_per_second();
        QCOMPARE(measured.has_value(), speed >= 0);
        if (measured) {
            QCOMPARE(*measured, speed);
        }
        const auto remaining = meter.time_left();
        QCOMPARE(remaining.has_value(), left >= 0);
        if (remaining) {
            QCOMPARE(remaining->count(), qint64(left));
        }
    }

    void a_new_run_starts_a_new_series() {
        TransferMeter meter;
        meter.start(65536);
        meter.record(30000, at(0ms));
        meter.record(40000, at(1000ms));
        meter.record(506, at(1100ms)); // the run began again
        QVERIFY(!meter.bytes_per_second());
        meter.start(1000);
        meter.record(506, at(2000ms));
        QVERIFY(!meter.bytes_per_second());
    }

    // A run's progress reports as they come: nothing acknowledged yet, or everything, starts the
    // series again, so a speed is known only between the first frame and the last.
    void progress_reports_restart_the_series() {
        TransferMeter meter;
        meter.update(0, 5000, at(0ms));
        meter.update(1000, 5000, at(500ms));
        meter.update(3000, 5000, at(1500ms));
        QCOMPARE(meter.bytes_per_second(), std::optional<double>(2000.0));
        meter.update(5000, 5000, at(2000ms)); // every byte is in: nothing left to time
        QVERIFY(!meter.bytes_per_second());
        meter.update(1000, 5000, at(2500ms)); // a new run, counted from its own first frame
        QVERIFY(!meter.bytes_per_second());
        meter.update(2000, 5000, at(3000ms));
        QCOMPARE(meter.bytes_per_second(), std::optional<double>(2000.0));
    }

    void percent_data() {
        QTest::addColumn<qint64>("acknowledged");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        QTest::newRow("nothing yet") << qint64(0) << qint64(5000) << 0;
        QTest::newRow("cut down, not rounded") << qint64(4999) << qint64(5000) << 99;
        QTest::newRow("all") << qint64(5000) << qint64(5000) << 100;
        QTest::newRow("an empty image") << qint64(0) << qint64(0) << 0;
        QTest::newRow("more than the total shows 100") << qint64(7000) << qint64(5000) << 100;
    }
    void percent() {
        QFETCH(qint64, acknowledged);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QCOMPARE(TransferMeter::percent(acknowledged, total), percent);
    }

    void texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        using orvi::update::duration_text;
        using orvi::update::sent_line;
        using orvi::update::speed_text;
        QTest::newRow("speed") << speed_text(8294.4) << QStringLiteral("8.1 KiB/s");
        QTest::newRow("seconds") << duration_text(7s) << QStringLiteral("0:07");
        QTest::newRow("minutes") << duration_text(750s) << QStringLiteral("12:30");
        QTest::newRow("hours") << duration_text(3723s) << QStringLiteral("1:02:03");
        QTest::newRow("sent") << sent_line(65536, 6100ms) << QStringLiteral("Sent 65536 bytes in 6.1 s (10.5 KiB/s)");
        QTest::newRow("sent, empty image") << sent_line(0, 0ms) << QStringLiteral("Sent 0 bytes in 0.0 s (0.0 KiB/s)");

        TransferMeter meter;
        meter.start(65536);
        QTest::newRow("progress, speed unknown") << orvi::update::progress_text(42, meter) << QStringLiteral("42%");
        meter.record(19456, at(0ms));
        meter.record(27750, at(1000ms)); // 8294 B/s, 37786 bytes left
        QTest::newRow("progress") << orvi::update::progress_text(42, meter)
                                  << QStringLiteral("42% \u00B7 8.1 KiB/s \u00B7 0:05 left");
    }
    void texts() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }
};

QTEST_GUILESS_MAIN(TestTransferMeter)
#include "test_transfer_meter.moc"
