#pragma once

#include "ble/central.h"
#include "station/batch_plan.h"
#include "station/recording.h"
#include "station/verdict.h"
#include "update/fw_updater.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

namespace orvi {
class Wakeup;
}

// A batch of updates as both programs run it: each device's job started as the plan allows, on the
// adapter the plan chose, the results handed to the front end as they come. It waits only for a job
// to end or for a stop, never on a period.
namespace orvi::station {

// What every device of a batch shares.
struct BatchSetup {
    update::UpdateParams params;            // every device's, but its address and adapter
    QByteArray image;                       // read once, so that every device gets the same bytes
    std::vector<ble::AdapterInfo> adapters; // the plan's adapters, by index
    update::RunLimits limits;
    ReturnPolicy policy;
    int retries = 0;                        // further attempts after a lost link, for each device
    std::chrono::milliseconds retry_pause{2000};
    bool simulated = false;                 // the central holds simulated devices
    bool several_at_once = false;           // more than one update can run: each line of a run names its device
    RecordContext record;                   // where each device's row goes, if anywhere (the image described once)
};

class BatchRun final {
public:
    BatchRun(BatchSetup setup, BatchPlan plan);
    BatchRun(const BatchRun&) = delete;
    BatchRun& operator=(const BatchRun&) = delete;

    // The plan: add the jobs before run(); its counts and the jobs never started after it.
    BatchPlan& plan() { return _plan; }
    const BatchPlan& plan() const { return _plan; }
    const BatchSetup& setup() const { return _setup; }

    // Runs the batch until every job started has ended and no other may start. A stop starts no
    // further job and stops the running ones at their next step.
    QCoro::Task<> run(ble::Central& central, std::stop_token stop);

    // What every log line of a job's run begins with: its address when several run at once.
    QString log_prefix(const BatchPlan::Job& job) const;

    // Each called on the central's thread, with the job's index in plan().jobs().
    std::function<void(std::size_t job)> on_start;
    std::function<void(std::size_t job, qint64 acknowledged, qint64 total)> on_progress;
    std::function<void(std::size_t job)> on_run_ended; // its run ended; its return check may follow
    // Its result; false: no one takes results any more, so nothing new starts.
    std::function<bool(std::size_t job, const DeviceResult& result)> on_result;

private:
    QCoro::Task<> _run_device(ble::Central& central, std::size_t index, std::stop_token stop);

    const BatchSetup _setup;
    BatchPlan _plan;
    Wakeup* _ended = nullptr; // run()'s: a job has ended
};

// How a job's result counts in the batch.
BatchPlan::Ending ending_of(const DeviceResult& result);

// The system's default adapter (an empty address), named as the central lists its adapters: the
// first of `present`, when there is one.
ble::AdapterInfo default_adapter(const std::vector<ble::AdapterInfo>& present);

} // namespace orvi::station
