#pragma once

// Lends a central that the test owns to a window, which then owns only this wrapper: the central
// and its record outlive the window.

#include "ble/central.h"

namespace orvi::test {

class BorrowedCentral final : public ble::Central {
public:
    explicit BorrowedCentral(ble::Central& central) : _central(central) {}
    std::vector<ble::AdapterInfo> adapters() override { return _central.adapters(); }
    QCoro::Task<std::vector<ble::DiscoveredDevice>> discover_on(QString adapter, std::chrono::milliseconds d) override {
        return _central.discover_on(std::move(adapter), d);
    }
    QCoro::Task<std::unique_ptr<ble::Connection>> connect_via(QString adapter, QString address,
                                                              std::chrono::milliseconds timeout) override {
        return _central.connect_via(std::move(adapter), std::move(address), timeout);
    }
    void shutdown() override { _central.shutdown(); }

private:
    ble::Central& _central;
};

} // namespace orvi::test
