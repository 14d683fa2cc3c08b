// The check of a device's return, on the worker's thread as the window runs it: a stop from
// another thread ends it, and a waiter learns at once that it has ended.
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
        auto future = worker.submit([&central, watch, limits]() -> QCoro::Task<ReturnCheck> {
            co_return co_await watch->run(central, ADDRESS, 60s, limits);
        });
        QVERIFY(QTest::qWaitFor([&] { return capture.contains(QStringLiteral("Waiting for the device to come back\u2026")); }, 10000));
        QTest::qWait(400); // a few attempts and pauses
        watch->stop();
        QVERIFY2(wait_for(future, 10s), "the stop did not end the watch");
        QCOMPARE(future.result().end, ReturnCheck::End::Stopped);
        QVERIFY(!capture.contains_prefix(QStringLiteral("The device has not come back")));
        QVERIFY(!watch->running());
    }

    // ended() returns once run() has returned, long before its bound, and at once when nothing runs.
    void ended_wakes_its_waiter() {
        SimulatedCentral central;
        orvi::AsyncWorker worker;
        LogCapture capture;
        auto watch = std::make_shared<ReturnWatch>();
        auto idle = worker.submit([watch]() -> QCoro::Task<> { co_await watch->ended(60s); });
        QVERIFY2(wait_for(idle, 10s), "ended() waited for a watch that was not running");

        make_away(central);
        auto check = worker.submit([&central, watch]() -> QCoro::Task<ReturnCheck> {
            co_return co_await watch->run(central, ADDRESS, 1500ms, orvi::update::RunLimits{});
        });
        auto waiter = worker.submit([watch]() -> QCoro::Task<> { co_await watch->ended(60s); });
        QVERIFY(wait_for(check, 20s));
        QCOMPARE(check.result().end, ReturnCheck::End::NotBack);
        QVERIFY2(wait_for(waiter, 10s), "ended() was not woken when the watch returned");
    }
};

QTEST_GUILESS_MAIN(TestReturnWatch)
#include "test_return_watch.moc"
