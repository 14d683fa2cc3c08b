#include "station/device_job.h"

#include "record/record_store.h"
#include "runtime/log.h"
#include "runtime/waits.h"
#include "update/return_watch.h"

#include <algorithm>

namespace orvi::station {

namespace {

// How long after a lost link the news of an adapter switched off or gone may still come.
constexpr std::chrono::milliseconds LINK_LOSS_SETTLE{1000};

} // namespace

QCoro::Task<DeviceResult> DeviceJob::run(ble::Central& central, JobSetup setup, std::stop_token stop) {
    _started = QDateTime::currentDateTimeUtc();
    _attempts = 1;
    JobRow row(setup.record, setup.params, setup.device_name, _started);
    if (const auto problem = row.begin(setup.adapter_name, setup.simulated)) {
        // Nothing is sent to a device whose update could not be recorded.
        log(setup.log_prefix + QStringLiteral("Not recorded: %1. Nothing was sent to the device").arg(*problem));
        DeviceResult refused;
        refused.address = setup.params.mac;
        refused.error = QStringLiteral("Not recorded: %1").arg(*problem);
        refused.unrecorded = *problem;
        refused.simulated = setup.simulated;
        refused.adapter = setup.adapter_name;
        refused.attempts = 0;
        if (on_verdict) {
            on_verdict(refused);
        }
        co_return refused;
    }

    const int most = 1 + std::max(0, setup.retries);
    const auto first = std::chrono::steady_clock::now();
    bool paused_into_stop = false;
    update::RunOutcome outcome = co_await _update(central, setup, stop);
    while (_attempts < most && may_retry(outcome) && !stop.stop_requested()) {
        // The protocol cannot resume a transfer: the next attempt sends the whole image again.
        Wakeup paused; // by a stop
        const std::stop_callback on_stop(stop, [&paused] { paused.wake_from_any_thread(); });
        auto pause = paused.wait_for(setup.retry_pause);
        co_await pause;
        if (stop.stop_requested()) {
            break;
        }
        ++_attempts;
        log(setup.log_prefix + QStringLiteral("Attempt %1 of %2").arg(_attempts).arg(most));
        outcome = co_await _update(central, setup, stop);
    }

    if (_attempts < most && may_retry(outcome) && stop.stop_requested()) {
        // Stopped before its next attempt: that is its end, whatever the one before ended with.
        paused_into_stop = true;
        outcome.end = update::RunEnd::Stopped;
        outcome.fault = update::RunFault::None;
        outcome.reason = QString::fromLatin1(update::STOPPED_REASON);
    }
    // The update's whole time: every attempt and the pauses between them.
    const auto runs = std::chrono::steady_clock::now() - first;
    const bool check = wants_return_check(outcome, setup.policy, stop.stop_requested());
    const bool told = setup.policy.advisory;
    if (told && on_verdict) {
        // The verdict does not wait for a check that cannot change it.
        on_verdict(_result(setup, outcome, std::nullopt));
    }
    std::optional<update::ReturnCheck> found;
    if (check) {
        update::ReturnWatch watch;
        watch.adapter = setup.params.adapter;
        watch.log_prefix = setup.log_prefix;
        found = co_await watch.run(central, setup.params.mac, setup.policy.time, setup.limits, outcome, stop);
        if (found->end == update::ReturnCheck::End::Back && outcome.reboot_unconfirmed()) {
            log(setup.log_prefix +
                QStringLiteral("The device closed the link while taking the reboot request; it came back after %1")
                    .arg(update::seconds_text(found->after)));
        }
    }
    DeviceResult result = _result(setup, outcome, found);
    if (setup.device_name.isEmpty()) {
        // Named by its address: the name the look-up that found it heard.
        row.name(central.heard_name(setup.params.adapter, setup.params.mac));
    }
    if (_attempts > 1 || paused_into_stop) { // the pauses count too
        result.last_attempt_seconds = result.seconds;
        result.seconds = std::chrono::duration<double>(runs).count();
    }
    if (const auto problem = row.complete(result, setup.log_prefix)) {
        result.unrecorded = *problem;
    }
    if (!told && on_verdict) {
        on_verdict(result);
    }
    co_return result;
}

DeviceResult DeviceJob::_result(const JobSetup& setup, const update::RunOutcome& outcome,
                                const std::optional<update::ReturnCheck>& check) const {
    DeviceResult result = decide_result(outcome, check, setup.policy);
    result.address = setup.params.mac;
    result.simulated = setup.simulated;
    result.adapter = setup.adapter_name;
    result.attempts = _attempts;
    return result;
}

QCoro::Task<update::RunOutcome> DeviceJob::_update(ble::Central& central, const JobSetup& setup, std::stop_token stop) {
    update::FWUpdater run;
    run.limits = setup.limits;
    run.log_prefix = setup.log_prefix;
    if (setup.policy.skip_current) {
        run.skip_version = setup.policy.expect_version;
    }
    if (setup.release) {
        run.version_gate = [job = *setup.release](const std::optional<QString>& reported) {
            const VersionDecision decision = decide_version(job, reported);
            update::VersionGate gate;
            gate.line = decision.line;
            switch (decision.action) {
            case VersionAction::Update:
                break;
            case VersionAction::Skip:
                gate.action = update::VersionGate::Action::Skip;
                gate.line = QStringLiteral("The device already runs firmware %1: not updated").arg(*job.version);
                break;
            case VersionAction::RefuseNewer:
                gate.action = update::VersionGate::Action::Refuse;
                break;
            }
            return gate;
        };
    }
    run.progress_cb = [this](qint64 acknowledged, qint64 total) {
        if (on_progress) {
            on_progress(acknowledged, total);
        }
    };
    update::RunOutcome outcome = co_await run.run(central, setup.params, setup.image, stop);
    if (outcome.fault == update::RunFault::Link && !stop.stop_requested()) {
        // A link lost to the computer's side (the adapter switched off or gone, the Bluetooth
        // service stopped) says so, and a gone adapter takes no more devices.
        if (const auto cause = co_await central.link_loss_cause(setup.params.adapter, LINK_LOSS_SETTLE)) {
            outcome.reason = cause->reason;
            outcome.error = std::make_exception_ptr(ble::BleError(cause->reason.toStdString()));
            if (cause->adapter_lost) {
                outcome.fault = update::RunFault::Adapter;
            }
        }
    }
    if (on_run_ended) {
        on_run_ended();
    }
    if (outcome.error) {
        log(setup.log_prefix + update::ended_with_error_line(outcome.error));
    }
    co_return outcome;
}

} // namespace orvi::station
