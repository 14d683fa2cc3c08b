#pragma once

#include "ble/central.h"
#include "protocol/update_state_machine.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <variant>

// The run of one firmware update over a BLE connection, driving a reply state machine of its own:
// it reads the image, connects, sends init, start, the data frames and the reboot request, and
// waits between them on what _notify has seen. Every wait is bounded.
// Created on the GUI thread; once handed to the worker, touched only by the worker thread (a stop
// may come from any thread). Notifications and the run interleave only at the run's suspension
// points, so no lock is needed.
namespace orvi::update {

using protocol::ProgressCallback;

// One update request, as a front end builds it.
struct UpdateParams {
    QString mac;                                 // device address, used unchanged to connect
    QString adapter;                             // the local adapter's address; empty: the default one
    QString fw_path;                             // the image file
    int block_size = 2048;                       // 512 for a sensor, 2048 for the device
    bool is_sensor = false;
    int sensor_port = 1;
    QByteArray sensor_part = QByteArray(5, '\0'); // 5 bytes when valid
};

// Bounds of the run's waits. Every wait for the device ends: the product uses these values,
// tests shorten them.
struct RunLimits {
    std::chrono::milliseconds connect{20000};
    std::chrono::milliseconds connection_event{10000};
    std::chrono::milliseconds reply{30000};
    // 0: a wait ends as soon as what it waits for has happened, woken by the reply handler or by
    // the link's loss. Above 0: it tests its condition every reply_poll instead, for a device that
    // needs that pause between its reply and the next frame (ORVI_REPLY_POLL_MS).
    std::chrono::milliseconds reply_poll{0};
    std::chrono::milliseconds reboot_grace{1000}; // after the reboot request
    std::chrono::milliseconds firmware_read{5000}; // reading the device's firmware version
    int max_sends_per_frame = 20;                 // sends of one frame that the device does not take
};

// Sets what the environment asks for: ORVI_REPLY_POLL_MS, a whole number of milliseconds (0 or
// more), for RunLimits::reply_poll. Returns a message for a value it cannot use, which it ignores.
std::optional<QString> apply_environment(RunLimits& limits);

// How the run's waits ended, for tests and benchmarks: each pause of a wait ends by a wake-up
// (something it waits on may have changed), by a poll, or by its bound.
struct WaitStats {
    int wakeups = 0;
    int polls = 0;
    int timeouts = 0;
};

// Largest image the updater sends. A bigger file is almost surely chosen by mistake: it would be
// read whole into memory and take hours to send.
inline constexpr qint64 MAX_IMAGE_MIB = 32;
inline constexpr qint64 MAX_IMAGE_BYTES = MAX_IMAGE_MIB * 1024 * 1024;

// The warning for an image of `size` bytes above MAX_IMAGE_BYTES.
QString image_too_large_message(qint64 size);

// The image at `path`, read whole, or the line that says why it cannot be sent ("Failed to read FW
// file: …", or the image_too_large_message). Reads in pieces, never past the limit.
std::variant<QByteArray, QString> read_image(const QString& path);

// The error of a run that its stop token stopped.
class UpdateCancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How one run ended: decided once, by the run, and only shown by the front ends.
enum class RunEnd {
    Done,    // the device took the whole image and the reboot request, and did not refuse it
    Failed,  // the device, a bounded wait, the image, the parameters or the link ended it
    Stopped, // its stop token ended it before the device's verdict
    Skipped, // the device already runs the version it was to skip: nothing was written to it
};

// How far the run's reboot phase went.
enum class RebootPhase {
    NotReached,  // the reboot request was not written
    // Every data frame was acknowledged and the link dropped while the reboot request's write was
    // pending: whether the device took the request cannot be told from here (its return can).
    Unconfirmed,
    Requested,   // the reboot request was written and confirmed
    LinkClosed,  // requested, the run Done, and the device dropped the link after it: its reboot
};

// What ended a run that Failed, as far as the run can tell.
enum class RunFault {
    None,    // it did not fail
    Device,  // the device's own answer: an error status, a refusal, an answer out of turn
    Link,    // the connection could not be made, or it was lost
    Timeout, // a bounded wait for the device ran out while the link was up
    Image,   // the image could not be read, or is too large
    Request, // a parameter that cannot be sent (a port outside 0 to 255, a part number)
    Adapter, // no adapter, or Bluetooth off: no other device can be reached through it
    Version, // the version the device reported is one the run may not write over (a newer one)
};

struct RunOutcome {
    RunEnd end = RunEnd::Failed;
    RunFault fault = RunFault::None; // for a Failed run: the kind of its first problem
    // The first problem, as logged: the device's own error stays the reason whatever follows it
    // (a stop, a lost link). Empty when Done.
    QString reason;
    RebootPhase reboot = RebootPhase::NotReached;
    std::optional<QString> firmware_before; // the device's firmware version, read after connecting
    qint64 bytes_acknowledged = 0;      // image bytes the device took
    qint64 bytes_total = 0;
    std::chrono::nanoseconds elapsed{0}; // the whole run, from reading the image to the closed link
    // The error the run ended with (the BLE layer's, or the stop), for run_update's callers.
    std::exception_ptr error;

