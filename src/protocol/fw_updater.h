#pragma once

#include "protocol/frames.h"

#include <QByteArray>
#include <QString>

#include <functional>

// FWUpdater carries one firmware update from start to end: the state machine that
// interprets every notification of the device (_notify) and the run that sends the requests.
// Created on the GUI thread; once handed to the worker, touched only by the worker thread.
// Notifications and the run interleave only at the run's suspension points, so no lock is needed.
namespace orvi::protocol {

using ProgressCallback = std::function<void(double fraction)>;

class FWUpdater {
public:
    static constexpr int FW_UPDATE_IDLE = 0;   // before the device has acknowledged init
    static constexpr int FW_UPDATE_INIT = 1;   // init acknowledged; start pending
    static constexpr int FW_UPDATE_START = 2;  // start acknowledged
    static constexpr int FW_UPDATE_DATA = 3;   // image transfer in progress
    static constexpr int FW_UPDATE_REBOOT = 4; // every image byte acknowledged
    static constexpr int FW_UPDATE_ERROR = 5;  // the device reported an error or answered out of turn

    explicit FWUpdater(ProgressCallback progress = {});

    // The notification callback: interprets one payload of any length. Never throws.
    // `sender` names the characteristic that notified and is not used.
    void _notify(const QString& sender, QByteArrayView data);

    ProgressCallback progress_cb;
    int state = FW_UPDATE_IDLE;
    qint64 bytes_total = 0;
    qint64 bytes_sent = 0;

    // Image bytes carried by the data frame that starts at `bytes_sent`.
    qint64 next_frame_size() const;

    // Read by the run and by tests; written by the run's reset and by _notify.
    bool _rcv_reply = false;
    bool _conn_evt = false;
    bool _is_sensor = false;
    int _block_size = 512;
    QByteArray _enc_bytes;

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
