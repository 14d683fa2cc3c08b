/*
 * Decides what a device's job ends with, from plain values alone. may_retry and wants_return_check
 * steer the job between its steps, and decide_result then builds the result. It starts from the
 * run's own verdict, which a finished return check may overturn either way.
 */
#include "station/verdict.h"

namespace orvi::station {

bool may_retry(const update::RunOutcome& run) {
    // Only these two faults are retried, so a newly added kind of fault is not until it is named
    // here.
    const bool link_fault = run.fault == update::RunFault::Link || run.fault == update::RunFault::Timeout;
    return run.end == update::RunEnd::Failed && run.reboot == update::RebootPhase::NotReached && link_fault;
}

bool wants_return_check(const update::RunOutcome& run, const ReturnPolicy& policy, bool stopped) {
    return policy.check && (run.done() || run.reboot_unconfirmed()) && !stopped;
}

DeviceResult decide_result(const update::RunOutcome& run, const std::optional<update::ReturnCheck>& check,
                           const ReturnPolicy& policy) {
    DeviceResult result;
    result.ok = run.done();
    result.bytes = run.bytes_acknowledged;
    result.error = run.reason;
    result.firmware_before = run.firmware_before;
    result.seconds = std::chrono::duration<double>(run.elapsed).count();
    result.stopped = run.end == update::RunEnd::Stopped;
    // Nothing was sent, so there is no reboot to judge and any check is ignored.
    if (run.skipped()) {
        result.ok = true;
        result.skipped = true;
        result.error.clear();
        return result;
    }
    if (run.reboot_unconfirmed() && !policy.check) {
        result.error = QStringLiteral("The device closed the link while taking the reboot request: whether it took it is "
                                      "not known (--verify waits for its return)");
    }
    // Without a check, or with an advisory one cut short, the run's verdict stands and verified
    // stays false.
    if (!check || (check->end == update::ReturnCheck::End::Stopped && policy.advisory)) {
        return result;
    }
    // Set for every ending below, failures included: it tells that the return was checked, not
    // that it went well.
    result.verified = true;
    switch (check->end) {
    case update::ReturnCheck::End::Stopped:
        result.ok = false;
        result.stopped = true;
        result.error = QStringLiteral("Stopped while waiting for the device to come back");
        return result;
    case update::ReturnCheck::End::NotBack:
        result.ok = false;
        result.error = QStringLiteral("The device did not come back within %1 after its reboot").arg(update::bound_text(policy.time));
        return result;
    case update::ReturnCheck::End::NotRestarted:
        result.ok = false;
        result.error = QString::fromLatin1(update::NOT_RESTARTED_LINE);
        return result;
    case update::ReturnCheck::End::Back:
        break;
    }
    result.back_after = std::chrono::duration<double>(check->after).count();
    result.firmware_after = check->firmware;
    // The device's return settles a reboot request that was left unconfirmed: the run's failure
    // and its error give way to success, unless the version test below fails.
    result.ok = true;
    result.error.clear();
    if (policy.expect_version && !check->firmware) {
        result.ok = false;
        result.error = QStringLiteral("The device does not report its firmware version");
    } else if (policy.expect_version && *check->firmware != *policy.expect_version) {
        result.ok = false;
        result.error = QStringLiteral("The device came back with firmware %1, not %2").arg(*check->firmware, *policy.expect_version);
    }
    return result;
}

} // namespace orvi::station
