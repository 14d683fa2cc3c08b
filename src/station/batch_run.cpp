#include "station/batch_run.h"

#include "runtime/waits.h"
#include "station/device_job.h"

namespace orvi::station {

ble::AdapterInfo default_adapter(const std::vector<ble::AdapterInfo>& present) {
    ble::AdapterInfo adapter; // an empty address: the default
    if (!present.empty()) {
        adapter.name = present.front().name;
    }
    return adapter;
}

BatchPlan::Ending ending_of(const DeviceResult& result) {
    if (result.skipped) {
        return BatchPlan::Ending::Skipped;
    }
    return result.ok ? BatchPlan::Ending::Done : BatchPlan::Ending::Failed;
}

namespace {

// The setup, with its image described for the record once rather than by every job.
BatchSetup described(BatchSetup setup) {
    if (setup.record.store && setup.record.image_sha256.isEmpty()) {
        describe_image(setup.record, setup.image);
    }
    return setup;
}

} // namespace

BatchRun::BatchRun(BatchSetup setup, BatchPlan plan) : _setup(described(std::move(setup))), _plan(std::move(plan)) {}

QString BatchRun::log_prefix(const BatchPlan::Job& job) const {
    return _setup.several_at_once ? job.address + QStringLiteral(": ") : QString();
}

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
                devices.push_back(_run_device(central, start->job, stop));
            }
            if (_plan.running() == 0) {
                break;
            }
            auto woken = ended.wait(); // each job wakes it as it ends, and a stop
            co_await woken;
        }
    }
    _ended = nullptr;
}

QCoro::Task<> BatchRun::_run_device(ble::Central& central, std::size_t index, std::stop_token stop) {
    const BatchPlan::Job& job = _plan.job(index);
    const ble::AdapterInfo& adapter = _setup.adapters[job.adapter];
    JobSetup setup;
    setup.params = _setup.params;
    setup.params.mac = job.address;
    setup.params.adapter = adapter.address;
    setup.image = _setup.image;
    setup.limits = _setup.limits;
    setup.policy = _setup.policy;
    setup.log_prefix = log_prefix(job);
    setup.retries = _setup.retries;
    setup.retry_pause = _setup.retry_pause;
    setup.simulated = _setup.simulated;
    if (!adapter.name.isEmpty()) {
        setup.adapter_name = adapter.name;
    }
    setup.device_name = job.name;
    setup.record = _setup.record;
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
    const DeviceResult result = co_await device.run(central, std::move(setup), stop);

    const bool taken = !on_result || on_result(index, result);
    _plan.ended(index, ending_of(result), device.adapter_unavailable());
    if (!taken) {
        _plan.stop(BatchPlan::StopReason::NoResults);
    }
    _ended->wake();
}

} // namespace orvi::station
