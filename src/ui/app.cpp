#include "ui/app.h"

#include "runtime/log.h"
#include "runtime/log_file.h"
#include "runtime/text.h"
#include "station/scan.h"
#include "ui/port_spin_box.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>


namespace orvi::ui {

namespace {

constexpr int ADDRESS_ROLE = Qt::UserRole; // the address kept with a device line
constexpr int LINE_ROLE = Qt::UserRole + 1; // the device line itself, before any state a batch adds
constexpr int NAME_ROLE = Qt::UserRole + 2; // the name the device advertised, as received
constexpr std::chrono::milliseconds SHUTDOWN_BOUND{5000};
// Longest wait of an update for the end of the check that a stop has ended (an attempt under way
// lasts at most 5 s).
constexpr std::chrono::milliseconds PREVIOUS_CHECK_BOUND{8000};

QString text(const char* s) { return QString::fromUtf8(s); }

int font_pixels() { return int(std::lround(BASE_SIZE * POINT_SCALE)); }

// The application's fonts: BASE_SIZE points at POINT_SCALE pixels per point, as logical pixels,
// so that Qt's own high-DPI scaling still applies on top.
void set_fonts() {
    QFont base = QApplication::font();
    base.setPixelSize(font_pixels());
    QApplication::setFont(base);
    // Qt's counterparts of the text, menu, heading and small-caption fonts follow the
    // application font; the tooltip font is separate.
    QToolTip::setFont(base);
}

// The outcome of a finished run; a run that was abandoned (the worker stopped before it ended)
// ends with an error.
update::RunOutcome read_outcome(const QFuture<update::RunOutcome>& future) {
    if (future.resultCount() > 0) {
        return future.result();
    }
    update::RunOutcome abandoned;
    try {
        QFuture<update::RunOutcome>(future).waitForFinished(); // rethrows a stored error
        abandoned.error = std::make_exception_ptr(std::runtime_error("the update was cancelled"));
    } catch (...) {
        abandoned.error = std::current_exception();
    }
    log(update::ended_with_error_line(abandoned.error)); // the job that logs a run's end never ended
    return abandoned;
}

// The adapters a batch runs on: those the station settings name, of the adapters present and
// switched on, when the computer has more than one; every such adapter when they name none, or
// none of them is there now. With one adapter or none: the system's default, as for one device.
std::vector<ble::AdapterInfo> batch_adapters(const std::vector<ble::AdapterInfo>& present, const QStringList& chosen) {
    std::vector<ble::AdapterInfo> usable;
    for (const ble::AdapterInfo& adapter : present) {
        if (adapter.powered) {
            usable.push_back(adapter);
        }
    }
    if (present.size() <= 1 || usable.empty()) {
        return {station::default_adapter(present)};
    }
    std::vector<ble::AdapterInfo> named;
    for (const ble::AdapterInfo& adapter : usable) {
        if (chosen.contains(adapter.name, Qt::CaseInsensitive) || chosen.contains(adapter.address, Qt::CaseInsensitive)) {
            named.push_back(adapter);
        }
    }
    if (!chosen.isEmpty() && named.empty()) {
        log(QStringLiteral("None of the adapters chosen in Station Settings is here: using every adapter"));
    }
    return named.empty() ? usable : named;
}

// What a device's row says once its job has ended.
QString row_state(const station::DeviceResult& result) {
    if (result.skipped) {
        return QStringLiteral("Skipped (already %1)").arg(result.firmware_before.value_or(QStringLiteral("?")));
    }
    if (result.ok) {
        return result.firmware_after ? QStringLiteral("Done (firmware %1)").arg(*result.firmware_after) : QStringLiteral("Done");
    }
    if (result.stopped) {
        return QStringLiteral("Stopped");
    }
    return QStringLiteral("Error: ") + result.error;
}

} // namespace

QString resource_path(const QString& rel) {
    const QString embedded = QStringLiteral(":/") + rel;
    if (QFileInfo::exists(embedded)) {
        return embedded;
    }
    if (QCoreApplication::instance() != nullptr) {
        const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(rel);
        if (QFileInfo::exists(beside)) {
            return beside;
        }
    }
    return QDir::current().absoluteFilePath(rel);
}

App::App(std::unique_ptr<ble::Central> central, std::unique_ptr<Dialogs> dialogs)
    : _central(std::move(central)), _dialogs(std::move(dialogs)) {
    set_fonts();
    setWindowTitle(text(WINDOW_TITLE));
    const QIcon icon(resource_path(text(WINDOW_ICON)));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
        setWindowIcon(icon);
    }
    resize(980, 640);
    setMinimumSize(900, 600);

    _gui_mailbox = new Mailbox(this);
    _gui = std::make_shared<MailboxHandle>(_gui_mailbox);
    worker = std::make_unique<AsyncWorker>();

