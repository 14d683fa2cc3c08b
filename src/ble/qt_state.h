#pragma once

// What the rooms of the Qt Bluetooth central share (not part of the seam): the messages and bounds,
// the one wait helper, and the state of the central, its adapters and its links.
//   qt_central.cpp  - QtCentral: the operations of the seam, connect_to, shutdown;
//   qt_scanner.cpp  - scans, and the one look-up scan per adapter that finds typed addresses;
//   qt_link.cpp     - a link: making it (the adapter's creation gate), its GATT service, the
//                     Connection's operations, and the one closing path;
//   qt_bluez.cpp    - the bridge to bluetoothd (Linux): BluezWatch, its effects on the work under
//                     way, the cancel of an attempt Qt gave up on, and the ATT MTU (qt_bluez.h).
// Everything here runs on the central's thread.

#include "ble/central.h"
#include "ble/qt_central.h"
#include "runtime/waits.h"

#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
#define ORVI_BLUEZ 1
#include "ble/bluez_watch.h"
#endif

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QHash>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvi::ble::qt_detail {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

inline const QString DISCONNECTED_MESSAGE = QStringLiteral("Device disconnected");
inline const QString SHUT_DOWN_MESSAGE = QStringLiteral("Bluetooth is shut down");
inline const QString SERVICE_STOPPED_MESSAGE = QStringLiteral("The Bluetooth service stopped");
inline const QString SERVICE_ABSENT_MESSAGE = QStringLiteral("The Bluetooth service (bluetoothd) is not running");

constexpr milliseconds GATT_TIMEOUT = 30s; // one write or descriptor write, confirmed by the device
// For the link to come down before the controller goes. bluetoothd holds a disconnect request some
// 2 s before it acts; the rest is for a loaded machine. Counted from shutdown() at most, it keeps a
// Ctrl-C's end within 5 s.
constexpr milliseconds CLOSE_TIMEOUT = 4s;
constexpr milliseconds SCAN_MARGIN = 3s;     // past the scan's duration, should Qt never report its end
constexpr milliseconds STOP_TIMEOUT = 1s;    // for the scanner to confirm a stop
constexpr milliseconds TURN_TIMEOUT = 10min; // for an adapter that other devices' operations hold

// Qt timers take an int of milliseconds.
inline int timer_ms(milliseconds value, int least) {
    return int(std::clamp<milliseconds::rep>(value.count(), least, INT_MAX));
}

inline BleError ble_error(const QString& message) { return BleError(message.toStdString()); }

inline milliseconds remaining(steady_clock::time_point deadline) {
    return std::max(0ms, std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()));
}

