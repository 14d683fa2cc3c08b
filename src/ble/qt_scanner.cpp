// The scanner and the look-ups: scans for the user, and the one discovery per adapter that every
// look-up of a typed address shares (BlueZ connects only to a device its adapter lists).
#include "ble/qt_state.h"

#include <QBluetoothAddress>
#include <QBluetoothLocalDevice>

namespace orvi::ble::qt_detail {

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


namespace {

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

} // namespace

// The text connect() takes back: the MAC, or the device UUID where the platform hides MACs (macOS).
QString address_text(const QBluetoothDeviceInfo& info) {
    if (!info.address().isNull())
        return info.address().toString();
    return info.deviceUuid().toString(QUuid::WithoutBraces);
}


// A device a discovery on `adapter` reported: remembered, and the look-ups waiting for it woken.
static void note_seen(CentralState& state, const QString& adapter, const QBluetoothDeviceInfo& info) {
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


constexpr milliseconds LOOKUP_LINGER = 1s; // a look-up scan kept past its last waiter

// Ends the adapter's look-up scan, if one runs: the agent stops and goes once Qt confirms (or
// after a bound). The look-ups still waiting are woken with `reason` as their failure, or, without
// one, to look again.
void end_lookup_scan(AdapterState& local, const std::optional<QString>& reason) {
    qt_detail::LookupScan& lookups = local.lookups;
    lookups.linger.stop();
    lookups.listed.clear();
    if (QBluetoothDeviceDiscoveryAgent* agent = std::exchange(lookups.agent, nullptr)) {
        agent->disconnect();
        std::erase_if(lookups.ended, [](const auto& gone) { return gone.isNull(); });
        lookups.ended.emplace_back(agent);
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
static void start_lookup_scan(std::shared_ptr<CentralState> state, const QString& adapter) {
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
    while (!(lookups.agent && lookups.listed.contains(key)) && !state->shut_down() &&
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
    if (lookups.waiting.empty() && lookups.agent && !state->shut_down()) {
        QObject::disconnect(&lookups.linger, nullptr, nullptr, nullptr);
        lookups.linger.setSingleShot(true);
        QObject::connect(&lookups.linger, &QTimer::timeout, &lookups.linger, [&local] {
            if (local.lookups.waiting.empty())
                end_lookup_scan(local);
        });
        lookups.linger.start(LOOKUP_LINGER);
    }
    if (state->shut_down())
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

} // namespace orvi::ble::qt_detail

namespace orvi::ble {

QString QtCentral::heard_name(const QString& adapter, const QString& address) {
    const auto local = _state->adapters.find(adapter);
    if (local == _state->adapters.end()) {
        return {};
    }
    auto heard = local->second.known.constFind(address);
    if (heard == local->second.known.cend()) {
        heard = local->second.known.constFind(address.toUpper()); // as QBluetoothAddress writes it
    }
    return heard == local->second.known.cend() ? QString() : heard->name();
}

} // namespace orvi::ble