    station = StationSettings::load(QSettings());
    _build();
    set_log_sink([gui = _gui, self = this](const QString& line) {
        if (!gui->post([self, line] { self->_append_log(line); })) {
            throw std::runtime_error("the window is gone");
        }
    });
    _toggle_sensor_inputs();
}

App::~App() {
    set_log_sink({});
    _gui->close();
    // End what still runs (a dropped link ends a run at its next wait), then destroy the
    // central on the worker thread, where its Bluetooth objects live.
    // A run still going is stopped as the command line stops one, so that its record says it
    // was stopped: a link dropped for the quit is not the device's reboot.
    ble::Central* central = _central.get();
    _end_return_check(); // not an update: it ends without a question
    worker->shutdown([central, update = _update_stop] {
        update.request_stop();
        central->shutdown();
    }, SHUTDOWN_BOUND,
                     [this] { _central.reset(); });
    worker.reset();
    _central.reset(); // if the worker could not take it
    if (record.store) {
        record.store->on_written = {}; // no row comes any more; the store outlives the window
    }
}

void App::_build() {
    auto* container = new QWidget(this);
    setCentralWidget(container);
    auto* rows = new QVBoxLayout(container);
    rows->setContentsMargins(10, 10, 10, 10);
    rows->setSpacing(0);

    // 1. Device and Sensor groups.
    auto* top = new QHBoxLayout();
    top->setSpacing(10);
    device_frame = new QGroupBox(QStringLiteral("Device"), container);
    auto* device_column = new QVBoxLayout(device_frame);
    device_column->setContentsMargins(0, 0, 0, 0);
    device_column->setSpacing(0);
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(0, 6, 6, 6);
    bar->addStretch(1);
    scan_btn = new QPushButton(QStringLiteral("Scan"), device_frame);
    bar->addWidget(scan_btn);
    device_column->addLayout(bar);
    devices_list = new QListWidget(device_frame);
    // Several devices at once: Ctrl+click, Shift+click, Shift+arrows, Ctrl+A; a plain click picks one.
    devices_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    const int line_height = devices_list->fontMetrics().lineSpacing() + 2;
    devices_list->setMinimumHeight(line_height * 8 + 2 * devices_list->frameWidth());
    auto* list_box = new QVBoxLayout();
    list_box->setContentsMargins(8, 6, 8, 6);
    list_box->addWidget(devices_list);
    device_column->addLayout(list_box, 1);
    top->addWidget(device_frame, 1);

    sensor_frame = new QGroupBox(QStringLiteral("Sensor"), container);
    auto* form = new QGridLayout(sensor_frame);
    form->setContentsMargins(8, 6, 8, 6);
    QFont label_font(QStringLiteral("Arial"));
    label_font.setPixelSize(font_pixels());
    auto* port_label = new QLabel(QStringLiteral("Port:"), sensor_frame);
    auto* part_label = new QLabel(QStringLiteral("Part Number:"), sensor_frame);
    for (QLabel* label : {port_label, part_label}) {
        label->setFont(label_font);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    port_spin = new PortSpinBox(sensor_frame);
    part_entry = new QLineEdit(sensor_frame);
    port_label->setBuddy(port_spin);
    part_label->setBuddy(part_entry);
    part_entry->setMinimumWidth(part_entry->fontMetrics().averageCharWidth() * 24);
    part_entry->setText(QString::fromLatin1(update::DEFAULT_PART_NUMBER));
    form->addWidget(port_label, 0, 0);
    form->addWidget(port_spin, 0, 1, Qt::AlignLeft);
    form->addWidget(part_label, 1, 0);
    form->addWidget(part_entry, 1, 1, Qt::AlignLeft);
    form->setHorizontalSpacing(6);
    form->setColumnMinimumWidth(2, 12); // with the spacing, 18 px right of the fields
    form->setRowStretch(2, 1);          // the fields stay at the top when the row is taller
    top->addWidget(sensor_frame, 0);
    rows->addLayout(top);

    // 2. Image.
    auto* image_row = new QHBoxLayout();
    image_row->setContentsMargins(0, 10, 0, 6);
    image_row->setSpacing(6);
    auto* image_label = new QLabel(QStringLiteral("Firmware Image:"), container);
    image_row->addWidget(image_label);
    fw_entry = new QLineEdit(container);
    image_label->setBuddy(fw_entry);
    image_row->addWidget(fw_entry, 1);
    browse_btn = new QPushButton(QStringLiteral("Browse\u2026"), container);
    image_row->addWidget(browse_btn);
    rows->addLayout(image_row);

    // 3. Destination.
    auto* dest_row = new QHBoxLayout();
    dest_row->setContentsMargins(0, 0, 0, 10);
    dest_row->setSpacing(0);
    dest_row->addWidget(new QLabel(QStringLiteral("Destination:"), container));
    dest_row->addSpacing(10);
    device_radio = new QRadioButton(QStringLiteral("Device"), container);
    sensor_radio = new QRadioButton(QStringLiteral("Sensor"), container);
    auto* dest_group = new QButtonGroup(container);
    dest_group->addButton(device_radio);
    dest_group->addButton(sensor_radio);
    device_radio->setChecked(true);
    dest_row->addWidget(device_radio);
    dest_row->addSpacing(10);
    dest_row->addWidget(sensor_radio);
    dest_row->addStretch(1);
    rows->addLayout(dest_row);

    // 4. Progress and actions.
    auto* action_row = new QHBoxLayout();
    action_row->setSpacing(0);
    action_row->addWidget(new QLabel(QStringLiteral("Progress:"), container));
    action_row->addSpacing(6);
    progress = new QProgressBar(container);
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setOrientation(Qt::Horizontal);
    action_row->addWidget(progress, 1);
    action_row->addSpacing(10);
    update_btn = new QPushButton(QStringLiteral("Update"), container);
    clear_btn = new QPushButton(QStringLiteral("Clear"), container);
    quit_btn = new QPushButton(QStringLiteral("Quit"), container);
    for (QPushButton* b : {update_btn, clear_btn}) {
        action_row->addSpacing(10);
        action_row->addWidget(b);
        action_row->addSpacing(6);
    }
    action_row->addWidget(quit_btn);
    rows->addLayout(action_row);

    // 5. Logs.
    rows->addSpacing(10);
    auto* logs = new QGroupBox(QStringLiteral("Logs"), container);
    auto* logs_box = new QVBoxLayout(logs);
    logs_box->setContentsMargins(8, 8, 8, 8);
    log_text = new QPlainTextEdit(logs);
    log_text->setWordWrapMode(QTextOption::WordWrap);
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setMinimumHeight(log_text->fontMetrics().lineSpacing() * 12);
    log_text->setTabChangesFocus(true); // Tab moves on instead of typing a tab character
    log_text->setContextMenuPolicy(Qt::CustomContextMenu);
    logs_box->addWidget(log_text);
    rows->addWidget(logs, 1);

    // Names for assistive technology, without the labels' colons.
    fw_entry->setAccessibleName(QStringLiteral("Firmware Image"));
    port_spin->setAccessibleName(QStringLiteral("Port"));
    part_entry->setAccessibleName(QStringLiteral("Part Number"));
    devices_list->setAccessibleName(QStringLiteral("Devices"));
    progress->setAccessibleName(QStringLiteral("Progress"));
    log_text->setAccessibleName(QStringLiteral("Logs"));

    // Tab follows the layout: top to bottom, left to right.
    const QList<QWidget*> tab_chain = {scan_btn,  devices_list, port_spin,  part_entry, fw_entry, browse_btn,
                                       device_radio, sensor_radio, update_btn, clear_btn, quit_btn, log_text};
    for (qsizetype i = 1; i < tab_chain.size(); ++i) {
        setTabOrder(tab_chain[i - 1], tab_chain[i]);
    }

    // A file dropped anywhere on the window, the text fields included, is the image.
    setAcceptDrops(true);
    for (QWidget* child : findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }

    connect(scan_btn, &QPushButton::clicked, this, &App::on_scan);
    connect(browse_btn, &QPushButton::clicked, this, &App::on_browse);
    connect(update_btn, &QPushButton::clicked, this, &App::on_update);
    connect(clear_btn, &QPushButton::clicked, this, &App::on_clear);
    connect(quit_btn, &QPushButton::clicked, this, &QWidget::close);
    connect(device_radio, &QRadioButton::toggled, this, &App::_toggle_sensor_inputs);
    connect(sensor_radio, &QRadioButton::toggled, this, &App::_toggle_sensor_inputs);
    // The station settings: Ctrl+Comma anywhere in the window, and the device list's context menu.
    station_settings_action = new QAction(QStringLiteral("Station Settings\u2026"), this);
    station_settings_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    station_settings_action->setShortcutContext(Qt::WindowShortcut);
    addAction(station_settings_action);
    devices_list->setContextMenuPolicy(Qt::ActionsContextMenu);
    devices_list->addAction(station_settings_action);
    connect(station_settings_action, &QAction::triggered, this, &App::on_station_settings);
    history_action = new QAction(QStringLiteral("Update History\u2026"), this);
    history_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    history_action->setShortcutContext(Qt::WindowShortcut);
    history_action->setEnabled(false); // until a record is set
    addAction(history_action);
    connect(history_action, &QAction::triggered, this, &App::on_history);
    connect(log_text, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        const std::unique_ptr<QMenu> menu = log_menu();
        menu->exec(log_text->viewport()->mapToGlobal(pos));
    });
}

