// The one awaitable the run, the return check and the batch wait on: what wakes it, what a
// time-out does, and what is dropped.
#include "update/wakeup.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QTest>
#include <QTimer>

#include <thread>

using namespace std::chrono_literals;
using orvi::update::Wakeup;

namespace {

// Waits on `wakeup`, then sets `resumed`. A coroutine's parameters live in its frame; a lambda's
// captures would live in a closure that is gone once the statement that called it ends.
QCoro::Task<> wait_then_mark(Wakeup& wakeup, bool& resumed) {
    auto woken = wakeup.wait(); // named: GCC 12 mishandles a temporary awaiter across the suspension
    co_await woken;
    resumed = true;
}

} // namespace

class TestWakeup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row: how the waiter is woken (or not), and whether wait_for says it was woken.
    void wait_for_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("woken");
        QTest::newRow("woken on the loop") << QStringLiteral("wake") << true;
        QTest::newRow("woken from another thread") << QStringLiteral("other thread") << true;
        QTest::newRow("the time passes first") << QStringLiteral("none") << false;
        QTest::newRow("a wake before the wait is dropped") << QStringLiteral("before") << false;
    }
    void wait_for() {
        QFETCH(QString, how);
        QFETCH(bool, woken);
        Wakeup wakeup;
        std::thread other;
        if (how == QLatin1String("before")) {
            wakeup.wake();
        } else if (how == QLatin1String("wake")) {
            QTimer::singleShot(10ms, [&wakeup] { wakeup.wake(); });
        } else if (how == QLatin1String("other thread")) {
            QTimer::singleShot(10ms, [&wakeup, &other] { other = std::thread([&wakeup] { wakeup.wake_from_any_thread(); }); });
        }
        // Long enough that only a wake ends the wait in the rows that expect one.
        const auto bound = woken ? 10s : 100ms;
        const bool result = QCoro::waitFor([&wakeup, bound]() -> QCoro::Task<bool> {
            auto waited = wakeup.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
            co_return co_await waited;
        }());
        if (other.joinable()) {
            other.join();
        }
        QCOMPARE(result, woken);
        QCOMPARE(wakeup.wakeups(), woken ? 1 : 0);
    }

    // The waiter is resumed later from the event loop, never inside wake(): a Bluetooth callback
    // that wakes the run finishes first.
    void resumes_from_the_loop_not_inside_wake() {
        Wakeup wakeup;
        bool resumed = false;
        bool resumed_inside_wake = true;
        QTimer::singleShot(10ms, [&] {
            wakeup.wake();
            resumed_inside_wake = resumed;
        });
        QCoro::waitFor(wait_then_mark(wakeup, resumed));
        QVERIFY(resumed);
        QVERIFY(!resumed_inside_wake);
    }

    // wait() has no time-out: only a wake ends it, however long that takes.
    void wait_ends_only_on_a_wake() {
        Wakeup wakeup;
        bool resumed = false;
        auto task = wait_then_mark(wakeup, resumed);
        QTest::qWait(300);
        QVERIFY(!resumed);
        wakeup.wake();
        QVERIFY(QTest::qWaitFor([&] { return resumed; }, 5000));
    }
};

QTEST_GUILESS_MAIN(TestWakeup)
#include "test_wakeup.moc"
