#pragma once

#include "ble/central.h"
#include "update/request.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

// A scan for ORVI devices on one adapter or several at once, as both programs run it: each device
// listed once, with the strongest signal any adapter heard and that adapter; its lines in the log.
namespace orvi::station {

// A device a scan found, with the adapter (index in the adapters scanned) that heard it best.
struct HeardDevice {
    update::ListedDevice device;
    std::size_t adapter = 0;
};

// What the adapters heard, merged: a device several heard once, with its strongest signal and that
// adapter, in the order first heard.
struct MergedScan {
    std::vector<ble::DiscoveredDevice> devices;
    std::vector<std::size_t> heard_by;
};
MergedScan merge_scans(const std::vector<std::vector<ble::DiscoveredDevice>>& per_adapter);

// Scans on every adapter of `adapters` at once for `duration` and returns the ORVI devices, in
// the order found; nothing when no scan could run. Logs "Scanning for BLE devices…", a failed
// scan, and how many devices were found.
QCoro::Task<std::optional<std::vector<HeardDevice>>> scan_adapters(ble::Central& central,
                                                                   std::vector<ble::AdapterInfo> adapters,
                                                                   std::chrono::milliseconds duration);

} // namespace orvi::station
