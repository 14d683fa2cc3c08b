// One device's job against the simulated device: the update run, the check of its return, and
// the one result they end in.
#include "station/device_job.h"

#include "runtime/async_worker.h"
#include "simulator/simulated_central.h"
#include "support/future_wait.h"
#include "support/bytes.h"
#include "support/log_capture.h"

#include <QCoro/QCoroTask>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using orvi::simulator::SimFault;
using orvi::simulator::SimulatedAdapter;
using orvi::simulator::SimStep;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedFirmware;
using orvi::simulator::SimulatedScenario;
using orvi::station::DeviceJob;
using orvi::station::DeviceResult;
using orvi::station::JobSetup;

namespace {

// The job is given this address, and the central is asked about the same one afterwards; two
// different addresses would make the link count at the end meaningless.
const QString ADDRESS = QStringLiteral("C0:FF:EE:00:12:34");

} // namespace

class TestDeviceJob : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row: the device (its fault, whether it comes back), the check asked for, then the
    // result and the log line the job must have written.
    void ends_in_one_result_data() {
        // These words are matched by exact text in the test below. "fine" matches no branch and so
        // keeps the simulated defaults; a new word needs its own branch there, or its row runs the
        // healthy device.
        QTest::addColumn<QString>("device"); // "fine", "refuses", "never back", "no version", "never restarts"
        QTest::addColumn<bool>("check");
        QTest::addColumn<QString>("expect");
        QTest::addColumn<bool>("stop_while_waiting");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("logged");
        const auto s = [](const char* text) { return QString::fromUtf8(text); };
        QTest::newRow("done, no check") << s("fine") << false << QString() << false << true << QString()
                                        << s("Firmware upload and validation complete. Rebooting device…");
        QTest::newRow("done, back with the version expected")
            << s("fine") << true << s("1.5.0") << false << true << QString() << s("The device is back after");
        // The upload itself succeeds here: the simulated device returns with 1.5.0, and only the
        // version asked for, 2.0.0, makes the result a failure.
        QTest::newRow("done, back with another version")
            << s("fine") << true << s("2.0.0") << false << false << s("The device came back with firmware 1.5.0, not 2.0.0")
            << s("The device is back after");
        QTest::newRow("done, back without a version")
            << s("no version") << true << s("1.5.0") << false << false << s("The device does not report its firmware version")
            << s("The device is back after");
        // The "1 s" in both texts is the policy's waiting time set in the test, so the two change
        // together.
        QTest::newRow("done, never back") << s("never back") << true << QString() << false << false
                                          << s("The device did not come back within 1 s after its reboot")
                                          << s("The device has not come back within 1 s");
        // It takes the reboot request and stays up on its old version: reachable is not back.
        QTest::newRow("done, never restarts") << s("never restarts") << true << QString() << false << false
                                              << s("The device did not restart after the reboot request")
                                              << s("The device did not restart after the reboot request");
        QTest::newRow("stopped while holding a device that has not restarted")
            << s("never restarts") << true << QString() << true << false << s("Stopped while waiting for the device to come back")
            << s("Waiting for the device to come back…");
        QTest::newRow("stopped while waiting for its return")
            << s("never back") << true << QString() << true << false << s("Stopped while waiting for the device to come back")
            << s("Waiting for the device to come back…");
        QTest::newRow("the image refused: no check") << s("refuses") << true << s("1.5.0") << false << false
                                                     << s("Invalid FW image CRC") << s("Invalid FW image CRC");
    }
    void ends_in_one_result() {
        QFETCH(QString, device);
        QFETCH(bool, check);
        QFETCH(QString, expect);
        QFETCH(bool, stop_while_waiting);
        QFETCH(bool, ok);
        QFETCH(QString, reason);
        QFETCH(QString, logged);

        SimulatedCentral central;
        SimulatedFirmware firmware;
        // Must stay well under the 1 s the policy waits, or the rows whose device returns would
        // end as never back.
        firmware.back_after = 300ms; // away long enough to be seen gone: its connections fail
        if (device == QLatin1String("never back")) {
            firmware.back_after.reset();
        } else if (device == QLatin1String("no version")) {
            // Both versions go: the one read before the update, so firmware_before is empty, and
            // the one it would report on its return.
            firmware.revision.reset();
            firmware.after_update.reset();
        } else if (device == QLatin1String("never restarts")) {
            firmware.restarts = false;
        }
        central.set_firmware(firmware);
        if (device == QLatin1String("refuses")) {
            // The fault sits at the reboot step, after the upload, because the last progress check
            // expects 5000 in this row as well.
            central.set_scenario(SimulatedScenario::with_fault(SimStep::Reboot, SimFault::ErrorStatus, 0, 41));
        }

        JobSetup setup;
        setup.params.mac = ADDRESS;
        setup.params.block_size = 2048;
        // 5000 bytes in blocks of 2048 are two full blocks and a rest of 904, so the run also
        // covers an image that does not fill its last block.
        setup.image = random_image(5000);
        setup.limits.reply = 2s;
        setup.limits.reboot_grace = 100ms;
        setup.policy.check = check;
        // With a stop, the minute keeps the time limit from ending the wait first; otherwise one
        // second keeps the rows short where the device never returns.
        setup.policy.time = stop_while_waiting ? 60s : 1s;
        if (!expect.isEmpty()) {
            setup.policy.expect_version = expect;
        }
        setup.simulated = true;

        DeviceJob job;
        QList<qint64> progress;
        // A failed QCOMPARE in here returns from the lambda only: the job runs on, and that report
        // is missing from the list.
        job.on_progress = [&progress](qint64 acknowledged, qint64 total) {
            QCOMPARE(total, 5000);
            progress << acknowledged;
        };
        LogCapture capture;
        std::stop_source stop;
        if (stop_while_waiting) {
            // A device that never restarts is stopped once the watch holds its link.
            const auto after = device == QLatin1String("never restarts") ? 300ms : 0ms;
            // The lambda holds a copy of the stop source, but copies share one stop state, so a
            // request made through it reaches the token given to run().
            orvi::set_log_sink([stop, after](const QString& line) {
                if (line.endsWith(QStringLiteral("Waiting for the device to come back\u2026"))) {
                    // Even at 0 ms the timer fires from the event loop, after the log call has
                    // returned, so the stop is not requested from inside the job's own logging.
                    QTimer::singleShot(after, [stop] { stop.request_stop(); });
                }
            });
        }
        // waitFor() runs an event loop until the task ends, which the stop timer needs in order to
        // fire.
        const DeviceResult result = QCoro::waitFor(job.run(central, setup, stop.get_token()));
        const QStringList messages = capture.messages();
        // Cleared before the checks, since a failing check leaves the function at once and the
        // sink would still be set for the next row.
        orvi::set_log_sink({});

        QCOMPARE(result.address, ADDRESS);
        QVERIFY(result.simulated);
        QCOMPARE(result.ok(), ok);
        QVERIFY2(result.error.contains(reason), qPrintable(result.error));
        // contains() is true for the empty reason of a good row, so this check is what demands no
        // error text on success and some on failure.
        QCOMPARE(result.error.isEmpty(), ok);
        // verified tells that the check was made, not that it passed: the row with another version
        // expects it true while ok() is false.
        QCOMPARE(result.verified, check && device != QLatin1String("refuses"));
        QCOMPARE(result.firmware_before, std::optional<QString>(device == QLatin1String("no version") ? std::nullopt
                                                                                                   : std::optional<QString>(QStringLiteral("1.4.2"))));
        // A stop row needs no look at the log: without the waiting line no stop is requested, and
        // the result would not give the stop as its reason.
        if (!stop_while_waiting) {
            QVERIFY2(std::any_of(messages.begin(), messages.end(), [&](const QString& m) { return m.startsWith(logged); }),
                     qPrintable(messages.join(u'\n')));
        }
        QCOMPARE(progress.constFirst(), 0);
        QCOMPARE(progress.constLast(), 5000); // the device took every byte, even the one that refused the image
        // This holds for the stopped rows too, including the one stopped while the job still held
        // the device's link.
        QCOMPARE(central.device(ADDRESS).open_links, 0);
    }

};

QTEST_GUILESS_MAIN(TestDeviceJob)
#include "test_device_job.moc"
