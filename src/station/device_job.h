#pragma once

#include "ble/central.h"
#include "station/recording.h"
#include "station/release_job.h"
#include "station/verdict.h"
#include "update/fw_updater.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stop_token>

// One device's whole job: its row in the update record, written before the first byte is sent;
// its update run, again while the retry rule allows; when the policy asks, the check of its return
// after the reboot; and the one DeviceResult it ends in, decided by decide_result and written over
// the row. Runs on the central's thread; its stop token may be stopped from any thread, and a stop
// wakes every wait of the job at once.
namespace orvi::station {

struct JobSetup {
    update::UpdateParams params; // the device's: its address and the adapter to reach it through
    QByteArray image;            // the bytes to send, read once by the session
    update::RunLimits limits;
    ReturnPolicy policy;
    QString log_prefix;          // put before each line the job logs
    int retries = 0;             // further attempts after a run that may_retry allows, each from the start
    std::chrono::milliseconds retry_pause{2000}; // before each further attempt
    bool simulated = false;      // the central holds simulated devices
    std::optional<QString> adapter_name; // named in the result, when known
    QString device_name;         // as advertised, for the record; empty when not heard
    RecordContext record;        // where and how the job's row is recorded, if it is
    // The released job it is part of, whose version rule decides before anything is written.
    std::optional<ReleaseJob> release;
};

class DeviceJob final {
public:
    DeviceJob() = default;
    DeviceJob(const DeviceJob&) = delete;
    DeviceJob& operator=(const DeviceJob&) = delete;

    // The whole job. Its row is written first, as running: a record that cannot take it ends the
    // job Failed before anything is sent ("Not recorded: …"). Then the update, again after a pause
    // while may_retry allows it and setup.retries are left ("Attempt 2 of 3"), each run's error
    // logged ("Update failed: …", "Update stopped: …"); then the check of its return, when the
    // policy wants it. Returns the result as written to the record (a row that cannot be
    // completed is logged whole, and the result says so).
    QCoro::Task<DeviceResult> run(ble::Central& central, JobSetup setup, std::stop_token stop = {});

    // The bytes the device has acknowledged so far, of `total`, as frames are acknowledged.
    std::function<void(qint64 acknowledged, qint64 total)> on_progress;
    // The update run has ended (before its error is logged and before any return check).
    std::function<void()> on_run_ended;
    // The device's verdict, once, as soon as it is known: as the job ends, or under an advisory
    // policy as the run ends (its check then only adds to the row, not to the verdict).
    std::function<void(const DeviceResult&)> on_verdict;

private:
    // One update run, its error logged, a lost link's cause asked of the central.
    QCoro::Task<update::RunOutcome> _update(ble::Central& central, const JobSetup& setup, std::stop_token stop);
    // The result filled with what the job knows besides its runs.
    DeviceResult _result(const JobSetup& setup, const update::RunOutcome& outcome,
                         const std::optional<update::ReturnCheck>& check) const;

    QDateTime _started; // when the job began
    int _attempts = 1;  // update runs so far
};

} // namespace orvi::station
