#pragma once

#include "ble/central.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

// QtCentral: the product's Central, on Qt Bluetooth (BlueZ over D-Bus on Linux, WinRT on Windows,
// CoreBluetooth on macOS).
//
// Ownership: each discover() runs a scanner of its own; the central remembers, per adapter, every
// device ever discovered, so that connect() can reach a device by the address text discover()
// returned (platforms that name devices by UUID need the discovered record). Several connections
// may be open at once, on one adapter or several; on each adapter, one link is created at a time
// and one scan looks for typed addresses at a time, the others waiting their turn. Each Connection it returns
// owns its controller and services; the central keeps only weak references to them, for
// shutdown(). A connection may outlive the central.
// Threads: create, use and destroy the central and its connections on one thread, the worker's,
// which runs a Qt event loop. Every Qt Bluetooth object is created on that thread, so its signals
// arrive there. On Windows that thread must initialise COM itself before the first call (Qt does
// it only on the main thread); that is the worker's job.
// bluetoothd (Linux): the central follows it on the system bus from its first operation. When the
// service stops, every link, scan and connection attempt ends at once ("The Bluetooth service
// stopped"), and a connection asked for while it is away waits for its return within its own bound;
// when an adapter is switched off or goes away, what runs through it ends at once with that reason.
// Failures: every operation throws BleError with a message for the user: no adapter, Bluetooth
// switched off, device not found, connection refused or lost, the ORVI characteristics missing, a
// GATT operation rejected, or a time-out. Each wait is bounded, so a signal Qt never sends cannot
// hang the caller.
namespace orvi::ble {

namespace qt_detail {
struct CentralState;
}

class QtCentral final : public Central {
public:
    // `layout` names the characteristics that connect() looks for on the device.
    explicit QtCentral(GattLayout layout);
    // Ends all work as shutdown() does; operations still suspended finish on their own.
    ~QtCentral() override;

    // Qt's list of adapters; on Linux named as BlueZ names them (hci0), with their power state.
    std::vector<AdapterInfo> adapters() override;
    // On Linux, from bluetoothd's presence on the system bus.
    std::optional<QString> service_problem() override;
    // On Linux, from what bluetoothd says of its adapters and from its presence on the bus.
    QCoro::Task<std::optional<AdapterLoss>> link_loss_cause(QString adapter, std::chrono::milliseconds settle) override;
    QString heard_name(const QString& adapter, const QString& address) override;
    QCoro::Task<std::vector<DiscoveredDevice>> discover_on(QString adapter, std::chrono::milliseconds duration) override;
    QCoro::Task<std::unique_ptr<Connection>> connect_via(QString adapter, QString address,
                                                         std::chrono::milliseconds timeout) override;
    QCoro::Task<std::unique_ptr<Connection>> connect_when_back(QString adapter, QString address,
                                                               std::chrono::milliseconds timeout) override;
    // After shutdown() the central refuses new work: discover() and connect() throw.
    void shutdown() override;

    // Whether a connection asks for a fast link (Linux: a 7.5-15 ms connection interval, through the
    // helper orvi-link-params where it is installed and allowed); on by default. Off: every link
    // runs at the system's default interval, for a device that needs slower links.
    void set_fast_link(bool on);

    // For a program whose central runs on a worker thread (the window): call once on the main
    // thread before the worker uses Bluetooth. Qt Bluetooth's process-wide parts are then made on
    // the main thread, where they are destroyed at exit. The main thread must run its event loop
    // while the worker uses Bluetooth: those parts follow the system bus from there.
    static void prepare_process();

private:
    std::shared_ptr<qt_detail::CentralState> _state; // shared with suspended operations
};

namespace qt_detail {

// The message for a scanner's failure. The adapter's state in plain words (Qt's "Device is powered
// off" reads as the ORVI device being off); Qt's text `qt_text` for anything else. `adapter_found`:
// whether the system lists a local adapter (BlueZ reports a missing one as an input/output error).
QString scan_failure_text(QBluetoothDeviceDiscoveryAgent::Error error, const QString& qt_text,
                          bool adapter_found);

} // namespace qt_detail

} // namespace orvi::ble
