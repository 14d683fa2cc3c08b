#include "runtime/waits.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace orvi {

Wakeup::Wakeup() {
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { _resume(false); });
}

void Wakeup::wake() {
    if (!_waiting || _resume_queued) {
        return;
    }
    _resume_queued = true;
    // Queued with the timer as context: dropped if the wakeup goes first.
    QMetaObject::invokeMethod(&_timer, [this] { _resume(true); }, Qt::QueuedConnection);
}

void Wakeup::wake_from_any_thread() {
    QMetaObject::invokeMethod(&_timer, [this] { wake(); }, Qt::QueuedConnection);
}

void Wakeup::_suspend(std::coroutine_handle<> waiting, std::optional<std::chrono::milliseconds> timeout) {
    _waiting = waiting;
    _woken = false;
    if (timeout) {
        _timer.start(int(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INT_MAX)));
    }
}

void Wakeup::_resume(bool woken) {
    _resume_queued = false;
    const auto waiting = std::exchange(_waiting, {});
    if (!waiting) {
        return; // a time-out and a wake in the same turn: the first one resumed
    }
    _timer.stop();
    _woken = woken;
    if (woken) {
        ++_wakeups;
    }
    waiting.resume();
}

Wait::Wait(std::chrono::milliseconds bound) {
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { _settle(Outcome::timed_out, QString()); });
    _timer.start(int(std::clamp<std::chrono::milliseconds::rep>(bound.count(), 0, INT_MAX)));
}

void Wait::succeed() { _settle(Outcome::succeeded, QString()); }

void Wait::fail(const QString& message) { _settle(Outcome::failed, message); }

void Wait::_settle(Outcome outcome, const QString& failure) {
    if (_outcome != Outcome::pending) {
        return;
    }
    _outcome = outcome;
    _failure = failure;
    _timer.stop();
    // Queued, so that the awaiting coroutine runs after the emitting object has returned. The
    // timer lives in the awaiting coroutine's frame, which cannot go away before this runs.
    if (_awaiting) {
        QMetaObject::invokeMethod(
            &_timer, [awaiting = std::exchange(_awaiting, {})] { awaiting.resume(); }, Qt::QueuedConnection);
    }
}

namespace {

// Keeps a wait in the gate's list while it is in its frame, also when the frame goes unfinished.
class WaitingFor final {
public:
    WaitingFor(std::vector<Wait*>& list, Wait* wait) : _list(list), _wait(wait) { _list.push_back(_wait); }
    ~WaitingFor() { std::erase(_list, _wait); }
    WaitingFor(const WaitingFor&) = delete;
    WaitingFor& operator=(const WaitingFor&) = delete;

private:
    std::vector<Wait*>& _list;
    Wait* _wait;
};

} // namespace

QCoro::Task<Gate::Turn> Gate::take(std::chrono::milliseconds bound) {
    while (_busy) {
        if (_closed) {
            co_return Turn::closed;
        }
        Wait turn(bound);
        const WaitingFor listed(_waiting, &turn);
        co_await turn;
        if (_closed) {
            co_return Turn::closed;
        }
        if (turn.outcome() == Wait::Outcome::timed_out) {
            co_return Turn::timed_out;
        }
    }
    _busy = true;
    co_return Turn::taken;
}

void Gate::release() {
    _busy = false;
    _wake_all();
}

void Gate::close() {
    _closed = true;
    _wake_all();
}

void Gate::_wake_all() {
    for (Wait* waiting : std::vector<Wait*>(_waiting)) {
        waiting->succeed();
    }
}

} // namespace orvi
