#include "station/scan.h"

#include "runtime/log.h"

#include <QHash>

#include <climits>

namespace orvi::station {

namespace {

struct AdapterScan {
    std::vector<ble::DiscoveredDevice> devices;
    std::optional<QString> error;
};

QCoro::Task<AdapterScan> scan_on(ble::Central& central, QString adapter, std::chrono::milliseconds duration) {
    AdapterScan scan;
    try {
        scan.devices = co_await central.discover_on(adapter, duration);
    } catch (const std::exception& e) {
        scan.error = QString::fromUtf8(e.what());
    }
    co_return scan;
}

} // namespace

MergedScan merge_scans(const std::vector<std::vector<ble::DiscoveredDevice>>& per_adapter) {
    MergedScan merged;
    QHash<QString, std::size_t> position; // upper-case address -> index in merged.devices
    for (std::size_t a = 0; a < per_adapter.size(); ++a) {
        for (const ble::DiscoveredDevice& device : per_adapter[a]) {
            const QString key = device.address.toUpper();
            const auto known = position.constFind(key);
            if (known == position.cend()) {
                position.insert(key, merged.devices.size());
                merged.devices.push_back(device);
                merged.heard_by.push_back(a);
            } else if (device.rssi.value_or(INT_MIN) > merged.devices[*known].rssi.value_or(INT_MIN)) {
                merged.devices[*known].rssi = device.rssi;
                merged.heard_by[*known] = a;
            }
        }
    }
    return merged;
}

QCoro::Task<std::optional<std::vector<HeardDevice>>> scan_adapters(ble::Central& central,
                                                                   std::vector<ble::AdapterInfo> adapters,
                                                                   std::chrono::milliseconds duration) {
    log(QStringLiteral("Scanning for BLE devices\u2026"));
    // Every adapter scans at once.
    std::vector<QCoro::Task<AdapterScan>> scans;
    scans.reserve(adapters.size());
    for (const ble::AdapterInfo& adapter : adapters) {
        scans.push_back(scan_on(central, adapter.address, duration));
    }
    std::vector<AdapterScan> ended;
    ended.reserve(scans.size());
    for (auto& scan : scans) {
        ended.push_back(co_await std::move(scan));
    }
    // Once every scan has ended: what failed, in the adapters' order.
    std::vector<std::vector<ble::DiscoveredDevice>> heard(adapters.size());
    bool any_scan = false;
    for (std::size_t a = 0; a < ended.size(); ++a) {
        AdapterScan& scan = ended[a];
        if (scan.error) {
            log(adapters.size() == 1 ? QStringLiteral("Scan failed: %1").arg(*scan.error)
                                     : QStringLiteral("Scan failed on %1: %2").arg(adapters[a].name, *scan.error));
            continue;
        }
        any_scan = true;
        heard[a] = std::move(scan.devices);
    }
    if (!any_scan) {
        co_return std::nullopt;
    }
    const MergedScan merged = merge_scans(heard);
    QHash<QString, std::size_t> heard_by;
    for (std::size_t i = 0; i < merged.devices.size(); ++i) {
        heard_by.insert(merged.devices[i].address.toUpper(), merged.heard_by[i]);
    }
    std::vector<HeardDevice> found;
    for (update::ListedDevice& device : update::orvi_devices(merged.devices)) {
        const std::size_t adapter = heard_by.value(device.address.toUpper());
        found.push_back({std::move(device), adapter});
    }
    log(QStringLiteral("Scan found %1 device(s)").arg(found.size()));
    co_return found;
}

} // namespace orvi::station
