#include "runtime/async_worker.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
#include <objbase.h>
#endif

namespace orvi {

AsyncWorker::AsyncWorker() {
    setObjectName(QStringLiteral("orvi-worker"));
    start();
    _started_evt.acquire();
}

AsyncWorker::~AsyncWorker() { shutdown({}, std::chrono::seconds(3)); }

void AsyncWorker::run() {
#ifdef Q_OS_WIN
    // The platform's BLE layer needs COM on the thread that uses it; Qt sets it up only on the main thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
    QEventLoop event_loop;
    Mailbox mailbox;
    {
        std::lock_guard lock(_post_mutex);
        loop = &event_loop;
        _mailbox = &mailbox;
        _accepting = true;
    }
    _started_evt.release();
    event_loop.exec();
    {
        std::lock_guard lock(_post_mutex);
        _accepting = false;
        loop = nullptr;
        _mailbox = nullptr;
    }
    // Objects handed to deleteLater() by finished tasks are destroyed here, on their own thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
#ifdef Q_OS_WIN
    CoUninitialize();
#endif
}

void AsyncWorker::_post(std::function<void()> call, const std::function<void()>& refused) {
    {
        std::lock_guard lock(_post_mutex);
        if (_accepting) {
            _pending->add();
            _mailbox->post(std::move(call));
            return;
        }
    }
    refused();
}

void AsyncWorker::stop() {
    std::lock_guard lock(_post_mutex);
    if (loop != nullptr) {
        _mailbox->post([l = loop] { l->quit(); });
    }
}

bool AsyncWorker::shutdown(const std::function<void()>& cancel, std::chrono::milliseconds bound,
                           const std::function<void()>& cleanup) {
    if (isFinished() || !isRunning()) {
        wait();
        std::lock_guard fence(_post_mutex); // pairs with the end of run(), for ThreadSanitizer's view of the join
        return _pending->count() == 0;
    }
    if (cancel) {
        std::lock_guard lock(_post_mutex);
        if (_accepting) {
            _mailbox->post(cancel);
        }
    }
    const bool all_finished = _pending->wait_until_none(std::chrono::steady_clock::now() + bound);
    {
        std::lock_guard lock(_post_mutex);
        _accepting = false; // nothing new from here on
        if (cleanup && _mailbox != nullptr) {
            _mailbox->post(cleanup);
        }
        if (loop != nullptr) {
            _mailbox->post([l = loop] { l->quit(); });
        }
    }
    wait();
    std::lock_guard fence(_post_mutex);
    return all_finished;
}

} // namespace orvi
