#include "update/wakeup.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace orvi::update {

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

} // namespace orvi::update
