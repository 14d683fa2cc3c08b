// Every step of an update against every kind of fault, against the run itself: it always ends,
// with the link closed; each row names its ending and the line that says why; a Done means the
// device was asked to reboot and holds the whole image. The rows where the run ends Done with a
// frame taken twice are known wrong, and marked so.
#include "simulator/simulated_central.h"
#include "support/fault_cases.h"
#include "support/log_capture.h"
#include "update/fw_updater.h"

#include <QCoro/QCoroTask>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvi::test::faults;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;


class TestFaultMatrixRun : public QObject {
    Q_OBJECT

    const QByteArray _image = image();

private Q_SLOTS:
    void every_step_and_fault_data() { add_rows(SimulatedCentral().first_address(), _image); }

    void every_step_and_fault() {
        QFETCH(SimStep, step);
        QFETCH(int, frame);
        QFETCH(SimFault, fault);
        QFETCH(int, status);
        QFETCH(bool, done);
        QFETCH(QString, key);
        QFETCH(QByteArray, held);

        SimulatedCentral sim;
        SimulatedScenario scenario = SimulatedScenario::with_fault(step, fault, frame, std::uint8_t(status));
        scenario.operation_timeout = 300ms;
        sim.set_scenario(scenario);
        orvi::update::FWUpdater run;
        run.limits.connect = 500ms; // the bounds the window's matrix runs with
        run.limits.connection_event = 300ms;
        run.limits.reply = 300ms;
        run.limits.reboot_grace = 60ms;
        orvi::update::UpdateParams params;
        params.mac = sim.first_address();
        params.block_size = 512;
        params.is_sensor = true;
        params.sensor_port = 1;
        LogCapture capture;
        const orvi::update::RunOutcome outcome = QCoro::waitFor(run.run(sim, params, _image));

        QCOMPARE(outcome.done(), done);
        if (!done) {
            QVERIFY(!outcome.reason.isEmpty());
        }
        // What ended a failed run, by the line that says why: the Bluetooth layer's error is the
        // link's, a bound that ran out with the link up is a time-out, anything else the device's.
        using orvi::update::RunFault;
        RunFault expected = RunFault::None;
        if (!done) {
            expected = key.startsWith(QStringLiteral("Update failed: ")) ? RunFault::Link
                       : key.contains(QStringLiteral(" within "))        ? RunFault::Timeout
                                                                          : RunFault::Device;
        }
        QCOMPARE(int(outcome.fault), int(expected));
        const auto& dev = sim.device(params.mac);
        QVERIFY(!dev.link_up);
        QCOMPARE(dev.closes, dev.connections);
        // What the run logged, and the line both programs log for the error it ended with.
        QStringList lines = capture.messages();
        if (outcome.error) {
            lines << orvi::update::ended_with_error_line(outcome.error);
        }
        QVERIFY2(lines.contains(key), qPrintable(QStringLiteral("no line \"%1\" in:\n%2").arg(key, lines.join(u'\n'))));
        if (!done) {
            return;
        }
        QVERIFY(dev.rebooted);
        if (held != _image) {
            // A notice before a data frame's acknowledgement makes the run send the frame again,
            // though the device had taken it; data frames carry no offset, so the device holds a
            // frame twice, and the run, which cannot see it, ends Done.
            QEXPECT_FAIL("", "a frame taken twice, and the run ends Done", Continue);
        }
        QCOMPARE(dev.image, _image);
    }
};

QTEST_GUILESS_MAIN(TestFaultMatrixRun)
#include "test_fault_matrix_run.moc"