    bool done() const { return end == RunEnd::Done; }
    bool skipped() const { return end == RunEnd::Skipped; }
    bool reboot_requested() const { return reboot == RebootPhase::Requested || reboot == RebootPhase::LinkClosed; }
    bool reboot_unconfirmed() const { return reboot == RebootPhase::Unconfirmed; }
};

// The log line of a run that ended with `error`: "Update stopped: …" for a stop, else "Update
// failed: …" with the error's description.
QString ended_with_error_line(const std::exception_ptr& error);

// The texts of a stopped run, as its reason.
inline constexpr char STOPPED_REASON[] = "Interrupted";
inline constexpr char STOPPED_AFTER_REBOOT_REQUEST_REASON[] =
    "Interrupted after the reboot request, before the device's answer";

// A firmware version as the radio gave it, made fit to show: decoded as UTF-8, trailing NULs
// dropped, cut at 64 characters, control characters escaped.
QString firmware_text(const QByteArray& raw);

// Reads the firmware version of the device on `client` (the Device Information Service), within
// `bound`: nothing when the device has none; throws BleError when the read fails.
QCoro::Task<std::optional<QString>> read_firmware(ble::Connection& client, std::chrono::milliseconds bound);

// The characteristics of the device's update service, for a backend that must find them.
ble::GattLayout device_gatt_layout();

// What a run does with the firmware version the device reports once connected (nothing: it reported
// none), before it writes anything: goes on, leaves it as it is (Skipped), or refuses to write to it
// (Failed, nothing written).
struct VersionGate {
    enum class Action { Update, Skip, Refuse };
    Action action = Action::Update;
    // Skip: the line the run logs; Refuse: the reason; Update: a line to log, when there is one.
    QString line;
};

class FWUpdater final {
public:
    explicit FWUpdater(ProgressCallback progress = {});

    // Runs one update over `central`, on the worker's event loop, and says how it ended. Never
    // throws. `image`, when given, is sent instead of reading params.fw_path (a batch reads its
    // file once). The connection is closed on every path. Each call is a fresh run: nothing of a
    // run before it carries over.
    // A stop requested on `stop`, from any thread, ends the run at its next suspension point: it
    // writes nothing more (no reboot request either), closes the link and ends Stopped.
    QCoro::Task<RunOutcome> run(ble::Central& central, UpdateParams params, std::optional<QByteArray> image = {},
                                std::stop_token stop = {});

    // run(), as the window reports it: true when Done; false after a logged failure of the
    // device, of a bounded wait, or of the image (unreadable, too large); the run's error
    // rethrown when it ended with one: the BLE layer's (link loss included), a parameter that
    // cannot be sent (a port outside 0 to 255), or UpdateCancelled.
    QCoro::Task<bool> run_update(ble::Central& central, UpdateParams params, std::stop_token stop = {});

    RunLimits limits;
    // The image bytes the device has acknowledged, of the total: at the start, then as frames are
    // acknowledged. Called on the run's thread.
    ProgressCallback progress_cb;
    // Put before every line the run logs (the device's address, with several runs at once).
    QString log_prefix;
    // A device that reports exactly this firmware version once connected is not updated: the run
    // closes the link, writes nothing, and ends Skipped. Nothing: every device is updated.
    std::optional<QString> skip_version;
    // When set, decides instead what the run does with the version the device reports.
    std::function<VersionGate(const std::optional<QString>& reported)> version_gate;
    WaitStats wait_stats; // of the last run
};

} // namespace orvi::update
