// The verdict of a device's job, from its run's outcome, the check of its return and the policy:
// one table, no Bluetooth.
#include "station/verdict.h"

#include <QTest>

using namespace std::chrono_literals;
using orvi::station::DeviceResult;
using orvi::station::ReturnPolicy;
using orvi::update::ReturnCheck;
using orvi::update::RunEnd;
using orvi::update::RunOutcome;

namespace {

// The outcomes a run ends with, as the table names them.
RunOutcome outcome_of(const QString& kind) {
    // Starts from a complete transfer, 20000 of 20000 bytes in 2.5 s, and each kind below changes
    // only what sets it apart. An unknown kind leaves the end at its default.
    RunOutcome run;
    run.bytes_acknowledged = 20000;
    run.bytes_total = 20000;
    run.elapsed = 2500ms;
    run.firmware_before = QStringLiteral("1.4.2");
    if (kind == QLatin1String("done")) {
        run.end = RunEnd::Done;
        run.reboot = orvi::update::RebootPhase::Requested;
    } else if (kind == QLatin1String("refused")) {
        // The reboot phase stays at its default here, which is what separates this failure from
        // the unconfirmed one.
        run.end = RunEnd::Failed;
        run.reason = QStringLiteral("Device error: Invalid FW image CRC");
    } else if (kind == QLatin1String("unconfirmed")) {
        run.end = RunEnd::Failed;
        run.reason = QStringLiteral("Device disconnected");
        // Also a failed run, but with the phase that makes a check of the return worthwhile.
        run.reboot = orvi::update::RebootPhase::Unconfirmed;
    } else if (kind == QLatin1String("skipped")) {
        run.end = RunEnd::Skipped;
        // Already on the version the table expects, so nothing is sent; the total stays 20000.
        run.firmware_before = QStringLiteral("1.5.0");
        run.bytes_acknowledged = 0;
    } else if (kind == QLatin1String("stopped")) {
        run.end = RunEnd::Stopped;
        run.reason = QStringLiteral("Interrupted");
        // Stopped partway, 4096 of 20000 bytes, so decides() can see that a partial count is
        // carried into the result.
        run.bytes_acknowledged = 4096;
    }
    return run;
}

std::optional<ReturnCheck> check_of(const QString& kind) {
    // No check at all is a different input from a check that was stopped, and decide_result() must
    // tell the two apart.
    if (kind.isEmpty()) {
        return std::nullopt;
    }
    ReturnCheck check;
    if (kind == QLatin1String("stopped")) {
        check.end = ReturnCheck::End::Stopped;
    } else if (kind == QLatin1String("not back")) {
        check.end = ReturnCheck::End::NotBack;
    } else if (kind == QLatin1String("not restarted")) {
        check.end = ReturnCheck::End::NotRestarted;
    } else {
        // Any text not matched above lands here, so a mistyped kind would count as a device that
        // came back.
        check.end = ReturnCheck::End::Back;
        // Comes out as 6.3 s in decides().
        check.after = 6300ms;
        if (kind != QLatin1String("back")) { // "back 1.5.0": back, reporting that version
            // Takes what follows the first blank: "back 1.5.0" gives "1.5.0". Plain "back" skips
            // this and leaves the firmware unset, as for a device that reports no version.
            check.firmware = kind.section(u' ', 1);
        }
    }
    return check;
}

} // namespace

