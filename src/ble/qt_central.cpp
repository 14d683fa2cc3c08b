#include "ble/qt_central.h"

#include "runtime/log.h"
#include "runtime/waits.h"

#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
#define ORVI_BLUEZ 1
#include "ble/bluez_watch.h"
#endif

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QBluetoothHostInfo>
#if ORVI_BLUEZ
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#endif
#include <QHash>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyDescriptor>
#include <QLowEnergyService>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <climits>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace orvi::ble {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace qt_detail {

namespace {

const QString DISCONNECTED_MESSAGE = QStringLiteral("Device disconnected");
const QString SHUT_DOWN_MESSAGE = QStringLiteral("Bluetooth is shut down");
const QString SERVICE_STOPPED_MESSAGE = QStringLiteral("The Bluetooth service stopped");
const QString SERVICE_ABSENT_MESSAGE = QStringLiteral("The Bluetooth service (bluetoothd) is not running");

// Qt timers take an int of milliseconds.
int timer_ms(milliseconds value, int least) {
    return int(std::clamp<milliseconds::rep>(value.count(), least, INT_MAX));
}

} // namespace

QString scan_failure_text(QBluetoothDeviceDiscoveryAgent::Error error, const QString& qt_text,
                          bool adapter_found) {
    using Agent = QBluetoothDeviceDiscoveryAgent;
    switch (error) {
    case Agent::PoweredOffError:
        return QStringLiteral("Bluetooth is switched off on this computer");
    case Agent::InvalidBluetoothAdapterError:
        return QStringLiteral("No Bluetooth adapter found on this computer");
    case Agent::InputOutputError:
        // BlueZ reports a missing adapter as an input/output error.
        if (!adapter_found)
            return QStringLiteral("No Bluetooth adapter found on this computer");
        break;
    default:
        break;
    }
    return qt_text.isEmpty() ? QStringLiteral("Bluetooth scan failed") : qt_text;
}

// What the central's links share with it.
struct LinkShared {
    // The notification sessions this program may hold in BlueZ, as "address characteristic": one
    // is added when notifications are asked for and removed when they are turned off again. BlueZ
    // keeps a client's session when a link drops and renews it at the next connection; anything
    // else has none, and BlueZ refuses (with a warning from Qt) to end a session that does not exist.
    QSet<QString> sessions;
    // When shutdown() took every link down: a close after it ends within CLOSE_TIMEOUT of that
    // moment, however many steps the run takes before it closes.
    std::optional<steady_clock::time_point> shut_down_at;
    // The Bluetooth service stopped under the links: none can be taken down any more, so a close
    // does not wait for it.
    bool service_lost = false;
};

// One link to a device, shared by its Connection and the operations running on it; the central
// holds it weakly.
struct Link {
    Link(QString address_text, QString adapter_address)
        : address(std::move(address_text)), adapter(std::move(adapter_address)) {}

    // Fails every pending operation at once: Qt drops pending GATT operations silently when the
    // link goes, so nothing else would end them.
    void drop(const QString& reason = DISCONNECTED_MESSAGE) {
        open = false;
        for (Wait* wait : std::vector<Wait*>(waits))
            wait->fail(reason);
        if (auto lost = std::exchange(on_lost, {}))
            lost();
    }

    void unsubscribe_all() {
        for (const QMetaObject::Connection& subscription : std::as_const(subscriptions))
            QObject::disconnect(subscription);
        subscriptions.clear();
    }

    const QString address;                                 // as the caller gave it, for messages
    const QString adapter;                                 // the local adapter's address; empty: the default
    QPointer<QLowEnergyController> controller;             // owned; the services are its children
    QPointer<QLowEnergyService> service;                   // the one with both ORVI characteristics
    QHash<QString, QMetaObject::Connection> subscriptions; // notification delivery, by characteristic
    std::vector<Wait*> waits;                              // operations waiting on this link
    std::function<void()> on_lost;                         // the connection user's, told once
    std::shared_ptr<LinkShared> shared;                    // the central's
    bool open = true;                                      // false once dropped or closing
    // A link to a device that may be away (restarting): its wait for the device to advertise does
    // not take the adapter's turn, so it holds up no other link being created meanwhile.
    bool waits_for_return = false;
    bool closing = false;                                  // close has begun; it deletes the controller
};

struct Scan {
    Wait* ended;
    QBluetoothDeviceDiscoveryAgent* agent;
    QString adapter; // its address; empty: the default adapter
    bool operator==(const Scan&) const = default;
};

// A look-up waiting for a typed address to show up.
struct Lookup {
    QString key; // the address, as QBluetoothAddress writes it
    Wait* found;
    bool operator==(const Lookup&) const = default;
};

// The discovery that every look-up on one adapter shares: started by the first, kept while any
// waits (and a moment after, so that a return check's pause between attempts does not stop and
// start it), then stopped. It runs until stopped, and a device it reports wakes only the look-ups
// that wait for it.
struct LookupScan {
    QPointer<QBluetoothDeviceDiscoveryAgent> agent; // running; owned
    std::vector<Lookup> waiting;
    // What it reported since it started, less what bluetoothd dropped since (Linux): what a
    // connection can be asked for now.
    QSet<QString> listed;
    QTimer linger; // the stop, once nobody waits
    bool no_adapter = false; // its scanner failed for want of an adapter, or with it off
};

// What the central keeps per adapter (the key: its address text; empty for the default adapter).
struct AdapterState {
    QHash<QString, QBluetoothDeviceInfo> known; // every device it discovered, by its address text
    LookupScan lookups;
    Gate creation; // LE connections being created: BlueZ and the controller make one at a time
};

