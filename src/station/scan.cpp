/*
 * Runs one scan per adapter, merges what they heard by address, and keeps the devices that
 * update::orvi_device accepts. scan_adapters starts a scan_on task for each adapter, awaits them
 * all and passes their lists through merge_scans. A failed scan travels as text in its
 * AdapterScan, so one adapter's failure does not lose what the others heard. An adapter is
 * identified by its index in the list given, so every per-adapter vector has to keep that order.
 */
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

// The adapter is taken by value so that the coroutine holds its own copy while suspended;
// `central` is a reference and must outlive the task. Catching here turns a failure into a value,
// which lets the caller go on awaiting the other scans.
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

std::vector<MergedDevice> merge_scans(const std::vector<std::vector<ble::DiscoveredDevice>>& per_adapter) {
    std::vector<MergedDevice> merged;
    // Holds indexes rather than pointers, since merged may move its elements as it grows.
    QHash<QString, std::size_t> position; // upper-case address -> index in merged
    for (std::size_t a = 0; a < per_adapter.size(); ++a) {
        for (const ble::DiscoveredDevice& device : per_adapter[a]) {
            const QString key = device.address.toUpper();
            const auto known = position.constFind(key);
            if (known == position.cend()) {
                position.insert(key, merged.size());
                merged.push_back({device, a, {{a, device.rssi}}});
                continue;
            }
            MergedDevice& entry = merged[*known];
            // Looking at the last entry is enough: adapters are visited in order, so an entry for
            // this one can only be at the back.
            if (entry.heard_by.back().adapter == a) { // listed twice by one adapter: its stronger signal
                if (device.rssi.value_or(INT_MIN) > entry.heard_by.back().rssi.value_or(INT_MIN)) {
                    entry.heard_by.back().rssi = device.rssi;
                }
            } else {
                entry.heard_by.push_back({a, device.rssi});
            }
            // A missing signal counts as the weakest, and a tie keeps the earlier adapter. Heard
            // at -60 by adapter 0 and at -48 by adapter 1, the device ends with -48 and adapter 1;
            // its other fields stay as first heard.
            if (device.rssi.value_or(INT_MIN) > entry.device.rssi.value_or(INT_MIN)) {
                entry.device.rssi = device.rssi;
                entry.adapter = a;
            }
        }
    }
    return merged;
}

QString without_hardware_hint() {
    return QStringLiteral("To try without Bluetooth hardware, start with ORVI_SIMULATOR=1 (the command line also takes "
                          "--simulator): simulated devices are then scanned and updated");
}

QCoro::Task<std::optional<std::vector<HeardDevice>>> scan_adapters(ble::Central& central,
                                                                   std::vector<ble::AdapterInfo> adapters,
                                                                   std::chrono::milliseconds duration) {
    log(QStringLiteral("Scanning for BLE devices\u2026"));
    // Every adapter scans at once.
    std::vector<QCoro::Task<AdapterScan>> scans;
    scans.reserve(adapters.size());
    for (const ble::AdapterInfo& adapter : adapters) {
        // A QCoro task starts running when it is called, so all scans are under way before the
        // first is awaited. Awaiting inside this loop would run them one after another.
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
            // Leaves this adapter's list empty but in place, so the indexes merge_scans hands out
            // still match `adapters`.
            continue;
        }
        any_scan = true;
        heard[a] = std::move(scan.devices);
    }
    // A scan that ran and heard nothing still counts, and gives an empty list instead. An empty
    // `adapters` also ends here.
    if (!any_scan) {
        log(without_hardware_hint());
        co_return std::nullopt;
    }
    std::vector<HeardDevice> found;
    for (MergedDevice& merged : merge_scans(heard)) {
        // Filtered after merging, so the check sees each device once, with its strongest signal.
        if (auto listed = update::orvi_device(merged.device)) {
            found.push_back({std::move(*listed), merged.adapter, std::move(merged.heard_by)});
        }
    }
    log(QStringLiteral("Scan found %1 device(s)").arg(found.size()));
    co_return found;
}

} // namespace orvi::station
