#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

// The end-to-end tests' world: a private D-Bus bus (dbus-daemon) with the fake BlueZ service
// (fake_bluez.py) on it, and the environment that points Qt Bluetooth there. Start it before the
// QApplication exists: Qt reads the bus address and the BlueZ version override at first use.
// Both processes run in process groups of their own and die with the test process, even when it
// is killed; the destructor stops them in any case.
namespace orvi::e2e {

// One child process: its id (= its process group) and the read end of its standard output.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string log_path; // its standard error
};

class PrivateBluez {
public:
    // Starts the bus and the fake service and sets DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS
    // and BLUETOOTH_FORCE_DBUS_LE_VERSION in this process. On failure ready() is false and error()
    // says why.
    PrivateBluez();
    ~PrivateBluez();
    PrivateBluez(const PrivateBluez&) = delete;
    PrivateBluez& operator=(const PrivateBluez&) = delete;

    bool ready() const { return _error.empty(); }
    QString error() const { return QString::fromStdString(_error); }
    QString bus_address() const { return QString::fromStdString(_address); }
    // What the fake service wrote to its standard error (faults it applied, frames it rejected).
    QString fake_log() const;
    // The process ids of the fake service and of the bus daemon (for benchmarks that read their CPU
    // time); -1 when not running.
    pid_t fake_pid() const { return _fake.pid; }
    pid_t bus_pid() const { return _bus.pid; }

private:
    void _start();
    void _stop();

    std::string _dir; // private directory: the bus socket and the children's logs
    std::string _address;
    std::string _error;
    Child _bus;
    Child _fake;
};

// What one fake device saw since the last reset.
struct DeviceRecord {
    QList<QByteArray> frames; // every valid request, whole, in order
    int rejected = 0;         // frames with a bad start byte, CRC, class or sub-command
    QByteArray image;         // image bytes taken since the last start request
    int start_port = -1;
    QByteArray start_part;
    QStringList write_types; // the "type" option of every write
    int max_write = 0;
    int writes = 0;
    int connects = 0;
    int disconnects = 0; // asked for by the client
    int link_losses = 0;
    int notify_starts = 0;
    int notify_stops = 0;
    int removals = 0; // times BlueZ dropped the device from its object tree
    bool connected = false;
    bool notifying = false;
    bool present = false; // in BlueZ's object tree
    bool away = false;    // rebooting: not advertising, until it is back

    // The sub-command of every frame, in order.
    QList<int> subs() const;
};

// The fake's control interface (org.orvi.FakeBluez1), over a connection of its own. Each call
// returns an empty string on success, otherwise the error.
class FakeControl {
public:
    explicit FakeControl(const QString& bus_address);
    ~FakeControl();
    FakeControl(const FakeControl&) = delete;
    FakeControl& operator=(const FakeControl&) = delete;

    QString reset();
    // One fault, striking once: step connect|notify|notify_stop|init|start|data|reboot|read (notify
    // and notify_stop: BlueZ's StartNotify and StopNotify; read: of the firmware revision), fault
    // error|silence|notice|link_loss|link_loss_after_write|vanish|write_error; `frame` counts data
    // frames of a connection. link_loss drops the link as the request arrives (its write fails);
    // link_loss_after_write confirms the write, answers with `status` unless it is 0, then drops it.
    QString add_fault(const QString& address, const QString& step, const QString& fault, int frame = 0,
                      int status = 0);
    // The device's firmware, as the standard Device Information Service reports it: its revision
    // (nothing: no such service), the revision after an update (nothing: unchanged), and when it is
    // back from the reboot that follows, counted from the end of the update's link (nothing: never).
    // From then on the device reboots after an update whose reboot request it took: it stops
    // advertising, stays listed for a while (a Connect waits for it), and comes back. reset() ends
    // that: no service, and a device that is there again at once.
    QString set_firmware(const QString& address, const std::optional<QString>& revision,
                         const std::optional<QString>& after_update,
                         std::optional<std::chrono::milliseconds> back_after);
    // When the device restarts after taking a reboot request: `after` later, staying up on its old
    // firmware until then; nothing: never. Only once its firmware is set.
    QString set_restart(const QString& address, std::optional<std::chrono::milliseconds> after);
    // Whether services and notification sessions outlive a link, as with bluetoothd's Cache=always
    // (its default, and the fake's after reset()), or go with it (Cache=no).
    QString set_gatt_cache(bool cache);
    // A slower link, for benchmarks: each write confirmed `write_ms` after it arrives, each request
    // answered `reply_ms` after its last piece was confirmed. reset() makes it instant again.
    QString set_latency(int write_ms, int reply_ms);
    // The adapter: "on", "off" (Bluetooth switched off) or "absent" (no adapter); its links drop
    // first. reset() switches it on.
    QString set_adapter(const QString& state);
    // set_adapter() for the adapter `name` (hci0, or hci1 once added).
    QString set_adapter_state(const QString& name, const QString& state);
    // bluetoothd leaving the bus (every link drops, the devices are forgotten), or coming back.
    // reset() brings it back.
    QString set_service(bool running);
    // The device's next return from a reboot comes with new firmware's GATT layout: one more service
    // before the ORVI service, whose paths move. reset() undoes it.
    QString set_layout_change(const QString& address);
    // A second adapter, hci1 (SECOND_ADAPTER), with device objects of its own: `rssi` gives the
    // strength it hears a device with, by address, where it differs from hci0's; it does not hear the
    // devices in `unheard`. reset() takes it away.
    QString add_adapter(const QVariantMap& rssi = {}, const QStringList& unheard = {});
    // `count` more ORVI devices around, for benchmarks and a station's tray (ORVI-BENCH-n, 32 in
    // all), heard by every adapter from the next discovery on; `addresses` gets theirs. reset()
    // takes them away.
    QString add_devices(int count, QStringList& addresses);
    // Removes the device from BlueZ's object tree, as bluetoothd does with a device that is neither
    // paired nor connected some time (TemporaryTimeout, 30 s) after it was last seen.
    QString forget(const QString& address);
    QString record(const QString& address, DeviceRecord& out);
    // The BlueZ methods called so far, in order.
    QString calls(QStringList& out);

private:
    QString _name;
    QDBusConnection _connection;
};

} // namespace orvi::e2e