QString App::dest_var() const {
    return sensor_radio->isChecked() ? QStringLiteral("sensor") : QStringLiteral("device");
}

QString App::fw_path_var() const { return fw_entry->text(); }

std::optional<int> App::port_var() const { return port_spin->port(); }

void App::_append_log(const QString& line) {
    log_text->appendPlainText(line);
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

void App::_toggle_sensor_inputs() {
    const bool sensor = dest_var() == QLatin1String("sensor");
    port_spin->setEnabled(sensor);
    part_entry->setEnabled(sensor);
}

void App::on_browse() {
    const QString folder = QSettings().value(QLatin1String(IMAGE_FOLDER_KEY)).toString();
    const auto path = _dialogs->open_file(this, QStringLiteral("Select the firmware image file\u2026"),
                                          QStringLiteral("Encrypted FW (*.enc);;All files (*)"), folder);
    if (path) {
        _set_image_path(*path);
    }
}

void App::_set_image_path(const QString& path) {
    fw_entry->setText(path);
    QSettings().setValue(QLatin1String(IMAGE_FOLDER_KEY), QFileInfo(path).absolutePath());
}

// ---- dropping an image -----------------------------------------------------------------------

std::optional<QString> App::dropped_file(const QMimeData* mime) {
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) {
        return std::nullopt;
    }
    const QString path = urls.front().toLocalFile();
    if (!QFileInfo(path).isFile()) {
        return std::nullopt;
    }
    return QDir::toNativeSeparators(path);
}

