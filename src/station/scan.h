#pragma once

#include "ble/central.h"
#include "station/heard_by.h"
#include "update/request.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

// A scan for ORVI devices on one adapter or several at once, as both programs run it: each device
// listed once, with the strongest signal any adapter heard and that adapter, and every adapter that
// heard it; its lines in the log.
namespace orvi::station {

// A device one or more adapters heard: with the strongest signal any of them heard, the adapter
// that heard it so (index in the adapters scanned; the first on a tie), and every adapter that
// heard it with the signal it heard there, in the adapters' order.
struct MergedDevice {
    ble::DiscoveredDevice device;
    std::size_t adapter = 0;
    std::vector<HeardBy> heard_by;
};

// A device a scan found, as MergedDevice tells it, as the device list shows it.
struct HeardDevice {
    update::ListedDevice device;
    std::size_t adapter = 0;
    std::vector<HeardBy> heard_by;
};

// What the adapters heard, merged: a device several heard once, in the order first heard.
std::vector<MergedDevice> merge_scans(const std::vector<std::vector<ble::DiscoveredDevice>>& per_adapter);

// The log line after Bluetooth could not be used at all (no scan could run, or the service is not
// running): how to try either program without hardware.
QString without_hardware_hint();

// Scans on every adapter of `adapters` at once for `duration` and returns the ORVI devices, in
// the order found; nothing when no scan could run. Logs "Scanning for BLE devices…", a failed
// scan (and, when none could run, without_hardware_hint()), and how many devices were found.
QCoro::Task<std::optional<std::vector<HeardDevice>>> scan_adapters(ble::Central& central,
                                                                   std::vector<ble::AdapterInfo> adapters,
                                                                   std::chrono::milliseconds duration);

} // namespace orvi::station
