#pragma once

#include <QFuture>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// Blocks until `future` has finished or `bound` has passed; returns whether it finished.
// The hand-over goes through a std::mutex, so that ThreadSanitizer sees the worker's writes
// (made before the future finished) as happening before the caller's reads.
template <typename T>
bool wait_for(QFuture<T> future, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    struct State {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    future.then(QtFuture::Launch::Sync, [state](QFuture<T>) {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->finished.notify_all();
    });
    std::unique_lock lock(state->mutex);
    return state->finished.wait_for(lock, bound, [&] { return state->done; });
}
