// The awaitables every wait of the program rests on: the wakeup (what wakes it, what a time-out
// does, what is dropped), the bounded wait for one outcome, and the gate that gives one turn at a
// time.
#include "runtime/waits.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QTest>
#include <QTimer>

#include <optional>
#include <thread>

using namespace std::chrono_literals;
using orvi::Gate;
using orvi::Wait;
using orvi::Wakeup;

namespace {

// Waits on `wakeup`, then sets `resumed`. A coroutine's parameters live in its frame; a lambda's
// captures would live in a closure that is gone once the statement that called it ends.
QCoro::Task<> wait_then_mark(Wakeup& wakeup, bool& resumed) {
    auto woken = wakeup.wait(); // named: GCC 12 mishandles a temporary awaiter across the suspension
    co_await woken;
    resumed = true;
}

// Takes `gate`, and notes how the turn ended.
QCoro::Task<> take_and_note(Gate& gate, std::chrono::milliseconds bound, std::optional<Gate::Turn>& turn) {
    turn = co_await gate.take(bound);
}

// Far beyond any bound a test sets itself: reaching it means a hang.
constexpr std::chrono::milliseconds HANG = 20s;

} // namespace

class TestWaits : public QObject {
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

    // --- Wait: one outcome of a Bluetooth operation ---

    // Qt Bluetooth may complete inside the call that starts an operation, before the co_await.
    void wait_keeps_a_settlement_made_before_the_await() {
        QObject source;
        const auto outcome = QCoro::waitFor([](QObject& from) -> QCoro::Task<Wait::Outcome> {
            Wait wait(HANG);
            QObject::connect(&from, &QObject::objectNameChanged, wait.context(), [&] { wait.succeed(); });
            from.setObjectName(QStringLiteral("done inside the call"));
            co_return co_await wait;
        }(source));
        QCOMPARE(outcome, Wait::Outcome::succeeded);
    }

    void wait_keeps_the_first_settlement() {
        QObject source;
        const QString failure = QCoro::waitFor([](QObject& from) -> QCoro::Task<QString> {
            Wait wait(HANG);
            QObject::connect(&from, &QObject::objectNameChanged, wait.context(),
                             [&](const QString& name) { wait.fail(name); });
            QTimer::singleShot(0, &from, [&] {
                from.setObjectName(QStringLiteral("first"));
                wait.succeed();
                from.setObjectName(QStringLiteral("second"));
            });
            co_await wait;
            co_return wait.outcome() == Wait::Outcome::failed ? wait.failure() : QStringLiteral("not failed");
        }(source));
        QCOMPARE(failure, QStringLiteral("first"));
    }

    // The awaiting code may delete the object that signalled: it must not run inside the emission.
    void wait_resumes_outside_the_signal_emission() {
        QObject source;
        bool emitting = false;
        const bool inside = QCoro::waitFor([](QObject& from, bool& in_emission) -> QCoro::Task<bool> {
            Wait wait(HANG);
            QObject::connect(&from, &QObject::objectNameChanged, wait.context(), [&] { wait.succeed(); });
            QTimer::singleShot(0, &from, [&] {
                in_emission = true;
                from.setObjectName(QStringLiteral("settle"));
                in_emission = false;
            });
            co_await wait;
            co_return in_emission;
        }(source, emitting));
        QVERIFY(!inside);
    }

    // A sender deleted during the wait (a controller torn down) must not strand the waiter.
    void wait_ends_at_its_bound_when_the_sender_is_deleted() {
        auto* source = new QObject;
        const auto outcome = QCoro::waitFor([](QObject* from) -> QCoro::Task<Wait::Outcome> {
            Wait wait(300ms);
            QObject::connect(from, &QObject::objectNameChanged, wait.context(), [&] { wait.succeed(); });
            QTimer::singleShot(0, from, [from] { delete from; });
            co_return co_await wait;
        }(source));
        QCOMPARE(outcome, Wait::Outcome::timed_out);
    }

    // Its connections end with it: a late signal must not touch a wait that is gone.
    void wait_gone_ignores_later_signals() {
        QObject source;
        {
            Wait wait(HANG);
            QObject::connect(&source, &QObject::objectNameChanged, wait.context(), [&] { wait.succeed(); });
        }
        source.setObjectName(QStringLiteral("late")); // would touch freed memory (ASan) if still connected
        QVERIFY(QObject::disconnect(&source, &QObject::objectNameChanged, nullptr, nullptr) == false);
    }

    // --- Gate: one turn at a time ---

    // A free gate is taken at once; a second taker waits while it is held, and its wait ends when
    // the holder releases it (its turn), when its own bound passes, or when the gate is closed.
    void gate_turn_data() {
        QTest::addColumn<QString>("then"); // what ends the second taker's wait
        QTest::addColumn<int>("turn");     // Gate::Turn
        QTest::newRow("the holder releases it") << QStringLiteral("release") << int(Gate::Turn::taken);
        QTest::newRow("its bound passes") << QStringLiteral("nothing") << int(Gate::Turn::timed_out);
        QTest::newRow("the gate is closed (shutdown)") << QStringLiteral("close") << int(Gate::Turn::closed);
    }
    void gate_turn() {
        QFETCH(QString, then);
        QFETCH(int, turn);
        Gate gate;
        std::optional<Gate::Turn> first;
        auto taking = take_and_note(gate, HANG, first);
        QCOMPARE(first, std::optional<Gate::Turn>(Gate::Turn::taken)); // free: taken without waiting

        std::optional<Gate::Turn> second;
        auto waiting = take_and_note(gate, then == QLatin1String("nothing") ? 300ms : HANG, second);
        QTest::qWait(100);
        QVERIFY(!second); // held: it waits
        if (then == QLatin1String("release")) {
            gate.release();
        } else if (then == QLatin1String("close")) {
            gate.close();
        }
        QTRY_VERIFY_WITH_TIMEOUT(second.has_value(), 5000);
        QCOMPARE(int(*second), turn);
        QVERIFY(gate.busy()); // the first holder's, or now the second's
    }
};

QTEST_GUILESS_MAIN(TestWaits)
#include "test_waits.moc"
