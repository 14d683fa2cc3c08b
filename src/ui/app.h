#pragma once

#include "ble/central.h"
#include "update/fw_updater.h"
#include "station/batch_run.h"
#include "station/device_job.h"
#include "update/request.h"
#include "update/transfer_meter.h"
#include "runtime/async_worker.h"
#include "runtime/mailbox.h"
#include "ui/dialogs.h"
#include "record/record_server.h"
#include "ui/history_dialog.h"
#include "ui/station_settings.h"

#include <QFuture>
#include <QMainWindow>
#include <QPointer>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

class QAction;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QMenu;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

// The updater's one window. Owns the widgets, the background worker and the BLE central that
// the worker uses (which one, the window does not know), and installs the log sink that mirrors every log line into the log view.
//
// Threads: every method runs on the GUI thread, except _scan_async and the update run (on the
// worker), on_done and _append_log (any thread); these only log and post to the GUI thread.
// Closing the window ends any scan or update (their link is dropped) before the worker is joined;
// while an update runs, Quit and the close control ask first.
namespace orvi::ui {

inline constexpr char WINDOW_TITLE[] = "ORVI Kaleo Updater v1.2";
inline constexpr char WINDOW_ICON[] = "app.ico";
inline constexpr int BASE_SIZE = 12;          // points
inline constexpr double POINT_SCALE = 1.25;   // pixels per point on a standard screen
// What a scan lists and what a request holds are the same for every front end.
using update::DEVICE_BLOCK_SIZE;
using update::DEVICE_NAME_PREFIX;
using update::device_line;
using update::SCAN_TIME;
using update::SENSOR_BLOCK_SIZE;
// Where the folder of the last chosen image is kept between starts (QSettings).
inline constexpr char IMAGE_FOLDER_KEY[] = "image/folder";

// The full path of the data file `rel`: the copy built into the program when there is one,
// otherwise beside the program, otherwise in the current directory.
QString resource_path(const QString& rel);

class App final : public QMainWindow {
    Q_OBJECT

public:
    // A window over the given central (the program's entry chooses it) and dialogs.
    App(std::unique_ptr<ble::Central> central, std::unique_ptr<Dialogs> dialogs);
    ~App() override;

    std::unique_ptr<AsyncWorker> worker;

    QGroupBox* device_frame = nullptr;
    QGroupBox* sensor_frame = nullptr;
    QPushButton* scan_btn = nullptr;
    QListWidget* devices_list = nullptr;
    class PortSpinBox* port_spin = nullptr;
    QLineEdit* part_entry = nullptr;
    QLineEdit* fw_entry = nullptr;
    QPushButton* browse_btn = nullptr;
    QRadioButton* device_radio = nullptr;
    QRadioButton* sensor_radio = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* update_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* quit_btn = nullptr;
    QPlainTextEdit* log_text = nullptr;
    // "Station Settings…" (Ctrl+Comma), also in the device list's context menu.
    QAction* station_settings_action = nullptr;
    // "Update History…" (Ctrl+H), also in the log area's context menu; off without a record.
    QAction* history_action = nullptr;

    // The values the widgets hold.
    QString dest_var() const;                // "device" or "sensor"
    QString fw_path_var() const;
    std::optional<int> port_var() const;      // the port field as a whole number, if it is one

    void on_scan();
    void on_update();
    void on_browse();
    void on_clear();
    void _toggle_sensor_inputs();
    std::optional<QString> _selected_mac() const;
    // The addresses of the selected devices, in the list's order.
    QStringList _selected_macs() const;
    // Opens the station settings (their adapters are asked of the central first, on its thread).
    void on_station_settings();
    // An update or a batch is running.
    bool updating() const;
    void _set_progress(double frac);
    // `sent` of `total` image bytes acknowledged at `at`: the speed and time left beside the bar.
    void _set_transfer(qint64 sent, qint64 total, update::TransferMeter::Clock::time_point at);
    // The run's outcome, as a value (its job has logged its error): finalize posted.
    void on_done(const update::RunOutcome& outcome);
    // The central holds simulated devices: the title and the outcome's dialog say so, so that no
    // one takes a demo for a real update.
    void mark_simulated();
    void finalize(bool ok);
    // The end of an update or a batch: the buttons back, and its dialog ("Done" or "Error") with
    // `text`, marked when the devices are simulated.
    void _show_end(bool ok, const QString& text);
    void _append_log(const QString& line);

