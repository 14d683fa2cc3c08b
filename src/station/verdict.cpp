/*
 * Turns what a run and an optional return check found into decisions: whether to try again,
 * whether to check at all, and the device's final result. The functions keep no state and touch no
 * device, so the same inputs give the same verdict. decide_result starts from the run's own end
 * and lets a check replace it, unless the policy is advisory.
 */
#include "station/verdict.h"

namespace orvi::station {

bool may_retry(const update::RunOutcome& run) {
    const bool link_fault = run.fault == update::RunFault::Link || run.fault == update::RunFault::Timeout;
    // All three must hold. A timeout before the reboot phase may be retried; the same timeout once
    // that phase is reached may not, nor may an adapter fault.
    return run.end == update::RunEnd::Failed && run.reboot == update::RebootPhase::NotReached && link_fault;
}

bool wants_return_check(const update::RunOutcome& run, const ReturnPolicy& policy, bool stopped) {
    // A check that decides nothing follows only a Done: it has nothing to tell of an unconfirmed one.
    const bool followed = run.done() || (run.reboot_unconfirmed() && !policy.advisory);
    return policy.check && followed && !stopped;
}

namespace {

// The end of a run, before any check of the device's return.
DeviceEnd end_of(const update::RunOutcome& run) {
    switch (run.end) {
    case update::RunEnd::Done:
        return DeviceEnd::Done;
    case update::RunEnd::Skipped:
        return DeviceEnd::Skipped;
    case update::RunEnd::Stopped:
        return DeviceEnd::Stopped;
    case update::RunEnd::Failed:
        break;
    }
    return DeviceEnd::Failed;
}

// What a check found against the device's return, as its reason; empty when it found it back as
// the policy wants it.
QString check_problem(const update::ReturnCheck& check, const ReturnPolicy& policy) {
    switch (check.end) {
    case update::ReturnCheck::End::Stopped:
        return QStringLiteral("Stopped while waiting for the device to come back");
    case update::ReturnCheck::End::NotBack:
        return QStringLiteral("The device did not come back within %1 after its reboot").arg(update::bound_text(policy.time));
    case update::ReturnCheck::End::NotRestarted:
        return QString::fromLatin1(update::NOT_RESTARTED_LINE);
    case update::ReturnCheck::End::Back:
        break;
    }
    // This test must come first: it guarantees that a firmware value exists before the next one
    // dereferences it.
    if (policy.expect_version && !check.firmware) {
        return QStringLiteral("The device does not report its firmware version");
    }
    // The versions are compared as exact text, so "1.4" and "1.4.0" count as different.
    if (policy.expect_version && *check.firmware != *policy.expect_version) {
        return QStringLiteral("The device came back with firmware %1, not %2").arg(*check.firmware, *policy.expect_version);
    }
    return {};
}

} // namespace

DeviceResult decide_result(const update::RunOutcome& run, const std::optional<update::ReturnCheck>& check,
                           const ReturnPolicy& policy) {
    DeviceResult result;
    result.end = end_of(run);
    result.bytes = run.bytes_acknowledged;
    result.error = run.reason;
    result.firmware_before = run.firmware_before;
    result.seconds = std::chrono::duration<double>(run.elapsed).count();
    result.adapter_lost = run.fault == update::RunFault::Adapter;
    // A skip is final here: it carries no error, and a check passed in with it is ignored.
    if (result.end == DeviceEnd::Skipped) {
        result.error.clear();
        return result;
    }
    // With a check wanted, this text is left out, because the device's return will settle the
    // question.
    if (run.reboot_unconfirmed() && !policy.check) {
        result.error = QStringLiteral("The device closed the link while taking the reboot request: whether it took it is "
                                      "not known (--verify waits for its return)");
    }
    if (!check) {
        return result;
    }
    const bool back = check->end == update::ReturnCheck::End::Back;
    if (back) {
        result.back_after = std::chrono::duration<double>(check->after).count();
        result.firmware_after = check->firmware;
    }
    if (policy.advisory) {
        // The verdict was the run's; a check cut short found nothing.
        if (check->end != update::ReturnCheck::End::Stopped) {
            // An advisory finding goes into `note`, leaving `end` and `error` as the run set them.
            result.verified = true;
            result.note = check_problem(*check, policy);
        }
        return result;
    }
    result.verified = true;
    // The check's finding replaces the run's reason, even with an empty text. A run with an
    // unconfirmed reboot whose device comes back as wanted thus ends Done with no error.
    result.error = check_problem(*check, policy);
    if (check->end == update::ReturnCheck::End::Stopped) {
        result.end = DeviceEnd::Stopped;
    } else {
        result.end = result.error.isEmpty() ? DeviceEnd::Done : DeviceEnd::Failed;
    }
    return result;
}

} // namespace orvi::station
