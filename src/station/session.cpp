/*
 * Turns a request into a finished run in stages that each can refuse it: check_request, then the
 * adapters, then the scan if one is asked for, then a BatchRun that drives the devices. The batch
 * reports back through callbacks set in run(), which keep the totals and pass them on as events;
 * the summary goes out when the batch settles, not when run() returns. _running and _ended_waiter
 * let a later run wait for an earlier one. The shared record's sender is a separate path, woken by
 * the store and guarded by _sender_mutex.
 */
#include "station/session.h"

#include "record/record_server.h"
#include "record/record_store.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/waits.h"
#include "station/batch_run.h"

#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <climits>

namespace orvi::station {

namespace {

// Longest wait of a run for the end of the check that a stop has ended (an attempt under way
// lasts at most 5 s).
constexpr std::chrono::milliseconds PREVIOUS_RUN_BOUND{8000};

// Leaves `request` and `adapter` at their defaults; callers that refuse for one of those fill the
// field in afterwards.
Problem problem_of(Problem::Kind kind, const QString& subject = {}, const QString& text = {}) {
    Problem problem;
    problem.kind = kind;
    problem.subject = subject;
    problem.text = text;
    return problem;
}

} // namespace

// Optional values fall back to what the request already held, but image, target, port, expected
// version and skip_current are overwritten outright. A job without a port therefore gives
// DEFAULT_PORT, even if the request named another.
void apply_job(Request& request, LoadedJob loaded) {
    const ReleaseJob& job = *loaded.job;
    request.image_path = job.image_path;
    request.sensor = job.target == JobTarget::Sensor;
    request.port = job.port.value_or(update::DEFAULT_PORT);
    if (job.part) {
        request.part_number = QString::fromLatin1(job.part->toHex().toUpper());
    }
    // A job can switch the return check on but not off: one that names a version needs the device
    // back to compare it, so a request with `check` false becomes true.
    request.policy.check = request.policy.check || job.version.has_value();
    request.policy.time = job.verify_time.value_or(request.policy.time);
    request.policy.expect_version = job.version;
    request.policy.skip_current = job.skip_current;
    // Zero means the job sets nothing: with 2 retries in the request, a job with 0 leaves 2 and a
    // job with 5 makes it 5.
    if (job.retry > 0) {
        request.retries = job.retry;
    }
    request.parallel = job.parallel.value_or(request.parallel);
    const bool signed_job = loaded.signature.state == SignatureVerdict::State::Signed;
    // `job` refers into `loaded`, so it is copied here while just the image is moved out. An
    // unsigned job gets an empty signer, which run() later records as "unsigned".
    request.job = RunJob{job, std::move(loaded.image), signed_job ? loaded.signature.key_id : QString()};
}

// Named walks `ids` and keeps their order, stopping at the first one it cannot use; Preferred
// walks `present` and keeps the computer's order, and does not refuse.
std::variant<std::vector<ble::AdapterInfo>, Problem> choose_adapters(AdapterRule rule, const QStringList& ids,
                                                                      const std::vector<ble::AdapterInfo>& present) {
    const auto named = [&ids](const ble::AdapterInfo& adapter) {
        return ids.contains(adapter.name, Qt::CaseInsensitive) || ids.contains(adapter.address, Qt::CaseInsensitive);
    };
    if (rule == AdapterRule::Named) {
        // The default adapter is returned without looking at whether it is powered; the AdapterOff
        // refusal below is for adapters named explicitly.
        if (ids.isEmpty()) {
            return std::vector<ble::AdapterInfo>{default_adapter(present)};
        }
        std::vector<ble::AdapterInfo> chosen;
        for (const QString& id : ids) {
            const auto found = std::find_if(present.begin(), present.end(), [&](const ble::AdapterInfo& adapter) {
                return adapter.name.compare(id, Qt::CaseInsensitive) == 0 || adapter.address.compare(id, Qt::CaseInsensitive) == 0;
            });
            if (found == present.end()) {
                return problem_of(Problem::Kind::NoSuchAdapter, id);
            }
            if (!found->powered) {
                Problem off = problem_of(Problem::Kind::AdapterOff, id);
                off.adapter = *found;
                return off;
            }
            // The same adapter can be named twice, once by name and once by address. Comparing the
            // found address keeps it single, so the plan does not count it as two adapters.
            const bool again = std::any_of(chosen.begin(), chosen.end(),
                                           [&](const ble::AdapterInfo& adapter) { return adapter.address == found->address; });
            if (!again) {
                chosen.push_back(*found);
            }
        }
        return chosen;
    }
    std::vector<ble::AdapterInfo> usable;
    std::copy_if(present.begin(), present.end(), std::back_inserter(usable), [](const ble::AdapterInfo& a) { return a.powered; });
    // With nothing to choose between, or nothing switched on, `ids` are ignored and the default is
    // taken, even if it is off.
    if (present.size() <= 1 || usable.empty()) {
        return std::vector<ble::AdapterInfo>{default_adapter(present)};
    }
    std::vector<ble::AdapterInfo> chosen;
    std::copy_if(usable.begin(), usable.end(), std::back_inserter(chosen), named);
    if (!ids.isEmpty() && chosen.empty()) {
        log(QStringLiteral("None of the adapters chosen in Station Settings is here: using every adapter"));
    }
    // For example, with three adapters of which two are on, and `ids` naming just the third,
    // `chosen` is empty and both powered ones are used.
    return chosen.empty() ? usable : chosen;
}

Session::Session(ble::Central& central) : _central(central) {}

// The store's callback captures `this` and the store may outlive the session, so the callback is
// cleared before the sender goes.
Session::~Session() {
    if (_record.store) {
        _record.store->on_written = {};
    }
    const std::lock_guard lock(_sender_mutex);
    _sender.reset(); // what it has not sent waits, marked, for the next one
}

// Addresses come first, then settings, then the file, so a mistyped address is reported without
// the image being read. `addresses` and `names` grow together and must stay the same length, since
// run() pairs them by index.
std::variant<CheckedRequest, Problem> check_request(const Request& request,
                                                    const std::function<void(const QString&)>& on_repeated) {
    CheckedRequest checked;
    checked.request = request;
    QSet<QString> seen;
    for (qsizetype i = 0; i < request.addresses.size(); ++i) {
        const QString& given = request.addresses[i];
        const QString address = request.check_addresses ? given.trimmed() : given;
        // An empty address passes this test on purpose: it is reported further down as
        // MissingAddress instead of NotAnAddress.
        if (request.check_addresses && !address.isEmpty() && !update::is_device_address(address)) {
            return problem_of(Problem::Kind::NotAnAddress, given);
        }
        // Repeats are compared in upper case, so two spellings of one address count once and the
        // first one's place and name are kept. Empty ones are not treated as repeats.
        if (!address.isEmpty() && seen.contains(address.toUpper())) {
            if (on_repeated) {
                on_repeated(address);
            }
            continue;
        }
        seen.insert(address.toUpper());
        // A hardware address is shown in upper case everywhere, as a scan lists it.
        checked.addresses.append(ble::is_mac_address(address) ? address.toUpper() : address);
        // value(i) yields an empty string when `names` is shorter than the addresses, so a caller
        // may leave it out. `i` counts the given addresses, which keeps names matched after a
        // repeat is dropped.
        checked.names.append(request.names.value(i));
    }

    update::RequestInput input;
    input.image_path = request.image_path;
    input.sensor = request.sensor;
    input.port = request.port;
    input.part_number = request.part_number;
    Problem missing = problem_of(Problem::Kind::Request);
    missing.request = update::RequestProblem::MissingAddress;
    // An empty address first is named before the image; one later, after it (as the addresses are
    // taken in turn).
    if (!request.all && (checked.addresses.isEmpty() || checked.addresses.constFirst().isEmpty())) {
        return missing;
    }
    auto settings = update::check_update_settings(input);
    if (const auto* problem = std::get_if<update::RequestProblem>(&settings)) {
        Problem refused = problem_of(Problem::Kind::Request);
        refused.request = *problem;
        return refused;
    }
    if (!request.all && checked.addresses.contains(QString())) {
        return missing;
    }
    checked.params = std::get<update::UpdateParams>(std::move(settings));
    // The file is not opened again for a job: its content could have changed since the job was
    // matched, and then other bytes would be sent.
    if (request.job) {
        checked.image = request.job->image; // read once, and matched against the job's SHA-256
        return checked;
    }
    auto read = update::read_image(checked.params.fw_path);
    if (const auto* problem = std::get_if<QString>(&read)) {
        return problem_of(Problem::Kind::Image, checked.params.fw_path, *problem);
    }
    checked.image = std::get<QByteArray>(std::move(read));
    if (checked.image.isEmpty()) { // emptied since it was checked
        return problem_of(Problem::Kind::Image, checked.params.fw_path, update::empty_image_message(checked.params.fw_path));
    }
    return checked;
}

std::variant<std::vector<ble::AdapterInfo>, Problem> Session::_adapters(const Request& request) {
    // The Preferred rule skips the service check and goes straight to the adapter list, so a
    // service problem is not reported from here for it.
    if (request.adapter_rule == AdapterRule::Named) {
        if (const auto problem = _central.service_problem()) {
            return problem_of(Problem::Kind::NoService, {}, *problem);
        }
    }
    return choose_adapters(request.adapter_rule, request.adapters, _central.adapters());
}

// A refusal comes back in `problem` with a default summary, and on_summary is not called;
// on_repeated may already have been.
QCoro::Task<Outcome> Session::run(Request request, Events events, std::stop_token stop) {
    auto checked = check_request(request, events.on_repeated);
    if (auto* problem = std::get_if<Problem>(&checked)) {
        Outcome refused;
        refused.problem = std::move(*problem);
        co_return refused;
    }
    co_return co_await run(std::get<CheckedRequest>(std::move(checked)), std::move(events), stop);
}

QCoro::Task<Outcome> Session::run(CheckedRequest checked, Events events, std::stop_token stop) {
    if (_running > 0) {
        // A check still closing its link to a device must not close a link of this run with it.
        Wakeup ended;
        // `ended` lives in this coroutine's frame and the session holds a bare pointer to it. The
        // pointer is cleared right after the wait, before the frame can go, or a finishing run
        // would wake an object that no longer exists.
        _ended_waiter = &ended;
        auto waited = ended.wait_for(PREVIOUS_RUN_BOUND);
        co_await waited;
        _ended_waiter = nullptr;
    }
    ++_running;
    // The guard covers the early co_returns below as well, so a refused or failed run also lowers
    // the count and wakes a waiting one.
    const auto finished = qScopeGuard([this] {
        --_running;
        if (_ended_waiter) {
            _ended_waiter->wake();
        }
    });

    Outcome outcome;
    auto chosen = _adapters(checked.request);
    if (auto* problem = std::get_if<Problem>(&chosen)) {
        outcome.problem = std::move(*problem);
        co_return outcome;
    }
    const Request& request = checked.request;
    CheckedRequest& prepared = checked;

    // Every device's setup starts from this one; device_setup adds the device's own.
    BatchSetup setup;
    setup.common.params = prepared.params;
    setup.common.image = prepared.image;
    setup.common.limits = limits;
    setup.common.policy = request.policy;
    setup.common.retries = request.retries;
    setup.common.retry_pause = retry_pause;
    setup.common.simulated = simulated;
    // The session's context is copied, then completed with this run's operator, job and image, so
    // nothing of one run stays in _record for the next.
    setup.common.record = _record;
    setup.common.record.operator_name = request.operator_name;
    if (request.job) {
        setup.common.release = request.job->job;
        setup.common.record.job = request.job->job.name;
        setup.common.record.job_sha256 = request.job->job.file_sha256;
        setup.common.record.job_signer = request.job->signer.isEmpty() ? QStringLiteral("unsigned") : request.job->signer;
        log(QStringLiteral("Job: %1 (%2)")
                .arg(escape_control(request.job->job.name),
                     request.job->signer.isEmpty() ? QStringLiteral("unsigned")
                                                   : QStringLiteral("signed by key %1").arg(request.job->signer)));
    }
    describe_image(setup.common.record, prepared.image); // the bytes sent are the bytes recorded
    setup.adapters = std::get<std::vector<ble::AdapterInfo>>(std::move(chosen));
    // The request's own choice wins; otherwise one update per adapter on two adapters already
    // gives true, since both can work at once.
    setup.several_at_once = request.name_each_line.value_or(request.parallel > 1 || setup.adapters.size() > 1);
    const std::size_t adapter_count = setup.adapters.size();
    // Count and list are copied out before `setup` is moved into the batch; the scan below still
    // needs the list.
    const std::vector<ble::AdapterInfo> adapters = setup.adapters;
    BatchRun batch(std::move(setup), BatchPlan(adapter_count, request.parallel, request.stop_on_error));
    Summary& summary = outcome.summary;
    summary.several_at_once = batch.setup().several_at_once;

    if (request.all) {
        // An empty optional means that no scan could run, which ends the run here with a summary
        // but no `problem`. An empty list is a scan that heard nothing, and goes on to a batch
        // with no devices.
        auto found = co_await scan_adapters(_central, adapters, request.scan_time);
        if (!found) {
            summary.interrupted = stop.stop_requested();
            summary.no_adapter = true;
            summary.scan_failed = true;
            if (events.on_summary) {
                events.on_summary(summary);
            }
            co_return outcome;
        }
        // The strongest signal first; a device whose strength is unknown after every known one.
        std::stable_sort(found->begin(), found->end(), [](const HeardDevice& a, const HeardDevice& b) {
            return a.device.rssi.value_or(INT_MIN) > b.device.rssi.value_or(INT_MIN);
        });
        // Any adapter that heard a device may update it.
        for (const HeardDevice& each : *found) {
            batch.plan().add(each.device.address, each.heard_by, each.device.name);
        }
        if (found->empty() && !stop.stop_requested()) {
            log(QStringLiteral("No ORVI device found: nothing was updated"));
        }
    } else {
        for (qsizetype i = 0; i < prepared.addresses.size(); ++i) {
            // Nothing was scanned, so no adapters are given as having heard the device.
            batch.plan().add(prepared.addresses[i], {}, prepared.names.value(i));
        }
    }

    const BatchPlan& plan = batch.plan();
    // plan.total() is read at each call, while `several` is copied once. The plan is held by
    // reference, so this helper must not outlive `batch`.
    const auto device = [&plan, several = summary.several_at_once](std::size_t index) {
        const BatchPlan::Job& job = plan.job(index);
        return Device{index, job.address, job.number, plan.total(), several};
    };
    const qint64 each = prepared.image.size();
    // Sized from the plan, so all devices must be added before this point: the callbacks index it
    // by the device's place.
    std::vector<qint64> acknowledged(std::size_t(plan.total()), 0);
    qint64 whole_total = each * plan.total();
    batch.on_start = [&](std::size_t index) {
        if (events.on_started) {
            events.on_started(device(index));
        }
    };
    batch.on_progress = [&](std::size_t index, qint64 sent, qint64 total) {
        // A retry sends the whole image again: the whole run's count holds until it passes the earlier try.
        acknowledged[index] = std::max(acknowledged[index], sent);
        qint64 sum = 0;
        for (const qint64 bytes : acknowledged) {
            sum += bytes;
        }
        if (events.on_progress) {
            events.on_progress(device(index), Progress{sent, total, sum, whole_total});
        }
    };
    batch.on_run_ended = [&](std::size_t index) {
        if (events.on_run_ended) {
            events.on_run_ended(device(index));
        }
    };
    batch.on_result = [&](std::size_t index, const DeviceResult& result) {
        summary.unrecorded = summary.unrecorded || result.unrecorded.has_value();
        if (result.end == DeviceEnd::Skipped) {
            // With three devices and an image of 100,000 bytes the total starts at 300,000 and
            // drops to 200,000 after one skip. Clearing the device's entry keeps the sum in step
            // with the lowered total.
            whole_total -= each; // nothing of its image is to be sent
            acknowledged[index] = 0;
        }
        // Without an on_result handler the answer is true, so a caller that does not listen does
        // not halt the batch.
        return !events.on_result || events.on_result(device(index), result);
    };
    // The not-tried results are told before the summary, so a front end has seen them by the time
    // it gets the totals.
    batch.on_settled = [&] {
        // Every device named or found has a result: those the batch never started say so.
        for (const std::size_t index : plan.not_started()) {
            DeviceResult result = not_tried_result(plan.job(index).address, plan.stop_reason());
            result.simulated = simulated;
            if (events.on_not_tried) {
                events.on_not_tried(device(index), result);
            }
        }
        summary.total = plan.total();
        summary.done = plan.done();
        summary.failed = plan.failed();
        summary.skipped = plan.skipped();
        summary.not_tried = plan.not_tried();
        summary.interrupted = stop.stop_requested();
        summary.no_adapter = plan.no_adapter();
        if (events.on_summary) {
            events.on_summary(summary);
        }
    };
    // The callbacks refer to locals of this coroutine, which stay alive while it is suspended
    // here; nothing may call them after this returns.
    co_await batch.run(_central, stop);
    co_return outcome;
}

QCoro::Task<std::variant<std::optional<std::vector<HeardDevice>>, Problem>>
Session::scan(QStringList ids, AdapterRule rule, std::chrono::milliseconds duration) {
    // The request is a mere carrier for _adapters, so a scan follows the same adapter rules as a
    // run. It neither waits for a run nor counts as one.
    Request request;
    request.adapters = std::move(ids);
    request.adapter_rule = rule;
    auto adapters = _adapters(request);
    if (auto* problem = std::get_if<Problem>(&adapters)) {
        co_return std::move(*problem);
    }
    co_return co_await scan_adapters(_central, std::get<std::vector<ble::AdapterInfo>>(std::move(adapters)), duration);
}

void Session::keep_record(const RecordContext& context) {
    // Compared before _record is overwritten. Handing in the same store again, say with another
    // operator, just updates the context, without a second log line or hook.
    const bool another = context.store != _record.store;
    _record = context;
    if (_record.store && another) {
        if (const int closed = _record.store->interrupted_at_open(); closed > 0) {
            log(QStringLiteral("%1 update(s) that a program left unfinished when it ended are marked interrupted").arg(closed));
        }
        // Called on the thread that wrote the row: the central's.
        _record.store->on_written = [this] {
            // The sender may be replaced from another thread at the moment a row is written, so
            // the pointer is tested and used under the lock.
            const std::lock_guard lock(_sender_mutex);
            if (_sender) {
                _sender->wake();
            }
        };
    }
}

// The old sender is dropped whatever the new URL is: an unusable one ends sharing and returns the
// reason, an empty one ends it and returns nothing. Without a store no sender is started, even for
// a good URL.
std::optional<QString> Session::share_record(const QString& url) {
    std::optional<record::ServerAddress> server;
    std::optional<QString> refused;
    if (!url.trimmed().isEmpty()) {
        auto parsed = record::parse_server_url(url);
        if (auto* problem = std::get_if<QString>(&parsed)) {
            refused = std::move(*problem);
        } else {
            server = std::get<record::ServerAddress>(std::move(parsed));
        }
    }
    if (!_record.store) {
        return refused;
    }
    std::shared_ptr<record::RecordSender> previous;
    {
        // The sender is taken out under the lock but released after it, so a row written meanwhile
        // does not wait on the mutex while the old sender ends. The told count restarts because it
        // belonged to the old sender.
        const std::lock_guard lock(_sender_mutex);
        previous = std::move(_sender);
        _waiting_said = 0;
    }
    previous.reset(); // what it had not sent waits, marked, for the next one
    _record.store->set_shared(server.has_value());
    if (!server) {
        return refused;
    }
    log(QStringLiteral("Shared update record: %1").arg(server->shown));
    const std::lock_guard lock(_sender_mutex);
    _sender = std::make_shared<record::RecordSender>(*_record.store, *server);
    _sender->wake(); // the rows an earlier run left waiting
    return std::nullopt;
}

std::optional<QString> Session::settle_shared(std::chrono::milliseconds bound) {
    // Holding a share keeps the sender alive through the wait, even if share_record replaces it
    // meanwhile.
    std::shared_ptr<record::RecordSender> sender;
    {
        const std::lock_guard lock(_sender_mutex); // not held while it waits: rows may still wake it
        sender = _sender;
    }
    if (!sender) {
        return std::nullopt;
    }
    return record::waiting_line(sender->settle(bound), sender->server());
}

std::optional<QString> Session::shared_news() {
    const std::lock_guard lock(_sender_mutex);
    if (!_sender) {
        return std::nullopt;
    }
    // Only once the server has failed: a row on its way is not waiting.
    const record::SendReport report = _sender->settle(std::chrono::milliseconds(0));
    // With the server failing, 3 rows waiting are told once; asking again at 3 gives nothing, and
    // at 5 a new line.
    if (!report.problem || report.waiting == _waiting_said) {
        return std::nullopt;
    }
    _waiting_said = report.waiting;
    return record::waiting_line(report, _sender->server());
}

} // namespace orvi::station