    // The log area's context menu: Copy, Select All, Save Log…, Open Log Folder.
    std::unique_ptr<QMenu> log_menu();
    void on_save_log();
    void on_open_log_folder();
    // The one local file `mime` carries, if it carries exactly one and nothing else.
    static std::optional<QString> dropped_file(const QMimeData* mime);

    // How long a scan looks for devices, and the bounds of an update run (tests shorten them).
    std::chrono::milliseconds scan_time = SCAN_TIME;
    update::RunLimits run_limits;
    // How long the check after a Done waits for the device to come back.
    std::chrono::milliseconds return_check_time{60000};
    bool simulated = false; // set by mark_simulated()

    // The future of the update run in progress, if any (tests wait on it).
    QFuture<update::RunOutcome> update_future;
    std::stop_source _update_stop; // the update run in progress: stopped when the window closes
    // The last device's job: after a Done, the check in the background that the device comes
    // back, ended by a scan, an update or the window's closing.
    std::shared_ptr<station::DeviceJob> _job;
    std::stop_source _check_stop;
    void _end_return_check();
    QFuture<void> scan_future;
    // How a batch of several selected devices runs; read at start, kept by the settings dialog.
    StationSettings station;
    std::chrono::milliseconds retry_pause{2000}; // before a device's next attempt in a batch
    QFuture<void> batch_future;                  // the batch in progress, if any (tests wait on it)
    QPointer<StationSettingsDialog> station_dialog; // while it is open
    // The update record every device's job writes its row to (the program's entry opens it), and
    // which program on which station writes; the operator comes from the station settings.
    void set_record(const station::RecordContext& context);
    // The record could not be opened: said in the log and, once, in a warning; updates go on
    // without a record.
    void record_unavailable(const QString& problem);
    station::RecordContext record;
    // Sends the record's rows to the shared record at `url` too (empty: none), from a thread of its
    // own, starting with any that wait from before; a URL that cannot be used is said in the log and
    // a warning. After set_record.
    void use_shared_record(const QString& url);
    void on_history();
    QPointer<HistoryDialog> history_dialog; // while it is open
    // The rows the shared record failed to take, said once each time their count changes.
    void _report_shared();
    std::mutex _sender_mutex; // the sender is woken from the worker, replaced on the GUI thread
    std::unique_ptr<record::RecordSender> _sender;
    int _waiting_said = 0;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    void _set_image_path(const QString& path);
    // The warning dialog for a request that cannot be sent.
    void _warn(update::RequestProblem problem, const update::RequestInput& input);
    bool _handle_drag(QEvent* event);
    QCoro::Task<> _scan_async();

    // A batch of the selected devices, each with `params` but its address, as the station
    // settings say; each row shows its device's state, the bar the whole batch's bytes.
    void _update_batch(const QStringList& addresses, const update::UpdateParams& params);
    // `names`: what each device advertised, by the addresses' places (for the record).
    QCoro::Task<> _batch_async(station::BatchSetup setup, QStringList addresses, QStringList names,
                               StationSettings settings, std::shared_ptr<station::DeviceJob> previous,
                               std::stop_token stop);
    // The name the device at `address` advertised in the last scan; empty when it was typed.
    QString _name_of(const QString& address) const;
    void _open_station_settings(const std::vector<ble::AdapterInfo>& present);
    // The row of `address` shows `state` after its device line; an empty state: the line alone.
    void _show_row(const QString& address, const QString& state);
    void _batch_progress(std::size_t index, qint64 acknowledged, qint64 total, update::TransferMeter::Clock::time_point at);
    void _batch_result(std::size_t index, const station::DeviceResult& result);
    void _finalize_batch();
    // What the window shows of the batch in progress (GUI thread).
    struct BatchView {
        QStringList addresses;         // by the plan's job index
        std::vector<qint64> acknowledged; // the most each device has acknowledged
        std::vector<bool> ok;          // Done or Skipped, once ended
        std::vector<bool> skipped;
        qint64 each = 0;               // image bytes per device
        qint64 total = 0;              // the bytes of every device not skipped
    };
    BatchView _batch;

    void _plain_progress();

    update::TransferMeter _meter;
    std::unique_ptr<ble::Central> _central;
    std::unique_ptr<Dialogs> _dialogs;
    Mailbox* _gui_mailbox = nullptr;
    std::shared_ptr<MailboxHandle> _gui; // posts to the GUI thread; closed when the window goes
};

} // namespace orvi::ui
