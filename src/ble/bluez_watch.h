#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QDBusArgument;
class QDBusMessage;
class QDBusServiceWatcher;

// Follows bluetoothd on the system bus, for what Qt Bluetooth does not tell: that the service left
// the bus (an operation waiting on a link then hears nothing until its own bound), and that an
// adapter was switched off or went away (a link through it then ends as "Device disconnected").
// Threads: made, used and destroyed on the central's thread, where its callbacks run.
namespace orvi::ble {

class BluezWatch final : public QObject {
    Q_OBJECT

public:
    // An adapter as bluetoothd lists it.
    struct Adapter {
        QString name;     // the object's last part: hci0
        QString address;  // its own, as QBluetoothAddress writes it
        bool powered = true;
    };

    explicit BluezWatch(QDBusConnection bus);
    ~BluezWatch() override;

    // Whether bluetoothd owns its name on the bus now.
    bool running() const { return _running; }
    // Whether it owned it at any time since the watch began: a service that stopped may come back.
    bool ever_running() const { return _ever_running; }
    // The adapters it lists now, by address.
    const QHash<QString, Adapter>& adapters() const { return _adapters; }
    // The address of the default adapter: the one whose object comes first, as Qt picks it.
    QString default_adapter() const { return _known.isEmpty() ? QString() : _known.first(); }
    // Whether the adapter at `address` (empty: the default one) is listed and powered.
    bool adapter_ready(const QString& address) const;
    // Why the adapter at `address` (empty: the one listed first when it went) cannot be used, when
    // it was switched off or went away while watched; nothing while it is there and powered.
    std::optional<QString> adapter_fault(const QString& address) const;

    // Asks bluetoothd to end its link to the device at `device` through the adapter at `adapter`
    // (empty: the default one), or its attempt at one (Device1.Disconnect), answered within
    // `timeout`; nothing when that adapter is not listed or the service is not running.
    std::optional<QDBusPendingCall> disconnect_device(const QString& adapter, const QString& device,
                                                      std::chrono::milliseconds timeout) const;

    // Asks bluetoothd for the ATT MTU it agreed on with the device at `device` through the adapter
    // at `adapter` (empty: the default one): the MTU property of the device's characteristic
    // `uuid`. Calls `done` on this thread within `timeout` with the value, or nothing when
    // bluetoothd does not say (not running, an older version, no such characteristic).
    void read_att_mtu(const QString& adapter, const QString& device, const QString& uuid,
                      std::chrono::milliseconds timeout, std::function<void(std::optional<int>)> done);

    // Reads the property `name` of the device's object (Device1), answered by `done` on this thread
    // within `timeout`: the value, or an invalid one when bluetoothd does not say.
    void read_device_property(const QString& adapter, const QString& device, const QString& name,
                              std::chrono::milliseconds timeout, std::function<void(const QVariant&)> done);

    std::function<void()> on_stopped; // the service left the bus
    // An adapter was switched off or went away: its address, and the reason for the user.
    std::function<void(const QString& address, const QString& reason)> on_adapter_lost;
    std::function<void()> on_changed; // anything above changed, the service's return included
    // bluetoothd dropped a device from its list: the adapter's address and the device's.
    std::function<void(const QString& adapter, const QString& device)> on_device_removed;

private Q_SLOTS:
    void _interfaces_added(const QDBusMessage& message);
    void _interfaces_removed(const QDBusMessage& message);
    void _properties_changed(const QDBusMessage& message);

private:
    // The object path bluetoothd gives the device at `device` through the adapter at `adapter`
    // (empty: the default one); empty when that adapter is not listed or the service is not running.
    QString _device_path(const QString& adapter, const QString& device) const;
    void _started();
    void _stopped();
    void _read_all();
    void _add(const QString& path, const Adapter& adapter);
    void _lose(const QString& address, const QString& reason);
    void _changed();

    QDBusConnection _bus;
    QDBusServiceWatcher* _watcher = nullptr; // a child
    bool _running = false;
    bool _ever_running = false;
    QHash<QString, Adapter> _adapters;  // listed now, by address
    QMap<QString, QString> _known;      // object path -> address, of every adapter seen since the start
    QHash<QString, QString> _faults;    // address -> why it cannot be used, while it is so
};

// Every org.bluez.Adapter1 in a GetManagedObjects reply (a{oa{sa{sv}}}), by object path.
QMap<QString, BluezWatch::Adapter> adapters_in(const QDBusArgument& objects);
// In a GetManagedObjects reply: the MTU of the org.bluez.GattCharacteristic1 with `uuid` under the
// device object `device_path`, when one has it.
std::optional<int> att_mtu_in(const QDBusArgument& objects, const QString& device_path, const QString& uuid);

} // namespace orvi::ble