// A drag that carries addresses is the window's, wherever it is: one file is accepted, anything
// else refused. Other drags (plain text onto a field) are left to the widget under them.
bool App::_handle_drag(QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (!drop->mimeData()->hasUrls()) {
            return false;
        }
        const auto file = dropped_file(drop->mimeData());
        if (!file) {
            drop->ignore();
            return true;
        }
        if (event->type() == QEvent::Drop) {
            _set_image_path(*file);
        }
        drop->acceptProposedAction();
        return true;
    }
    default:
        return false;
    }
}

bool App::eventFilter(QObject* watched, QEvent* event) {
    return _handle_drag(event) || QMainWindow::eventFilter(watched, event);
}

void App::dragEnterEvent(QDragEnterEvent* event) {
    if (!_handle_drag(event)) {
        event->ignore();
    }
}

void App::dragMoveEvent(QDragMoveEvent* event) {
    if (!_handle_drag(event)) {
        event->ignore();
    }
}

void App::dropEvent(QDropEvent* event) {
    if (!_handle_drag(event)) {
        event->ignore();
    }
}

// ---- the log area's menu ---------------------------------------------------------------------

std::unique_ptr<QMenu> App::log_menu() {
    // The editor's own Copy and Select All, with their shortcuts and states; the log is a record,
    // so its other entries (Undo, Cut, Paste, Delete) are left out.
    std::unique_ptr<QMenu> menu(log_text->createStandardContextMenu());
    for (QAction* action : menu->actions()) {
        if (action->objectName() != QLatin1String("edit-copy") &&
            action->objectName() != QLatin1String("select-all")) {
            menu->removeAction(action);
        }
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Save Log\u2026")), &QAction::triggered, this, &App::on_save_log);
    QAction* open_folder = menu->addAction(QStringLiteral("Open Log Folder"));
    open_folder->setEnabled(log_file() != nullptr);
    connect(open_folder, &QAction::triggered, this, &App::on_open_log_folder);
    menu->addSeparator();
    menu->addAction(history_action);
    return menu;
}

void App::on_save_log() {
    const QString name =
        QStringLiteral("orvi-log-%1.log").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss")));
    const QString suggested =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(name);
    const auto path = _dialogs->save_file(this, QStringLiteral("Save Log"),
                                          QStringLiteral("Log files (*.log);;All files (*)"), suggested);
    if (!path) {
        return;
    }
    QByteArray bytes = log_text->toPlainText().toUtf8();
    if (!bytes.isEmpty() && !bytes.endsWith('\n')) {
        bytes += '\n';
    }
    QSaveFile file(*path); // all or nothing: an earlier file is kept if writing fails
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        _dialogs->warning(this, QStringLiteral("Save Log"),
                          QStringLiteral("Could not save the log to %1: %2")
                              .arg(QDir::toNativeSeparators(*path), file.errorString()));
    }
}

void App::on_open_log_folder() {
    const auto file = log_file();
    if (!file) {
        return;
    }
    const QString folder = file->folder();
    QDir().mkpath(folder); // before the first line of the day, it may not exist yet
    if (!_dialogs->open_folder(folder)) {
        log(QStringLiteral("Cannot open the log folder %1").arg(QDir::toNativeSeparators(folder)));
    }
}

// ---- quitting --------------------------------------------------------------------------------

bool App::updating() const { return !update_future.isFinished() || !batch_future.isFinished(); }

void App::closeEvent(QCloseEvent* event) {
    if (updating() && !_dialogs->confirm(this, QStringLiteral("Quit"),
                                       QStringLiteral("An update is running. Stop it and quit?"),
                                       QStringLiteral("Stop and Quit"), QStringLiteral("Keep Updating"))) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event); // the window goes; its destructor drops the link
}

