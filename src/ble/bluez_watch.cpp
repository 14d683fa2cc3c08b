/*
 * Follows bluetoothd on D-Bus and keeps a picture of its Bluetooth adapters. A service watcher
 * reports the daemon coming and going; in between, three signals keep the picture current after
 * one full read at the start. The state is three maps: _adapters (address to adapter), _known
 * (object path to address) and _faults (address to the reason it was lost). Calls about a remote
 * device first pass through _device_path(), which uses these maps to turn two addresses into an
 * object path. State is updated before a callback runs, so a handler that asks back sees the new
 * state.
 */
#include "ble/bluez_watch.h"

#include <QBluetoothAddress>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QBluetoothUuid>


namespace orvi::ble {

namespace {

const QString SERVICE = QStringLiteral("org.bluez");
const QString ADAPTER_INTERFACE = QStringLiteral("org.bluez.Adapter1");
const QString DEVICE_INTERFACE = QStringLiteral("org.bluez.Device1");
const QString CHARACTERISTIC_INTERFACE = QStringLiteral("org.bluez.GattCharacteristic1");
const QString OBJECT_MANAGER = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");
// Bounds only the blocking read in _read_all(); the asynchronous calls take their timeout from the
// caller.
constexpr int READ_TIMEOUT_MS = 5000;

// The signals of bluetoothd's the watch follows, and the slot each goes to.
struct Subscription {
    QString interface;
    QString name;
    // The text SLOT() yields. It is matched to a slot's signature at run time, so renaming a slot
    // without changing the table still compiles, but its signal no longer arrives.
    const char* slot;
};
const Subscription SUBSCRIPTIONS[] = {
    {OBJECT_MANAGER, QStringLiteral("InterfacesAdded"), SLOT(_interfaces_added(QDBusMessage))},
    {OBJECT_MANAGER, QStringLiteral("InterfacesRemoved"), SLOT(_interfaces_removed(QDBusMessage))},
    {PROPERTIES, QStringLiteral("PropertiesChanged"), SLOT(_properties_changed(QDBusMessage))},
};

// The last part of an object path: "/org/bluez/hci0" gives "hci0".
QString name_of(const QString& path) { return path.section(u'/', -1); }

// One object's a{sa{sv}}: the properties of its interface `wanted`, when it has that interface.
std::optional<QVariantMap> interface_properties(const QDBusArgument& interfaces, const QString& wanted) {
    // The argument is a cursor that the caller goes on reading, so the loop runs to the end of the
    // map even after a match; leaving early would put the caller's endMapEntry() out of step.
    std::optional<QVariantMap> found;
    interfaces.beginMap();
    while (!interfaces.atEnd()) {
        QString interface;
        QVariantMap properties;
        interfaces.beginMapEntry();
        interfaces >> interface >> properties;
        interfaces.endMapEntry();
        if (interface == wanted)
            found = properties;
    }
    interfaces.endMap();
    return found;
}

std::optional<QVariantMap> adapter_properties(const QDBusArgument& interfaces) {
    return interface_properties(interfaces, ADAPTER_INTERFACE);
}

BluezWatch::Adapter adapter_from(const QString& path, const QVariantMap& properties) {
    // Going through QBluetoothAddress gives each address one spelling, the one the lookups build
    // too. A missing or malformed address becomes all zeros, which _add() drops. An adapter that
    // does not state "Powered" counts as powered.
    return {name_of(path), QBluetoothAddress(properties.value(QStringLiteral("Address")).toString()).toString(),
            properties.value(QStringLiteral("Powered"), true).toBool()};
}

} // namespace

QMap<QString, BluezWatch::Adapter> adapters_in(const QDBusArgument& objects) {
    QMap<QString, BluezWatch::Adapter> found;
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        objects.beginMapEntry();
        objects >> path;
        // This also moves the cursor past the object's interfaces, so it has to run for objects
        // that are not adapters as well.
        if (const auto properties = adapter_properties(objects))
            found.insert(path.path(), adapter_from(path.path(), *properties));
        objects.endMapEntry();
    }
    objects.endMap();
    return found;
}

// Finds the characteristic `uuid` below `device_path` and returns its MTU. If several match, the
// last one with a usable MTU wins; if none does, the result is empty.
std::optional<int> att_mtu_in(const QDBusArgument& objects, const QString& device_path, const QString& uuid) {
    std::optional<int> found;
    // The closing slash limits matches to objects below the device, such as
    // ".../dev_11_22_33_44_55_66/service000a/char000b".
    const QString under = device_path + u'/';
    const QBluetoothUuid wanted(uuid);
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        objects.beginMapEntry();
        objects >> path;
        const auto properties = interface_properties(objects, CHARACTERISTIC_INTERFACE);
        // Closed before the filter below, because its `continue` would otherwise leave the entry
        // open and spoil the reading of the next one.
        objects.endMapEntry();
        if (!properties || !path.path().startsWith(under) ||
            QBluetoothUuid(properties->value(QStringLiteral("UUID")).toString()) != wanted)
            continue;
        // A missing MTU property fails the conversion and leaves `ok` false, so it is passed over
        // and not reported as 0.
        bool ok = false;
        const int mtu = properties->value(QStringLiteral("MTU")).toInt(&ok);
        if (ok && mtu > 0)
            found = mtu;
    }
    objects.endMap();
    return found;
}

