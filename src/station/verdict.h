#pragma once

#include "update/fw_updater.h"
#include "update/return_watch.h"

#include <QString>

#include <chrono>
#include <optional>

// What one device's job ends with, decided once from what its update run and the check of its
// return found. Pure: no Bluetooth, no clock, no log; both programs show the result as it is.
namespace orvi::station {

// Whether and how a device's return after its reboot is checked.
struct ReturnPolicy {
    bool check = false;                          // watch for the device to come back
    std::chrono::milliseconds time{60'000};      // for at most this long
    std::optional<QString> expect_version;       // the firmware it must come back with, if any
    // A device that already runs expect_version is not updated (Skipped); only with expect_version.
    bool skip_current = false;
    // The check only adds what it finds (the window's, in the background after a Done): the verdict
    // is the run's, decided before the check, and what the check finds is kept beside it (a check
    // cut short adds nothing).
    bool advisory = false;
};

// How one device's job ended: the one fact every front end, the record and the batch switch on.
enum class DeviceEnd {
    Done,     // the device took the image (and, when its return was checked and that decides, came back)
    Failed,   // the device, the link, a bound, the record or its return ended it without success
    Stopped,  // a stop ended its run or its return check
    Skipped,  // it already ran the expected version: nothing was sent (a success)
    NotTried, // the batch stopped before it: nothing was sent to it
};

// Why a device was never tried, for a NotTried end.
enum class NotTriedBecause {
    Nothing,      // not a NotTried end
    Interrupted,  // a stop came first
    AfterFailure, // an earlier device failed, and the batch stops on the first failure
    NoAdapter,    // no adapter could be used any more
    NoResults,    // no one read the results any more
    NoRecord,     // the update record could not take a row
};

// The end of one device's job.
struct DeviceResult {
    QString address;
    DeviceEnd end = DeviceEnd::Failed;
    NotTriedBecause not_tried_because = NotTriedBecause::Nothing;
    double seconds = 0; // the update, every attempt and the pauses between them included
    std::optional<double> last_attempt_seconds; // after more than one attempt: the last one's
    qint64 bytes = 0;  // image bytes the device acknowledged
    QString error;     // why it did not succeed; empty on success
    // What a check that does not decide (the window's, after a Done) found against the device's
    // return: kept beside the result, which it does not change. Empty when it found it back.
    QString note;
    bool simulated = false; // a simulated device, not real hardware
    std::optional<QString> firmware_before; // read after connecting, when the device reports one
    std::optional<QString> firmware_after;  // read once it came back
    std::optional<double> back_after;       // seconds until it came back
    bool verified = false;                  // its return was checked
    // Its adapter could not be used (no adapter, Bluetooth off, or switched off or gone under the
    // run): no other device can be reached through it either.
    bool adapter_lost = false;
    std::optional<QString> adapter;         // the name of the adapter it was updated through, when known
    int attempts = 1;                       // update runs it took (more than one after a retry; 0: not tried)
    std::optional<QString> unrecorded;      // why its row could not be written to the update record

    // Done or Skipped: nothing is wrong with the device.
    bool ok() const { return end == DeviceEnd::Done || end == DeviceEnd::Skipped; }
};

// Whether a device whose run ended with `run` may be tried again from the start: it failed before
// the device's verdict because the connection could not be made or was lost, or a bounded wait ran
// out while the link was up. Never after the device's own refusal, once the reboot request was
// sent (or its write begun), after a stop, or for a fault that another attempt cannot mend (the
// image, the request, the adapter).
bool may_retry(const update::RunOutcome& run);

// Whether the device's return is to be checked after `run`: a Done, or a reboot request whose
// answer was lost with the link, when the policy asks and the batch was not stopped.
bool wants_return_check(const update::RunOutcome& run, const ReturnPolicy& policy, bool stopped);

// The verdict: `run` alone, or with `check`, the watch of its return (when wants_return_check
// said so). Fills everything but the address, the adapter, the attempts and whether the device was
// simulated. Under an advisory policy the end is the run's alone; the check only adds what it found.
DeviceResult decide_result(const update::RunOutcome& run, const std::optional<update::ReturnCheck>& check,
                           const ReturnPolicy& policy);

} // namespace orvi::station