void App::on_clear() {
    log_text->clear();
    progress->setValue(0);
    if (!updating()) { // the rows of a batch keep their states until the next Scan or Clear
        for (int row = 0; row < devices_list->count(); ++row) {
            QListWidgetItem* item = devices_list->item(row);
            item->setText(item->data(LINE_ROLE).toString());
        }
    }
}

// ---- scanning --------------------------------------------------------------------------------

void App::_end_return_check() { _check_stop.request_stop(); }

void App::on_scan() {
    _end_return_check();
    scan_btn->setEnabled(false);
    devices_list->clear();
    scan_future = worker->submit([this]() -> QCoro::Task<> { co_await _scan_async(); });
    scan_future.then(QtFuture::Launch::Sync, [gui = _gui, this](const QFuture<void>&) {
        gui->post([this] { scan_btn->setEnabled(true); });
    });
}

QCoro::Task<> App::_scan_async() {
    // The default adapter; the scan logs its own lines.
    std::vector<ble::AdapterInfo> adapters(1);
    const auto found = co_await station::scan_adapters(*_central, std::move(adapters), scan_time);
    if (!found) {
        co_return;
    }
    _gui->post([this, kept = *found] {
        devices_list->clear();
        for (const auto& heard : kept) {
            auto* item = new QListWidgetItem(heard.device.line, devices_list);
            item->setData(ADDRESS_ROLE, heard.device.address);
            item->setData(LINE_ROLE, heard.device.line);
            item->setData(NAME_ROLE, heard.device.name);
        }
    });
}

std::optional<QString> App::_selected_mac() const {
    const auto selected = devices_list->selectedItems();
    if (selected.isEmpty()) {
        return std::nullopt;
    }
    const QString address = selected.first()->data(ADDRESS_ROLE).toString();
    if (address.isEmpty()) {
        return std::nullopt;
    }
    return address;
}

QString App::_name_of(const QString& address) const {
    for (int row = 0; row < devices_list->count(); ++row) {
        const QListWidgetItem* item = devices_list->item(row);
        if (item->data(ADDRESS_ROLE).toString().compare(address, Qt::CaseInsensitive) == 0) {
            return item->data(NAME_ROLE).toString();
        }
    }
    return {}; // typed, not heard
}

QStringList App::_selected_macs() const {
    QStringList addresses;
    for (int row = 0; row < devices_list->count(); ++row) {
        const QListWidgetItem* item = devices_list->item(row);
        if (item->isSelected() && !item->data(ADDRESS_ROLE).toString().isEmpty()) {
            addresses.append(item->data(ADDRESS_ROLE).toString());
        }
    }
    return addresses;
}

// ---- the update request ----------------------------------------------------------------------

void App::on_update() {
    const QStringList selected = _selected_macs();
    std::optional<QString> mac = _selected_mac();
    if (!mac) {
        mac = _dialogs->ask_text(this, QStringLiteral("Device MAC address"),
                                 QStringLiteral("Enter device MAC address (e.g., AA:BB:CC:DD:EE:FF):"));
    }
    update::RequestInput input;
    input.address = mac.value_or(QString());
    input.image_path = fw_path_var();
    input.sensor = dest_var() == QLatin1String("sensor");
    input.port = port_var();
    input.part_number = part_entry->text();
    auto checked = update::check_request(input);
    if (const auto* problem = std::get_if<update::RequestProblem>(&checked)) {
        _warn(*problem, input);
        return;
    }
    const update::UpdateParams params = std::get<update::UpdateParams>(std::move(checked));
    if (selected.size() > 1) {
        _update_batch(selected, params);
        return;
    }

    update_btn->setEnabled(false);
    scan_btn->setEnabled(false);
    progress->setValue(0);
    _plain_progress();

    station::JobSetup setup;
    setup.params = params;
    setup.limits = run_limits;
    setup.policy.check = true;
    setup.policy.time = return_check_time;
    setup.policy.advisory = true; // the outcome shown is the run's; the check adds what it finds
    setup.record = record;
    setup.record.operator_name = station.operator_name;
    setup.device_name = _name_of(params.mac);
    auto job = std::make_shared<station::DeviceJob>();
    // Called on the worker by the reply handler, which has just updated the counts read here.
    job->on_progress = [gui = _gui, this](qint64 sent, qint64 total) {
        const auto at = update::TransferMeter::Clock::now();
        gui->post([this, sent, total, at] { _set_transfer(sent, total, at); });
    };
    const std::shared_ptr<station::DeviceJob> previous = std::exchange(_job, job);
    _end_return_check();
    _check_stop = {};
    _update_stop = {};
    update_future = worker->submit([job, setup, central = _central.get(), previous,
                                    stop = _update_stop.get_token()]() -> QCoro::Task<update::RunOutcome> {
        // A check still closing its link to the device must not close this update's link with it.
        if (previous) {
            co_await previous->ended(PREVIOUS_CHECK_BOUND);
        }
        co_return co_await job->update(*central, setup, stop);
    });
    update_future.then(QtFuture::Launch::Sync, [this, job, setup, central = _central.get(),
                                                check_stop = _check_stop](const QFuture<update::RunOutcome>& done) {
        const update::RunOutcome outcome = read_outcome(done);
        on_done(outcome);
        // After a Done, a check in the background that the device comes back from its reboot; it
        // disables nothing and changes nothing of the outcome shown. Either way the job ends with
        // its result, which goes to the record.
        station::JobSetup ending = setup;
        ending.policy.check = outcome.done() && !outcome.error;
        worker->submit([job, ending, central, outcome, stop = check_stop.get_token()]() -> QCoro::Task<> {
            co_await job->finish(*central, ending, outcome, stop);
        });
    });
}

