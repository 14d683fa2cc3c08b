#pragma once

#include "protocol/frames.h"

#include <QByteArrayView>
#include <QString>

#include <functional>

// The updater's side of the device's replies: six states, the counters of acknowledged image
// bytes and the flags the update run waits on. _notify interprets every notification: it moves
// the state, counts the bytes the device took, reports progress and logs the device's error codes.
// Pure: bytes in, state and log lines out; no timers, threads or Bluetooth. The update run holds
// one per run and moves it only through the calls below. One thread at a time; the run and _notify
// share it without a lock because they interleave only at the run's suspension points.
namespace orvi::protocol {

// The image bytes the device has acknowledged so far, of `total`.
using ProgressCallback = std::function<void(qint64 acknowledged, qint64 total)>;

class UpdateStateMachine {
public:
    static constexpr int FW_UPDATE_IDLE = 0;   // before the device has acknowledged init
    static constexpr int FW_UPDATE_INIT = 1;   // init acknowledged; start pending
    static constexpr int FW_UPDATE_START = 2;  // start acknowledged
    static constexpr int FW_UPDATE_DATA = 3;   // image transfer in progress
    static constexpr int FW_UPDATE_REBOOT = 4; // every image byte acknowledged
    static constexpr int FW_UPDATE_ERROR = 5;  // the device reported an error or answered out of turn

    explicit UpdateStateMachine(ProgressCallback progress = {});

    // The notification callback: interprets one payload of any length. Never throws.
    // `sender` names the characteristic that notified and is not used.
    void _notify(const QString& sender, QByteArrayView data);

    ProgressCallback progress_cb;
    int state = FW_UPDATE_IDLE;
    qint64 bytes_total = 0;
    qint64 bytes_sent = 0;

    // The first problem of the run, as it was logged (a device error, a wait that ran out, a refusal);
    // empty while none. A front end that reports one line per device shows it.
    QString failure;

    // Put before every line the run logs: with several runs at once, the device's address and ": ",
    // so that a reader can follow one device. Empty by default.
    QString log_prefix;

    // Image bytes carried by the data frame that starts at `bytes_sent`.
    qint64 next_frame_size() const;

    // What the run does to the machine, before and between notifications:
    // the image to be sent, `total` bytes in frames of `block_size` (headers included), to a
    // sensor or to the device (which words the start request's errors); before the first frame;
    void expect_image(qint64 total, int block_size, bool is_sensor);
    // a request is about to go out: its reply is still to come;
    void expect_reply() { _rcv_reply = false; }
    // the start request was acknowledged and the data frames begin.
    void begin_transfer() { state = FW_UPDATE_DATA; }

    // Logs `message`, and keeps it as the failure when it is the run's first problem.
    void _fail(const QString& message);
    // Logs one line of this run.
    void _log(const QString& message) const;

    // Read by the run and by tests; written by the calls above and by _notify (tests set them to
    // put the machine in a given state).
    bool _rcv_reply = false;
    bool _conn_evt = false;
    bool _reboot_accepted = false; // the device answered the reboot request with success
    bool _is_sensor = false;
    int _block_size = 512;

private:
    void _on_idle(QByteArrayView data);
    void _on_init(QByteArrayView data);
    void _on_data(QByteArrayView data);
    void _on_reboot(QByteArrayView data);
    void _report_progress() const;
};

// The log message for an error status in reply to the start request.
QString start_error_message(int status, bool is_sensor);
// The log message for an error status in reply to a data frame.
QString data_error_message(int status);

} // namespace orvi::protocol
