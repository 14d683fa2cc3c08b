#include "update/return_watch.h"

#include "runtime/log.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>

#include <algorithm>

namespace orvi::update {

namespace {

using namespace std::chrono_literals;

// Pause between two attempts, looked at in slices so that a stop is not kept waiting.
constexpr std::chrono::milliseconds RETRY_PAUSE{250};
// Longest single attempt: a stop waits for the attempt under way, since a connection being made
// cannot be called off on its own.
constexpr std::chrono::milliseconds ATTEMPT_BOUND{5000};
constexpr std::chrono::milliseconds STOP_CHECK{50};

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

QCoro::Task<ReturnCheck> ReturnWatch::run(ble::Central& central, QString address, std::chrono::milliseconds bound,
                                          RunLimits limits) {
    _running = true; // cleared before each co_return
    QElapsedTimer clock;
    clock.start();
    const auto elapsed = [&] { return std::chrono::milliseconds(clock.elapsed()); };
    ReturnCheck check;
    if (_stopped) {
        check.end = ReturnCheck::End::Stopped;
        _running = false;
        co_return check;
    }
    log(log_prefix + QStringLiteral("Waiting for the device to come back\u2026"));
    while (!_stopped && elapsed() < bound) {
        std::unique_ptr<ble::Connection> link;
        try {
            const auto attempt = std::max(1ms, std::min(std::min(limits.connect, ATTEMPT_BOUND), bound - elapsed()));
            link = co_await central.connect_via(adapter, address, attempt);
        } catch (const ble::BleError&) {
            // Not back yet (not advertising, or not taking connections): try again.
        }
        if (link && !_stopped) {
            check.end = ReturnCheck::End::Back;
            check.after = elapsed();
            try {
                check.firmware = co_await read_firmware(*link, limits.firmware_read);
            } catch (const ble::BleError& e) {
                if (!_stopped) {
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
        const auto pause_end = elapsed() + RETRY_PAUSE;
        while (!_stopped && elapsed() < std::min(pause_end, bound)) {
            co_await QCoro::sleepFor(STOP_CHECK);
        }
    }
    if (_stopped) {
        check.end = ReturnCheck::End::Stopped;
        _running = false;
        co_return check;
    }
    if (check.end == ReturnCheck::End::Back) {
        log(log_prefix + (check.firmware ? QStringLiteral("The device is back after %1 (firmware %2)").arg(seconds_text(check.after), *check.firmware)
                                         : QStringLiteral("The device is back after %1").arg(seconds_text(check.after))));
    } else {
        log(log_prefix + QStringLiteral("The device has not come back within %1").arg(bound_text(bound)));
    }
    _running = false;
    co_return check;
}

} // namespace orvi::update
