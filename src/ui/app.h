#pragma once

#include "ble/central.h"
#include "runtime/async_worker.h"
#include "runtime/mailbox.h"
#include "station/recording.h"
#include "station/session.h"
#include "update/request.h"
#include "update/transfer_meter.h"
#include "ui/dialogs.h"
#include "ui/history_dialog.h"
#include "ui/station_settings.h"

#include <QFuture>
#include <QMainWindow>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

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

// The updater's one window. Owns the widgets, the background worker, the BLE central that the
// worker uses (which one, the window does not know) and the station session every update runs
// through: a single device is a batch of one, with an advisory check of its return after its
// Done. It installs the log sink that mirrors every log line into the log view.
//
// Threads: every method runs on the GUI thread; the session's runs and the scan run on the worker,
// and what they show is posted to the GUI thread. Closing the window ends any scan or update
// (their link is dropped) before the worker is joined; while an update runs, Quit and the close
// control ask first.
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

// The bounds the window runs with; tests shorten them.
struct Tuning {
    std::chrono::milliseconds scan_time = SCAN_TIME;   // how long a scan looks for devices
    update::RunLimits run_limits;                      // the bounds of an update run
    std::chrono::milliseconds return_check_time{60000}; // the check after a single device's Done
    std::chrono::milliseconds retry_pause{2000};        // before a device's next attempt in a batch
};

class App final : public QMainWindow {
    Q_OBJECT

public:
    // A window over the given central (the program's entry chooses it) and dialogs.
    App(std::unique_ptr<ble::Central> central, std::unique_ptr<Dialogs> dialogs);
    ~App() override;

    // The widgets, as the window lays them out. Tests press and read them as a user would.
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

    // What the program's entry sets up before the window is shown.
    // The central holds simulated devices: the title and the outcome's dialog say so, so that no
    // one takes a demo for a real update; every row of the record says so too.
    void mark_simulated();
    Tuning& tuning() { return _tuning; }
    // How a batch runs; read at start, kept by the settings dialog.
    StationSettings& station() { return _station; }
    // The update record every device's job writes its row to (the program's entry opens it), and
    // which program on which station writes; the operator comes from the station settings.
    void set_record(const station::RecordContext& context);
    // The record could not be opened: said in the log and, once, in a warning; updates go on
    // without a record.
    void record_unavailable(const QString& problem);
    // Sends the record's rows to the shared record at `url` too (empty: none), from a thread of its
    // own, starting with any that wait from before; a URL that cannot be used is said in the log and
    // a warning. After set_record.
    void use_shared_record(const QString& url);

    // Called when the station settings turn the fast link on or off (the program's entry gives it
    // to the central), on the worker's thread, where the central lives.
    std::function<void(bool on)> on_fast_link;

    // The values the widgets hold.
    QString dest_var() const;                // "device" or "sensor"
    QString fw_path_var() const;
    std::optional<int> port_var() const;      // the port field as a whole number, if it is one
    // The address of the first selected device, if any.
    std::optional<QString> selected_address() const;

    // What runs. An update or a batch whose verdicts are not all in yet.
    bool updating() const { return _updating; }
    // The last scan's task (finished once it has ended).
    QFuture<void> scan_task() const { return _scan_future; }

    // The log area's context menu: Copy, Select All, Save Log…, Open Log Folder.
    std::unique_ptr<QMenu> log_menu();
    // The one local file `mime` carries, if it carries exactly one and nothing else.
    static std::optional<QString> dropped_file(const QMimeData* mime);
    // The progress bar at `frac` (0 to 1) of the whole.
    void show_progress(double frac);
    // The worker every Bluetooth task runs on (benchmarks read its thread's time there).
    AsyncWorker& worker() { return *_worker; }
    // The dialogs open now, if any.
    StationSettingsDialog* station_dialog() const { return _station_dialog; }
    HistoryDialog* history_dialog() const { return _history_dialog; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    void _set_image_path(const QString& path);
    void _append_log(const QString& line);
    void _toggle_sensor_inputs();
    void on_scan();
    void on_update();
    void on_browse();
    void on_clear();
    void on_station_settings();
    void on_history();
    void on_save_log();
    void on_open_log_folder();
    // The warning dialog for a request that cannot be sent.
    void _warn(update::RequestProblem problem, const update::RequestInput& input);
    bool _handle_drag(QEvent* event);
    QCoro::Task<> _scan_async();
    // The addresses of the selected devices, in the list's order.
    QStringList _selected_addresses() const;
    // The name the device at `address` advertised in the last scan; empty when it was typed.
    QString _name_of(const QString& address) const;
    void _open_station_settings(const std::vector<ble::AdapterInfo>& present);
    // Stops the session's run before, if one goes on (a single device's check after its Done).
    void _stop_previous();

    // The run of `checked` through the session: each row shows its device's state (with more than
    // one), the bar the whole run's bytes; the verdict, once all are in, in one dialog.
    void _start(station::CheckedRequest checked);
    // The session's events, posted to this thread.
    station::Events _events();
    // The row of `address` shows `state` after its device line; an empty state: the line alone.
    void _show_row(const QString& address, const QString& state);
    void _on_progress(const station::Device& device, const station::Progress& sent,
                      update::TransferMeter::Clock::time_point at);
    void _on_result(const station::Device& device, const station::DeviceResult& result);
    void _on_summary(const station::Summary& summary);
    // `sent` of `total` image bytes acknowledged at `at`: the speed and time left beside the bar.
    void _set_transfer(qint64 sent, qint64 total, update::TransferMeter::Clock::time_point at);
    // The end of an update or a batch: the buttons back, and its dialog ("Done" or "Error") with
    // `text`, marked when the devices are simulated.
    void _show_end(bool ok, const QString& text);
    // The rows the shared record failed to take, said once each time their count changes.
    void _report_shared();
    void _plain_progress();

    // What the window shows of the run in progress (GUI thread).
    struct RunView {
        bool single = true;       // one device: no row states, the single device's dialog texts
        QStringList addresses;    // by the run's device index
        std::vector<std::optional<station::DeviceResult>> results; // each device's verdict, once in
    };
    RunView _run;

    Tuning _tuning;
    StationSettings _station;
    bool _simulated = false; // set by mark_simulated()
    bool _updating = false;
    QFuture<void> _scan_future;
    QFuture<void> _run_future;
    std::stop_source _run_stop; // the session's run in progress: stopped by the next one, a scan or the window's closing
    QPointer<StationSettingsDialog> _station_dialog; // while it is open
    QPointer<HistoryDialog> _history_dialog;         // while it is open
    update::TransferMeter _meter;
    std::optional<update::TransferMeter::Clock::time_point> _painted; // the bar's last change
    std::optional<std::pair<qint64, qint64>> _latest; // the bytes acknowledged last, of the whole
    std::unique_ptr<AsyncWorker> _worker;
    std::unique_ptr<ble::Central> _central;
    std::unique_ptr<station::Session> _session;
    std::unique_ptr<Dialogs> _dialogs;
    Mailbox* _gui_mailbox = nullptr;
    std::shared_ptr<MailboxHandle> _gui; // posts to the GUI thread; closed when the window goes
};

} // namespace orvi::ui
