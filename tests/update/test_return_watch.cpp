// The check of a device's return, on the worker's thread as the window runs it: a stop from
// another thread ends it at once, between attempts or while it holds the device's link.
#include "update/return_watch.h"

#include "runtime/async_worker.h"
#include "simulator/simulated_central.h"
#include "support/future_wait.h"
#include "support/log_capture.h"

#include <QTest>

using namespace std::chrono_literals;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedAdapter;
using orvi::update::ReturnCheck;
using orvi::update::ReturnWatch;

namespace {

const QString ADDRESS = QStringLiteral("C0:FF:EE:00:12:34");

// The device is out of the adapter's reach: every attempt finds nothing.
void make_away(SimulatedCentral& central) {
    SimulatedAdapter adapter;
    adapter.out_of_range.insert(ADDRESS);
    central.set_adapters({adapter});
}

} // namespace

class TestReturnWatch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A device that never comes back, watched for a minute: a stop from the GUI's thread ends the
    // watch between its attempts, with no line of its own.
    void stopped_from_another_thread() {
        SimulatedCentral central;
        make_away(central);
        orvi::AsyncWorker worker;
        LogCapture capture;
        auto watch = std::make_shared<ReturnWatch>();
        orvi::update::RunLimits limits;
        limits.connect = 100ms; // short attempts, so that the stop meets pauses as well
        std::stop_source stop;
        auto future = worker.submit([&central, watch, limits, token = stop.get_token()]() -> QCoro::Task<ReturnCheck> {
            co_return co_await watch->run(central, ADDRESS, 60s, limits, orvi::update::RunOutcome{}, token);
        });
        QVERIFY(QTest::qWaitFor([&] { return capture.contains(QStringLiteral("Waiting for the device to come back\u2026")); }, 10000));
        QTest::qWait(400); // a few attempts and pauses
        stop.request_stop();
        QVERIFY2(wait_for(future, 10s), "the stop did not end the watch");
        QCOMPARE(future.result().end, ReturnCheck::End::Stopped);
        QVERIFY(!capture.contains_prefix(QStringLiteral("The device has not come back")));
    }

    // A device still up on the version it had before is held connected until it restarts; a stop
    // ends that hold at once too, and the link is closed.
    void stopped_while_holding_the_link() {
        SimulatedCentral central;
        orvi::AsyncWorker worker;
        LogCapture capture;
        auto watch = std::make_shared<ReturnWatch>();
        orvi::update::RunOutcome update;
        update.end = orvi::update::RunEnd::Done;
        update.reboot = orvi::update::RebootPhase::Requested; // the run closed the link itself
        update.firmware_before = QStringLiteral("1.4.2");     // what the simulated device reports
        std::stop_source stop;
        auto future = worker.submit([&central, watch, update, token = stop.get_token()]() -> QCoro::Task<ReturnCheck> {
            co_return co_await watch->run(central, ADDRESS, 60s, orvi::update::RunLimits{}, update, token);
        });
        QVERIFY(QTest::qWaitFor([&] { return capture.contains(QStringLiteral("Waiting for the device to come back\u2026")); }, 10000));
        QTest::qWait(400); // connected, version read, holding
        stop.request_stop();
        QVERIFY2(wait_for(future, 10s), "the stop did not end the hold");
        QCOMPARE(future.result().end, ReturnCheck::End::Stopped);
        QVERIFY(!capture.contains_prefix(QStringLiteral("The device")));
        auto links = worker.submit([&central]() -> QCoro::Task<int> { co_return central.device(ADDRESS).open_links; });
        QVERIFY(wait_for(links, 10s));
        QCOMPARE(links.result(), 0);
        QVERIFY(central.device(ADDRESS).firmware_reads >= 1); // it got as far as the hold
    }
};

QTEST_GUILESS_MAIN(TestReturnWatch)
#include "test_return_watch.moc"
