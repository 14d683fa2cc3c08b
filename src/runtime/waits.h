#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <optional>
#include <vector>

// The three things a coroutine of this program waits on, each resumed from the event loop and never
// inside the call that ends its wait, so that the resumed code may delete whatever called:
//   Wakeup - something waited on may have changed (a notification, a lost link, a stop, a job
//            that ended); the waiter tests its condition again;
//   Wait   - one outcome of an operation, settled once, bounded in time;
//   Gate   - one holder at a time, the others waiting their turn.
// Each lives on one thread and is awaited on that thread's event loop; only
// Wakeup::wake_from_any_thread may be called from another.
namespace orvi {

// Lets a coroutine sleep until something it waits on may have changed or a time-out passes,
// without polling: a waiting coroutine costs no CPU.
// wake() may be called at any time on the wakeup's thread, also from inside a Bluetooth
// callback: the waiter is resumed later from the event loop, never inside the caller. A wake
// while nobody waits is dropped, since the waiter tests its condition before each wait.
// At most one waiter at a time.
class Wakeup final {
public:
    Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void wake();
    // wake(), from any thread: posted to the wakeup's own. For a stop_callback, whose destructor
    // (run on the wakeup's thread before the wakeup goes) waits for a call under way.
    void wake_from_any_thread();

    // co_await on the returned awaiter: true when woken, false when `timeout` passed first.
    // Keep the awaiter in a variable (GCC 12 mishandles a temporary one across the suspension).
    auto wait_for(std::chrono::milliseconds timeout) noexcept {
        struct Awaiter {
            Wakeup& wakeup;
            std::chrono::milliseconds timeout;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> waiting) noexcept { wakeup._suspend(waiting, timeout); }
            bool await_resume() const noexcept { return wakeup._woken; }
        };
        return Awaiter{*this, timeout};
    }

    // co_await on the returned awaiter: resumes only when woken (for a waiter that something
    // always wakes, such as a batch whose running devices each wake it as they end).
    auto wait() noexcept {
        struct Awaiter {
            Wakeup& wakeup;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> waiting) noexcept { wakeup._suspend(waiting, std::nullopt); }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

    // How many times a waiter was resumed by wake() (not by its time-out): for tests and benchmarks.
    int wakeups() const { return _wakeups; }

private:
    void _suspend(std::coroutine_handle<> waiting, std::optional<std::chrono::milliseconds> timeout);
    void _resume(bool woken);

    QTimer _timer; // the time-out, and the context of the queued resume
    std::coroutine_handle<> _waiting;
    bool _woken = false;
    bool _resume_queued = false;
    int _wakeups = 0;
};

// One awaited outcome of an operation (a Qt Bluetooth call), bounded in time. The slots that settle
// it are connected with context() as receiver BEFORE the call that may complete inside itself, so
// no signal is lost; they are cut when the Wait (a local of the awaiting coroutine) goes away. The
// first settlement wins. The bound starts at construction. Awaited at most once.
class Wait final {
public:
    enum class Outcome { pending, succeeded, failed, timed_out };

    explicit Wait(std::chrono::milliseconds bound);
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    QObject* context() { return &_timer; }
    void succeed();
    void fail(const QString& message);

    Outcome outcome() const { return _outcome; }
    const QString& failure() const { return _failure; }

    // co_await returns the outcome.
    auto operator co_await() noexcept {
        struct Awaiter {
            Wait& wait;
            bool await_ready() const noexcept { return wait._outcome != Outcome::pending; }
            void await_suspend(std::coroutine_handle<> awaiting) noexcept { wait._awaiting = awaiting; }
            Outcome await_resume() const noexcept { return wait._outcome; }
        };
        return Awaiter{*this};
    }

private:
    void _settle(Outcome outcome, const QString& failure);

    QTimer _timer; // the bound, and the receiver of every connection that feeds this wait
    Outcome _outcome = Outcome::pending;
    QString _failure;
    std::coroutine_handle<> _awaiting;
};

// One holder at a time, for work that must not run in parallel (on one Bluetooth adapter: creating
// a link, a scan for typed addresses). The others wait their turn; each wait is bounded, and a
// closed gate sends every waiter away.
class Gate final {
public:
    enum class Turn { taken, timed_out, closed };

    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Takes the gate once it is free: at once when it is; `taken`. A waiter that waits longer than
    // `bound` for one turn gets `timed_out`, and one waiting when the gate is closed gets `closed`.
    QCoro::Task<Turn> take(std::chrono::milliseconds bound);
    // The holder's turn is over: every waiter looks again, and the first to run takes it.
    void release();
    // Sends every waiter away (closed); the gate stays usable for those not waiting.
    void close();
    bool busy() const { return _busy; }

private:
    void _wake_all();

    bool _busy = false;
    bool _closed = false;
    std::vector<Wait*> _waiting;
};

} // namespace orvi