BluezWatch::BluezWatch(QDBusConnection bus) : _bus(std::move(bus)) {
    if (!_bus.isConnected())
        return; // no system bus: nothing to follow, and no service
    _watcher = new QDBusServiceWatcher(SERVICE, _bus,
                                       QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
                                       this);
    connect(_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { _started(); });
    connect(_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { _stopped(); });
    // From bluetoothd's name only: the bus tells who sends.
    for (const Subscription& each : SUBSCRIPTIONS)
        _bus.connect(SERVICE, QString(), each.interface, each.name, this, each.slot);
    // Checked after the watcher and the signals are set up, so that a daemon or adapter appearing
    // in between is not missed. The watcher reports only changes, so a daemon already running has
    // to be picked up here; this may block the constructor for the length of the read.
    if (_bus.interface() && _bus.interface()->isServiceRegistered(SERVICE).value())
        _started();
}

BluezWatch::~BluezWatch() {
    if (!_bus.isConnected())
        return;
    for (const Subscription& each : SUBSCRIPTIONS)
        _bus.disconnect(SERVICE, QString(), each.interface, each.name, this, each.slot);
}

bool BluezWatch::adapter_ready(const QString& address) const {
    // An empty address stands for the default adapter. An adapter that is not listed is not ready.
    const auto it = _adapters.constFind(address.isEmpty() ? default_adapter() : QBluetoothAddress(address).toString());
    return it != _adapters.cend() && it->powered;
}

// The reason outlives the adapter's entry in _adapters: it stays until the adapter is added or
// switched on with power, or the daemon stops.
std::optional<QString> BluezWatch::adapter_fault(const QString& address) const {
    const QString key = address.isEmpty() ? default_adapter() : QBluetoothAddress(address).toString();
    if (const auto it = _faults.constFind(key); it != _faults.cend())
        return *it;
    return std::nullopt;
}

QString BluezWatch::_device_path(const QString& adapter, const QString& device) const {
    const QString address = adapter.isEmpty() ? default_adapter() : QBluetoothAddress(adapter).toString();
    // A reverse lookup, from address to path. _known keeps the path of an adapter that was
    // removed, hence the separate check of _adapters below.
    const QString path = _known.key(address);
    if (!_running || path.isEmpty() || !_adapters.contains(address))
        return QString();
    // bluetoothd names a device's object after its address.
    return path + QStringLiteral("/dev_") + QBluetoothAddress(device).toString().replace(u':', u'_');
}

// Returns without waiting for the reply. An empty result means that no call was sent, because the
// daemon or the adapter is not there.
std::optional<QDBusPendingCall> BluezWatch::disconnect_device(const QString& adapter, const QString& device,
                                                              std::chrono::milliseconds timeout) const {
    const QString device_path = _device_path(adapter, device);
    if (device_path.isEmpty())
        return std::nullopt;
    const QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, device_path, QStringLiteral("org.bluez.Device1"),
                                                             QStringLiteral("Disconnect"));
    return _bus.asyncCall(call, int(timeout.count()));
}

// `done` runs at once, before this returns, when there is no device path; otherwise it runs later
// from the event loop. If the watch is destroyed first, the pending watcher goes with it and
// `done` is not called.
void BluezWatch::read_att_mtu(const QString& adapter, const QString& device, const QString& uuid,
                              std::chrono::milliseconds timeout, std::function<void(std::optional<int>)> done) {
    const QString device_path = _device_path(adapter, device);
    if (device_path.isEmpty()) {
        done(std::nullopt);
        return;
    }
    // The path of the characteristic is not known beforehand, so all objects are fetched and
    // searched.
    const QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, QStringLiteral("/"), OBJECT_MANAGER,
                                                             QStringLiteral("GetManagedObjects"));
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, int(timeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
            [watcher, device_path, uuid, done = std::move(done)] {
                // Deleted later because this runs inside the watcher's own signal, and the watcher
                // is still needed for the reply. A timeout also ends up here, as an error reply.
                watcher->deleteLater();
                const QDBusMessage reply = watcher->reply();
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                    done(std::nullopt);
                    return;
                }
                done(att_mtu_in(reply.arguments().constFirst().value<QDBusArgument>(), device_path, uuid));
            });
}

