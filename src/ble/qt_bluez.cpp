// The bridge to bluetoothd (Linux): BluezWatch's news applied to the work under way, the end of an
// attempt Qt gave up on, the ATT MTU, and the adapters as BlueZ names them.
#include "ble/qt_bluez.h"

#include "runtime/log.h"

#include <QBluetoothAddress>
#include <QBluetoothHostInfo>
#include <QBluetoothLocalDevice>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>

namespace orvi::ble {

using namespace qt_detail;

namespace qt_detail {

namespace {

// Qt's request to bluetoothd for a link (Device1.Connect) ends at libdbus's default reply bound,
// 25 s, as an "Unknown Error", and Qt forgets it while bluetoothd goes on trying: it then refuses
// every other request for that device as in progress, until the kernel gives up. A request that
// failed that long after it was made is one Qt gave up on (less a margin for coarse timers).
constexpr milliseconds QT_CONNECT_REPLY_BOUND = 24s;
constexpr milliseconds CANCEL_TIMEOUT = 3s; // for bluetoothd to confirm that it ended the attempt
constexpr milliseconds MTU_READ_TIMEOUT = 1s;
constexpr milliseconds HELPER_TIMEOUT = 3s;  // for orvi-link-params (it waits 2 s for the kernel at most)
const QString FAST_INTERVAL = QStringLiteral("7.5-15"); // ms
const QString HELPER = QStringLiteral("orvi-link-params");

// The helper, where the package installs it beside the programs (libexec), or where the build
// makes it (src/linkparams beside src/main); nothing when neither holds an executable one. Found
// from the program's own folder only, never from the environment.
QString helper_program() {
    const QString here = QCoreApplication::applicationDirPath();
    for (const QString& candidate : {here + QStringLiteral("/../libexec/orvi-kaleo-updater/") + HELPER,
                                     here + QStringLiteral("/../linkparams/") + HELPER}) {
        const QFileInfo file(candidate);
        if (file.isFile() && file.isExecutable())
            return file.canonicalFilePath();
    }
    return QString();
}

// Runs the helper with `arguments` and waits (bounded); its complaint, or nothing when it worked.
QCoro::Task<std::optional<QString>> run_helper(QString program, QStringList arguments) {
    QProcess helper;
    Wait ended(HELPER_TIMEOUT);
    QObject::connect(&helper, &QProcess::finished, ended.context(), [&] { ended.succeed(); });
    QObject::connect(&helper, &QProcess::errorOccurred, ended.context(), [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended.fail(helper.errorString());
    });
    helper.start(program, arguments);
    co_await ended;
    if (ended.outcome() == Wait::Outcome::failed)
        co_return ended.failure();
    if (ended.outcome() != Wait::Outcome::succeeded) {
        helper.kill();
        helper.waitForFinished(100);
        co_return QStringLiteral("%1 did not answer").arg(HELPER);
    }
    if (helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0)
        co_return std::nullopt;
    const QString said = QString::fromUtf8(helper.readAllStandardError()).section(u'\n', 0, 0).trimmed();
    co_return said.isEmpty() ? QStringLiteral("%1 failed").arg(HELPER) : said;
}

// The device's address type as bluetoothd has it ("public", "random"), read within a short bound.
QCoro::Task<std::optional<QString>> address_type(BluezWatch& watch, QString adapter, QString device) {
    auto type = std::make_shared<std::optional<QString>>();
    Wait read(MTU_READ_TIMEOUT);
    QPointer<QObject> waiting = read.context();
    Wait* answer = &read;
    watch.read_device_property(adapter, device, QStringLiteral("AddressType"), MTU_READ_TIMEOUT,
                               [type, waiting, answer](const QVariant& value) {
                                   if (value.isValid())
                                       *type = value.toString();
                                   if (waiting)
                                       answer->succeed();
                               });
    co_await read;
    co_return *type;
}

// The adapter a link goes through, by address: the one it names, else the one Qt chose for it.
QString adapter_of(const Link& link) {
    if (!link.adapter.isEmpty() || !link.controller)
        return link.adapter;
    const QBluetoothAddress local = link.controller->localAddress();
    return local.isNull() ? QString() : local.toString();
}

// Ends what runs through `adapter` (empty: every adapter) at once with `reason`: the links drop, and
// the scans end with what they found.
void end_work(CentralState& state, const QString& adapter, const QString& reason) {
    for (const std::weak_ptr<Link>& weak : std::vector(state.links)) {
        const auto link = weak.lock();
        if (link && link->open && (adapter.isEmpty() || adapter_of(*link) == adapter))
            link->drop(reason);
    }
    for (const qt_detail::Scan& running : std::vector(state.scans)) {
        if (adapter.isEmpty() || running.adapter == adapter ||
            (running.adapter.isEmpty() && state.watch->default_adapter() == adapter))
            running.ended->fail(reason);
    }
    for (auto& [address, local] : state.adapters) {
        if (adapter.isEmpty() || address == adapter || (address.isEmpty() && state.watch->default_adapter() == adapter))
            end_lookup_scan(local, reason);
    }
}

// Waits, until `deadline`, for `ready` to hold, looking again at each change the watch sees.
QCoro::Task<bool> watch_until(std::shared_ptr<CentralState> state, std::function<bool()> ready,
                              steady_clock::time_point deadline) {
    while (!ready()) {
        if (state->shut_down() || steady_clock::now() >= deadline)
            co_return false;
        Wait changed(remaining(deadline));
        Listed listed(state->watch_waits, &changed);
        co_await changed;
    }
    co_return true;
}

} // namespace

QString loss_reason(const CentralState& state, const Link& link) {
    if (state.shared->service_lost)
        return SERVICE_STOPPED_MESSAGE;
    if (state.watch) {
        if (const auto fault = state.watch->adapter_fault(adapter_of(link)))
            return *fault;
    }
    return DISCONNECTED_MESSAGE;
}

// Starts following bluetoothd, on the central's thread, at its first operation.
BluezWatch& watch_of(CentralState& state) {
    if (state.watch)
        return *state.watch;
    state.watch = std::make_unique<BluezWatch>(QDBusConnection::systemBus());
    BluezWatch& watch = *state.watch;
    watch.on_stopped = [&state] {
        state.service_stopped_once = true;
        // BlueZ forgot the devices and the notification sessions with it.
        state.shared->service_lost = true;
        state.shared->sessions.clear();
        for (auto& [address, adapter] : state.adapters) {
            adapter.known.clear();
            adapter.lookups.listed.clear();
        }
        end_work(state, QString(), SERVICE_STOPPED_MESSAGE);
    };
    watch.on_adapter_lost = [&state](const QString& address, const QString& reason) {
        end_work(state, address, reason);
    };
    // A device bluetoothd dropped can no longer be connected to until a scan reports it again.
    watch.on_device_removed = [&state](const QString& adapter, const QString& device) {
        for (auto& [address, local] : state.adapters) {
            if (address == adapter || (address.isEmpty() && state.watch->default_adapter() == adapter))
                local.lookups.listed.remove(device);
        }
    };
    watch.on_changed = [&state] {
        if (state.watch->running())
            state.shared->service_lost = false;
        for (Wait* wait : std::vector(state.watch_waits))
            wait->succeed();
    };
    return watch;
}

std::optional<QString> service_down(CentralState& state) {
    if (watch_of(state).running())
        return std::nullopt;
    return state.service_stopped_once ? SERVICE_STOPPED_MESSAGE : SERVICE_ABSENT_MESSAGE;
}

// Before a connection: a service that is not running fails it at once; one that stopped while
// the program ran is waited for (it is being restarted), with its adapter, until `deadline`.
QCoro::Task<> service_ready(std::shared_ptr<CentralState> state, QString adapter, steady_clock::time_point deadline) {
    BluezWatch& watch = watch_of(*state);
    if (!watch.ever_running())
        throw AdapterUnavailable(SERVICE_ABSENT_MESSAGE.toStdString());
    if (watch.running() && (!state->service_stopped_once || watch.adapter_ready(adapter)))
        co_return;
    const bool back = co_await watch_until(
        state, [&watch, &adapter] { return watch.running() && watch.adapter_ready(adapter); }, deadline);
    if (!back)
        throw ble_error(watch.running() ? QStringLiteral("The Bluetooth adapter did not come back with the Bluetooth service")
                                        : SERVICE_ABSENT_MESSAGE);
}

QCoro::Task<bool> ended_attempt_qt_gave_up(std::shared_ptr<CentralState> state, std::shared_ptr<Link> link,
                                           steady_clock::time_point asked) {
    if (!link->open || !link->controller || link->controller->error() != QLowEnergyController::UnknownError ||
        steady_clock::now() - asked < QT_CONNECT_REPLY_BOUND)
        co_return false;
    // Qt gave up on bluetoothd's answer, not the device on the link: end the attempt bluetoothd
    // still makes (waiting, bounded, for its answer, so that a new request comes after it).
    const auto call = watch_of(*state).disconnect_device(adapter_of(*link), link->address, CANCEL_TIMEOUT);
    if (call) {
        Wait answered(CANCEL_TIMEOUT + 1s);
        auto* watcher = new QDBusPendingCallWatcher(*call, answered.context());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, answered.context(), [&] { answered.succeed(); });
        co_await answered;
    }
    co_return true;
}

// Logs the ATT MTU of a link that is up, as bluetoothd reports it (Qt does not on BlueZ): the pieces
// stay 240 bytes whatever it is, but a link below 243 sends each as a long write. Nothing when
// bluetoothd does not say within a short bound.
QCoro::Task<> log_att_mtu(std::shared_ptr<CentralState> state, std::shared_ptr<Link> link) {
    if (!link->controller)
        co_return;
    auto mtu = std::make_shared<std::optional<int>>();
    Wait read(MTU_READ_TIMEOUT);
    QPointer<QObject> waiting = read.context(); // gone with the wait, should the answer come later
    Wait* answer = &read;
    watch_of(*state).read_att_mtu(adapter_of(*link), link->controller->remoteAddress().toString(),
                                  state->layout.write_uuid, MTU_READ_TIMEOUT, [mtu, waiting, answer](std::optional<int> value) {
                                      *mtu = value;
                                      if (waiting)
                                          answer->succeed();
                                  });
    co_await read;
    if (*mtu && link->open)
        log(QStringLiteral("%1: ATT MTU %2").arg(link->address).arg(**mtu));
}

QCoro::Task<> ask_fast_link(std::shared_ptr<CentralState> state, std::shared_ptr<Link> link) {
    const QString prefix = link->address + QStringLiteral(": ");
    const QString at_default = QStringLiteral("The link runs at the system's default connection interval");
    if (!state->fast_link) {
        log(prefix + at_default + QStringLiteral(" (the fast link is turned off)"));
        co_return;
    }
    const QString program = helper_program();
    if (program.isEmpty()) {
        log(prefix + at_default + QStringLiteral(" (%1 is not installed)").arg(HELPER));
        co_return;
    }
    BluezWatch& watch = watch_of(*state);
    const QString adapter = adapter_of(*link).isEmpty() ? watch.default_adapter() : adapter_of(*link);
    const QString name = watch.adapters().value(QBluetoothAddress(adapter).toString()).name;
    const QString device = link->controller ? link->controller->remoteAddress().toString() : QString();
    bool numbered = false;
    const int index = name.startsWith(QLatin1String("hci")) ? name.mid(3).toInt(&numbered) : -1;
    std::optional<QString> type;
    if (numbered)
        type = co_await address_type(watch, adapter, device);
    if (!numbered || !type || QBluetoothAddress(device).isNull()) {
        log(prefix + at_default + QStringLiteral(" (bluetoothd did not say how to name the device)"));
        co_return;
    }
    QStringList target;
    target << QString::number(index) << device << *type;
    QStringList load;
    load << QStringLiteral("load") << target << FAST_INTERVAL;
    // (Built before the co_await: GCC 12 miscompiles a braced list in a co_await's operand.)
    const std::optional<QString> refused = co_await run_helper(program, load);
    if (refused) {
        log(prefix + at_default + QStringLiteral(" (%1)").arg(*refused));
        co_return;
    }
    log(prefix + QStringLiteral("Fast link: asked for a connection interval of %1 ms").arg(FAST_INTERVAL));
    // The device's normal use is not changed: the kernel's defaults again once the link is down.
    link->on_taken_down = [program, target] {
        QStringList restore;
        restore << QStringLiteral("restore") << target;
        QProcess::startDetached(program, restore);
    };
}

} // namespace qt_detail

