#include "runtime/mailbox.h"

namespace orvi {

void Mailbox::post(std::function<void()> call) {
    bool wake = false;
    {
        std::lock_guard lock(_mutex);
        wake = _calls.empty();
        _calls.push_back(std::move(call));
    }
    if (wake) {
        // By name, so that no functor of ours is shared between threads.
        QMetaObject::invokeMethod(this, "_drain", Qt::QueuedConnection);
    }
}

void Mailbox::_drain() {
    // One call per turn of the event loop, with the next turn asked for before the call runs: a
    // call that runs a nested event loop (a modal dialog) then lets the calls behind it run in
    // that loop, in their order, rather than holding them back while later ones go first.
    std::function<void()> call;
    bool more = false;
    {
        std::lock_guard lock(_mutex);
        if (_calls.empty()) {
            return;
        }
        call = std::move(_calls.front());
        _calls.pop_front();
        more = !_calls.empty();
    }
    if (more) {
        QMetaObject::invokeMethod(this, "_drain", Qt::QueuedConnection);
    }
    call();
}

} // namespace orvi
