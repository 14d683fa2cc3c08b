#pragma once

#include <QTimer>

#include <chrono>
#include <coroutine>
#include <optional>

// Lets the update run sleep until something it waits on may have changed (a notification, the
// link's loss) or a time-out passes, without polling: a waiting run costs no CPU.
//
// wake() may be called at any time on the wakeup's thread, also from inside a Bluetooth
// callback: the waiter is resumed later from the event loop, never inside the caller. A wake
// while nobody waits is dropped, since the waiter tests its condition before each wait.
// Create, wait and wake on one thread, the one whose event loop runs the waiting coroutine.
// At most one waiter at a time.
namespace orvi::update {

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

} // namespace orvi::update
