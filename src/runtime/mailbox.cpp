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
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(_mutex);
        calls.swap(_calls);
    }
    for (auto& call : calls) {
        call();
    }
}

} // namespace orvi
