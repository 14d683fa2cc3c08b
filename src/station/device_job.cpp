/*
 * Takes one device through its update: attempts, a pause between them, the check that the device
 * came back, the verdict and its record. run() calls update() for each attempt and hands the last
 * outcome to finish(), which turns it into the result. Both mark their work as a step, and ended()
 * lets another coroutine wait for the current step with a time limit. The attempt count and the
 * start time live in the job and are read again when the result is built.
 */
#include "station/device_job.h"

#include "record/record_store.h"
#include "runtime/log.h"
#include "update/return_watch.h"

#include <algorithm>

namespace orvi::station {

namespace {

// How long after a lost link the news of an adapter switched off or gone may still come.
constexpr std::chrono::milliseconds LINK_LOSS_SETTLE{1000};

} // namespace

void DeviceJob::_end_step() {
    _busy = false;
    if (_end_waiter) {
        _end_waiter->wake();
    }
}

// Returns at once when no step is under way, which includes the pause between two attempts.
// Otherwise it wakes at _end_step() or when the bound runs out, whichever is first.
QCoro::Task<> DeviceJob::ended(std::chrono::milliseconds bound) {
    if (!_busy) {
        co_return;
    }
    Wakeup ended;
    _end_waiter = &ended;
    auto waited = ended.wait_for(bound);
    co_await waited;
    // The waiter is a local of this coroutine, so the pointer must be cleared before it goes, also
    // after a timeout.
    _end_waiter = nullptr;
}

QCoro::Task<DeviceResult> DeviceJob::run(ble::Central& central, JobSetup setup, std::stop_token stop) {
    // Counts the first attempt too: 2 retries give 3 attempts, and a negative number gives 1.
    const int most = 1 + std::max(0, setup.retries);
    _attempts = 1;
    update::RunOutcome outcome = co_await update(central, setup, stop);
    while (_attempts < most && may_retry(outcome) && !stop.stop_requested()) {
        // The protocol cannot resume a transfer: the next attempt sends the whole image again.
        Wakeup paused; // by a stop
        // Declared after the wakeup so that it is destroyed first; the callback can then never
        // reach a wakeup that is gone. A stop requested already runs it at once.
        const std::stop_callback on_stop(stop, [&paused] { paused.wake_from_any_thread(); });
        auto pause = paused.wait_for(setup.retry_pause);
        co_await pause;
        // The wait ends the same way for a stop and for a full pause, so the token tells them
        // apart. After a stop, the outcome of the last attempt stands.
        if (stop.stop_requested()) {
            break;
        }
        ++_attempts;
        log(setup.log_prefix + QStringLiteral("Attempt %1 of %2").arg(_attempts).arg(most));
        outcome = co_await update(central, setup, stop);
    }
    co_return co_await finish(central, setup, outcome, stop);
}

QCoro::Task<update::RunOutcome> DeviceJob::update(ble::Central& central, const JobSetup& setup, std::stop_token stop) {
    _begin_step();
    // Set by the first attempt only, so the recorded time covers the retries and their pauses.
    if (!_started.isValid()) {
        _started = QDateTime::currentDateTimeUtc();
    }
    update::FWUpdater run;
    run.limits = setup.limits;
    run.log_prefix = setup.log_prefix;
    if (setup.policy.skip_current) {
        run.skip_version = setup.policy.expect_version;
    }
    run.progress_cb = [this](qint64 acknowledged, qint64 total) {
        if (on_progress) {
            on_progress(acknowledged, total);
        }
    };
    update::RunOutcome outcome = co_await run.run(central, setup.params, setup.image, stop);
    // Skipped after a stop, which should not wait for the cause of a lost link.
    if (outcome.fault == update::RunFault::Link && !stop.stop_requested()) {
        // A link lost to the computer's side (the adapter switched off or gone, the Bluetooth
        // service stopped) says so, and a gone adapter takes no more devices.
        if (const auto cause = co_await central.link_loss_cause(setup.params.adapter, LINK_LOSS_SETTLE)) {
            // Reason and error are replaced together, so that the log line below and the result
            // name the same cause.
            outcome.reason = cause->reason;
            outcome.error = std::make_exception_ptr(ble::BleError(cause->reason.toStdString()));
            if (cause->adapter_lost) {
                outcome.fault = update::RunFault::Adapter;
                outcome.adapter_unavailable = true;
            }
        }
    }
    // Called once per attempt, after the cause is settled and before any return check.
    if (on_run_ended) {
        on_run_ended();
    }
    if (outcome.error) {
        log(setup.log_prefix + update::ended_with_error_line(outcome.error));
    }
    // Each attempt overwrites this, so the batch learns what the last one found.
    _adapter_unavailable = outcome.adapter_unavailable;
    _end_step();
    co_return outcome;
}

QCoro::Task<DeviceResult> DeviceJob::finish(ble::Central& central, const JobSetup& setup, update::RunOutcome outcome,
                                            std::stop_token stop) {
    std::optional<update::ReturnCheck> check;
    // Without a check, the verdict gets an empty optional rather than a failed one.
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
    result.attempts = _attempts;
    // Comes after the fields above are filled in, since the row is built from them, and before the
    // return, since a failed write is noted in the result.
    _record(setup, result);
    co_return result;
}

void DeviceJob::_record(const JobSetup& setup, DeviceResult& result) const {
    if (!setup.record.store) {
        return;
    }
    RecordContext context = setup.record;
    // Already filled when the batch described its image up front; the copy is needed because the
    // setup is const. If the file cannot be read, the row goes out without a description.
    if (context.image_sha256.isEmpty()) {
        // The bytes sent; for a job that read its file itself, that file as it is now.
        if (setup.image) {
            describe_image(context, *setup.image);
        } else if (const auto read = update::read_image(setup.params.fw_path); std::holds_alternative<QByteArray>(read)) {
            describe_image(context, std::get<QByteArray>(read));
        }
    }
    const QDateTime started = _started.isValid() ? _started : QDateTime::currentDateTimeUtc();
    const record::UpdateRecord row =
        make_record(result, setup.params, context, setup.device_name, started, QDateTime::currentDateTimeUtc());
    // A failed write leaves the verdict as it is and only sets the unrecorded text.
    if (const auto problem = context.store->write(row)) {
        // The row is in the log whole, so that it can be put back by hand.
        log(setup.log_prefix + QStringLiteral("Not recorded: %1. The row: %2").arg(*problem, record::record_json(row)));
        result.unrecorded = *problem;
    }
}

} // namespace orvi::station
