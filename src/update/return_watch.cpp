#include "update/return_watch.h"

#include "runtime/log.h"

#include <QElapsedTimer>

#include <algorithm>

namespace orvi::update {

namespace {

using namespace std::chrono_literals;

// Pause between two attempts; a stop ends it at once.
constexpr std::chrono::milliseconds RETRY_PAUSE{250};
// Longest single attempt: a stop waits for the attempt under way, since a connection being made
// cannot be called off on its own.
constexpr std::chrono::milliseconds ATTEMPT_BOUND{5000};

} // namespace

QString seconds_text(std::chrono::milliseconds time) {
    return QString::number(double(time.count()) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

QString bound_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) {
        return QStringLiteral("%1 s").arg(bound.count() / 1000);
    }
    return QString::number(double(bound.count()) / 1000.0, 'g', 6) + QStringLiteral(" s");
}

QCoro::Task<> ReturnWatch::ended(std::chrono::milliseconds bound) {
    if (!_running) {
        co_return;
    }
    Wakeup ended;
    _end_waiter = &ended;
    auto waited = ended.wait_for(bound);
    co_await waited;
    _end_waiter = nullptr;
}

QCoro::Task<ReturnCheck> ReturnWatch::run(ble::Central& central, QString address, std::chrono::milliseconds bound,
                                          RunLimits limits) {
    _running = true;
    const ReturnCheck check = co_await _watch(central, std::move(address), bound, limits);
    _running = false;
    if (_end_waiter) {
        _end_waiter->wake();
    }
    co_return check;
}

QCoro::Task<ReturnCheck> ReturnWatch::_watch(ble::Central& central, QString address, std::chrono::milliseconds bound,
                                             RunLimits limits) {
    QElapsedTimer clock;
    clock.start();
    const auto elapsed = [&] { return std::chrono::milliseconds(clock.elapsed()); };
    ReturnCheck check;
    if (stopped()) {
        check.end = ReturnCheck::End::Stopped;
        co_return check;
    }
    Wakeup woken; // by a stop, during a pause between attempts
    const std::stop_callback on_stop(_stop.get_token(), [&woken] { woken.wake_from_any_thread(); });
    log(log_prefix + QStringLiteral("Waiting for the device to come back\u2026"));
    while (!stopped() && elapsed() < bound) {
        std::unique_ptr<ble::Connection> link;
        try {
            const auto attempt = std::max(1ms, std::min(std::min(limits.connect, ATTEMPT_BOUND), bound - elapsed()));
            link = co_await central.connect_via(adapter, address, attempt);
        } catch (const ble::BleError&) {
            // Not back yet (not advertising, or not taking connections): try again.
        }
        if (link && !stopped()) {
            check.end = ReturnCheck::End::Back;
            check.after = elapsed();
            try {
                check.firmware = co_await read_firmware(*link, limits.firmware_read);
            } catch (const ble::BleError& e) {
                if (!stopped()) {
                    log(log_prefix + QStringLiteral("Could not read the device's firmware version: %1").arg(QString::fromUtf8(e.what())));
                }
            }
        }
        if (link) {
            co_await link->close();
        }
        if (check.end == ReturnCheck::End::Back) {
            break;
        }
        const auto pause = std::min(RETRY_PAUSE, bound - elapsed());
        if (!stopped() && pause > 0ms) {
            auto paused = woken.wait_for(pause);
            co_await paused;
        }
    }
    if (stopped()) {
        check.end = ReturnCheck::End::Stopped;
        co_return check;
    }
    if (check.end == ReturnCheck::End::Back) {
        log(log_prefix + (check.firmware ? QStringLiteral("The device is back after %1 (firmware %2)").arg(seconds_text(check.after), *check.firmware)
                                         : QStringLiteral("The device is back after %1").arg(seconds_text(check.after))));
    } else {
        log(log_prefix + QStringLiteral("The device has not come back within %1").arg(bound_text(bound)));
    }
    co_return check;
}

} // namespace orvi::update
