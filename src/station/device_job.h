#pragma once

#include "ble/central.h"
#include "runtime/waits.h"
#include "station/recording.h"
#include "station/verdict.h"
#include "update/fw_updater.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stop_token>

// One device's whole job: its update run and, when the policy asks, the check of its return after
// the reboot. It ends in one DeviceResult, decided by decide_result.
// Runs on the central's thread; its stop token may be stopped from any thread, and a stop wakes
// every wait of the job at once.
namespace orvi::station {

struct JobSetup {
    update::UpdateParams params; // the device's: its address and the adapter to reach it through
    std::optional<QByteArray> image; // the bytes to send (a batch reads its file once); nothing: params.fw_path
    update::RunLimits limits;
    ReturnPolicy policy;
    QString log_prefix;          // put before each line the job logs
    int retries = 0;             // further attempts after a run that may_retry allows, each from the start
    std::chrono::milliseconds retry_pause{2000}; // before each further attempt
    bool simulated = false;      // the central holds simulated devices
    std::optional<QString> adapter_name; // named in the result, when known
    QString device_name;         // as advertised, for the record; empty when not heard
    RecordContext record;        // where and how the job's row is recorded, if it is
};

class DeviceJob final {
public:
    DeviceJob() = default;
    DeviceJob(const DeviceJob&) = delete;
    DeviceJob& operator=(const DeviceJob&) = delete;

    // The whole job: update(), again after a pause while may_retry allows it and setup.retries
    // are left ("Attempt 2 of 3"), then finish().
    QCoro::Task<DeviceResult> run(ble::Central& central, JobSetup setup, std::stop_token stop = {});

    // The job in its two steps, for a front end that shows the run's end before the check (the
    // window's single update). The run, with its error logged ("Update failed: …", "Update
    // stopped: …"):
    QCoro::Task<update::RunOutcome> update(ble::Central& central, const JobSetup& setup, std::stop_token stop = {});
    // then the check of the device's return, when the policy wants it after `outcome`, and the
    // result, written to the update record when the setup names one (a row that cannot be written
    // is logged whole, and the result says so). A job stopped before it checks nothing.
    QCoro::Task<DeviceResult> finish(ble::Central& central, const JobSetup& setup, update::RunOutcome outcome,
                                     std::stop_token stop = {});

    // Waits until the step under way has returned, its links closed, or at most `bound`; at once
    // when none is under way. For one waiter at a time, on the job's thread.
    QCoro::Task<> ended(std::chrono::milliseconds bound);

    // The bytes the device has acknowledged so far, of `total`, as frames are acknowledged.
    std::function<void(qint64 acknowledged, qint64 total)> on_progress;
    // The update run has ended (before its error is logged and before any return check).
    std::function<void()> on_run_ended;

    // After run(): its adapter could not be used (no adapter, Bluetooth off, or it was switched
    // off or went away under the run), so no other device can be reached through it either.
    bool adapter_unavailable() const { return _adapter_unavailable; }

private:
    void _begin_step() { _busy = true; }
    void _end_step();
    // Writes the row of `result` to the setup's record, if it names one.
    void _record(const JobSetup& setup, DeviceResult& result) const;

    bool _adapter_unavailable = false;
    QDateTime _started; // when its first run began
    int _attempts = 1;  // update runs so far
    bool _busy = false;
    Wakeup* _end_waiter = nullptr; // the waiter of ended()
};

} // namespace orvi::station