struct CentralState {
    std::map<QString, AdapterState> adapters;   // stable addresses: suspended operations hold them
    std::vector<Scan> scans;                    // running scans, ended by shutdown()
    std::vector<std::weak_ptr<Link>> links;     // every link from the first connection attempt on
    GattLayout layout;                          // the characteristics a link must offer
    std::shared_ptr<LinkShared> shared = std::make_shared<LinkShared>();
    bool shut_down = false;
#if ORVI_BLUEZ
    // bluetoothd on the system bus, from the first operation on (made on the central's thread).
    std::unique_ptr<BluezWatch> watch;
    std::vector<Wait*> watch_waits; // woken by any change the watch sees
    bool service_stopped_once = false;
#endif
};

} // namespace qt_detail

namespace {

using qt_detail::CentralState;
using qt_detail::AdapterState;
using qt_detail::DISCONNECTED_MESSAGE;
using qt_detail::Link;
using qt_detail::SHUT_DOWN_MESSAGE;
using qt_detail::SERVICE_STOPPED_MESSAGE;
using qt_detail::SERVICE_ABSENT_MESSAGE;
using qt_detail::timer_ms;


constexpr milliseconds GATT_TIMEOUT = 30s;  // one write or descriptor write, confirmed by the device
// For the link to come down before the controller goes. bluetoothd holds a disconnect request some
// 2 s before it acts; the rest is for a loaded machine. Counted from shutdown() at most, it keeps a
// Ctrl-C's end within 5 s.
constexpr milliseconds CLOSE_TIMEOUT = 4s;
constexpr milliseconds SCAN_MARGIN = 3s;    // past the scan's duration, should Qt never report its end
constexpr milliseconds STOP_TIMEOUT = 1s;   // for the scanner to confirm a stop
constexpr milliseconds TURN_TIMEOUT = 10min; // for an adapter that other devices' operations hold

BleError ble_error(const QString& message) { return BleError(message.toStdString()); }

// Returns when the wait succeeded; throws its failure, or `timeout_message` when it timed out.
void expect(const Wait& wait, const QString& timeout_message) {
    switch (wait.outcome()) {
    case Wait::Outcome::succeeded:
        return;
    case Wait::Outcome::failed:
        throw ble_error(wait.failure());
    case Wait::Outcome::pending:
    case Wait::Outcome::timed_out:
        break;
    }
    throw ble_error(timeout_message);
}

milliseconds remaining(steady_clock::time_point deadline) {
    return std::max(0ms, std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()));
}

