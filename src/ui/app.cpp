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
// The progress bar paints synchronously on every change of its value: frames come every few
// milliseconds, so it follows them at this pace (about 10 a second).
constexpr std::chrono::milliseconds PROGRESS_PAINT_PERIOD{100};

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

// What a device's row says once its job has ended.
QString row_state(const station::DeviceResult& result) {
    switch (result.end) {
    case station::DeviceEnd::Skipped:
        return QCoreApplication::translate("orvi::ui::App", "Skipped (already %1)")
            .arg(result.firmware_before.value_or(QStringLiteral("?")));
    case station::DeviceEnd::Done:
        return result.firmware_after
                   ? QCoreApplication::translate("orvi::ui::App", "Done (firmware %1)").arg(*result.firmware_after)
                   : QCoreApplication::translate("orvi::ui::App", "Done");
    case station::DeviceEnd::Stopped:
        return QCoreApplication::translate("orvi::ui::App", "Stopped");
    case station::DeviceEnd::NotTried:
        if (result.not_tried_because == station::NotTriedBecause::Interrupted) {
            return QCoreApplication::translate("orvi::ui::App", "Stopped");
        }
        break;
    case station::DeviceEnd::Failed:
        break;
    }
    return QCoreApplication::translate("orvi::ui::App", "Error: ") + result.error;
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
    _worker = std::make_unique<AsyncWorker>();
    _session = std::make_unique<station::Session>(*_central);

    _station = StationSettings::load(QSettings());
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
    _worker->shutdown([central, run = _run_stop] {
        run.request_stop();
        central->shutdown();
    }, SHUTDOWN_BOUND,
                      [this] { _central.reset(); });
    _worker.reset();
    _session.reset(); // its record's sender with it; the store outlives the window
    _central.reset(); // if the worker could not take it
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
    device_frame = new QGroupBox(tr("Device"), container);
    auto* device_column = new QVBoxLayout(device_frame);
    device_column->setContentsMargins(0, 0, 0, 0);
    device_column->setSpacing(0);
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(0, 6, 6, 6);
    bar->addStretch(1);
    scan_btn = new QPushButton(tr("Scan"), device_frame);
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

    sensor_frame = new QGroupBox(tr("Sensor"), container);
    auto* form = new QGridLayout(sensor_frame);
    form->setContentsMargins(8, 6, 8, 6);
    QFont label_font(QStringLiteral("Arial"));
    label_font.setPixelSize(font_pixels());
    auto* port_label = new QLabel(tr("Port:"), sensor_frame);
    auto* part_label = new QLabel(tr("Part Number:"), sensor_frame);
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
    auto* image_label = new QLabel(tr("Firmware Image:"), container);
    image_row->addWidget(image_label);
    fw_entry = new QLineEdit(container);
    image_label->setBuddy(fw_entry);
    image_row->addWidget(fw_entry, 1);
    browse_btn = new QPushButton(tr("Browse\u2026"), container);
    image_row->addWidget(browse_btn);
    rows->addLayout(image_row);

    // 3. Destination.
    auto* dest_row = new QHBoxLayout();
    dest_row->setContentsMargins(0, 0, 0, 10);
    dest_row->setSpacing(0);
    dest_row->addWidget(new QLabel(tr("Destination:"), container));
    dest_row->addSpacing(10);
    device_radio = new QRadioButton(tr("Device"), container);
    sensor_radio = new QRadioButton(tr("Sensor"), container);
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
    action_row->addWidget(new QLabel(tr("Progress:"), container));
    action_row->addSpacing(6);
    progress = new QProgressBar(container);
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setOrientation(Qt::Horizontal);
    action_row->addWidget(progress, 1);
    action_row->addSpacing(10);
    update_btn = new QPushButton(tr("Update"), container);
    clear_btn = new QPushButton(tr("Clear"), container);
    quit_btn = new QPushButton(tr("Quit"), container);
    for (QPushButton* b : {update_btn, clear_btn}) {
        action_row->addSpacing(10);
        action_row->addWidget(b);
        action_row->addSpacing(6);
    }
    action_row->addWidget(quit_btn);
    rows->addLayout(action_row);

    // 5. Logs.
    rows->addSpacing(10);
    auto* logs = new QGroupBox(tr("Logs"), container);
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
    fw_entry->setAccessibleName(tr("Firmware Image"));
    port_spin->setAccessibleName(tr("Port"));
    part_entry->setAccessibleName(tr("Part Number"));
    devices_list->setAccessibleName(tr("Devices"));
    progress->setAccessibleName(tr("Progress"));
    log_text->setAccessibleName(tr("Logs"));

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
    station_settings_action = new QAction(tr("Station Settings\u2026"), this);
    station_settings_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    station_settings_action->setShortcutContext(Qt::WindowShortcut);
    addAction(station_settings_action);
    devices_list->setContextMenuPolicy(Qt::ActionsContextMenu);
    devices_list->addAction(station_settings_action);
    connect(station_settings_action, &QAction::triggered, this, &App::on_station_settings);
    history_action = new QAction(tr("Update History\u2026"), this);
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
    const auto path = _dialogs->open_file(this, tr("Select the firmware image file\u2026"),
                                          tr("Encrypted FW (*.enc);;All files (*)"), folder);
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
    connect(menu->addAction(tr("Save Log\u2026")), &QAction::triggered, this, &App::on_save_log);
    QAction* open_folder = menu->addAction(tr("Open Log Folder"));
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
    const auto path = _dialogs->save_file(this, tr("Save Log"),
                                          tr("Log files (*.log);;All files (*)"), suggested);
    if (!path) {
        return;
    }
    QByteArray bytes = log_text->toPlainText().toUtf8();
    if (!bytes.isEmpty() && !bytes.endsWith('\n')) {
        bytes += '\n';
    }
    QSaveFile file(*path); // all or nothing: an earlier file is kept if writing fails
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        _dialogs->warning(this, tr("Save Log"),
                          tr("Could not save the log to %1: %2")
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

void App::closeEvent(QCloseEvent* event) {
    if (updating() && !_dialogs->confirm(this, tr("Quit"),
                                       tr("An update is running. Stop it and quit?"),
                                       tr("Stop and Quit"), tr("Keep Updating"))) {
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

void App::_stop_previous() { _run_stop.request_stop(); }

void App::on_scan() {
    _stop_previous(); // a single device's check after its Done
    scan_btn->setEnabled(false);
    devices_list->clear();
    _scan_future = _worker->submit([this]() -> QCoro::Task<> { co_await _scan_async(); });
    _scan_future.then(QtFuture::Launch::Sync, [gui = _gui, this](const QFuture<void>&) {
        gui->post([this] { scan_btn->setEnabled(true); });
    });
}

QCoro::Task<> App::_scan_async() {
    // The default adapter; the scan logs its own lines.
    std::vector<ble::AdapterInfo> adapters(1);
    const auto found = co_await station::scan_adapters(*_central, std::move(adapters), _tuning.scan_time);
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

std::optional<QString> App::selected_address() const {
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

QStringList App::_selected_addresses() const {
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
    QStringList addresses = _selected_addresses();
    if (addresses.isEmpty()) {
        const auto typed = _dialogs->ask_text(this, tr("Device MAC address"),
                                              tr("Enter device MAC address (e.g., AA:BB:CC:DD:EE:FF):"));
        addresses = QStringList{typed.value_or(QString())};
    }
    const bool single = addresses.size() == 1;
    station::Request request;
    request.addresses = addresses;
    for (const QString& address : std::as_const(addresses)) {
        request.names.append(_name_of(address));
    }
    request.check_addresses = false; // a typed address is tried as it is
    request.image_path = fw_path_var();
    request.sensor = dest_var() == QLatin1String("sensor");
    request.port = port_var();
    request.part_number = part_entry->text();
    request.adapters = _station.adapters;
    request.adapter_rule = station::AdapterRule::Preferred;
    request.operator_name = _station.operator_name;
    if (single) {
        // After a Done, a check in the background that the device comes back from its reboot; it
        // disables nothing and changes nothing of the outcome shown, and what it finds goes to
        // the record beside the verdict.
        request.policy.check = true;
        request.policy.time = _tuning.return_check_time;
        request.policy.advisory = true;
        request.name_each_line = false;
    } else {
        // The version read after connecting is the device's own: a sensor's is not known.
        std::optional<QString> expect;
        if (!request.sensor && !_station.expect_version.isEmpty()) {
            expect = _station.expect_version;
        }
        request.policy.check = _station.check_return || expect.has_value();
        request.policy.time = std::chrono::seconds(_station.return_seconds);
        request.policy.expect_version = expect;
        request.policy.skip_current = expect.has_value() && _station.skip_current;
        request.retries = _station.retries;
        request.parallel = _station.per_adapter;
        request.name_each_line = true; // each line of a device's run begins with its address
    }

    auto checked = station::check_request(request);
    if (const auto* problem = std::get_if<station::Problem>(&checked)) {
        update::RequestInput input;
        input.image_path = request.image_path;
        switch (problem->kind) {
        case station::Problem::Kind::Request:
            _warn(problem->request, input);
            return;
        case station::Problem::Kind::Image:
            if (single) {
                // As a run that could not read its image: the line, and the outcome's box.
                log(problem->text);
                _show_end(false, tr("Firmware update failed. See logs."));
            } else {
                _dialogs->warning(this, tr("Missing file"), problem->text);
            }
            return;
        default: // the window's requests name no adapter of their own and take any address
            return;
        }
    }
    _start(std::get<station::CheckedRequest>(std::move(checked)));
}

void App::_start(station::CheckedRequest checked) {
    _run = RunView{checked.addresses.size() == 1, checked.addresses,
                   std::vector<std::optional<station::DeviceResult>>(std::size_t(checked.addresses.size()))};
    update_btn->setEnabled(false);
    scan_btn->setEnabled(false);
    progress->setValue(0);
    _plain_progress();
    _painted.reset();
    _latest.reset();
    _meter.start(checked.image.size() * qint64(checked.addresses.size()));
    if (!_run.single) {
        for (const QString& address : std::as_const(_run.addresses)) {
            _show_row(address, tr("waiting"));
        }
    }
    _updating = true;
    _session->limits = _tuning.run_limits;
    _session->retry_pause = _tuning.retry_pause;
    _stop_previous(); // the run before waits for its check to end
    _run_stop = {};
    _run_future = _worker->submit([session = _session.get(), checked = std::move(checked), events = _events(),
                                   stop = _run_stop.get_token()]() mutable -> QCoro::Task<> {
        co_await session->run(std::move(checked), std::move(events), stop);
    });
}

station::Events App::_events() {
    // Called on the worker; what they show is posted to the window's thread.
    station::Events events;
    events.on_started = [gui = _gui, this](const station::Device& device) {
        gui->post([this, device] {
            if (!_run.single) {
                _show_row(device.address, QStringLiteral("0%"));
            }
        });
    };
    // Called by the reply handler, which has just updated the counts read here.
    events.on_progress = [gui = _gui, this](const station::Device& device, const station::Progress& sent) {
        const auto at = update::TransferMeter::Clock::now();
        gui->post([this, device, sent, at] { _on_progress(device, sent, at); });
    };
    events.on_result = [gui = _gui, this](const station::Device& device, const station::DeviceResult& result) {
        gui->post([this, device, result] { _on_result(device, result); });
        return true;
    };
    events.on_not_tried = [gui = _gui, this](const station::Device& device, const station::DeviceResult& result) {
        gui->post([this, device, result] { _on_result(device, result); });
    };
    events.on_summary = [gui = _gui, this](const station::Summary& summary) {
        gui->post([this, summary] { _on_summary(summary); });
    };
    return events;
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

void App::_on_progress(const station::Device& device, const station::Progress& sent,
                       update::TransferMeter::Clock::time_point at) {
    if (!_run.single) {
        _show_row(device.address, QStringLiteral("%1%").arg(update::TransferMeter::percent(sent.acknowledged, sent.total)));
    }
    _set_transfer(sent.whole_acknowledged, sent.whole_total, at);
}

void App::_on_result(const station::Device& device, const station::DeviceResult& result) {
    if (device.index >= _run.results.size()) {
        return;
    }
    if (!_run.single) {
        _show_row(device.address, row_state(result));
    }
    _run.results[device.index] = result;
}

void App::_on_summary(const station::Summary& summary) {
    _updating = false;
    if (_run.single) {
        const auto& result = _run.results.front();
        const bool ok = result && result->end == station::DeviceEnd::Done;
        _show_end(ok, ok ? tr("Firmware update sequence finished. Device may reboot.")
                         : tr("Firmware update failed. See logs."));
        return;
    }
    QStringList failed;
    for (std::size_t i = 0; i < _run.results.size(); ++i) {
        if (!_run.results[i] || !_run.results[i]->ok()) {
            failed.append(_run.addresses[qsizetype(i)]);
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
                  ? tr("Firmware update sequence finished on %1 devices. They may reboot.").arg(summary.done)
                  : tr("Firmware update failed on %1 of %2 devices. See logs.").arg(failed.size()).arg(summary.total));
}

// ---- the update record ---------------------------------------------------------------------------

void App::set_record(const station::RecordContext& context) {
    _session->keep_record(context);
    history_action->setEnabled(context.store != nullptr);
}

void App::use_shared_record(const QString& url) {
    if (!_session->record().store) {
        return;
    }
    if (const auto problem = _session->share_record(url)) {
        log(*problem + QStringLiteral(": the rows stay on this computer"));
        // Once the window is up, when this comes at its start.
        QTimer::singleShot(0, this, [this, problem = *problem] {
            _dialogs->warning(this, tr("Shared Record"), problem + tr(".\n\nThe rows stay on this computer."));
        });
    }
}

void App::_report_shared() {
    if (const auto line = _session->shared_news()) {
        log(*line);
    }
}

void App::record_unavailable(const QString& problem) {
    log(problem + QStringLiteral(": updates go on without a record"));
    // Once the window is up, so that the warning has a window to belong to.
    QTimer::singleShot(0, this, [this, problem] {
        _dialogs->warning(this, tr("No Update Record"),
                          problem + tr(".\n\nUpdates go on, but none of them is recorded."));
    });
}

void App::on_history() {
    if (!_session->record().store) {
        return;
    }
    if (_history_dialog) {
        _history_dialog->raise();
        _history_dialog->activateWindow();
        return;
    }
    _history_dialog = new HistoryDialog(*_session->record().store, *_dialogs, this);
    _history_dialog->setAttribute(Qt::WA_DeleteOnClose);
    _history_dialog->open();
}

// ---- the station settings ------------------------------------------------------------------------

void App::on_station_settings() {
    if (_station_dialog) {
        _station_dialog->raise();
        _station_dialog->activateWindow();
        return;
    }
    // The adapters present, asked of the central on its own thread (it may ask the system).
    auto present = _worker->submit([central = _central.get()]() -> QCoro::Task<std::vector<ble::AdapterInfo>> {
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
    if (_station_dialog) {
        return;
    }
    _station_dialog = new StationSettingsDialog(_station, present, this);
    _station_dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(_station_dialog, &QDialog::accepted, this, [this, dialog = _station_dialog] {
        const QString shared_before = _station.record_url;
        const bool fast_before = _station.fast_link;
        _station = dialog->settings();
        QSettings kept;
        _station.save(kept);
        if (_station.record_url != shared_before) {
            use_shared_record(_station.record_url);
        }
        if (_station.fast_link != fast_before && on_fast_link) {
            _worker->submit([set = on_fast_link, on = _station.fast_link]() -> QCoro::Task<> {
                set(on);
                co_return;
            });
        }
    });
    _station_dialog->open();
}

void App::_warn(update::RequestProblem problem, const update::RequestInput& input) {
    using update::RequestProblem;
    switch (problem) {
    case RequestProblem::MissingAddress:
        _dialogs->warning(this, tr("Missing MAC"), tr("Select a device or enter a MAC address."));
        return;
    case RequestProblem::MissingImage:
        _dialogs->warning(this, tr("Missing file"), tr("Select a valid firmware image file."));
        return;
    case RequestProblem::ImageTooLarge:
        _dialogs->warning(this, tr("Image too large"),
                          update::image_too_large_message(QFileInfo(input.image_path.trimmed()).size()));
        return;
    case RequestProblem::EmptyImage:
        _dialogs->warning(this, tr("Empty file"), update::empty_image_message(input.image_path));
        return;
    case RequestProblem::InvalidPort:
        _dialogs->warning(this, tr("Invalid Port"),
                          tr("Enter the sensor port as a whole number (0 to 255)."));
        return;
    case RequestProblem::InvalidPartNumber:
        _dialogs->warning(this, tr("Invalid Part Number"),
                          tr("Enter a 5‑byte part number (hex like 1F0A33B702 or spaced "
                                         "hex/decimal)."));
        return;
    }
}

void App::mark_simulated() {
    _simulated = true;
    _session->simulated = true;
    // The title stays English in every language: scripts find the window by it.
    setWindowTitle(text(WINDOW_TITLE) + QStringLiteral(" (simulated)"));
}

void App::_show_end(bool ok, const QString& text) {
    if (_latest) { // the last bytes acknowledged, whatever the pace skipped
        show_progress(double(_latest->first) / double(std::max<qint64>(1, _latest->second)));
        _latest.reset();
    }
    _report_shared();
    update_btn->setEnabled(true);
    scan_btn->setEnabled(true);
    _plain_progress();
    const QString mark = _simulated ? tr(" (simulated)") : QString();
    if (ok) {
        progress->setValue(100);
        _dialogs->information(this, tr("Done"), text + mark);
    } else {
        _dialogs->error(this, tr("Error"), text + mark);
    }
}

void App::_set_transfer(qint64 sent, qint64 total, update::TransferMeter::Clock::time_point at) {
    _meter.update(sent, total, at);
    // The bar paints itself on each change: at most PROGRESS_PAINT_PERIOD apart, but the first
    // and the last bytes at once.
    _latest = {sent, total};
    const bool ends = sent == 0 || sent >= total;
    if (!ends && _painted && at - *_painted < PROGRESS_PAINT_PERIOD) {
        return; // painted by a later change, or at the end (_show_end)
    }
    _painted = at;
    show_progress(double(sent) / double(std::max<qint64>(1, total)));
    // Plain while the speed is not known yet (the run begins), and once every byte is in.
    // The window's own words for what the command line's progress line says (update::progress_suffix).
    const auto speed = _meter.bytes_per_second();
    const auto left = _meter.time_left();
    progress->setFormat(speed && left ? tr("%p% \u00B7 %1 \u00B7 %2 left")
                                            .arg(update::speed_text(*speed), update::duration_text(*left))
                                      : QStringLiteral("%p%"));
}

void App::_plain_progress() { progress->setFormat(QStringLiteral("%p%")); }

void App::show_progress(double frac) { progress->setValue(update::TransferMeter::percent(frac)); }

} // namespace orvi::ui
