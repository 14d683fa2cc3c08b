#pragma once

#include "ble/central.h"
#include "protocol/frames.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

// FWUpdater carries one firmware update from start to end: the state machine that
// interprets every notification of the device (_notify) and the run that sends the requests.
// Created on the GUI thread; once handed to the worker, touched only by the worker thread.
// Notifications and the run interleave only at the run's suspension points, so no lock is needed.
namespace orvi::protocol {

using ProgressCallback = std::function<void(double fraction)>;

// One update request, as the window builds it.
struct UpdateParams {
    QString mac;                                 // device address, used unchanged to connect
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
    std::chrono::milliseconds poll{50};          // sleep between two tests of a wait
    std::chrono::milliseconds reboot_grace{1000}; // after the reboot request
    int max_sends_per_frame = 20;                 // sends of one frame that the device does not take
};

// Largest single write to the request characteristic.
inline constexpr int WRITE_PIECE_SIZE = 240;

class FWUpdater {
public:
    static constexpr int FW_UPDATE_IDLE = 0;   // before the device has acknowledged init
    static constexpr int FW_UPDATE_INIT = 1;   // init acknowledged; start pending
    static constexpr int FW_UPDATE_START = 2;  // start acknowledged
    static constexpr int FW_UPDATE_DATA = 3;   // image transfer in progress
    static constexpr int FW_UPDATE_REBOOT = 4; // every image byte acknowledged
    static constexpr int FW_UPDATE_ERROR = 5;  // the device reported an error or answered out of turn

    explicit FWUpdater(ProgressCallback progress = {});

    // Runs one update over `central`, on the worker's event loop: reads the image, connects,
    // sends init, start, the data frames and the reboot request. True on success; false after a
    // logged failure of the device or of a bounded wait; throws on errors of the BLE layer
    // (link loss included) and on parameters that cannot be sent (a port outside 0 to 255).
    // The connection is closed on every path.
    QCoro::Task<bool> run_update(ble::Central& central, UpdateParams params);

    RunLimits limits;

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
    QCoro::Task<bool> _run_connected(ble::Connection& client, const UpdateParams& params);
    QCoro::Task<> _send_fw_update_data(ble::Connection& client);
    // Polls every limits.poll while `busy` holds; false once `bound` has passed. Throws when the link drops.
    QCoro::Task<bool> _wait_while(const std::function<bool()>& busy, std::chrono::milliseconds bound,
                                  ble::Connection& client);
    QCoro::Task<> _write(ble::Connection& client, const QByteArray& request);
    QCoro::Task<bool> _give_up(ble::Connection& client, const QString& why);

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
