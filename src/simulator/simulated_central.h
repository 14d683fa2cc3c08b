#pragma once

#include "ble/central.h"
#include "runtime/waits.h"
#include "simulator/device_frames.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

// A simulated ORVI device behind the Central interface, for tests, benchmarks and the demo mode
// (ORVI_SIMULATOR). It speaks the device side of the update protocol: the connection event once
// notifications are on, requests reassembled from their pieces and checked (start byte, both
// CRCs), status replies to init, start, data and reboot, and the image it received kept for
// comparison. A scenario adds latency and one-shot faults at a chosen step.
//
// Threads: configure the central and read its records on one thread while no task uses it;
// everything else (discover, connect, the connection) runs on the worker's event loop.
namespace orvi::simulator {

using ble::Central;
using ble::Connection;
using ble::DiscoveredDevice;

// The step of an update at which a fault strikes.
enum class SimStep {
    Connect,
    EnableNotifications,
    ConnectionEvent,
    Init,
    Start,
    Data,   // the data frame with index `frame` (0-based, resent frames counted too)
    Reboot,
    Grace,  // just after the reply to the reboot request
    DisableNotifications,
};

enum class SimFault {
    Silence,      // nothing comes back: no reply (or the operation never completes)
    LinkLoss,     // the link drops (during the request's first write, or at that moment)
    WriteFails,   // the GATT operation fails with an error
    ShortPayload, // a 3-byte notification instead of the reply
    Garbage,      // an unrelated 8-byte notification instead of the reply
    ErrorStatus,  // a status reply with `status` instead of success
    Notice,       // an 04/05 notice instead of the reply; the frame is not taken
    NoticeFirst,  // an 04/05 notice, then the reply it would have sent (a data frame is taken). The reply
                  // waits until the next request begins to arrive, or notice_gap when none comes: so it
                  // reaches an updater that has already acted on the notice.
    TakenThenLinkLoss, // the request is taken whole, then the link drops before its write is confirmed
                       // (a device that reboots the moment it takes the reboot request)
};

// The firmware a simulated device reports through the standard Device Information Service, and
// what its reboot after an update does.
struct SimulatedFirmware {
    std::optional<QString> revision = QStringLiteral("1.4.2"); // before an update; nothing: no such service
    std::optional<QString> after_update = QStringLiteral("1.5.0"); // reported after its reboot; nothing: as before
    // How long the device is gone (not listed by a scan, not connectable) once the link of an
    // update whose reboot request it took has closed; nothing: it never comes back.
    std::optional<std::chrono::milliseconds> back_after = std::chrono::milliseconds(2000);
    bool restarts = true;      // false: it takes the reboot request but never restarts (stays up, unchanged)
    bool read_fails = false;   // reading the revision fails with a GATT error
    bool read_silent = false;  // reading the revision never completes

    // A device that is back as soon as its link has closed, for back-to-back updates of one device.
    static SimulatedFirmware back_at_once() {
        SimulatedFirmware firmware;
        firmware.back_after = std::chrono::milliseconds(0);
        return firmware;
    }
};

struct SimFaultAt {
    SimStep step = SimStep::Init;
    SimFault fault = SimFault::Silence;
    int frame = 0;
    std::uint8_t status = 0;
};

struct SimulatedScenario {
    // Latencies are kept in microseconds so that a BLE connection interval such as 7.5 ms can be
    // set; Qt's timers count whole milliseconds, so the simulator carries the remainder from one
    // wait to the next and keeps the average exact.
    std::chrono::microseconds write_latency{0};   // each write, before the device confirms it
    std::chrono::microseconds reply_latency{0};   // from a request's last piece to its reply
    std::chrono::microseconds connect_latency{0};
    // Bound of a GATT operation that the device never completes (a Silence fault on it).
    std::chrono::milliseconds operation_timeout{30000};
    // Longest wait of the reply that follows a NoticeFirst notice, counted from the notice.
    std::chrono::milliseconds notice_gap{100};
    QList<SimFaultAt> faults; // each strikes once

