#pragma once

#include "ble/central.h"
#include "station/verdict.h"
#include "update/fw_updater.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

// One device's whole job: its update run and, when the policy asks, the check of its return after
// the reboot. It ends in one DeviceResult, decided by decide_result.
// Runs on the central's thread; stop() too.
namespace orvi::station {

struct JobSetup {
    update::UpdateParams params; // the device's: its address and the adapter to reach it through
    QByteArray image;            // the bytes to send (a batch reads its file once)
    update::RunLimits limits;
    ReturnPolicy policy;
    QString log_prefix;          // put before each line the job logs
    bool simulated = false;      // the central holds simulated devices
    std::optional<QString> adapter_name; // named in the result, when known
};

class DeviceJob final {
public:
    DeviceJob() = default;
    DeviceJob(const DeviceJob&) = delete;
    DeviceJob& operator=(const DeviceJob&) = delete;

    QCoro::Task<DeviceResult> run(ble::Central& central, JobSetup setup);

    // The run stops at its next step and sends nothing more; a check under way ends Stopped.
    void stop();

    // The bytes the device has acknowledged so far, of `total`, as frames are acknowledged.
    std::function<void(qint64 acknowledged, qint64 total)> on_progress;
    // The update run has ended (before its error is logged and before any return check).
    std::function<void()> on_run_ended;

    // After run(): its adapter could not be used (no adapter, Bluetooth off), so no other device
    // can be reached through it either.
    bool adapter_unavailable() const { return _adapter_unavailable; }

private:
    update::FWUpdater* _update = nullptr;
    update::ReturnWatch* _watch = nullptr;
    bool _stopped = false;
    bool _adapter_unavailable = false;
};

} // namespace orvi::station
