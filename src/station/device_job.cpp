#include "station/device_job.h"

#include "runtime/log.h"
#include "update/return_watch.h"

namespace orvi::station {

void DeviceJob::stop() {
    _stopped = true;
    if (_update) {
        _update->cancel();
    }
    if (_watch) {
        _watch->stop();
    }
}

QCoro::Task<DeviceResult> DeviceJob::run(ble::Central& central, JobSetup setup) {
    const QString& prefix = setup.log_prefix;
    update::FWUpdater run;
    run.limits = setup.limits;
    run.log_prefix = prefix;
    run.progress_cb = [this](qint64 acknowledged, qint64 total) {
        if (on_progress) {
            on_progress(acknowledged, total);
        }
    };
    if (_stopped) {
        run.cancel();
    }
    _update = &run;
    const update::RunOutcome outcome = co_await run.run(central, setup.params, setup.image);
    _update = nullptr;
    if (on_run_ended) {
        on_run_ended();
    }
    if (outcome.error) {
        // After a stop the error is its consequence (a link dropped, the run cancelled).
        log(prefix + (_stopped ? QStringLiteral("Update stopped: interrupted") : update::ended_with_error_line(outcome.error)));
    }
    _adapter_unavailable = outcome.adapter_unavailable;

    std::optional<update::ReturnCheck> check;
    if (wants_return_check(outcome, setup.policy, _stopped)) {
        update::ReturnWatch watch;
        watch.adapter = setup.params.adapter;
        watch.log_prefix = prefix;
        _watch = &watch;
        check = co_await watch.run(central, setup.params.mac, setup.policy.time, setup.limits, outcome);
        _watch = nullptr;
        if (check->end == update::ReturnCheck::End::Back && outcome.reboot_unconfirmed()) {
            log(prefix + QStringLiteral("The device closed the link while taking the reboot request; it came back after %1")
                             .arg(update::seconds_text(check->after)));
        }
    }

    DeviceResult result = decide_result(outcome, check, setup.policy);
    result.address = setup.params.mac;
    result.simulated = setup.simulated;
    result.adapter = setup.adapter_name;
    co_return result;
}

} // namespace orvi::station
