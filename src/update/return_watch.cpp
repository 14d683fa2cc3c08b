#include "update/return_watch.h"

#include "runtime/log.h"
#include "runtime/waits.h"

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

namespace {

// Holds `link` until the device drops it, `bound` passes or `woken` is woken (a stop). True when
// the device dropped it.
QCoro::Task<bool> held_until_dropped(ble::Connection& link, Wakeup& woken, std::chrono::milliseconds bound,
                                     const std::stop_token& stop) {
    QElapsedTimer clock;
    clock.start();
    link.on_link_lost([&woken] { woken.wake(); });
    while (link.is_connected() && !stop.stop_requested() && std::chrono::milliseconds(clock.elapsed()) < bound) {
        auto waited = woken.wait_for(bound - std::chrono::milliseconds(clock.elapsed()));
        co_await waited;
    }
    link.on_link_lost({});
    co_return !link.is_connected();
}

} // namespace

QCoro::Task<ReturnCheck> ReturnWatch::run(ble::Central& central, QString address, std::chrono::milliseconds bound,
                                          RunLimits limits, RunOutcome update, std::stop_token stop) {
    QElapsedTimer clock;
    clock.start();
    const auto elapsed = [&] { return std::chrono::milliseconds(clock.elapsed()); };
    const auto stopped = [&stop] { return stop.stop_requested(); };
    ReturnCheck check;
    if (stopped()) {
        check.end = ReturnCheck::End::Stopped;
        co_return check;
    }
    Wakeup woken; // by a stop, during a pause between attempts or while a link is held
    const std::stop_callback on_stop(stop, [&woken] { woken.wake_from_any_thread(); });
    log(log_prefix + QStringLiteral("Waiting for the device to come back\u2026"));
    // The device closed the update's link itself: it went to restart.
    bool went_away = update.reboot == RebootPhase::LinkClosed || update.reboot == RebootPhase::Unconfirmed;
    bool held_to_the_end = false; // reached unchanged, and it kept the link up until the bound
    while (!stopped() && elapsed() < bound) {
        std::unique_ptr<ble::Connection> link;
        try {
            const auto attempt = std::max(1ms, std::min(std::min(limits.connect, ATTEMPT_BOUND), bound - elapsed()));
            link = co_await central.connect_when_back(adapter, address, attempt);
        } catch (const ble::BleError&) {
            // Not taking connections (not advertising, or refusing): away, or not back yet.
            went_away = true;
        }
        if (link && !stopped()) {
            const auto reached = elapsed();
            std::optional<QString> firmware;
            try {
                firmware = co_await read_firmware(*link, limits.firmware_read);
            } catch (const ble::BleError& e) {
                if (!stopped()) {
                    log(log_prefix + QStringLiteral("Could not read the device's firmware version: %1").arg(QString::fromUtf8(e.what())));
                }
            }
            const bool other_version = firmware && update.firmware_before && *firmware != *update.firmware_before;
            if (went_away || other_version) {
                check.end = ReturnCheck::End::Back;
                check.after = reached;
                check.firmware = firmware;
            } else if (!stopped()) {
                // Still the device from before its restart, as far as can be told: wait for it to
                // drop the link as it restarts.
                const auto left = std::max(0ms, bound - elapsed());
                if (co_await held_until_dropped(*link, woken, left, stop)) {
                    went_away = true;
                } else {
                    held_to_the_end = !stopped();
                }
            }
        }
        if (link) {
            co_await link->close();
        }
        if (check.end == ReturnCheck::End::Back || held_to_the_end) {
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
        QString line = QStringLiteral("The device is back after %1").arg(seconds_text(check.after));
        if (check.firmware) {
            const bool unchanged = update.firmware_before && *check.firmware == *update.firmware_before;
            line += unchanged ? QStringLiteral(" (firmware %1, unchanged)").arg(*check.firmware)
                              : QStringLiteral(" (firmware %1)").arg(*check.firmware);
        }
        log(log_prefix + line);
    } else if (held_to_the_end) {
        check.end = ReturnCheck::End::NotRestarted;
        log(log_prefix + QString::fromLatin1(NOT_RESTARTED_LINE));
    } else {
        log(log_prefix + QStringLiteral("The device has not come back within %1").arg(bound_text(bound)));
    }
    co_return check;
}

} // namespace orvi::update
