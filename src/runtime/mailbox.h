#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

// A thread-safe way to run calls on the thread that owns the mailbox, as soon as its event loop
// gets to them, in the order posted, also while one of them runs a nested event loop (a modal
// dialog). The calls pass through a std::mutex rather than through
// Qt's event queue alone, so the hand-over of their captured data is visible to ThreadSanitizer
// (Qt itself is not instrumented). Posting never blocks on the target thread.
namespace orvi {

class Mailbox final : public QObject {
    Q_OBJECT

public:
    explicit Mailbox(QObject* parent = nullptr) : QObject(parent) {}

    // Callable from any thread. Calls still queued when the mailbox is destroyed are dropped.
    void post(std::function<void()> call);

private:
    Q_INVOKABLE void _drain();

    std::mutex _mutex;
    std::deque<std::function<void()>> _calls; // guarded by _mutex
};

// A handle to a Mailbox that its owner can close: posting after close() is refused instead of
// touching a mailbox that may be gone. Shared by everything that posts from other threads.
class MailboxHandle final {
public:
    explicit MailboxHandle(Mailbox* box) : _box(box) {}

    // Posts `call`; false when the handle has been closed.
    bool post(std::function<void()> call) {
        std::lock_guard lock(_mutex);
        if (_box == nullptr) {
            return false;
        }
        _box->post(std::move(call));
        return true;
    }
    void close() {
        std::lock_guard lock(_mutex);
        _box = nullptr;
    }

private:
    std::mutex _mutex;
    Mailbox* _box; // guarded by _mutex
};

} // namespace orvi