    static SimulatedScenario with_fault(SimStep step, SimFault fault, int frame = 0, std::uint8_t status = 0) {
        SimulatedScenario s;
        s.faults.append({step, fault, frame, status});
        return s;
    }
};

// What a simulated device saw; read it once the task that used it has finished.
struct SimulatedDeviceRecord {
    QList<ParsedRequest> requests;   // every valid request, in order
    QList<int> write_sizes;                  // size of every write to the request characteristic
    QByteArray image;                        // image bytes of every data frame it accepted, in order
    QByteArray transfer;                     // the same, since the last accepted start
    int start_port = -1;                     // from the start request
    QByteArray start_part;
    int connections = 0;
    int closes = 0;            // connections ended (closed, dropped or destroyed)
    int rejected_frames = 0;   // frames whose start byte, CRC, class or sub-command was wrong
    int notifications_enabled = 0;
    int notifications_disabled = 0;
    bool rebooted = false;     // a reboot request arrived
    int reboots = 0;           // times it went away to reboot (after taking a reboot request)
    int firmware_reads = 0;    // reads of its firmware revision
    bool link_up = false;      // a connection is open now
    int open_links = 0;        // connections open now
    int most_open_links = 0;   // the most that were open at once
    bool notifying = false;    // notifications are on now
};

// A simulated Bluetooth adapter of the computer, and what it hears.
struct SimulatedAdapter {
    QString name = QStringLiteral("hci0");
    QString address = QStringLiteral("00:1A:7D:DA:71:10");
    bool powered = true;
    QHash<QString, int> rssi;   // a device's strength here, by address, when not its own rssi
    QSet<QString> out_of_range; // addresses of devices it does not hear
};

// What happened on one adapter.
struct SimulatedAdapterRecord {
    int connections = 0;     // links it opened
    int open_links = 0;      // open now
    int most_open_links = 0; // the most that were open at once
    int scans = 0;
};

struct SimulatedDeviceInfo {
    QString name;
    QString address;
    std::optional<int> rssi;
    bool connectable = true;   // an ORVI device that speaks the protocol
};

class SimulatedCentral final : public Central {
public:
    // A few devices, among them some that an ORVI scan must not list.
    static QList<SimulatedDeviceInfo> demo_devices();

    explicit SimulatedCentral(QList<SimulatedDeviceInfo> devices = demo_devices());
    ~SimulatedCentral() override;

    // The scenario for every later connection to `address`, or to every device when empty.
    void set_scenario(const SimulatedScenario& scenario, const QString& address = {});
    // The firmware of the device at `address`, or of every device when empty.
    void set_firmware(const SimulatedFirmware& firmware, const QString& address = {});
    // The record of the device at `address`; created on first use.
    SimulatedDeviceRecord& device(const QString& address);
    // Whether the computer has a Bluetooth adapter that is on; without one, discover() and
    // connect() throw AdapterUnavailable as the radio's central does, and adapters() is empty.
    void set_adapter_present(bool present) { _adapter_present = present; }
    // The computer's adapters, the default one first (one, hci0, unless set). Every device is heard
    // by every adapter unless the adapter says otherwise.
    void set_adapters(QList<SimulatedAdapter> adapters);
    // What happened on the adapter named `name` (or with that address).
    SimulatedAdapterRecord& adapter(const QString& name);
    // The address of the first connectable device.
    QString first_address() const;

    std::vector<ble::AdapterInfo> adapters() override;
    QString heard_name(const QString& adapter, const QString& address) override;
    QCoro::Task<std::vector<DiscoveredDevice>> discover_on(QString adapter, std::chrono::milliseconds duration) override;
    QCoro::Task<std::unique_ptr<Connection>> connect_via(QString adapter, QString address,
                                                         std::chrono::milliseconds timeout) override;
    void shutdown() override;

    struct DeviceState; // one simulated device: scenario, record, faults left

private:
    DeviceState* _find(const QString& address);
    struct AdapterState {
        SimulatedAdapter info;
        SimulatedAdapterRecord record;
    };
    // The adapter `address` names (empty: the default one); throws as the radio's central does
    // when there is none or it is off.
    AdapterState& _adapter(const QString& address, const QString& device = {});
    // Sets one setting of the device at `address`, or of every device (and of those to come).
    // Lets `duration` pass, or less when shutdown() comes first: true then.
    QCoro::Task<bool> _sleep(std::chrono::milliseconds duration);
    template <typename Setting>
    void _set(Setting DeviceState::*field, Setting& fallback, const Setting& value, const QString& address);

    QList<SimulatedDeviceInfo> _devices;
    std::vector<std::unique_ptr<AdapterState>> _adapters; // stable: connections count on their records
    SimulatedScenario _default_scenario;
    SimulatedFirmware _default_firmware;
    std::map<QString, std::unique_ptr<DeviceState>> _states; // by upper-case address
    QList<QPointer<QObject>> _live;                          // open connections
    bool _shut_down = false;
    std::vector<Wait*> _sleeping; // the scans and connections under way, which shutdown() ends
    bool _adapter_present = true;
};

} // namespace orvi::simulator