class TestVerdict : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Which runs are followed by a check of the device's return.
    void return_check_follows_data() {
        QTest::addColumn<QString>("run");
        QTest::addColumn<bool>("policy");
        // This is the stop of the whole batch, passed beside the outcome: a run can be done and
        // the batch stopped all the same.
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("check");
        QTest::newRow("done, asked") << QStringLiteral("done") << true << false << true;
        QTest::newRow("done, not asked") << QStringLiteral("done") << false << false << false;
        QTest::newRow("done, but the batch was stopped") << QStringLiteral("done") << true << true << false;
        // The run's end is Failed here, as in the refused row below; the unconfirmed reboot phase
        // alone makes the difference.
        QTest::newRow("reboot request unconfirmed: its return tells") << QStringLiteral("unconfirmed") << true << false << true;
        QTest::newRow("refused by the device") << QStringLiteral("refused") << true << false << false;
        QTest::newRow("stopped run") << QStringLiteral("stopped") << true << true << false;
    }
    void return_check_follows() {
        QFETCH(QString, run);
        QFETCH(bool, policy);
        QFETCH(bool, stopped);
        QFETCH(bool, check);
        ReturnPolicy asked;
        asked.check = policy;
        QCOMPARE(orvi::station::wants_return_check(outcome_of(run), asked, stopped), check);
    }

    // Each row: the run, the check of the device's return ("" for none), the version expected
    // ("" for none), then the result's success and reason, and what it says of the return.
    void decides_data() {
        QTest::addColumn<QString>("run");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("expect");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("after"); // the firmware it came back with; "-" when not known

        const QString none;
        QTest::newRow("done, no check") << QStringLiteral("done") << none << none << true << QString() << false << QStringLiteral("-");
        QTest::newRow("refused, no check") << QStringLiteral("refused") << none << none << false
                                           << QStringLiteral("Device error: Invalid FW image CRC") << false << QStringLiteral("-");
        QTest::newRow("stopped, no check") << QStringLiteral("stopped") << none << none << false << QStringLiteral("Interrupted") << false
                                           << QStringLiteral("-");
        QTest::newRow("reboot request unconfirmed, nothing checks it")
            << QStringLiteral("unconfirmed") << none << none << false
            << QStringLiteral("The device closed the link while taking the reboot request: whether it took it is not known (--verify "
                              "waits for its return)")
            << false << QStringLiteral("-");
        QTest::newRow("back") << QStringLiteral("done") << QStringLiteral("back 1.5.0") << none << true << QString() << true
                              << QStringLiteral("1.5.0");
        QTest::newRow("back without a version, none expected")
            << QStringLiteral("done") << QStringLiteral("back") << none << true << QString() << true << QStringLiteral("-");
        QTest::newRow("back with the version expected")
            << QStringLiteral("done") << QStringLiteral("back 1.5.0") << QStringLiteral("1.5.0") << true << QString() << true
            << QStringLiteral("1.5.0");
        QTest::newRow("back with another version")
            << QStringLiteral("done") << QStringLiteral("back 1.4.2") << QStringLiteral("1.5.0") << false
            << QStringLiteral("The device came back with firmware 1.4.2, not 1.5.0") << true << QStringLiteral("1.4.2");
        QTest::newRow("back, reporting no version, one expected")
            << QStringLiteral("done") << QStringLiteral("back") << QStringLiteral("1.5.0") << false
            << QStringLiteral("The device does not report its firmware version") << true << QStringLiteral("-");
        QTest::newRow("not back in time") << QStringLiteral("done") << QStringLiteral("not back") << none << false
                                          << QStringLiteral("The device did not come back within 12 s after its reboot") << true
                                          << QStringLiteral("-");
        QTest::newRow("reachable on its old version to the end")
            << QStringLiteral("done") << QStringLiteral("not restarted") << QStringLiteral("1.5.0") << false
            << QStringLiteral("The device did not restart after the reboot request") << true << QStringLiteral("-");
        QTest::newRow("stopped while waiting") << QStringLiteral("done") << QStringLiteral("stopped") << none << false
                                               << QStringLiteral("Stopped while waiting for the device to come back") << true
                                               << QStringLiteral("-");
        QTest::newRow("reboot request unconfirmed, and the device came back: it took it")
            << QStringLiteral("unconfirmed") << QStringLiteral("back 1.5.0") << QStringLiteral("1.5.0") << true << QString() << true
            << QStringLiteral("1.5.0");
        QTest::newRow("already current: skipped, a success with nothing sent")
            << QStringLiteral("skipped") << none << QStringLiteral("1.5.0") << true << QString() << false << QStringLiteral("-");
        QTest::newRow("reboot request unconfirmed, and the device stayed away")
            << QStringLiteral("unconfirmed") << QStringLiteral("not back") << none << false
            << QStringLiteral("The device did not come back within 12 s after its reboot") << true << QStringLiteral("-");
    }
    void decides() {
        QFETCH(QString, run);
        QFETCH(QString, check);
        QFETCH(QString, expect);
        QFETCH(bool, ok);
        QFETCH(QString, reason);
        QFETCH(bool, verified);
        QFETCH(QString, after);
        ReturnPolicy policy;
        policy.check = !check.isEmpty();
        policy.time = 12s;
        if (!expect.isEmpty()) {
            policy.expect_version = expect;
        }
        const RunOutcome outcome = outcome_of(run);
        const DeviceResult result = orvi::station::decide_result(outcome, check_of(check), policy);
        QCOMPARE(result.ok(), ok);
        QCOMPARE(result.error, reason);
        QCOMPARE(result.verified, verified);
        QCOMPARE(result.end == orvi::station::DeviceEnd::Skipped, run == QLatin1String("skipped"));
        QCOMPARE(result.end == orvi::station::DeviceEnd::Stopped, run == QLatin1String("stopped") || check == QLatin1String("stopped"));
        QCOMPARE(result.firmware_after.value_or(QStringLiteral("-")), after);
        QCOMPARE(result.back_after.has_value(), check.startsWith(QLatin1String("back")));
        if (result.back_after) {
            QCOMPARE(*result.back_after, 6.3);
        }
        // What the run measured is kept whatever the verdict.
        QCOMPARE(result.bytes, outcome.bytes_acknowledged);
        QCOMPARE(result.seconds, 2.5);
        QCOMPARE(result.firmware_before, outcome.firmware_before);
    }

    // A check that only adds what it finds (the window's after a Done): the verdict is the run's
    // whatever it finds, and what it finds is kept beside it; cut short, it adds nothing.
    void advisory_check_data() {
        QTest::addColumn<QString>("check");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("back");
        QTest::newRow("cut short") << QStringLiteral("stopped") << false << QString() << false;
        QTest::newRow("back") << QStringLiteral("back 1.5.0") << true << QString() << true;
        QTest::newRow("not back") << QStringLiteral("not back") << true
                                  << QStringLiteral("The device did not come back within 12 s after its reboot") << false;
        QTest::newRow("never restarted") << QStringLiteral("not restarted") << true
                                         << QStringLiteral("The device did not restart after the reboot request") << false;
    }
    void advisory_check() {
        QFETCH(QString, check);
        QFETCH(bool, verified);
        QFETCH(QString, note);
        QFETCH(bool, back);
        ReturnPolicy policy;
        policy.check = true;
        policy.advisory = true;
        policy.time = 12s;
        const DeviceResult result = orvi::station::decide_result(outcome_of(QStringLiteral("done")), check_of(check), policy);
        QVERIFY(result.end == orvi::station::DeviceEnd::Done);
        QVERIFY(result.error.isEmpty());
        QCOMPARE(result.verified, verified);
        QCOMPARE(result.note, note);
        QCOMPARE(result.back_after.has_value(), back);
    }

    // An advisory check follows only a Done: an unconfirmed reboot request stays the run's failure.
    void advisory_check_only_after_done() {
        ReturnPolicy policy;
        policy.check = true;
        policy.advisory = true;
        QVERIFY(orvi::station::wants_return_check(outcome_of(QStringLiteral("done")), policy, false));
        QVERIFY(!orvi::station::wants_return_check(outcome_of(QStringLiteral("unconfirmed")), policy, false));
    }

    // Which ends are tried again (--retry): a failure of the link or of a bound while the link was
    // up, before the reboot request; never the device's own refusal, a stop, or after the request.
    void retry_rule_data() {
        using orvi::update::RebootPhase;
        using orvi::update::RunFault;
        // The three enums travel as int and are cast back in retry_rule(), so the order of the
        // columns must match the order in which the row helper streams them.
        QTest::addColumn<int>("end");    // RunEnd
        QTest::addColumn<int>("fault");  // RunFault
        QTest::addColumn<int>("reboot"); // RebootPhase
        QTest::addColumn<bool>("retried");
        // Takes the enums by their own types, so arguments in the wrong order do not compile,
        // which plain ints would let pass.
        const auto row = [](const char* name, RunEnd end, RunFault fault, RebootPhase reboot, bool retried) {
            QTest::newRow(name) << int(end) << int(fault) << int(reboot) << retried;
        };
        // This row and the next are the ones retried: both failed by Link or Timeout with the
        // reboot request not reached.
        row("the connection could not be made, or the link was lost", RunEnd::Failed, RunFault::Link,
            RebootPhase::NotReached, true);
        row("no reply within its bound, the link up", RunEnd::Failed, RunFault::Timeout, RebootPhase::NotReached, true);
        row("the device's own refusal (start, data frame)", RunEnd::Failed, RunFault::Device, RebootPhase::NotReached, false);
        row("the image refused after the reboot request (CRC)", RunEnd::Failed, RunFault::Device, RebootPhase::Requested,
            false);
        // The same end and fault as the first row; the phase alone rules out another try, because
        // the device may already have taken the request and be restarting.
        row("the link lost while the reboot request was written", RunEnd::Failed, RunFault::Link,
            RebootPhase::Unconfirmed, false);
        row("the link lost after the reboot request", RunEnd::Failed, RunFault::Link, RebootPhase::Requested, false);
        // From here on the cause lies outside the link, so the phase is NotReached and yet no
        // retry follows: the fault has to be looked at as well as the phase.
        row("an image that cannot be read", RunEnd::Failed, RunFault::Image, RebootPhase::NotReached, false);
        row("a parameter that cannot be sent", RunEnd::Failed, RunFault::Request, RebootPhase::NotReached, false);
        row("no adapter, or Bluetooth off", RunEnd::Failed, RunFault::Adapter, RebootPhase::NotReached, false);
        row("stopped", RunEnd::Stopped, RunFault::None, RebootPhase::NotReached, false);
        row("done", RunEnd::Done, RunFault::None, RebootPhase::Requested, false);
    }
    void retry_rule() {
        QFETCH(int, end);
        QFETCH(int, fault);
        QFETCH(int, reboot);
        QFETCH(bool, retried);
        // Only the end, the fault and the reboot phase are set, so the verdict is shown to need
        // nothing else, such as the reason text or the byte count.
        RunOutcome run;
        run.end = RunEnd(end);
        run.fault = orvi::update::RunFault(fault);
        run.reboot = orvi::update::RebootPhase(reboot);
        QCOMPARE(orvi::station::may_retry(run), retried);
    }
};

QTEST_GUILESS_MAIN(TestVerdict)
#include "test_verdict.moc"
