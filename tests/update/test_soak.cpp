// Many updates in a row in one process: every one succeeds, and neither the number of threads
// nor the resident memory grows with the number of runs.
#include "simulator/simulated_central.h"
#include "update/fw_updater.h"
#include "runtime/async_worker.h"
#include "support/future_wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// A field of /proc/self/status ("Threads", "VmRSS" in KiB).
qint64 status_field(const char* name) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

} // namespace

class TestSoak : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void two_hundred_updates_in_a_row() {
        const int runs = 200;
        const int warm_up = 20;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fw.enc"));
        QByteArray image(3000, '\x5A');
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(image);
        }
        orvi::simulator::SimulatedCentral central;
        central.set_firmware(orvi::simulator::SimulatedFirmware::back_at_once()); // updated again at once
        const QString address = central.first_address();
        orvi::AsyncWorker worker;
        qint64 threads_after_warm_up = 0;
        qint64 rss_after_warm_up = 0;
        for (int i = 0; i < runs; ++i) {
            auto updater = std::make_shared<orvi::update::FWUpdater>();
            updater->limits.reboot_grace = 1ms;
            orvi::update::UpdateParams params;
            params.mac = address;
            params.fw_path = path;
            params.is_sensor = (i % 2) == 1;
            params.block_size = params.is_sensor ? 512 : 2048;
            auto future = worker.submit([&central, updater, params]() -> QCoro::Task<bool> {
                co_return co_await updater->run_update(central, params);
            });
            QVERIFY2(wait_for(future), qPrintable(QStringLiteral("run %1 did not end").arg(i)));
            QVERIFY2(future.result(), qPrintable(QStringLiteral("run %1 failed").arg(i)));
            if (i + 1 == warm_up) {
                threads_after_warm_up = status_field("Threads");
                rss_after_warm_up = status_field("VmRSS");
            }
        }
        const auto& dev = central.device(address);
        QCOMPARE(dev.connections, runs);
        QCOMPARE(dev.closes, runs);
        QCOMPARE(dev.image.size(), image.size() * runs);
        QCOMPARE(status_field("Threads"), threads_after_warm_up);
        const qint64 growth_kib = status_field("VmRSS") - rss_after_warm_up;
        qInfo("resident memory: %lld KiB after %d runs, %+lld KiB since run %d", status_field("VmRSS"), runs,
              growth_kib, warm_up);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Sanitizers keep freed memory in quarantine, so resident memory says nothing here;
        // LeakSanitizer checks for leaks in these builds instead.
#else
        // The device's record keeps every image (600 KiB over 200 runs); allow for that and allocator noise.
        QVERIFY2(growth_kib < 8 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(growth_kib)));
#endif
    }
};

QTEST_GUILESS_MAIN(TestSoak)
#include "test_soak.moc"
