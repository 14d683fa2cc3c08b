/*
 * Hands out the jobs of a batch one at a time and counts how they end, so that the adapters share
 * the work within their slots. A job enters through add() and waits as an index into the job list;
 * next() moves it from the waiting list to its adapter's running count, and ended() gives that
 * slot back. A stop reason, once set, makes next() answer nothing, while running jobs still have
 * to be reported through ended().
 */
#include "station/batch_plan.h"

#include <algorithm>
#include <climits>

namespace orvi::station {

// The lost flags take their size from the running counts, so _running must stay declared before
// _lost.
BatchPlan::BatchPlan(std::size_t adapters, int slots, bool stop_on_error)
    : _running(std::max<std::size_t>(1, adapters), 0), _lost(_running.size(), false), _slots(std::max(1, slots)), _stop_on_error(stop_on_error) {}

void BatchPlan::add(const QString& address, std::vector<HeardBy> heard_by, const QString& name) {
    // The adapter numbers index the per-adapter vectors later, unchecked. A job left with no entry
    // here counts as one that any adapter may take.
    std::erase_if(heard_by, [this](const HeardBy& heard) { return heard.adapter >= _running.size(); });
    std::stable_sort(heard_by.begin(), heard_by.end(),
                     [](const HeardBy& a, const HeardBy& b) { return a.adapter < b.adapter; });
    // Taken before the job is appended, the size is the new job's index: the third job gets index
    // 2 and number 3.
    _waiting.push_back(_jobs.size());
    _jobs.push_back({address, name, std::move(heard_by), int(_jobs.size()) + 1, 0});
}

void BatchPlan::stop(StopReason reason) {
    if (_stop_reason == StopReason::None) {
        _stop_reason = reason;
    }
}

std::optional<BatchPlan::Start> BatchPlan::next() {
    if (_stop_reason != StopReason::None) {
        return std::nullopt;
    }
    for (auto it = _waiting.begin(); it != _waiting.end(); ++it) {
        Job& job = _jobs[*it];
        const std::optional<std::size_t> adapter = _adapter_for(job);
        if (!adapter) {
            continue;
        }
        // Copied first, because erasing invalidates the iterator.
        const std::size_t index = *it;
        _waiting.erase(it);
        job.adapter = *adapter;
        _running[*adapter] += 1;
        _running_total += 1;
        return Start{index, *adapter};
    }
    return std::nullopt;
}

std::optional<std::size_t> BatchPlan::_adapter_for(const Job& job) const {
    std::optional<std::size_t> best;
    int best_rssi = INT_MIN;
    // Candidates come in the adapters' order, so that a full tie keeps the first.
    const auto consider = [&](std::size_t adapter, std::optional<int> rssi) {
        if (_lost[adapter] || _running[adapter] >= _slots) {
            return;
        }
        // An unknown signal ranks lowest, and the strict comparison below means it never displaces
        // an earlier candidate that is equally busy.
        const int signal = rssi.value_or(INT_MIN);
        // Load counts before signal. With 2 slots, running counts 1 and 0, and signals -50 and
        // -80, the second adapter wins; at 1 and 1 the first does, being heard better.
        const bool less_busy = best && _running[adapter] < _running[*best];
        const bool as_busy_heard_better = best && _running[adapter] == _running[*best] && signal > best_rssi;
        if (!best || less_busy || as_busy_heard_better) {
            best = adapter;
            best_rssi = signal;
        }
    };
    // A device heard only by adapters that are gone may still be reached through another.
    const bool heard_by_one_left =
        std::any_of(job.heard_by.begin(), job.heard_by.end(), [this](const HeardBy& heard) { return !_lost[heard.adapter]; });
    // Also true for an empty list. When an adapter that heard the device is left but full, the job
    // waits for it, even if another adapter is idle.
    if (!heard_by_one_left) {
        for (std::size_t adapter = 0; adapter < _running.size(); ++adapter) {
            consider(adapter, std::nullopt);
        }
    } else {
        for (const HeardBy& heard : job.heard_by) {
            consider(heard.adapter, heard.rssi);
        }
    }
    return best;
}

// Call it once for each job that next() handed out: the counts go down unchecked, on the adapter
// stored there.
void BatchPlan::ended(std::size_t index, Ending ending, bool adapter_unavailable) {
    const Job& job = _jobs[index];
    _running[job.adapter] -= 1;
    _running_total -= 1;
    (ending == Ending::Done ? _done : ending == Ending::Skipped ? _skipped : _failed) += 1;
    if (adapter_unavailable) {
        _lost[job.adapter] = true;
        // Checked before the failure rule: stop() keeps the first reason, so a failure that loses
        // the last adapter reports NoAdapter.
        if (std::all_of(_lost.begin(), _lost.end(), [](bool lost) { return lost; })) {
            stop(StopReason::NoAdapter);
        }
    }
    if (ending == Ending::Failed && _stop_on_error) {
        stop(StopReason::AfterFailure);
    }
}

bool BatchPlan::finished() const {
    // After a stop, the jobs still waiting no longer matter; without one, they keep the batch open
    // even when nothing runs.
    return _running_total == 0 && (_stop_reason != StopReason::None || _waiting.empty());
}

DeviceResult not_tried_result(const QString& address, BatchPlan::StopReason why) {
    DeviceResult result;
    result.address = address;
    result.end = DeviceEnd::NotTried;
    result.attempts = 0;
    switch (why) {
    case BatchPlan::StopReason::Interrupted:
        result.error = QStringLiteral("Interrupted");
        result.not_tried_because = NotTriedBecause::Interrupted; // the stop reached it before it started
        break;
    case BatchPlan::StopReason::AfterFailure:
        result.error = QStringLiteral("Not tried: an earlier device failed");
        result.not_tried_because = NotTriedBecause::AfterFailure;
        break;
    case BatchPlan::StopReason::NoAdapter:
        result.error = QStringLiteral("Not tried: the Bluetooth adapter could not be used");
        result.not_tried_because = NotTriedBecause::NoAdapter;
        break;
    case BatchPlan::StopReason::NoResults:
        result.error = QStringLiteral("Not tried: the results could not be written");
        result.not_tried_because = NotTriedBecause::NoResults;
        break;
    case BatchPlan::StopReason::NoRecord:
        result.error = QStringLiteral("Not tried: the update record could not take its row");
        result.not_tried_because = NotTriedBecause::NoRecord;
        break;
    case BatchPlan::StopReason::None:
        // No cause is set here, so not_tried_because keeps its default.
        result.error = QStringLiteral("Not tried");
        break;
    }
    return result;
}

} // namespace orvi::station
