#include "station/batch_run.h"

#include "runtime/waits.h"

namespace orvi::station {

ble::AdapterInfo default_adapter(const std::vector<ble::AdapterInfo>& present) {
    ble::AdapterInfo adapter; // an empty address: the default
    if (!present.empty()) {
        adapter.name = present.front().name;
    }
    return adapter;
}

BatchPlan::Ending ending_of(const DeviceResult& result) {
    switch (result.end) {
    case DeviceEnd::Done:
        return BatchPlan::Ending::Done;
    case DeviceEnd::Skipped:
        return BatchPlan::Ending::Skipped;
    case DeviceEnd::Failed:
    case DeviceEnd::Stopped:
    case DeviceEnd::NotTried:
        break;
    }
    return BatchPlan::Ending::Failed;
}

JobSetup device_setup(const BatchSetup& batch, const BatchPlan::Job& job, const ble::AdapterInfo& adapter) {
    JobSetup setup = batch.common;
    setup.params.mac = job.address;
    setup.params.adapter = adapter.address;
    setup.adapter_name = adapter.name.isEmpty() ? std::nullopt : std::optional<QString>(adapter.name);
    setup.device_name = job.name;
    setup.log_prefix = batch.several_at_once ? job.address + QStringLiteral(": ") : QString();
    return setup;
}

BatchRun::BatchRun(BatchSetup setup, BatchPlan plan) : _setup(std::move(setup)), _plan(std::move(plan)) {}

QCoro::Task<> BatchRun::run(ble::Central& central, std::stop_token stop) {
    Wakeup ended; // made here, on the thread that runs the batch, where its timer must live
    _ended = &ended;
    std::vector<QCoro::Task<>> devices;
    devices.reserve(std::size_t(_plan.total())); // started tasks stay where they are
    {
        const std::stop_callback on_stop(stop, [&ended] { ended.wake_from_any_thread(); });
        while (true) {
            if (stop.stop_requested()) {
                _plan.stop(BatchPlan::StopReason::Interrupted);
            }
            // Start every job that has a free slot on its adapter; one that ends at once frees its
            // slot for the next.
            while (const auto start = _plan.next()) {
                ++_ending;
                devices.push_back(_run_device(central, start->job, stop));
            }
            if (_plan.running() == 0) {
                break;
            }
            auto woken = ended.wait(); // each job wakes it with its verdict, and a stop
            co_await woken;
        }
        if (on_settled) {
            on_settled();
        }
        while (_ending > 0) {
            auto woken = ended.wait(); // each job wakes it as it ends
            co_await woken;
        }
    }
    _ended = nullptr;
}

void BatchRun::_verdict(std::size_t index, const DeviceResult& result) {
    const bool taken = !on_result || on_result(index, result);
    _plan.ended(index, ending_of(result), result.adapter_lost);
    if (!taken) {
        _plan.stop(BatchPlan::StopReason::NoResults);
    }
    if (result.unrecorded && result.attempts == 0) {
        _plan.stop(BatchPlan::StopReason::NoRecord); // nothing is sent that cannot be recorded
    }
    _ended->wake();
}

QCoro::Task<> BatchRun::_run_device(ble::Central& central, std::size_t index, std::stop_token stop) {
    const BatchPlan::Job& job = _plan.job(index);
    JobSetup setup = device_setup(_setup, job, _setup.adapters[job.adapter]);
    if (on_start) {
        on_start(index);
    }
    DeviceJob device;
    device.on_progress = [this, index](qint64 acknowledged, qint64 total) {
        if (on_progress) {
            on_progress(index, acknowledged, total);
        }
    };
    device.on_run_ended = [this, index] {
        if (on_run_ended) {
            on_run_ended(index);
        }
    };
    device.on_verdict = [this, index](const DeviceResult& result) { _verdict(index, result); };
    co_await device.run(central, std::move(setup), stop);
    --_ending;
    _ended->wake();
}

} // namespace orvi::station
