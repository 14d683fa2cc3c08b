#include "station/device_job.h"

#include "runtime/log.h"
#include "update/return_watch.h"

namespace orvi::station {

void DeviceJob::_end_step() {
    _busy = false;
    if (_end_waiter) {
        _end_waiter->wake();
    }
}

QCoro::Task<> DeviceJob::ended(std::chrono::milliseconds bound) {
    if (!_busy) {
        co_return;
    }
    Wakeup ended;
    _end_waiter = &ended;
    auto waited = ended.wait_for(bound);
    co_await waited;
    _end_waiter = nullptr;
}

QCoro::Task<DeviceResult> DeviceJob::run(ble::Central& central, JobSetup setup, std::stop_token stop) {
    const update::RunOutcome outcome = co_await update(central, setup, stop);
    co_return co_await finish(central, setup, outcome, stop);
}

QCoro::Task<update::RunOutcome> DeviceJob::update(ble::Central& central, const JobSetup& setup, std::stop_token stop) {
    _begin_step();
    update::FWUpdater run;
    run.limits = setup.limits;
    run.log_prefix = setup.log_prefix;
    run.progress_cb = [this](qint64 acknowledged, qint64 total) {
        if (on_progress) {
            on_progress(acknowledged, total);
        }
    };
    const update::RunOutcome outcome = co_await run.run(central, setup.params, setup.image, stop);
    if (on_run_ended) {
        on_run_ended();
    }
    if (outcome.error) {
        log(setup.log_prefix + update::ended_with_error_line(outcome.error));
    }
    _adapter_unavailable = outcome.adapter_unavailable;
    _end_step();
    co_return outcome;
}

QCoro::Task<DeviceResult> DeviceJob::finish(ble::Central& central, const JobSetup& setup, update::RunOutcome outcome,
                                            std::stop_token stop) {
    std::optional<update::ReturnCheck> check;
    if (wants_return_check(outcome, setup.policy, stop.stop_requested())) {
        _begin_step();
        update::ReturnWatch watch;
        watch.adapter = setup.params.adapter;
        watch.log_prefix = setup.log_prefix;
        check = co_await watch.run(central, setup.params.mac, setup.policy.time, setup.limits, outcome, stop);
        if (check->end == update::ReturnCheck::End::Back && outcome.reboot_unconfirmed()) {
            log(setup.log_prefix +
                QStringLiteral("The device closed the link while taking the reboot request; it came back after %1")
                    .arg(update::seconds_text(check->after)));
        }
        _end_step();
    }

    DeviceResult result = decide_result(outcome, check, setup.policy);
    result.address = setup.params.mac;
    result.simulated = setup.simulated;
    result.adapter = setup.adapter_name;
    co_return result;
}

} // namespace orvi::station
