#pragma once

#include "station/heard_by.h"
#include "station/verdict.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

// Which device of a batch starts next, and on which adapter: the batch's bookkeeping, with no
// timers, no event loop and no Bluetooth, so that a table can drive it. The part that runs the
// batch asks next() until it answers nothing, starts those jobs, and tells ended() as each ends.
namespace orvi::station {

class BatchPlan {
public:
    struct Job {
        QString address;
        QString name;                  // as a scan heard it advertised; empty when not heard
        std::vector<HeardBy> heard_by; // the adapters it may run on, and their signal; none: any
        int number = 0;                // its place in the batch, from 1
        std::size_t adapter = 0;       // the adapter it runs on, once started
    };
    // A job that may start now, on `adapter`.
    struct Start {
        std::size_t job = 0; // index in jobs()
        std::size_t adapter = 0;
    };
    // How a job ended, as far as the batch cares.
    enum class Ending { Done, Failed, Skipped };
    // Why nothing new starts; the first reason stays.
    enum class StopReason {
        None,
        Interrupted,  // Ctrl-C, SIGTERM, the window's Stop
        AfterFailure, // a device failed and the batch stops on the first failure
        NoAdapter,    // no adapter could be used any more: no other device can be reached either
        NoResults,    // no one reads the results any more
        NoRecord,     // the update record could not take a device's row: nothing is sent unrecorded
    };

    // `adapters` adapters (at least one), each running at most `slots` jobs at once; with
    // `stop_on_error`, nothing new starts after the first failure.
    BatchPlan(std::size_t adapters, int slots, bool stop_on_error);

    // A job that runs on one of the adapters of `heard_by` (those that heard it in a scan), or on
    // any adapter when it names none (a device named by its address).
    void add(const QString& address, std::vector<HeardBy> heard_by = {}, const QString& name = {});

    // The next job that may start, marked running, or nothing. The jobs are taken in the batch's
    // order, each on the least busy of its adapters: on a tie the one that heard it strongest (a
    // known signal before an unknown one), then the first. A job whose adapters are all full waits,
    // and a later one may go first.
    std::optional<Start> next();
    // `adapter_unavailable`: its adapter could not be used (no adapter, Bluetooth off, switched off
    // or gone under the run): no job starts on it any more, and the jobs waiting for it go to the
    // adapters left (one heard only by lost adapters too). With none left, nothing new starts.
    void ended(std::size_t job, Ending ending, bool adapter_unavailable = false);
    // Nothing new starts; the running jobs go on.
    void stop(StopReason reason);
    StopReason stop_reason() const { return _stop_reason; }
    // The jobs that were never started, in the batch's order.
    const std::vector<std::size_t>& not_started() const { return _waiting; }

    const Job& job(std::size_t index) const { return _jobs[index]; }
    const std::vector<Job>& jobs() const { return _jobs; }
    int total() const { return int(_jobs.size()); }
    int running() const { return _running_total; }
    int done() const { return _done; }
    int failed() const { return _failed; }
    int skipped() const { return _skipped; }
    int not_tried() const { return total() - _done - _failed - _skipped - _running_total; }
    bool no_adapter() const { return _stop_reason == StopReason::NoAdapter; }
    // Nothing runs and nothing more will start.
    bool finished() const;

private:
    // The adapter `job` would start on now, or nothing when each of its adapters is full.
    std::optional<std::size_t> _adapter_for(const Job& job) const;

    std::vector<Job> _jobs;
    std::vector<std::size_t> _waiting; // indexes in _jobs, in the batch's order
    std::vector<int> _running;         // per adapter
    std::vector<bool> _lost;           // per adapter: it could not be used, and takes no job
    int _slots = 1;
    bool _stop_on_error = false;
    int _running_total = 0;
    int _done = 0;
    int _failed = 0;
    int _skipped = 0;
    StopReason _stop_reason = StopReason::None;
};

// The result of a device the batch never started, with the reason the batch stopped.
DeviceResult not_tried_result(const QString& address, BatchPlan::StopReason why);

} // namespace orvi::station
