/*
 * Checks how coroutines handed to a worker thread run, interleave, fail and end. A test typically
 * submits a lambda, blocks in wait_for until its future completes, then reads the result on the
 * test thread. State that a running task shares with the test thread is atomic and lives on the
 * test's stack, captured by reference.
 */
#include "runtime/async_worker.h"
#include "support/future_wait.h"

#include <QCoro/QCoroTimer>
#include <QTest>

#include <atomic>

using namespace std::chrono_literals;
using orvi::AsyncWorker;

namespace {

// Polls `condition` every 5 ms on the worker's loop; gives up after `bound`.
QCoro::Task<bool> wait_until(std::function<bool()> condition, std::chrono::milliseconds bound = 5s) {
    const QDeadlineTimer deadline(bound);
    // The condition is tested before the deadline, so one that turns true during the last sleep
    // still counts.
    while (!condition()) {
        if (deadline.hasExpired()) {
            co_return false;
        }
        // Suspends instead of blocking, which lets the loop run other tasks between two polls.
        co_await QCoro::sleepFor(5ms);
    }
    co_return true;
}


} // namespace

class TestAsyncWorker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void task_runs_on_the_worker_thread_right_after_construction() {
        AsyncWorker worker;
        QThread* const caller = QThread::currentThread();
        auto future = worker.submit([&]() -> QCoro::Task<QThread*> { co_return QThread::currentThread(); });
        QVERIFY(wait_for(future));
        QCOMPARE(future.result(), static_cast<QThread*>(&worker));
        QVERIFY(future.result() != caller);
    }

    void two_tasks_interleave_at_their_waits() {
        AsyncWorker worker;
        // Each task waits for a step of the other: they finish only if the loop interleaves them.
        std::atomic<int> step{0};
        // The step goes 0, 1 (first), 2 (second), 3 (first), and each value stays until the other
        // task has seen it, so no poll can miss it. Run one after the other, the first task would
        // time out after 5 s and return false.
        auto first = worker.submit([&]() -> QCoro::Task<bool> {
            step = 1;
            const bool saw_second = co_await wait_until([&] { return step == 2; });
            step = 3;
            co_return saw_second;
        });
        auto second = worker.submit([&]() -> QCoro::Task<bool> {
            const bool saw_first = co_await wait_until([&] { return step == 1; });
            step = 2;
            co_return saw_first && co_await wait_until([&] { return step == 3; });
        });
        QVERIFY(wait_for(first));
        QVERIFY(wait_for(second));
        QVERIFY(first.result());
        QVERIFY(second.result());
    }

    void failing_task_reports_its_error_and_the_worker_goes_on() {
        AsyncWorker worker;
        // The sleep makes the throw happen after a suspension, once the loop has resumed the
        // coroutine.
        auto failing = worker.submit([]() -> QCoro::Task<bool> {
            co_await QCoro::sleepFor(1ms);
            throw std::runtime_error("Device disconnected");
        });
        QVERIFY(wait_for(failing));
        try {
            failing.result();
            QFAIL("the task's error was not rethrown");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Device disconnected"));
        }
        auto next = worker.submit([]() -> QCoro::Task<int> { co_return 42; });
        QVERIFY(wait_for(next));
        QCOMPARE(next.result(), 42);
    }

    void completion_callback_thread() {
        AsyncWorker worker;
        std::atomic<bool> release{false};
        auto future = worker.submit([&]() -> QCoro::Task<int> {
            co_await wait_until([&] { return release.load(); });
            co_return 7;
        });
        // Attached while the task runs: called on the thread that completes it, the worker's.
        std::atomic<QThread*> early_thread{nullptr};
        auto early = future.then(QtFuture::Launch::Sync, [&](int) { early_thread = QThread::currentThread(); });
        // Set only after the callback is attached: a task that finished earlier would have it run
        // on the test thread.
        release = true;
        // Waits for the continuation's own future, which finishes after the callback has stored
        // the thread.
        QVERIFY(wait_for(early));
        QCOMPARE(early_thread.load(), static_cast<QThread*>(&worker));

        // Attached once complete: called at once, on the attaching thread.
        QThread* late_thread = nullptr;
        future.then(QtFuture::Launch::Sync, [&](int) { late_thread = QThread::currentThread(); });
        QCOMPARE(late_thread, QThread::currentThread());
    }

    void void_task() {
        AsyncWorker worker;
        std::atomic<bool> ran{false};
        auto future = worker.submit([&]() -> QCoro::Task<> {
            co_await QCoro::sleepFor(1ms);
            ran = true;
        });
        QVERIFY(wait_for(future));
        // A void future carries no value, so the flag proves the body ran past its sleep.
        QVERIFY(ran);
    }

    void shutdown_cancels_and_joins() {
        AsyncWorker worker;
        std::atomic<bool> cancelled{false};
        auto future = worker.submit([&]() -> QCoro::Task<bool> {
            // The 60 s bound far exceeds the 5 s given to shutdown, so a true result in time can
            // only come from the cancel callback.
            co_return co_await wait_until([&] { return cancelled.load(); }, 60s);
        });
        QVERIFY(worker.shutdown([&] { cancelled = true; }, 5s));
        QVERIFY(worker.isFinished());
        QVERIFY(future.isFinished());
        QVERIFY(future.result());
        // Work submitted after shutdown fails at once instead of hanging.
        auto late = worker.submit([]() -> QCoro::Task<int> { co_return 1; });
        QVERIFY(late.isFinished());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, late.result());
    }

    void shutdown_gives_up_on_a_task_that_does_not_end() {
        AsyncWorker worker;
        auto future = worker.submit([]() -> QCoro::Task<bool> { co_return co_await wait_until([] { return false; }, 60s); });
        QVERIFY(!worker.shutdown({}, 50ms));
        QVERIFY(worker.isFinished());
        // The thread has ended with the task still suspended, so an unbounded wait on this future
        // would hang.
        QVERIFY(!future.isFinished());
    }

    void stop_ends_the_loop() {
        AsyncWorker worker;
        worker.stop();
        // wait() returns false after 5000 ms, so a loop that keeps running fails this check.
        QVERIFY(worker.wait(5000));
    }
};

QTEST_GUILESS_MAIN(TestAsyncWorker)
#include "test_async_worker.moc"
