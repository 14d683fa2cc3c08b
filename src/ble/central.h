#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The seam between the update run and the radio: a BLE central (GATT client) reduced to what
// an update needs. Two implementations: the Qt Bluetooth one (the product's) and a simulated
// ORVI device (tests, benchmarks, demo). Callers never ask which one they hold.
//
// Threads: a Central and everything it returns are used from one thread, the worker's, which
// runs a Qt event loop; notifications are delivered there too, between the caller's awaits.
// Errors: every operation reports failure by throwing BleError with a message for the user.
namespace orvi::ble {

class BleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The computer has no Bluetooth adapter, or it is switched off: no scan and no connection can
// work until the user acts, so a caller need not try further devices.
class AdapterUnavailable : public BleError {
public:
    using BleError::BleError;
};

// Why links through an adapter were lost when the cause is this computer, not the device.
struct AdapterLoss {
    QString reason;    // for the user: "The Bluetooth adapter hci3 was switched off"
    bool adapter_lost; // the adapter itself is gone or off; false: the Bluetooth service stopped
};

// A Bluetooth adapter of this computer.
struct AdapterInfo {
    QString name;    // "hci0" on Linux; what the system calls it elsewhere
    QString address; // its own address, the form discover_on() and connect_via() take
    bool powered = true;
};

// Whether `text` is a hardware address: six hex pairs joined by colons.
inline bool is_mac_address(const QString& text) {
    // Anchored at both ends of the whole text: "$" alone would also let a line end follow it.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}")));
    return form.match(text).hasMatch();
}

struct DiscoveredDevice {
    QString name;            // advertised name; empty when the device has none
    QString address;         // as the stack reports it; connect() takes it back unchanged
    std::optional<int> rssi; // signal strength in dB, when known
};

// Where a device keeps the characteristics an update uses: a backend that resolves services looks
// for the one service that holds both.
struct GattLayout {
    QString write_uuid;  // requests are written here, with response
    QString notify_uuid; // replies arrive here as notifications
};

// Receives the UUID of the characteristic that notified, and the payload.
using NotificationCallback = std::function<void(const QString& uuid, const QByteArray& payload)>;

// One open link to a device, from connect() to close(). Destroying it without close()
// still starts the disconnection (without waiting), so no exit path leaves a link up.
class Connection {
public:
    virtual ~Connection() = default;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Enables notifications of characteristic `uuid`. The callback is in force before the
    // device can notify, so a notification that arrives before this completes is delivered.
    virtual QCoro::Task<> enable_notifications(QString uuid, NotificationCallback callback) = 0;
    virtual QCoro::Task<> disable_notifications(QString uuid) = 0;

    // Writes `data` (at most 240 bytes) with response; completes once the device has confirmed.
    // Throws when the write fails or the link drops before the confirmation.
    virtual QCoro::Task<> write(QString uuid, QByteArray data) = 0;

    // Reads the Firmware Revision String (0x2A26) of the standard Device Information Service
    // (0x180A): its raw bytes, or nothing when the device offers no such characteristic (then at
    // once, with no request on the air). Throws BleError when the read fails, the link drops or
    // `timeout` passes.
    virtual QCoro::Task<std::optional<QByteArray>> read_firmware_revision(std::chrono::milliseconds timeout) = 0;

    // False once the link has dropped or close() has begun.
    virtual bool is_connected() const = 0;

    // Calls `callback` once, on the connection's thread, when is_connected() turns false, so that
    // a caller waiting on the device can stop at once instead of finding out later. Replaces an
    // earlier callback; the callback must not destroy the connection.
    virtual void on_link_lost(std::function<void()> callback) = 0;

    // Disconnects and waits, within a short bound, until the link is down. Never throws;
    // calling it again does nothing.
    virtual QCoro::Task<> close() = 0;
};

class Central {
public:
    virtual ~Central() = default;
    Central() = default;
    Central(const Central&) = delete;
    Central& operator=(const Central&) = delete;

    // The computer's adapters, as the system lists them (the default one first where it says
    // which). Empty when the central cannot tell; the default adapter is then the only one.
    virtual std::vector<AdapterInfo> adapters() { return {}; }

    // What keeps every operation from working now, when the central can tell (the system's
    // Bluetooth service is not running); nothing otherwise.
    virtual std::optional<QString> service_problem() { return std::nullopt; }

    // After a lost link through `adapter` (empty: the default one): whether the computer's side
    // was the cause (the adapter switched off or gone, the Bluetooth service stopped). The news of
    // it may come just after the link went, so this takes `settle` to decide; nothing when no
    // such cause is known by then (the device's side, then).
    virtual QCoro::Task<std::optional<AdapterLoss>> link_loss_cause(QString adapter, std::chrono::milliseconds settle) {
        Q_UNUSED(adapter);
        Q_UNUSED(settle);
        co_return std::nullopt;
    }

    // The name the device at `address` advertised when a scan or a look-up on `adapter` (empty:
    // the default one) last heard it, as received; empty when none heard it.
    virtual QString heard_name(const QString& adapter, const QString& address) {
        Q_UNUSED(adapter);
        Q_UNUSED(address);
        return {};
    }

    // Discovers LE devices for `duration` and returns every device seen, in the order first seen.
    QCoro::Task<std::vector<DiscoveredDevice>> discover(std::chrono::milliseconds duration) {
        return discover_on(QString(), duration);
    }

    // Connects to `address` (as discover() returned it, or a typed MAC) and resolves its services.
    // Throws when the device cannot be found or reached, or when `timeout` passes.
    QCoro::Task<std::unique_ptr<Connection>> connect(QString address, std::chrono::milliseconds timeout) {
        return connect_via(QString(), std::move(address), timeout);
    }

    // discover() and connect() on one adapter: `adapter` is its address as adapters() lists it;
    // empty for the system's default one. Several connections may be open at once, on one adapter
    // or several; a device found by a scan on one adapter is connected through that adapter.
    virtual QCoro::Task<std::vector<DiscoveredDevice>> discover_on(QString adapter, std::chrono::milliseconds duration) = 0;
    virtual QCoro::Task<std::unique_ptr<Connection>> connect_via(QString adapter, QString address,
                                                                 std::chrono::milliseconds timeout) = 0;

    // connect_via() to a device that may be away for a while (restarting after an update): the
    // wait for it to advertise again holds up no other connection being made on the adapter.
    virtual QCoro::Task<std::unique_ptr<Connection>> connect_when_back(QString adapter, QString address,
                                                                       std::chrono::milliseconds timeout) {
        return connect_via(std::move(adapter), std::move(address), timeout);
    }

    // Ends all work, for the program's exit: stops any discovery (which then returns what it
    // has) and drops every open connection, so that waiting operations fail promptly.
    // Called on the central's thread.
    virtual void shutdown() = 0;
};

} // namespace orvi::ble
