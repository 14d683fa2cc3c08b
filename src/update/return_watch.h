#pragma once

#include "ble/central.h"
#include "update/fw_updater.h"
#include "update/transfer_meter.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <stop_token>

// After an update, whether the device came back from its reboot. It is back once it accepts a
// connection again after it was seen to go away: it closed the update's link itself, or later a link
// the watch held, or it stopped taking connections for a while. A device that reports a firmware
// version other than the one read before the update is back whatever was seen. A device reached
// with its old version (or none) before it went away is held connected until it drops the link
// to restart; one that stays up to the end did not restart. On every backend a connection by
// address also waits for the device to advertise. The watch reads the device's firmware version, if
// it has one, and disconnects. Nothing is written to the device. A device's job runs it when its
// policy asks (the command line's --verify, the window's check in the background after a Done).
// Runs on the central's thread.
namespace orvi::update {

struct ReturnCheck {
    enum class End {
        Back,
        NotBack,      // not reachable at the end, after it went away
        NotRestarted, // reachable, with the version it had, and never seen to go away
        Stopped,
    };
    End end = End::NotBack;
    std::optional<QString> firmware;    // the version it reports once back (escaped); nothing: none or unread
    std::chrono::milliseconds after{0}; // from the start of the watch to the accepted connection
};

// A device that stayed reachable with its old version for the whole check: the log's line and the
// result's reason.
inline constexpr char NOT_RESTARTED_LINE[] = "The device did not restart after the reboot request";


class ReturnWatch final {
public:
    // Waits up to `bound` for the device at `address`, after the update that ended with `update`
    // (the version it read, and whether the device closed the link). Logs "Waiting for the device
    // to come back…" and, unless stopped, the device's return or its absence.
    // A stop requested on `stop`, from any thread, ends the watch at once between attempts (an
    // attempt under way ends first): Stopped, with no line of its own in the log. A watch stopped
    // before it runs logs nothing at all.
    QCoro::Task<ReturnCheck> run(ble::Central& central, QString address, std::chrono::milliseconds bound,
                                 RunLimits limits, RunOutcome update, std::stop_token stop = {});

    QString adapter;    // the local adapter to reach the device through; empty: the default one
    QString log_prefix; // put before each line it logs (the device's address, with several at once)
};

} // namespace orvi::update
