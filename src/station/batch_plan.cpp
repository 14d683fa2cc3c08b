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
        stop(StopReason::NoAdapter);
    }
    if (ending != Ending::Done && _stop_on_error) {
        stop(StopReason::AfterFailure);
    }
}

bool BatchPlan::finished() const {
    return _running_total == 0 && (_stop_reason != StopReason::None || _waiting.empty());
}

DeviceResult not_tried_result(const QString& address, BatchPlan::StopReason why) {
    DeviceResult result;
    result.address = address;
    result.not_tried = true;
    switch (why) {
    case BatchPlan::StopReason::Interrupted:
        result.error = QStringLiteral("Interrupted");
        break;
    case BatchPlan::StopReason::AfterFailure:
        result.error = QStringLiteral("Not tried: an earlier device failed");
        break;
    case BatchPlan::StopReason::NoAdapter:
        result.error = QStringLiteral("Not tried: the Bluetooth adapter could not be used");
        break;
    case BatchPlan::StopReason::NoResults:
        result.error = QStringLiteral("Not tried: the results could not be written");
        break;
    case BatchPlan::StopReason::None:
        result.error = QStringLiteral("Not tried");
        break;
    }
    return result;
}

} // namespace orvi::station
