#include "station/batch_plan.h"

#include <algorithm>

namespace orvi::station {

BatchPlan::BatchPlan(std::size_t adapters, int slots, bool stop_on_error)
    : _running(std::max<std::size_t>(1, adapters), 0), _slots(std::max(1, slots)), _stop_on_error(stop_on_error) {}

void BatchPlan::add(const QString& address, std::optional<std::size_t> heard_by) {
    if (heard_by && *heard_by >= _running.size()) {
        heard_by.reset();
    }
    _waiting.push_back(_jobs.size());
    _jobs.push_back({address, heard_by, int(_jobs.size()) + 1, 0});
}

std::optional<BatchPlan::Start> BatchPlan::next() {
    if (_stopped) {
        return std::nullopt;
    }
    for (auto it = _waiting.begin(); it != _waiting.end(); ++it) {
        Job& job = _jobs[*it];
        const std::size_t adapter =
            job.heard_by ? *job.heard_by
                         : std::size_t(std::min_element(_running.begin(), _running.end()) - _running.begin());
        if (_running[adapter] >= _slots) {
            continue;
        }
        const std::size_t index = *it;
        _waiting.erase(it);
        job.adapter = adapter;
        _running[adapter] += 1;
        _running_total += 1;
        return Start{index, adapter};
    }
    return std::nullopt;
}

void BatchPlan::ended(std::size_t index, Ending ending, bool adapter_unavailable) {
    const Job& job = _jobs[index];
    _running[job.adapter] -= 1;
    _running_total -= 1;
    (ending == Ending::Done ? _done : _failed) += 1;
    if (adapter_unavailable) {
        _no_adapter = true;
        _stopped = true;
    }
    if (ending != Ending::Done && _stop_on_error) {
        _stopped = true;
    }
}

bool BatchPlan::finished() const {
    return _running_total == 0 && (_stopped || _waiting.empty());
}

} // namespace orvi::station