// Keeps an entry (a wait, a scan) in a list of the link or the central for as long as it runs.
template <typename T>
class Listed final {
public:
    Listed(std::vector<T>& list, T entry) : _list(list), _entry(entry) { _list.push_back(_entry); }
    ~Listed() { std::erase(_list, _entry); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

private:
    std::vector<T>& _list;
    T _entry;
};

// The text connect() takes back: the MAC, or the device UUID where the platform hides MACs (macOS).
QString address_text(const QBluetoothDeviceInfo& info) {
    if (!info.address().isNull())
        return info.address().toString();
    return info.deviceUuid().toString(QUuid::WithoutBraces);
}

// BlueZ reports a device that has no name under its alias, which is then the address with dashes.
QString device_name(const QBluetoothDeviceInfo& info) {
    const QString name = info.name();
    if (!info.address().isNull()) {
        const QString alias = info.address().toString().replace(u':', u'-');
        if (name.compare(alias, Qt::CaseInsensitive) == 0)
            return QString();
    }
    return name;
}

// Qt reports 0 when it knows no strength. A controller that measures none reports 127, "not
// available" in the HCI advertising report, which BlueZ passes on as it is.
constexpr int RSSI_NOT_AVAILABLE = 127;
std::optional<int> strength(const QBluetoothDeviceInfo& info) {
    if (info.rssi() == 0 || info.rssi() == RSSI_NOT_AVAILABLE)
        return std::nullopt;
    return info.rssi();
}

QString service_error_text(QLowEnergyService::ServiceError error) {
    switch (error) {
    case QLowEnergyService::CharacteristicWriteError:
        return QStringLiteral("the device rejected the write");
    case QLowEnergyService::DescriptorWriteError:
        return QStringLiteral("the device rejected the notification setting");
    case QLowEnergyService::OperationError:
        return QStringLiteral("the operation is not possible now");
    case QLowEnergyService::CharacteristicReadError:
    case QLowEnergyService::DescriptorReadError:
        return QStringLiteral("a read failed");
    case QLowEnergyService::NoError:
    case QLowEnergyService::UnknownError:
        break;
    }
    return QStringLiteral("unknown error");
}

// A device a discovery on `adapter` reported: remembered, and the look-ups waiting for it woken.
void note_seen(CentralState& state, const QString& adapter, const QBluetoothDeviceInfo& info) {
    AdapterState& local = state.adapters[adapter];
    local.known.insert(address_text(info), info);
    if (!local.lookups.agent)
        return;
    const QString key = info.address().toString();
    local.lookups.listed.insert(key);
    for (const qt_detail::Lookup& lookup : std::vector(local.lookups.waiting)) {
        if (lookup.key == key)
            lookup.found->succeed();
    }
}

// One LE scan. Every device seen is remembered in state->known, and wakes the look-ups that wait
// for it. Ends when Qt reports the end, at `bound` or at shutdown(); returns the devices in the
// order first seen. Throws when the scanner failed before it found anything.
QCoro::Task<std::vector<DiscoveredDevice>> scan(std::shared_ptr<CentralState> state, QString adapter,
                                                milliseconds duration, milliseconds bound) {
    std::vector<DiscoveredDevice> found;
    QHash<QString, std::size_t> position; // address text -> index in found
    QBluetoothDeviceDiscoveryAgent agent{QBluetoothAddress(adapter)};
    agent.setLowEnergyDiscoveryTimeout(timer_ms(duration, 1));

    Wait ended(bound);
    Listed listed(state->scans, qt_detail::Scan{&ended, &agent, adapter});
    const auto seen = [&](const QBluetoothDeviceInfo& info) {
        const QString address = address_text(info);
        note_seen(*state, adapter, info);
        if (const auto it = position.constFind(address); it != position.cend()) {
            if (const auto rssi = strength(info))
                found[*it].rssi = rssi;
        } else {
            position.insert(address, found.size());
            found.push_back(DiscoveredDevice{device_name(info), address, strength(info)});
        }
    };
    using Agent = QBluetoothDeviceDiscoveryAgent;
    QObject::connect(&agent, &Agent::deviceDiscovered, ended.context(), seen);
    QObject::connect(&agent, &Agent::deviceUpdated, ended.context(),
                     [&](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { seen(info); });
    QObject::connect(&agent, &Agent::finished, ended.context(), [&] { ended.succeed(); });
    QObject::connect(&agent, &Agent::canceled, ended.context(), [&] { ended.succeed(); });
    bool no_adapter = false; // absent or switched off
    QObject::connect(&agent, &Agent::errorOccurred, ended.context(), [&](Agent::Error error) {
        // The adapters are listed only where that tells the causes apart.
        const bool adapter_found =
            error != Agent::InputOutputError || !QBluetoothLocalDevice::allDevices().isEmpty();
        no_adapter = error == Agent::PoweredOffError || error == Agent::InvalidBluetoothAdapterError || !adapter_found;
        ended.fail(qt_detail::scan_failure_text(error, agent.errorString(), adapter_found));
    });
    agent.start(Agent::LowEnergyMethod);
    co_await ended;

    if (agent.isActive()) {
        Wait stopped(STOP_TIMEOUT);
        QObject::connect(&agent, &Agent::canceled, stopped.context(), [&] { stopped.succeed(); });
        QObject::connect(&agent, &Agent::finished, stopped.context(), [&] { stopped.succeed(); });
        QObject::connect(&agent, &Agent::errorOccurred, stopped.context(),
                         [&](Agent::Error) { stopped.succeed(); });
        agent.stop();
        co_await stopped;
    }
    if (ended.outcome() == Wait::Outcome::failed && found.empty()) {
        if (no_adapter)
            throw AdapterUnavailable(ended.failure().toStdString());
        throw ble_error(ended.failure());
    }
    co_return found;
}

// Takes `gate` once it is free, and returns how long that took: the caller adds it to its own
// bound, since waiting for another device's turn is not this device's slowness. The wait has a
// bound of its own (each holder's turn is bounded, so it is a safety net) and ends at shutdown().
QCoro::Task<steady_clock::duration> take_turn(Gate& gate) {
    const auto asked = steady_clock::now();
    const Gate::Turn turn = co_await gate.take(TURN_TIMEOUT);
    if (turn == Gate::Turn::closed)
        throw ble_error(SHUT_DOWN_MESSAGE);
    if (turn == Gate::Turn::timed_out)
        throw ble_error(QStringLiteral("Timed out waiting for the Bluetooth adapter"));
    co_return steady_clock::now() - asked;
}

constexpr milliseconds LOOKUP_LINGER = 1s; // a look-up scan kept past its last waiter

// Ends the adapter's look-up scan, if one runs: the agent stops and goes once Qt confirms (or
// after a bound). The look-ups still waiting are woken with `reason` as their failure, or, without
// one, to look again.
void end_lookup_scan(AdapterState& local, const std::optional<QString>& reason = std::nullopt) {
    qt_detail::LookupScan& lookups = local.lookups;
    lookups.linger.stop();
    lookups.listed.clear();
    if (QBluetoothDeviceDiscoveryAgent* agent = std::exchange(lookups.agent, nullptr)) {
        agent->disconnect();
        if (agent->isActive()) {
            using Agent = QBluetoothDeviceDiscoveryAgent;
            QObject::connect(agent, &Agent::canceled, agent, &QObject::deleteLater);
            QObject::connect(agent, &Agent::finished, agent, &QObject::deleteLater);
            QObject::connect(agent, &Agent::errorOccurred, agent, &QObject::deleteLater);
            QTimer::singleShot(STOP_TIMEOUT, agent, &QObject::deleteLater);
            agent->stop();
        } else {
            agent->deleteLater();
        }
    }
    for (const qt_detail::Lookup& lookup : std::vector(lookups.waiting)) {
        if (reason)
            lookup.found->fail(*reason);
        else
            lookup.found->succeed();
    }
}

// Starts the adapter's look-up scan unless it runs. A scanner's failure ends it and fails the
// look-ups with its message; `no_adapter` then says whether the adapter is absent or off.
void start_lookup_scan(std::shared_ptr<CentralState> state, const QString& adapter) {
    AdapterState& local = state->adapters[adapter];
    qt_detail::LookupScan& lookups = local.lookups;
    lookups.linger.stop();
    if (lookups.agent)
        return;
    using Agent = QBluetoothDeviceDiscoveryAgent;
    auto* agent = new Agent(QBluetoothAddress(adapter));
    lookups.agent = agent;
    agent->setLowEnergyDiscoveryTimeout(0); // until stopped
    CentralState* central = state.get();    // the agent goes before the state does
    QObject::connect(agent, &Agent::deviceDiscovered, agent,
                     [central, adapter](const QBluetoothDeviceInfo& info) { note_seen(*central, adapter, info); });
    QObject::connect(agent, &Agent::deviceUpdated, agent,
                     [central, adapter](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) {
                         note_seen(*central, adapter, info);
                     });
    // Ended by Qt (not by us): the look-ups still waiting start it again.
    const auto ended = [central, adapter] { end_lookup_scan(central->adapters[adapter]); };
    QObject::connect(agent, &Agent::finished, agent, ended);
    QObject::connect(agent, &Agent::canceled, agent, ended);
    QObject::connect(agent, &Agent::errorOccurred, agent, [central, adapter, agent](Agent::Error error) {
        const bool adapter_found =
            error != Agent::InputOutputError || !QBluetoothLocalDevice::allDevices().isEmpty();
        AdapterState& failed = central->adapters[adapter];
        failed.lookups.no_adapter =
            error == Agent::PoweredOffError || error == Agent::InvalidBluetoothAdapterError || !adapter_found;
        end_lookup_scan(failed, qt_detail::scan_failure_text(error, agent->errorString(), adapter_found));
    });
    agent->start(Agent::LowEnergyMethod);
}

// BlueZ connects only to a device that the adapter knows: look for the typed address until it
// shows up. Every look-up on an adapter shares one scan, which runs while any of them waits.
QCoro::Task<QBluetoothDeviceInfo> find_device(std::shared_ptr<CentralState> state, QString adapter,
                                              QBluetoothAddress mac, QString address,
                                              steady_clock::time_point deadline) {
    AdapterState& local = state->adapters[adapter];
    qt_detail::LookupScan& lookups = local.lookups;
    const QString key = mac.toString();
    QString reason;
    bool no_adapter = false;
    while (!(lookups.agent && lookups.listed.contains(key)) && !state->shut_down &&
           steady_clock::now() < deadline && reason.isEmpty()) {
        Wait found(remaining(deadline));
        Listed listed(lookups.waiting, qt_detail::Lookup{key, &found});
        lookups.no_adapter = false;
        start_lookup_scan(state, adapter);
        co_await found;
        if (found.outcome() == Wait::Outcome::failed) {
            reason = found.failure();
            no_adapter = lookups.no_adapter;
        }
    }
    if (lookups.waiting.empty() && lookups.agent && !state->shut_down) {
        QObject::disconnect(&lookups.linger, nullptr, nullptr, nullptr);
        lookups.linger.setSingleShot(true);
        QObject::connect(&lookups.linger, &QTimer::timeout, &lookups.linger, [&local] {
            if (local.lookups.waiting.empty())
                end_lookup_scan(local);
        });
        lookups.linger.start(LOOKUP_LINGER);
    }
    if (state->shut_down)
        throw ble_error(SHUT_DOWN_MESSAGE);
    const QBluetoothDeviceInfo info = local.known.value(key);
    if (info.isValid())
        co_return info;
    QString message = QStringLiteral("Device %1 not found").arg(address);
    if (!reason.isEmpty())
        message += QStringLiteral(": ") + reason;
    if (no_adapter)
        throw AdapterUnavailable(message.toStdString());
    throw ble_error(message);
}

void ensure_open(const Link& link) {
    if (!link.open || !link.controller)
        throw ble_error(DISCONNECTED_MESSAGE);
}

// Reads the characteristics of `service` (not their values) within `deadline`. When the device
// refuses, `failure` gives the message to throw; without one the wait just ends, and the caller
// looks at what the service holds. Throws when the deadline passes or the link drops.
QCoro::Task<> discover_details(std::shared_ptr<Link> link, QPointer<QLowEnergyService> service,
                               steady_clock::time_point deadline, QString timed_out,
                               std::function<QString(QLowEnergyService::ServiceError)> failure) {
    Wait detailed(remaining(deadline));
    Listed listed(link->waits, &detailed);
    QObject::connect(service, &QLowEnergyService::stateChanged, detailed.context(),
                     [&](QLowEnergyService::ServiceState now) {
                         if (now == QLowEnergyService::RemoteServiceDiscovered)
                             detailed.succeed();
                     });
    QObject::connect(service, &QLowEnergyService::errorOccurred, detailed.context(),
                     [&](QLowEnergyService::ServiceError error) {
                         if (failure)
                             detailed.fail(failure(error));
                         else
                             detailed.succeed();
                     });
    service->discoverDetails(QLowEnergyService::SkipValueDiscovery);
    co_await detailed;
    expect(detailed, timed_out);
    ensure_open(*link);
}

#if ORVI_BLUEZ
QString adapter_of(const Link& link);
BluezWatch& watch_of(CentralState& state);

// Qt's request to bluetoothd for a link (Device1.Connect) ends at libdbus's default reply bound,
// 25 s, as an "Unknown Error", and Qt forgets it while bluetoothd goes on trying: it then refuses
// every other request for that device as in progress, until the kernel gives up. A request that
// failed that long after it was made is one Qt gave up on (less a margin for coarse timers).
constexpr milliseconds QT_CONNECT_REPLY_BOUND = 24s;
constexpr milliseconds CANCEL_TIMEOUT = 3s; // for bluetoothd to confirm that it ended the attempt

// Ends in bluetoothd the attempt at a link to `address` that Qt gave up on; waits (bounded) for
// its answer, so that a new request comes after it. Never throws.
QCoro::Task<> cancel_attempt(std::shared_ptr<CentralState> state, QString adapter, QString address) {
    const auto call = watch_of(*state).disconnect_device(adapter, address, CANCEL_TIMEOUT);
    if (!call)
        co_return;
    Wait answered(CANCEL_TIMEOUT + 1s);
    auto* watcher = new QDBusPendingCallWatcher(*call, answered.context());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, answered.context(), [&] { answered.succeed(); });
    co_await answered;
}
#endif

// Connects the link's controller, resolves the services and finds the one that holds both ORVI
// characteristics, within `deadline`. An attempt that Qt gave up on is ended in bluetoothd and made
// again, so that the run's bound, not Qt's, decides when a connection is late.
QCoro::Task<> establish(std::shared_ptr<CentralState> state, std::shared_ptr<Link> link,
                        steady_clock::time_point deadline) {
    const GattLayout layout = state->layout;
    const QString timed_out = QStringLiteral("Timed out connecting to %1").arg(link->address);
    const auto refused = [&] {
        const QString reason = link->controller ? link->controller->errorString() : QString();
        return QStringLiteral("Could not connect to %1: %2")
            .arg(link->address, reason.isEmpty() ? QStringLiteral("unknown error") : reason);
    };
    using Controller = QLowEnergyController;

    {
        // The link itself: one being created at a time on the adapter, but for a link that waits for
        // a device's return, which may wait long and must not hold up the others.
        Gate& creation = state->adapters[link->adapter].creation;
        if (!link->waits_for_return)
            deadline += co_await take_turn(creation);
        std::exception_ptr failure;
        try {
            for (;;) {
                ensure_open(*link);
                Wait up(remaining(deadline));
                Listed listed(link->waits, &up);
                QObject::connect(link->controller, &Controller::connected, up.context(), [&] { up.succeed(); });
                QObject::connect(link->controller, &Controller::errorOccurred, up.context(),
                                 [&](Controller::Error) { up.fail(refused()); });
                const auto asked = steady_clock::now();
                link->controller->connectToDevice();
                co_await up;
#if ORVI_BLUEZ
                if (up.outcome() == Wait::Outcome::failed && link->open && link->controller &&
                    link->controller->error() == Controller::UnknownError &&
                    steady_clock::now() - asked >= QT_CONNECT_REPLY_BOUND) {
                    // Qt gave up on bluetoothd's answer, not the device on the link: end the attempt
                    // bluetoothd still makes, and ask again while the run's own bound lasts.
                    co_await cancel_attempt(state, adapter_of(*link), link->address);
                    if (remaining(deadline) > 0ms)
                        continue;
                    throw ble_error(timed_out);
                }
#endif
                expect(up, timed_out);
                ensure_open(*link);
                break;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!link->waits_for_return)
            creation.release();
        if (failure)
            std::rethrow_exception(failure);
    }
    {
        Wait resolved(remaining(deadline));
        Listed listed(link->waits, &resolved);
        QObject::connect(link->controller, &Controller::discoveryFinished, resolved.context(),
                         [&] { resolved.succeed(); });
        QObject::connect(link->controller, &Controller::errorOccurred, resolved.context(),
                         [&](Controller::Error) { resolved.fail(refused()); });
        link->controller->discoverServices();
        co_await resolved;
        expect(resolved, timed_out);
        ensure_open(*link);
    }

    const QBluetoothUuid requests(layout.write_uuid);
    const QBluetoothUuid replies(layout.notify_uuid);
    bool requests_seen = false;
    for (const QBluetoothUuid& uuid : link->controller->services()) {
        QPointer<QLowEnergyService> service = link->controller->createServiceObject(uuid, link->controller);
        if (!service)
            continue;
        // A service whose details cannot be read is not the ORVI one: look at the next.
        co_await discover_details(link, service, deadline, timed_out, {});
        if (!service)
            continue;
        const bool has_requests = service->characteristic(requests).isValid();
        requests_seen = requests_seen || has_requests;
        if (has_requests && service->characteristic(replies).isValid()) {
            link->service = service;
            co_return;
        }
        delete service;
    }
    throw ble_error(QStringLiteral("Characteristic %1 not found")
                        .arg(requests_seen ? layout.notify_uuid : layout.write_uuid));
}

// Takes the link down, waits (bounded) until it is, and deletes its controller and services on
// this thread. Never throws.
QCoro::Task<> close_link(std::shared_ptr<Link> link) {
    link->closing = true;
    link->drop();
    link->unsubscribe_all();
    QPointer<QLowEnergyController> controller = link->controller;
    const bool service_lost = link->shared && link->shared->service_lost;
    if (controller && controller->state() != QLowEnergyController::UnconnectedState && !service_lost) {
        milliseconds bound = CLOSE_TIMEOUT;
        if (link->shared && link->shared->shut_down_at)
            bound = std::min(bound, remaining(*link->shared->shut_down_at + CLOSE_TIMEOUT));
        Wait down(bound);
        QObject::connect(controller, &QLowEnergyController::disconnected, down.context(),
                         [&] { down.succeed(); });
        QObject::connect(controller, &QLowEnergyController::stateChanged, down.context(),
                         [&](QLowEnergyController::ControllerState state) {
                             if (state == QLowEnergyController::UnconnectedState)
                                 down.succeed();
                         });
        controller->disconnectFromDevice();
        co_await down;
    }
    delete controller.data();
}

class QtConnection final : public Connection {
public:
    explicit QtConnection(std::shared_ptr<Link> link) : _link(std::move(link)) {}
    ~QtConnection() override;

    QCoro::Task<> enable_notifications(QString uuid, NotificationCallback callback) override;
    QCoro::Task<> disable_notifications(QString uuid) override;
    QCoro::Task<> write(QString uuid, QByteArray data) override;
    QCoro::Task<std::optional<QByteArray>> read_firmware_revision(milliseconds timeout) override;
    bool is_connected() const override { return _link->open; }
    void on_link_lost(std::function<void()> callback) override {
        if (_link->open)
            _link->on_lost = std::move(callback);
        else if (callback)
            callback();
    }
    QCoro::Task<> close() override;

private:
    // Operations copy _link first: they may outlive this object while suspended.
    std::shared_ptr<Link> _link;
};

// A characteristic of the ORVI service; throws when the link is down or it does not exist.
QLowEnergyCharacteristic characteristic_of(const Link& link, const QString& uuid) {
    if (!link.open || !link.service)
        throw ble_error(DISCONNECTED_MESSAGE);
    const QLowEnergyCharacteristic characteristic = link.service->characteristic(QBluetoothUuid(uuid));
    if (!characteristic.isValid())
        throw ble_error(QStringLiteral("Characteristic %1 not found").arg(uuid));
    return characteristic;
}

QString session_key(const Link& link, const QString& uuid) {
    const QString device = link.controller ? link.controller->remoteAddress().toString() : link.address;
    return link.adapter + u' ' + device + u' ' + QBluetoothUuid(uuid).toString(QUuid::WithoutBraces);
}

QLowEnergyDescriptor client_configuration(const QLowEnergyCharacteristic& characteristic,
                                          const QString& uuid) {
    const QLowEnergyDescriptor descriptor = characteristic.clientCharacteristicConfiguration();
    if (!descriptor.isValid())
        throw ble_error(QStringLiteral("Characteristic %1 cannot notify").arg(uuid));
    return descriptor;
}

// Writes a client configuration descriptor and waits until the device has confirmed it. Fails at
// once when the link is down.
QCoro::Task<> write_configuration(std::shared_ptr<Link> link, QLowEnergyDescriptor descriptor,
                                  QByteArray value, QString action) {
    if (!link->open || !link->service)
        throw ble_error(DISCONNECTED_MESSAGE);
    QLowEnergyService* service = link->service;
    Wait written(GATT_TIMEOUT);
    Listed listed(link->waits, &written); // no suspension since the check: a drop from here on fails it
    QObject::connect(service, &QLowEnergyService::descriptorWritten, written.context(),
                     [&](const QLowEnergyDescriptor& done, const QByteArray&) {
                         if (done == descriptor)
                             written.succeed();
                     });
    QObject::connect(service, &QLowEnergyService::errorOccurred, written.context(),
                     [&](QLowEnergyService::ServiceError error) {
                         if (error == QLowEnergyService::DescriptorWriteError ||
                             error == QLowEnergyService::OperationError ||
                             error == QLowEnergyService::UnknownError)
                             written.fail(QStringLiteral("Could not %1 on %2: %3")
                                              .arg(action, link->address, service_error_text(error)));
                     });
    service->writeDescriptor(descriptor, value);
    co_await written;
    expect(written, QStringLiteral("Timed out trying to %1 on %2").arg(action, link->address));
}

QtConnection::~QtConnection() {
    if (_link->closing)
        return; // close() has run or is running: it deletes the controller
    _link->closing = true;
    _link->drop();
    _link->unsubscribe_all();
    QLowEnergyController* controller = _link->controller;
    if (!controller)
        return;
    // Deleting a connected controller does not disconnect it: disconnect, and delete it once down
    // (or after a bound), from the event loop.
    if (controller->state() == QLowEnergyController::UnconnectedState) {
        controller->deleteLater();
        return;
    }
    QObject::connect(controller, &QLowEnergyController::disconnected, controller, &QObject::deleteLater);
    QTimer::singleShot(CLOSE_TIMEOUT, controller, &QObject::deleteLater);
    controller->disconnectFromDevice();
}

QCoro::Task<> QtConnection::enable_notifications(QString uuid, NotificationCallback callback) {
    auto link = _link;
    const QLowEnergyCharacteristic characteristic = characteristic_of(*link, uuid);
    const QLowEnergyDescriptor configuration = client_configuration(characteristic, uuid);
    const QString session = session_key(*link, uuid);
#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
    // A session of this program that BlueZ kept over a dropped link was renewed at this connection,
    // before the services were resolved: the device's greeting went by unseen, and a plain enable
    // would change nothing on the air. Ending that session first makes the enable a fresh one.
    // Only then: without a session BlueZ refuses the disable, and Qt warns of it.
    if (link->shared->sessions.contains(session)) {
        try {
            co_await write_configuration(link, configuration, QLowEnergyCharacteristic::CCCDDisable,
                                         QStringLiteral("reset notifications"));
            link->shared->sessions.remove(session);
        } catch (const BleError&) {
        }
        // Its errors are swallowed, a lost link's too: report the loss, not what Qt says of a write
        // on a dead link.
        if (!link->open)
            throw ble_error(DISCONNECTED_MESSAGE);
    }
#endif
    // Delivery is in force before the device is asked, so an early notification is not lost.
    QObject::disconnect(link->subscriptions.take(uuid));
    link->subscriptions.insert(
        uuid, QObject::connect(link->service, &QLowEnergyService::characteristicChanged, link->service,
                               [uuid, id = characteristic.uuid(), callback = std::move(callback)](
                                   const QLowEnergyCharacteristic& changed, const QByteArray& payload) {
                                   if (changed.uuid() == id)
                                       callback(uuid, payload);
                               }));
    auto unsubscribe = qScopeGuard([&] { QObject::disconnect(link->subscriptions.take(uuid)); });
    link->shared->sessions.insert(session); // asked for, BlueZ may hold it even when the wait fails
    co_await write_configuration(link, configuration, QLowEnergyCharacteristic::CCCDEnableNotification,
                                 QStringLiteral("enable notifications"));
    unsubscribe.dismiss();
}

QCoro::Task<> QtConnection::disable_notifications(QString uuid) {
    auto link = _link;
    // Delivery stops in any case, but only after the device has answered: a notification sent
    // before it stopped notifying is still delivered.
    const auto unsubscribe = qScopeGuard([&] { QObject::disconnect(link->subscriptions.take(uuid)); });
    const QLowEnergyCharacteristic characteristic = characteristic_of(*link, uuid);
    const QLowEnergyDescriptor configuration = client_configuration(characteristic, uuid);
    co_await write_configuration(link, configuration, QLowEnergyCharacteristic::CCCDDisable,
                                 QStringLiteral("disable notifications"));
    link->shared->sessions.remove(session_key(*link, uuid));
}

QCoro::Task<> QtConnection::write(QString uuid, QByteArray data) {
    auto link = _link;
    const QLowEnergyCharacteristic characteristic = characteristic_of(*link, uuid); // fails at once when down
    QLowEnergyService* service = link->service;
    Wait written(GATT_TIMEOUT);
    Listed listed(link->waits, &written); // no suspension since the check: a drop from here on fails it
    QObject::connect(service, &QLowEnergyService::characteristicWritten, written.context(),
                     [&](const QLowEnergyCharacteristic& done, const QByteArray&) {
                         if (done.uuid() == characteristic.uuid())
                             written.succeed();
                     });
    QObject::connect(service, &QLowEnergyService::errorOccurred, written.context(),
                     [&](QLowEnergyService::ServiceError error) {
                         if (error == QLowEnergyService::CharacteristicWriteError ||
                             error == QLowEnergyService::OperationError ||
                             error == QLowEnergyService::UnknownError)
                             written.fail(QStringLiteral("Writing to %1 failed: %2")
                                              .arg(link->address, service_error_text(error)));
                     });
    service->writeCharacteristic(characteristic, data, QLowEnergyService::WriteWithResponse);
    co_await written;
    expect(written, QStringLiteral("Timed out writing to %1").arg(link->address));
}

QCoro::Task<std::optional<QByteArray>> QtConnection::read_firmware_revision(milliseconds timeout) {
    auto link = _link;
    ensure_open(*link);
    const QBluetoothUuid information(QBluetoothUuid::ServiceClassUuid::DeviceInformation);
    const QBluetoothUuid revision(QBluetoothUuid::CharacteristicType::FirmwareRevisionString);
    if (!link->controller->services().contains(information))
        co_return std::nullopt;
    const auto deadline = steady_clock::now() + timeout;
    const QString timed_out = QStringLiteral("Timed out reading the firmware version of %1").arg(link->address);
    const auto failed = [&](QLowEnergyService::ServiceError error) {
        return QStringLiteral("Could not read the firmware version of %1: %2").arg(link->address, service_error_text(error));
    };
    // A child of the controller, so that it goes with the link; deleted when the read is done.
    QPointer<QLowEnergyService> service = link->controller->createServiceObject(information, link->controller);
    if (!service)
        co_return std::nullopt;
    const auto remove = qScopeGuard([&] { delete service.data(); });
    // Looking for the update service has most likely read this service's details already; Qt then
    // starts no new discovery, and no change of state would end a wait for one.
    if (service->state() != QLowEnergyService::RemoteServiceDiscovered)
        co_await discover_details(link, service, deadline, timed_out, failed);
    if (!service)
        throw ble_error(DISCONNECTED_MESSAGE);
    const QLowEnergyCharacteristic characteristic = service->characteristic(revision);
    if (!characteristic.isValid())
        co_return std::nullopt;
    QByteArray value;
    Wait read(remaining(deadline));
    Listed listed(link->waits, &read);
    QObject::connect(service, &QLowEnergyService::characteristicRead, read.context(),
                     [&](const QLowEnergyCharacteristic& done, const QByteArray& bytes) {
                         if (done.uuid() == revision) {
                             value = bytes;
                             read.succeed();
                         }
                     });
    QObject::connect(service, &QLowEnergyService::errorOccurred, read.context(),
                     [&](QLowEnergyService::ServiceError error) { read.fail(failed(error)); });
    service->readCharacteristic(characteristic);
    co_await read;
    expect(read, timed_out);
    co_return value;
}

QCoro::Task<> QtConnection::close() {
    auto link = _link;
    if (link->closing)
        co_return;
    co_await close_link(link);
}

#if ORVI_BLUEZ
// The adapter a link goes through, by address: the one it names, else the one Qt chose for it.
QString adapter_of(const Link& link) {
    if (!link.adapter.isEmpty() || !link.controller)
        return link.adapter;
    const QBluetoothAddress local = link.controller->localAddress();
    return local.isNull() ? QString() : local.toString();
}
#endif

// Why a link dropped, as far as the central knows now: its adapter's or the service's fault when
// the watch saw one, else the device's.
QString loss_reason(const CentralState& state, const Link& link) {
#if ORVI_BLUEZ
    if (state.watch) {
        if (!state.watch->running() && state.watch->ever_running())
            return SERVICE_STOPPED_MESSAGE;
        if (const auto fault = state.watch->adapter_fault(adapter_of(link)))
            return *fault;
    }
#else
    Q_UNUSED(state);
    Q_UNUSED(link);
#endif
    return DISCONNECTED_MESSAGE;
}

#if ORVI_BLUEZ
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

// Waits, until `deadline`, for `ready` to hold, looking again at each change the watch sees.
QCoro::Task<bool> watch_until(std::shared_ptr<CentralState> state, std::function<bool()> ready,
                              steady_clock::time_point deadline) {
    while (!ready()) {
        if (state->shut_down || steady_clock::now() >= deadline)
            co_return false;
        Wait changed(remaining(deadline));
        Listed listed(state->watch_waits, &changed);
        co_await changed;
    }
    co_return true;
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
#endif

#if ORVI_BLUEZ
constexpr milliseconds MTU_READ_TIMEOUT = 1s;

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
#endif

// Creates the controller on this thread, brings the link up and hands it to a Connection; on
// any failure closes what was opened before rethrowing.
QCoro::Task<std::unique_ptr<Connection>> open_link(std::shared_ptr<CentralState> state, QString adapter,
                                                   QBluetoothDeviceInfo info, QString address,
                                                   steady_clock::time_point deadline, bool waits_for_return) {
    auto link = std::make_shared<Link>(address, adapter);
    link->waits_for_return = waits_for_return;
    link->shared = state->shared;
    std::erase_if(state->links, [](const std::weak_ptr<Link>& known) { return known.expired(); });
    state->links.push_back(link);
    link->controller = QLowEnergyController::createCentral(info, QBluetoothAddress(adapter));
    QObject::connect(link->controller, &QLowEnergyController::disconnected, link->controller,
                     [weak = std::weak_ptr<Link>(link), central = std::weak_ptr<CentralState>(state)] {
                         // The link may outlive the central; then the device's side is all it can say.
                         if (const auto dropped = weak.lock()) {
                             const auto known = central.lock();
                             dropped->drop(known ? loss_reason(*known, *dropped) : DISCONNECTED_MESSAGE);
                         }
                     });

    std::exception_ptr failure;
    try {
        co_await establish(state, link, deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await close_link(link);
        std::rethrow_exception(failure);
    }
#if ORVI_BLUEZ
    co_await log_att_mtu(state, link);
#endif
    co_return std::make_unique<QtConnection>(link);
}

} // namespace

QtCentral::QtCentral(GattLayout layout) : _state(std::make_shared<CentralState>()) {
    _state->layout = std::move(layout);
}

QtCentral::~QtCentral() { shutdown(); }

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
    if (state->shut_down)
        throw ble_error(SHUT_DOWN_MESSAGE);
#if ORVI_BLUEZ
    if (!watch_of(*state).running())
        throw AdapterUnavailable((state->service_stopped_once ? SERVICE_STOPPED_MESSAGE : SERVICE_ABSENT_MESSAGE).toStdString());
#endif
    co_return co_await scan(state, adapter, duration, duration + SCAN_MARGIN);
}

namespace {

QCoro::Task<std::unique_ptr<Connection>> connect_to(std::shared_ptr<CentralState> state, QString adapter, QString address,
                                                    milliseconds timeout, bool waits_for_return) {
    if (state->shut_down)
        throw ble_error(SHUT_DOWN_MESSAGE);
    const auto deadline = steady_clock::now() + timeout;
    const AdapterState& local = state->adapters[adapter];
    if (!local.known.contains(address) && (!is_mac_address(address) || QBluetoothAddress(address).isNull()))
        throw ble_error(QStringLiteral("Invalid device address: \"%1\"").arg(address));
#if ORVI_BLUEZ
    co_await service_ready(state, adapter, deadline);
#endif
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
    if (mac.isNull() || state->shut_down || steady_clock::now() >= deadline)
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

std::vector<AdapterInfo> QtCentral::adapters() {
    std::vector<AdapterInfo> list;
#if ORVI_BLUEZ
    const BluezWatch& watch = watch_of(*_state);
    if (!watch.running())
        return list;
#endif
    for (const QBluetoothHostInfo& host : QBluetoothLocalDevice::allDevices()) {
        AdapterInfo adapter;
        adapter.address = host.address().toString();
        adapter.name = host.name();
#if ORVI_BLUEZ
        // Named as BlueZ names them (hci0); Qt names them by their Bluetooth name.
        if (const auto it = watch.adapters().constFind(adapter.address); it != watch.adapters().cend()) {
            adapter.name = it->name;
            adapter.powered = it->powered;
        }
#else
        adapter.powered = QBluetoothLocalDevice(host.address()).hostMode() != QBluetoothLocalDevice::HostPoweredOff;
#endif
        list.push_back(adapter);
    }
    return list;
}

std::optional<QString> QtCentral::service_problem() {
#if ORVI_BLUEZ
    if (!watch_of(*_state).running())
        return SERVICE_ABSENT_MESSAGE;
#endif
    return std::nullopt;
}

QCoro::Task<std::optional<AdapterLoss>> QtCentral::link_loss_cause(QString adapter, milliseconds settle) {
#if ORVI_BLUEZ
    auto state = _state;
    BluezWatch& watch = watch_of(*state);
    // bluetoothd stopping in good order (a package upgrade restarts it) switches its adapters off
    // first: an adapter that went off is blamed only once the service is seen to stay.
    const auto stopped = [&] { return !watch.running() && watch.ever_running(); };
    co_await watch_until(state, stopped, steady_clock::now() + settle);
    if (stopped())
        co_return AdapterLoss{SERVICE_STOPPED_MESSAGE, false};
    if (const auto fault = watch.adapter_fault(adapter))
        co_return AdapterLoss{*fault, true};
    co_return std::nullopt;
#else
    Q_UNUSED(adapter);
    Q_UNUSED(settle);
    co_return std::nullopt;
#endif
}

void QtCentral::shutdown() {
    CentralState& state = *_state;
    state.shut_down = true;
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