// Works like read_att_mtu(), with an invalid QVariant for failure.
void BluezWatch::read_device_property(const QString& adapter, const QString& device, const QString& name,
                                      std::chrono::milliseconds timeout, std::function<void(const QVariant&)> done) {
    const QString device_path = _device_path(adapter, device);
    if (device_path.isEmpty()) {
        done(QVariant());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, device_path, PROPERTIES, QStringLiteral("Get"));
    call << DEVICE_INTERFACE << name;
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, int(timeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            done(QVariant());
            return;
        }
        // Get returns its value wrapped in a D-Bus variant; the caller receives the plain value
        // inside.
        done(reply.arguments().constFirst().value<QDBusVariant>().variant());
    });
}

// The adapters are read before _changed(), so listeners find them already listed. _ever_running
// stays set when the daemon stops.
void BluezWatch::_started() {
    _running = true;
    _ever_running = true;
    _read_all();
    _changed();
}

void BluezWatch::_stopped() {
    if (!_running)
        return;
    _running = false;
    // Its adapters go with it; they are listed again as it comes back.
    _adapters.clear();
    _known.clear();
    _faults.clear();
    // Called once for the whole daemon, after the maps are emptied; on_adapter_lost is not called
    // for the single adapters.
    if (on_stopped)
        on_stopped();
    _changed();
}

void BluezWatch::_read_all() {
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, QStringLiteral("/"), OBJECT_MANAGER,
                                                      QStringLiteral("GetManagedObjects"));
    const QDBusMessage reply = _bus.call(call, QDBus::Block, READ_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return; // it lists them as it registers them
    const QMap<QString, Adapter> listed = adapters_in(reply.arguments().constFirst().value<QDBusArgument>());
    for (auto it = listed.cbegin(); it != listed.cend(); ++it)
        _add(it.key(), *it);
}

// Adds an adapter or replaces the entry with the same address. One that comes back switched off
// keeps its earlier fault; only a powered one clears it.
void BluezWatch::_add(const QString& path, const Adapter& adapter) {
    if (adapter.address.isEmpty() || QBluetoothAddress(adapter.address).isNull())
        return;
    _adapters.insert(adapter.address, adapter);
    _known.insert(path, adapter.address);
    if (adapter.powered)
        _faults.remove(adapter.address);
}

void BluezWatch::_lose(const QString& address, const QString& reason) {
    // Stored before the callback, so adapter_fault() already gives the reason inside it.
    _faults.insert(address, reason);
    if (on_adapter_lost)
        on_adapter_lost(address, reason);
}

void BluezWatch::_changed() {
    if (on_changed)
        on_changed();
}

void BluezWatch::_interfaces_added(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    const QString path = arguments.at(0).value<QDBusObjectPath>().path();
    // The signal also comes for objects such as devices, which have no adapter interface and are
    // ignored here.
    if (const auto properties = adapter_properties(arguments.at(1).value<QDBusArgument>())) {
        _add(path, adapter_from(path, *properties));
        _changed();
    }
}

void BluezWatch::_interfaces_removed(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    const QString path = arguments.at(0).value<QDBusObjectPath>().path();
    if (arguments.at(1).toStringList().contains(DEVICE_INTERFACE)) {
        // bluetoothd names a device's object after its address, under its adapter's.
        const QString adapter = _known.value(path.section(u'/', 0, -2));
        // For "/org/bluez/hci0/dev_11_22_33_44_55_66", the adapter is looked up under
        // "/org/bluez/hci0", and dropping the four characters "dev_" leaves 11:22:33:44:55:66.
        const QBluetoothAddress device(name_of(path).mid(4).replace(u'_', u':'));
        if (on_device_removed && !adapter.isEmpty() && name_of(path).startsWith(QLatin1String("dev_")) && !device.isNull())
            on_device_removed(adapter, device.toString());
        return;
    }
    if (!arguments.at(1).toStringList().contains(ADAPTER_INTERFACE))
        return;
    const QString address = _known.value(path);
    if (address.isEmpty())
        return;
    // Only _adapters forgets it. Its path stays in _known, so a device removal that arrives after
    // its adapter's can still be matched to an address.
    _adapters.remove(address);
    _lose(address, QStringLiteral("The Bluetooth adapter %1 went away").arg(name_of(path)));
    _changed();
}

void BluezWatch::_properties_changed(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments.at(0).toString() != ADAPTER_INTERFACE)
        return;
    const QString address = _known.value(message.path());
    const auto listed = _adapters.find(address);
    if (address.isEmpty() || listed == _adapters.end())
        return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
    const auto powered = changed.constFind(QStringLiteral("Powered"));
    // The signal carries only some properties, and may repeat a value already held; only a real
    // switch of the power goes on, so a loss is not reported twice.
    if (powered == changed.cend() || powered->toBool() == listed->powered)
        return;
    // Set before _lose(), so that adapter_ready() is already false when on_adapter_lost runs.
    listed->powered = powered->toBool();
    if (listed->powered)
        _faults.remove(address);
    else
        _lose(address, QStringLiteral("The Bluetooth adapter %1 was switched off").arg(listed->name));
    _changed();
}

} // namespace orvi::ble