// ---- a batch of several devices ------------------------------------------------------------------

void App::_update_batch(const QStringList& addresses, const update::UpdateParams& params) {
    // Read once, so that every device gets the same bytes.
    auto read = update::read_image(params.fw_path);
    if (const auto* problem = std::get_if<QString>(&read)) {
        _dialogs->warning(this, QStringLiteral("Missing file"), *problem);
        return;
    }
    station::BatchSetup setup;
    setup.params = params;
    setup.image = std::get<QByteArray>(std::move(read));
    setup.limits = run_limits;
    // The version read after connecting is the device's own: a sensor's is not known.
    std::optional<QString> expect;
    if (!params.is_sensor && !station.expect_version.isEmpty()) {
        expect = station.expect_version;
    }
    setup.policy.check = station.check_return || expect.has_value();
    setup.policy.time = std::chrono::seconds(station.return_seconds);
    setup.policy.expect_version = expect;
    setup.policy.skip_current = expect.has_value() && station.skip_current;
    setup.retries = station.retries;
    setup.retry_pause = retry_pause;
    setup.simulated = simulated;
    setup.several_at_once = true; // each line of a device's run begins with its address
    setup.record = record;
    setup.record.operator_name = station.operator_name;
    QStringList names;
    for (const QString& address : addresses) {
        names.append(_name_of(address));
    }

    update_btn->setEnabled(false);
    scan_btn->setEnabled(false);
    progress->setValue(0);
    _plain_progress();
    const auto count = std::size_t(addresses.size());
    _batch = BatchView{addresses, std::vector<qint64>(count, 0), std::vector<bool>(count, false),
                       std::vector<bool>(count, false), setup.image.size(), setup.image.size() * qint64(count)};
    _meter.start(_batch.total);
    for (const QString& address : addresses) {
        _show_row(address, QStringLiteral("waiting"));
    }

    const std::shared_ptr<station::DeviceJob> previous = std::exchange(_job, nullptr);
    _end_return_check();
    _check_stop = {};
    _update_stop = {};
    batch_future = worker->submit([this, setup = std::move(setup), addresses, names, settings = station, previous,
                                   stop = _update_stop.get_token()]() -> QCoro::Task<> {
        co_await _batch_async(setup, addresses, names, settings, previous, stop);
    });
    batch_future.then(QtFuture::Launch::Sync, [gui = _gui, this](const QFuture<void>&) {
        gui->post([this] { _finalize_batch(); });
    });
}

QCoro::Task<> App::_batch_async(station::BatchSetup setup, QStringList addresses, QStringList names,
                                StationSettings settings, std::shared_ptr<station::DeviceJob> previous,
                                std::stop_token stop) {
    // A check still closing its link to a device must not close a link of the batch with it.
    if (previous) {
        co_await previous->ended(PREVIOUS_CHECK_BOUND);
    }
    setup.adapters = batch_adapters(_central->adapters(), settings.adapters);
    const std::size_t adapter_count = setup.adapters.size();
    station::BatchRun batch(std::move(setup), station::BatchPlan(adapter_count, settings.per_adapter, false));
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        batch.plan().add(addresses[i], {}, names.value(i));
    }
    // Called on this thread; what they show is posted to the window's.
    batch.on_start = [gui = _gui, this, &addresses](std::size_t index) {
        gui->post([this, address = addresses[qsizetype(index)]] { _show_row(address, QStringLiteral("0%")); });
    };
    batch.on_progress = [gui = _gui, this](std::size_t index, qint64 acknowledged, qint64 total) {
        const auto at = update::TransferMeter::Clock::now();
        gui->post([this, index, acknowledged, total, at] { _batch_progress(index, acknowledged, total, at); });
    };
    batch.on_result = [gui = _gui, this](std::size_t index, const station::DeviceResult& result) {
        gui->post([this, index, result] { _batch_result(index, result); });
        return true;
    };
    co_await batch.run(*_central, stop);
    const station::BatchPlan& plan = batch.plan();
    for (const std::size_t index : plan.not_started()) {
        station::DeviceResult result = station::not_tried_result(plan.job(index).address, plan.stop_reason());
        result.simulated = simulated;
        _gui->post([this, index, result] { _batch_result(index, result); });
    }
}

