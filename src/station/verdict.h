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
    // The check only adds what it finds (the window's, in the background after a Done): one cut
    // short leaves the run's verdict, unverified.
    bool advisory = false;
};

// The end of one device's job.
struct DeviceResult {
    QString address;
    bool ok = false;
    double seconds = 0;
    qint64 bytes = 0;  // image bytes the device acknowledged
    QString error;     // empty on success
    bool simulated = false; // a simulated device, not real hardware
    std::optional<QString> firmware_before; // read after connecting, when the device reports one
    std::optional<QString> firmware_after;  // read once it came back
    std::optional<double> back_after;       // seconds until it came back
    bool verified = false;                  // its return was checked
    std::optional<QString> adapter;         // the name of the adapter it was updated through, when known
    bool not_tried = false;                 // the batch stopped before it: nothing was sent to it
    int attempts = 1;                       // update runs it took (more than one after a retry)
    bool skipped = false;                   // it already ran the expected version: nothing was sent (ok)
    bool stopped = false;                   // a stop ended its run or its return check (not ok)
    std::optional<QString> unrecorded;      // why its row could not be written to the update record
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
// said so). Fills everything but the address, the adapter and whether the device was simulated.
DeviceResult decide_result(const update::RunOutcome& run, const std::optional<update::ReturnCheck>& check,
                           const ReturnPolicy& policy);

} // namespace orvi::station
