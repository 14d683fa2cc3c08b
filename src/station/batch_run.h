#pragma once

#include "ble/central.h"
#include "station/batch_plan.h"
#include "station/device_job.h"
#include "station/verdict.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

namespace orvi {
class Wakeup;
}

// A batch of updates as the session runs it: each device's job started as the plan allows, on the
// adapter the plan chose, the verdicts handed on as they come. It waits only for a job to end or
// for a stop, never on a period.
namespace orvi::station {

// What every device of a batch shares.
struct BatchSetup {
    JobSetup common;                        // every device's, but its address, adapter, name and log prefix
    std::vector<ble::AdapterInfo> adapters; // the plan's adapters, by index
    bool several_at_once = false;           // more than one update can run: each line of a run names its device
};

// The setup of `job`'s device, on `adapter`: the batch's, with the device's own address, adapter,
// name and, with several at once, its address before each line.
JobSetup device_setup(const BatchSetup& batch, const BatchPlan::Job& job, const ble::AdapterInfo& adapter);

class BatchRun final {
public:
    BatchRun(BatchSetup setup, BatchPlan plan);
    BatchRun(const BatchRun&) = delete;
    BatchRun& operator=(const BatchRun&) = delete;

    // The plan: add the jobs before run(); its counts and the jobs never started after it.
    BatchPlan& plan() { return _plan; }
    const BatchPlan& plan() const { return _plan; }
    const BatchSetup& setup() const { return _setup; }

    // Runs the batch until every job started has its verdict and no other may start (on_settled),
    // then until every job has ended (a check that decides nothing may outlast its verdict). A
    // stop starts no further job and stops the running ones at their next step.
    QCoro::Task<> run(ble::Central& central, std::stop_token stop);

    // Each called on the central's thread, with the job's index in plan().jobs().
    std::function<void(std::size_t job)> on_start;
    std::function<void(std::size_t job, qint64 acknowledged, qint64 total)> on_progress;
    std::function<void(std::size_t job)> on_run_ended; // its run ended; its return check may follow
    // Its verdict; false: no one takes results any more, so nothing new starts.
    std::function<bool(std::size_t job, const DeviceResult& result)> on_result;
    // Every job started has its verdict, and no other will start.
    std::function<void()> on_settled;

private:
    QCoro::Task<> _run_device(ble::Central& central, std::size_t index, std::stop_token stop);
    void _verdict(std::size_t index, const DeviceResult& result);

    const BatchSetup _setup;
    BatchPlan _plan;
    int _ending = 0;          // jobs whose verdict is in, still ending
    Wakeup* _ended = nullptr; // run()'s: a job has a verdict or has ended
};

// How a job's result counts in the batch.
BatchPlan::Ending ending_of(const DeviceResult& result);

// The system's default adapter (an empty address), named as the central lists its adapters: the
// first of `present`, when there is one.
ble::AdapterInfo default_adapter(const std::vector<ble::AdapterInfo>& present);

} // namespace orvi::station
