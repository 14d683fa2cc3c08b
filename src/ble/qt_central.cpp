// QtCentral: the seam's operations over the rooms of qt_state.h, and shutdown.
#include "ble/qt_central.h"

#include "ble/qt_bluez.h"
#include "ble/qt_state.h"

#include <QBluetoothAddress>
#include <QBluetoothHostInfo>
#include <QBluetoothLocalDevice>

#include <exception>
#include <mutex>

namespace orvi::ble {

using namespace qt_detail;

QtCentral::QtCentral(GattLayout layout) : _state(std::make_shared<CentralState>()) {
    _state->layout = std::move(layout);
}

QtCentral::~QtCentral() { shutdown(); }

void QtCentral::set_fast_link(bool on) { _state->fast_link = on; }

void QtCentral::prepare_process() {
#if ORVI_BLUEZ
    // Qt Bluetooth makes a process-wide helper at its first discovery agent, on that agent's thread:
    // with CAP_NET_ADMIN (root) it holds a socket notifier and a timer. It is destroyed at exit, on
    // the main thread, which warns ("Timers cannot be stopped from another thread") when it was made
    // on a worker's. An agent made and dropped here makes it on this thread.
    static std::once_flag made;
    std::call_once(made, [] {
        QObject owner; // also of what the agent makes with its parent and would leave behind
        new QBluetoothDeviceDiscoveryAgent(&owner);
    });
#endif
}

QCoro::Task<std::vector<DiscoveredDevice>> QtCentral::discover_on(QString adapter, milliseconds duration) {
    auto state = _state;
    if (state->shut_down())
        throw ble_error(SHUT_DOWN_MESSAGE);
    if (const auto down = service_down(*state))
        throw AdapterUnavailable(down->toStdString());
    co_return co_await scan(state, adapter, duration, duration + SCAN_MARGIN);
}

namespace {

QCoro::Task<std::unique_ptr<Connection>> connect_to(std::shared_ptr<CentralState> state, QString adapter, QString address,
                                                    milliseconds timeout, bool waits_for_return) {
    if (state->shut_down())
        throw ble_error(SHUT_DOWN_MESSAGE);
    const auto deadline = steady_clock::now() + timeout;
    const AdapterState& local = state->adapters[adapter];
    if (!local.known.contains(address) && (!is_mac_address(address) || QBluetoothAddress(address).isNull()))
        throw ble_error(QStringLiteral("Invalid device address: \"%1\"").arg(address));
    co_await service_ready(state, adapter, deadline);
    QBluetoothDeviceInfo info = local.known.value(address);
    if (!info.isValid()) {
        const QBluetoothAddress mac(address);
        info = local.known.value(mac.toString()); // discovered before, typed in another case
        if (!info.isValid())
            info = co_await find_device(state, adapter, mac, address, deadline);
    }
    std::exception_ptr first_failure;
    try {
        co_return co_await open_link(state, adapter, info, address, deadline, waits_for_return);
    } catch (const BleError&) {
        first_failure = std::current_exception();
    }
    // BlueZ forgets a device it is not connected to some 30 s after a scan saw it, and then
    // refuses to connect to it: look for it again and try once more.
    const QBluetoothAddress mac(address);
    if (mac.isNull() || state->shut_down() || steady_clock::now() >= deadline)
        std::rethrow_exception(first_failure);
    info = co_await find_device(state, adapter, mac, address, deadline);
    co_return co_await open_link(state, adapter, info, address, deadline, waits_for_return);
}

} // namespace

QCoro::Task<std::unique_ptr<Connection>> QtCentral::connect_via(QString adapter, QString address, milliseconds timeout) {
    return connect_to(_state, std::move(adapter), std::move(address), timeout, false);
}

QCoro::Task<std::unique_ptr<Connection>> QtCentral::connect_when_back(QString adapter, QString address,
                                                                      milliseconds timeout) {
    return connect_to(_state, std::move(adapter), std::move(address), timeout, true);
}

#if !ORVI_BLUEZ
// Elsewhere than on BlueZ (qt_bluez.cpp), Qt alone.
std::vector<AdapterInfo> QtCentral::adapters() {
    std::vector<AdapterInfo> list;
    for (const QBluetoothHostInfo& host : QBluetoothLocalDevice::allDevices()) {
        AdapterInfo adapter;
        adapter.address = host.address().toString();
        adapter.name = host.name();
        adapter.powered = QBluetoothLocalDevice(host.address()).hostMode() != QBluetoothLocalDevice::HostPoweredOff;
        list.push_back(adapter);
    }
    return list;
}

std::optional<QString> QtCentral::service_problem() { return std::nullopt; }

QCoro::Task<std::optional<AdapterLoss>> QtCentral::link_loss_cause(QString adapter, milliseconds settle) {
    Q_UNUSED(adapter);
    Q_UNUSED(settle);
    co_return std::nullopt;
}
#endif

void QtCentral::shutdown() {
    CentralState& state = *_state;
    if (!state.shared->shut_down_at)
        state.shared->shut_down_at = steady_clock::now();
    for (const qt_detail::Scan& running : std::vector(state.scans)) {
        running.agent->stop();
        running.ended->succeed(); // the scan returns what it has found
    }
    for (auto& [address, adapter] : state.adapters) {
        end_lookup_scan(adapter); // whoever waits finds the central shut down
        adapter.creation.close();
    }
    const auto links = std::exchange(state.links, {});
    for (const std::weak_ptr<Link>& weak : links) {
        if (const auto link = weak.lock()) {
            link->drop();
            if (link->controller)
                link->controller->disconnectFromDevice();
        }
    }
}

} // namespace orvi::ble