void App::_show_row(const QString& address, const QString& state) {
    for (int row = 0; row < devices_list->count(); ++row) {
        QListWidgetItem* item = devices_list->item(row);
        if (item->data(ADDRESS_ROLE).toString() == address) {
            const QString line = item->data(LINE_ROLE).toString();
            QString shown = line;
            while (shown.endsWith(u' ')) { // a line without a signal strength ends in a space
                shown.chop(1);
            }
            // A state may hold text from the radio (a version): shown escaped, as the line is.
            item->setText(state.isEmpty() ? line : shown + QStringLiteral(" \u2014 ") + escape_control(state));
        }
    }
}

void App::_batch_progress(std::size_t index, qint64 acknowledged, qint64 total, update::TransferMeter::Clock::time_point at) {
    if (index >= _batch.acknowledged.size()) {
        return;
    }
    _show_row(_batch.addresses[qsizetype(index)], QStringLiteral("%1%").arg(update::TransferMeter::percent(acknowledged, total)));
    // A retry sends the whole image again: the batch's bar holds until it passes the earlier try.
    _batch.acknowledged[index] = std::max(_batch.acknowledged[index], acknowledged);
    qint64 sum = 0;
    for (const qint64 bytes : _batch.acknowledged) {
        sum += bytes;
    }
    _set_transfer(sum, _batch.total, at);
}

void App::_batch_result(std::size_t index, const station::DeviceResult& result) {
    if (index >= _batch.ok.size()) {
        return;
    }
    _show_row(_batch.addresses[qsizetype(index)], row_state(result));
    _batch.ok[index] = result.ok;
    if (result.skipped && !_batch.skipped[index]) {
        _batch.skipped[index] = true; // nothing of its image is to be sent
        _batch.total -= _batch.each;
        _batch.acknowledged[index] = 0;
    }
}

void App::_finalize_batch() {
    const int total = int(_batch.addresses.size());
    int done = 0;
    QStringList failed;
    for (int i = 0; i < total; ++i) {
        if (!_batch.ok[std::size_t(i)]) {
            failed.append(_batch.addresses[i]);
        } else if (!_batch.skipped[std::size_t(i)]) {
            ++done;
        }
    }
    if (!failed.isEmpty()) {
        // Update again re-runs exactly the devices that failed.
        devices_list->clearSelection();
        for (int row = 0; row < devices_list->count(); ++row) {
            QListWidgetItem* item = devices_list->item(row);
            if (failed.contains(item->data(ADDRESS_ROLE).toString())) {
                item->setSelected(true);
            }
        }
    }
    _show_end(failed.isEmpty(),
              failed.isEmpty()
                  ? QStringLiteral("Firmware update sequence finished on %1 devices. They may reboot.").arg(done)
                  : QStringLiteral("Firmware update failed on %1 of %2 devices. See logs.").arg(failed.size()).arg(total));
}

// ---- the update record ---------------------------------------------------------------------------

void App::set_record(const station::RecordContext& context) {
    record = context;
    history_action->setEnabled(record.store != nullptr);
    if (record.store) {
        // Called on the thread that wrote the row: the worker's.
        record.store->on_written = [this] {
            const std::lock_guard lock(_sender_mutex);
            if (_sender) {
                _sender->wake();
            }
        };
    }
}

void App::use_shared_record(const QString& url) {
    if (!record.store) {
        return;
    }
    std::unique_ptr<record::RecordSender> previous;
    {
        const std::lock_guard lock(_sender_mutex);
        previous = std::move(_sender);
    }
    previous.reset(); // what it had not sent waits, marked, for the next one
    _waiting_said = 0;
    record.store->set_shared(false);
    if (url.trimmed().isEmpty()) {
        return;
    }
    auto parsed = record::parse_server_url(url);
    if (const auto* problem = std::get_if<QString>(&parsed)) {
        log(*problem + QStringLiteral(": the rows stay on this computer"));
        // Once the window is up, when this comes at its start.
        QTimer::singleShot(0, this, [this, problem = *problem] {
            _dialogs->warning(this, QStringLiteral("Shared Record"), problem + QStringLiteral(".\n\nThe rows stay on this computer."));
        });
        return;
    }
    const auto& server = std::get<record::ServerAddress>(parsed);
    log(QStringLiteral("Shared update record: %1").arg(server.shown));
    record.store->set_shared(true);
    const std::lock_guard lock(_sender_mutex);
    _sender = std::make_unique<record::RecordSender>(*record.store, server);
    _sender->wake(); // the rows an earlier run left waiting
}

void App::_report_shared() {
    const std::lock_guard lock(_sender_mutex);
    if (!_sender) {
        return;
    }
    // Only once the server has failed: a row on its way is not waiting.
    const record::SendReport report = _sender->settle(std::chrono::milliseconds(0));
    if (report.problem && report.waiting != _waiting_said) {
        _waiting_said = report.waiting;
        if (const auto line = record::waiting_line(report, _sender->server())) {
            log(*line);
        }
    }
}

