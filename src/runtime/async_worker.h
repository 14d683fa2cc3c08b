#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QEventLoop>
#include <QSemaphore>
#include <QThread>

#include "runtime/mailbox.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

// AsyncWorker is the background thread on which every BLE task runs: a QThread whose run()
// executes a Qt event loop. Tasks are QCoro coroutines; they interleave on the loop only where
// they await, so state shared between one task and its notification callbacks needs no lock.
//
// submit() may be called from any thread. It takes a callable that creates the task, so that the
// coroutine starts on the worker thread (QCoro tasks run as soon as they are called), and returns
// a QFuture that holds the task's result or the exception that ended it. A failing task leaves
// the worker able to run the next one.
//
// Owned by the main window for the life of the process. shutdown() ends the loop for the
// program's exit; the destructor calls it.
namespace orvi {

class AsyncWorker final : public QThread {
    Q_OBJECT

public:
    // Returns once the worker's loop is installed on its thread; submit() may be called then.
    AsyncWorker();
    // Shuts down (without a cancel step) and joins the thread.
    ~AsyncWorker() override;

    template <typename Factory>
    auto submit(Factory factory) {
        using TaskType = std::invoke_result_t<Factory&>;
        using T = typename TaskType::value_type;
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> future = promise->future();
        promise->start();
        _post([promise, factory = std::move(factory), pending = _pending]() mutable {
            _drive<T>(std::move(promise), std::move(factory), std::move(pending));
        }, [promise] {
            promise->setException(std::make_exception_ptr(std::runtime_error("The background worker has stopped")));
            promise->finish();
        });
        return future;
    }

    // Asks the loop to stop once the events ready now have run; tasks still waiting stay unfinished.
    void stop();

    // For the program's exit: runs `cancel` (if set) on the worker thread, where it should make
    // running tasks end (for instance by dropping their connections); lets the loop run until every
    // submitted task has finished or `bound` has passed; runs `cleanup` (if set) on the worker
    // thread, for objects that must be destroyed there; then stops the loop and joins the thread.
    // Returns false when tasks were still unfinished at the bound (their frames are abandoned).
    bool shutdown(const std::function<void()>& cancel, std::chrono::milliseconds bound,
                  const std::function<void()>& cleanup = {});

    // Tasks submitted and not yet finished.
    int pending() const { return _pending->count(); }

protected:
    void run() override;

private:
    // Posts `call` to the loop, or runs `refused` when the loop no longer takes work.
    void _post(std::function<void()> call, const std::function<void()>& refused);

    // The tasks submitted and not yet finished; shutdown() waits on it for them to end.
    class Pending final {
    public:
        void add() {
            std::lock_guard lock(_mutex);
            ++_count;
        }
        void done() {
            {
                std::lock_guard lock(_mutex);
                --_count;
            }
            _none_left.notify_all();
        }
        int count() const {
            std::lock_guard lock(_mutex);
            return _count;
        }
        // True once none is left; false when `deadline` comes first.
        bool wait_until_none(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock lock(_mutex);
            return _none_left.wait_until(lock, deadline, [this] { return _count == 0; });
        }

    private:
        mutable std::mutex _mutex;
        std::condition_variable _none_left;
        int _count = 0;
    };

    template <typename T, typename Factory>
    static QCoro::Task<> _drive(std::shared_ptr<QPromise<T>> promise, Factory factory,
                                std::shared_ptr<Pending> pending) {
        // `factory` lives in this frame until the task ends, so a lambda coroutine's captures stay valid.
        try {
            if constexpr (std::is_void_v<T>) {
                co_await factory();
            } else {
                promise->addResult(co_await factory());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        pending->done();
        promise->finish(); // runs the future's Sync continuations here, on the worker thread
    }

    QEventLoop* loop = nullptr;       // runs on the worker thread
    Mailbox* _mailbox = nullptr;      // lives on the worker thread; target of posted calls
    QSemaphore _started_evt;          // released once `loop` is installed
    std::mutex _post_mutex;           // orders posting against the loop's end
    bool _accepting = false;          // guarded by _post_mutex
    std::shared_ptr<Pending> _pending = std::make_shared<Pending>();
};

} // namespace orvi