std::vector<AdapterInfo> QtCentral::adapters() {
    std::vector<AdapterInfo> list;
    const BluezWatch& watch = watch_of(*_state);
    if (!watch.running())
        return list;
    for (const QBluetoothHostInfo& host : QBluetoothLocalDevice::allDevices()) {
        AdapterInfo adapter;
        adapter.address = host.address().toString();
        adapter.name = host.name();
        // Named as BlueZ names them (hci0); Qt names them by their Bluetooth name.
        if (const auto it = watch.adapters().constFind(adapter.address); it != watch.adapters().cend()) {
            adapter.name = it->name;
            adapter.powered = it->powered;
        }
        list.push_back(adapter);
    }
    return list;
}

std::optional<QString> QtCentral::service_problem() {
    if (!watch_of(*_state).running())
        return SERVICE_ABSENT_MESSAGE;
    return std::nullopt;
}

QCoro::Task<std::optional<AdapterLoss>> QtCentral::link_loss_cause(QString adapter, milliseconds settle) {
    auto state = _state;
    BluezWatch& watch = watch_of(*state);
    // bluetoothd stopping in good order (a package upgrade restarts it) switches its adapters off
    // first: an adapter that went off is blamed only once the service is seen to stay.
    const auto stopped = [&state] { return state->shared->service_lost; };
    co_await watch_until(state, stopped, steady_clock::now() + settle);
    if (stopped())
        co_return AdapterLoss{SERVICE_STOPPED_MESSAGE, false};
    if (const auto fault = watch.adapter_fault(adapter))
        co_return AdapterLoss{*fault, true};
    co_return std::nullopt;
}

} // namespace orvi::ble