// Returns when the wait succeeded; throws its failure, or `timeout_message` when it timed out.
inline void expect(const Wait& wait, const QString& timeout_message) {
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

// What the central's links share with it; a link may outlive the central.
struct LinkShared {
    // The notification sessions this program may hold in BlueZ, as "address characteristic": one
    // is added when notifications are asked for and removed when they are turned off again. BlueZ
    // keeps a client's session when a link drops and renews it at the next connection; anything
    // else has none, and BlueZ refuses (with a warning from Qt) to end a session that does not exist.
    QSet<QString> sessions;
    // When shutdown() took every link down (the one record that the central is shut down): a close
    // after it ends within CLOSE_TIMEOUT of that moment, however many steps the run takes before
    // it closes.
    std::optional<steady_clock::time_point> shut_down_at;
    // The Bluetooth service stopped under the links and is not back (the one record of it): none
    // can be taken down any more, so a close does not wait for it, and a lost link is its fault.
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

    const QString address;                                 // as the caller gave it, for messages
    const QString adapter;                                 // the local adapter's address; empty: the default
    QPointer<QLowEnergyController> controller;             // owned; the services are its children
    QPointer<QLowEnergyService> service;                   // the one with both ORVI characteristics
    QHash<QString, QMetaObject::Connection> subscriptions; // notification delivery, by characteristic
    std::vector<Wait*> waits;                              // operations waiting on this link
    std::function<void()> on_lost;                         // the connection user's, told once
    std::function<void()> on_taken_down;                   // undoes what was asked for the link (qt_bluez.cpp)
    std::shared_ptr<LinkShared> shared;                    // the central's
    bool open = true;                                      // false once dropped or closing
    // A link to a device that may be away (restarting): its wait for the device to advertise does
    // not take the adapter's turn, so it holds up no other link being created meanwhile.
    bool waits_for_return = false;
    bool closing = false;                                  // taken down (take_down); the controller goes with it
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
    QTimer linger;           // the stop, once nobody waits
    bool no_adapter = false; // its scanner failed for want of an adapter, or with it off
    // Agents ended and left to go at the event loop's next turn (one may end inside its own
    // signal): those a loop that stopped first never deleted go with the scan.
    std::vector<QPointer<QBluetoothDeviceDiscoveryAgent>> ended;

    LookupScan() = default;
    LookupScan(const LookupScan&) = delete;
    LookupScan& operator=(const LookupScan&) = delete;
    ~LookupScan() {
        for (const auto& left : ended) {
            delete left.data();
        }
        delete agent.data();
    }
};

// What the central keeps per adapter (the key: its address text; empty for the default adapter).
struct AdapterState {
    QHash<QString, QBluetoothDeviceInfo> known; // every device it discovered, by its address text
    LookupScan lookups;
    Gate creation; // LE connections being created: BlueZ and the controller make one at a time
};

struct CentralState {
    bool shut_down() const { return shared->shut_down_at.has_value(); }

    std::map<QString, AdapterState> adapters; // stable addresses: suspended operations hold them
    std::vector<Scan> scans;                  // running scans, ended by shutdown()
    std::vector<std::weak_ptr<Link>> links;   // every link from the first connection attempt on
    GattLayout layout;                        // the characteristics a link must offer
    bool fast_link = true;                    // ask for a short connection interval where the system allows
    std::shared_ptr<LinkShared> shared = std::make_shared<LinkShared>();
#if ORVI_BLUEZ
    // bluetoothd on the system bus, from the first operation on (made on the central's thread).
    std::unique_ptr<BluezWatch> watch;
    std::vector<Wait*> watch_waits; // woken by any change the watch sees
    bool service_stopped_once = false;
#endif
};

// The one wait of an operation on a link: `hook` connects the signals that settle the wait (with
// its context() as receiver), then `call` makes the Qt call, which may settle it before it returns;
// the link's loss fails it, and `bound` ends it. Throws its failure, or `timed_out`; then, when
// the link went meanwhile, that it is disconnected.
QCoro::Task<> wait_on(std::shared_ptr<Link> link, milliseconds bound, QString timed_out,
                      std::function<void(Wait&)> hook, std::function<void()> call);
// The same, returning the settled wait's outcome and failure instead of throwing.
struct Settled {
    Wait::Outcome outcome = Wait::Outcome::pending;
    QString failure;
};
QCoro::Task<Settled> settle_on(std::shared_ptr<Link> link, milliseconds bound, std::function<void(Wait&)> hook,
                               std::function<void()> call);

// --- qt_scanner.cpp
// The text connect() takes back: the MAC, or the device UUID where the platform hides MACs (macOS).
QString address_text(const QBluetoothDeviceInfo& info);
QCoro::Task<std::vector<DiscoveredDevice>> scan(std::shared_ptr<CentralState> state, QString adapter,
                                                milliseconds duration, milliseconds bound);
QCoro::Task<QBluetoothDeviceInfo> find_device(std::shared_ptr<CentralState> state, QString adapter,
                                              QBluetoothAddress mac, QString address,
                                              steady_clock::time_point deadline);
void end_lookup_scan(AdapterState& local, const std::optional<QString>& reason = std::nullopt);

// --- qt_link.cpp
QCoro::Task<std::unique_ptr<Connection>> open_link(std::shared_ptr<CentralState> state, QString adapter,
                                                   QBluetoothDeviceInfo info, QString address,
                                                   steady_clock::time_point deadline, bool waits_for_return);
// Why a link dropped, as far as the central knows now: its adapter's or the service's fault when
// known (qt_bluez.cpp), else the device's.
QString loss_reason(const CentralState& state, const Link& link);

} // namespace orvi::ble::qt_detail