void App::record_unavailable(const QString& problem) {
    log(problem + QStringLiteral(": updates go on without a record"));
    // Once the window is up, so that the warning has a window to belong to.
    QTimer::singleShot(0, this, [this, problem] {
        _dialogs->warning(this, QStringLiteral("No Update Record"),
                          problem + QStringLiteral(".\n\nUpdates go on, but none of them is recorded."));
    });
}

void App::on_history() {
    if (!record.store) {
        return;
    }
    if (history_dialog) {
        history_dialog->raise();
        history_dialog->activateWindow();
        return;
    }
    history_dialog = new HistoryDialog(*record.store, *_dialogs, this);
    history_dialog->setAttribute(Qt::WA_DeleteOnClose);
    history_dialog->open();
}

// ---- the station settings ------------------------------------------------------------------------

void App::on_station_settings() {
    if (station_dialog) {
        station_dialog->raise();
        station_dialog->activateWindow();
        return;
    }
    // The adapters present, asked of the central on its own thread (it may ask the system).
    auto present = worker->submit([central = _central.get()]() -> QCoro::Task<std::vector<ble::AdapterInfo>> {
        co_return central->adapters();
    });
    present.then(QtFuture::Launch::Sync, [gui = _gui, this](const QFuture<std::vector<ble::AdapterInfo>>& asked) {
        std::vector<ble::AdapterInfo> list;
        if (asked.resultCount() > 0) {
            list = asked.result();
        }
        gui->post([this, list] { _open_station_settings(list); });
    });
}

void App::_open_station_settings(const std::vector<ble::AdapterInfo>& present) {
    if (station_dialog) {
        return;
    }
    station_dialog = new StationSettingsDialog(station, present, this);
    station_dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(station_dialog, &QDialog::accepted, this, [this, dialog = station_dialog] {
        const QString shared_before = station.record_url;
        station = dialog->settings();
        QSettings kept;
        station.save(kept);
        if (station.record_url != shared_before) {
            use_shared_record(station.record_url);
        }
    });
    station_dialog->open();
}

void App::_warn(update::RequestProblem problem, const update::RequestInput& input) {
    using update::RequestProblem;
    switch (problem) {
    case RequestProblem::MissingAddress:
        _dialogs->warning(this, QStringLiteral("Missing MAC"), QStringLiteral("Select a device or enter a MAC address."));
        return;
    case RequestProblem::MissingImage:
        _dialogs->warning(this, QStringLiteral("Missing file"), QStringLiteral("Select a valid firmware image file."));
        return;
    case RequestProblem::ImageTooLarge:
        _dialogs->warning(this, QStringLiteral("Image too large"),
                          update::image_too_large_message(QFileInfo(input.image_path.trimmed()).size()));
        return;
    case RequestProblem::EmptyImage:
        _dialogs->warning(this, QStringLiteral("Empty file"), update::empty_image_message(input.image_path));
        return;
    case RequestProblem::InvalidPort:
        _dialogs->warning(this, QStringLiteral("Invalid Port"),
                          QStringLiteral("Enter the sensor port as a whole number (0 to 255)."));
        return;
    case RequestProblem::InvalidPartNumber:
        _dialogs->warning(this, QStringLiteral("Invalid Part Number"),
                          QStringLiteral("Enter a 5\u2011byte part number (hex like 1F0A33B702 or spaced "
                                         "hex/decimal)."));
        return;
    }
}

void App::on_done(const update::RunOutcome& outcome) {
    const bool ok = outcome.done() && !outcome.error;
    _gui->post([this, ok] { finalize(ok); });
}

void App::mark_simulated() {
    simulated = true;
    setWindowTitle(text(WINDOW_TITLE) + QStringLiteral(" (simulated)"));
}

void App::finalize(bool ok) {
    _show_end(ok, ok ? QStringLiteral("Firmware update sequence finished. Device may reboot.")
                     : QStringLiteral("Firmware update failed. See logs."));
}

void App::_show_end(bool ok, const QString& text) {
    _report_shared();
    update_btn->setEnabled(true);
    scan_btn->setEnabled(true);
    _plain_progress();
    const QString mark = simulated ? QStringLiteral(" (simulated)") : QString();
    if (ok) {
        progress->setValue(100);
        _dialogs->information(this, QStringLiteral("Done"), text + mark);
    } else {
        _dialogs->error(this, QStringLiteral("Error"), text + mark);
    }
}

void App::_set_transfer(qint64 sent, qint64 total, update::TransferMeter::Clock::time_point at) {
    _set_progress(double(sent) / double(std::max<qint64>(1, total)));
    _meter.update(sent, total, at);
    // Plain while the speed is not known yet (the run begins), and once every byte is in.
    progress->setFormat(QStringLiteral("%p%") + update::progress_suffix(_meter));
}

void App::_plain_progress() { progress->setFormat(QStringLiteral("%p%")); }

void App::_set_progress(double frac) { progress->setValue(update::TransferMeter::percent(frac)); }

} // namespace orvi::ui
