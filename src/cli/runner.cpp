/*
 * Takes a command line to an exit status. The arguments are parsed first, which settles help,
 * version and usage errors at once; any other command goes back to the caller, to be run as a scan
 * or an update on the runner's session. During an update the session reports through callbacks
 * that write results and redraw progress lines, and its outcome is then turned into a refusal or a
 * status. An interruption reaches this work through a shared stop source and the Bluetooth
 * central, and takes precedence over the statuses of a finished scan or batch.
 */
#include "cli/runner.h"

#include "cli/interrupt.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "update/request.h"
#include "update/transfer_meter.h"

#include <QFileInfo>

#include <algorithm>

namespace orvi::cli {

namespace {

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

// The line for a request that cannot be sent, as the command line names its parts.
QString problem_message(update::RequestProblem problem, const Command& command) {
    using update::RequestProblem;
    switch (problem) {
    case RequestProblem::MissingAddress:
        return command.addresses.isEmpty() ? QStringLiteral("No device address given: name one or more, or use --all.")
                                           : QStringLiteral("A device address is empty.");
    case RequestProblem::MissingImage: {
        // The file is looked up under the trimmed path, while the messages quote it as typed. A
        // directory also exists, so it is ruled out first; what passes both tests is something
        // like a pipe or a device node.
        const QFileInfo file(command.image.trimmed());
        if (file.isDir()) {
            return QStringLiteral("The image %1 is a directory, not a file.").arg(quoted(command.image));
        }
        if (!file.exists()) {
            return QStringLiteral("The image %1 does not exist.").arg(quoted(command.image));
        }
        return QStringLiteral("The image %1 is not a regular file.").arg(quoted(command.image));
    }
    case RequestProblem::ImageTooLarge:
        return update::image_too_large_message(QFileInfo(command.image.trimmed()).size());
    case RequestProblem::EmptyImage:
        return update::empty_image_message(command.image);
    case RequestProblem::InvalidPort:
        return QStringLiteral("--port takes a whole number from 0 to 255, not %1.").arg(quoted(command.port.value_or(QString())));
    case RequestProblem::InvalidPartNumber:
        return QStringLiteral("--part %1 is not a 5\u2011byte part number (hex like 1F0A33B702, or five spaced hex or "
                              "decimal values).")
            .arg(quoted(command.part.value_or(QString())));
    }
    return QStringLiteral("The update request cannot be sent.");
}

} // namespace

// An int means the command is finished and is its exit status; a Command still has to be run.
std::variant<int, Command> prepare(const QStringList& arguments, Console& console, const QString& version) {
    const QString program = QString::fromLatin1(PROGRAM);
    auto parsed = parse_command(arguments);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        console.message(QStringLiteral("%1: %2 See '%1 --help'.").arg(program, error->message));
        return USAGE_STATUS;
    }
    Command command = std::get<Command>(std::move(parsed));
    if (command.action == Action::Help) {
        console.result(help_text().chopped(1)); // the text ends with its own line end
        return OK_STATUS;
    }
    if (command.action == Action::Version) {
        console.result(program + QLatin1Char(' ') + version);
        return OK_STATUS;
    }
    return command;
}

Runner::Runner(ble::Central& central, Console& console)
    : limits(_session.limits), retry_pause(_session.retry_pause), simulated(_session.simulated), _central(central),
      _console(console), _session(central) {}

// The first call does the work and later ones return at once. The stop is requested before the
// shutdown, so that work woken by a dropped link or a cut scan already finds it requested.
void Runner::interrupt() {
    if (interrupted()) {
        return;
    }
    log(QStringLiteral("Interrupted: stopping, and closing any link"));
    _stop.request_stop(); // every job's run and check, and the batch
    _central.shutdown(); // a scan returns what it has; a connection being made or open drops
}

// The record is handed to the session before any work starts. Any action but Scan is treated as an
// update, so the caller must deal with the others itself. The command is held by reference and
// read again after suspensions, so it must outlive the task.
QCoro::Task<int> Runner::run(const Command& command) {
    _session.keep_record(record);
    if (command.action == Action::Scan) {
        co_return co_await _scan(command);
    }
    co_return co_await _update(command);
}

// Prints why nothing could be run and picks the status: USAGE_STATUS for an address, request or
// image to correct, NO_ADAPTER_STATUS for a missing service or an adapter that is absent or off.
int Runner::_refuse(const station::Problem& problem, const Command& command) {
    using Kind = station::Problem::Kind;
    switch (problem.kind) {
    case Kind::NotAnAddress:
        _console.refusal(QStringLiteral("%1 is not a device address (six hex pairs joined by colons, like C0:FF:EE:00:12:34).")
                             .arg(quoted(problem.subject)));
        return USAGE_STATUS;
    case Kind::Request:
        _console.refusal(problem_message(problem.request, command));
        return USAGE_STATUS;
    case Kind::Image:
        _console.refusal(problem.text);
        return USAGE_STATUS;
    case Kind::NoService:
        _console.refusal(problem.text + QLatin1Char('.'));
        log(station::without_hardware_hint());
        return NO_ADAPTER_STATUS;
    case Kind::NoSuchAdapter:
        _console.refusal(QStringLiteral("No Bluetooth adapter %1 on this computer.").arg(quoted(problem.subject)));
        return NO_ADAPTER_STATUS;
    case Kind::AdapterOff:
        _console.refusal(QStringLiteral("The Bluetooth adapter %1 is switched off.")
                             .arg(problem.adapter.name.isEmpty() ? problem.subject : problem.adapter.name));
        return NO_ADAPTER_STATUS;
    }
    return USAGE_STATUS;
}

QCoro::Task<int> Runner::_scan(const Command& command) {
    auto scanned = co_await _session.scan(command.adapters, station::AdapterRule::Named,
                                          command.scan_time.value_or(update::SCAN_TIME));
    if (const auto* problem = std::get_if<station::Problem>(&scanned)) {
        co_return _refuse(*problem, command);
    }
    const auto& found = std::get<std::optional<std::vector<station::HeardDevice>>>(scanned);
    // No list at all differs from an empty one: an empty list prints nothing and ends with
    // OK_STATUS, unless interrupted.
    if (!found) {
        co_return interrupted() ? INTERRUPTED_STATUS : NO_ADAPTER_STATUS;
    }
    for (const station::HeardDevice& each : *found) {
        QString line = each.device.line;
        if (simulated && line.endsWith(u' ')) {
            line.chop(1); // a device whose signal is not known: its line ends in a space before the mark
        }
        _console.result(command.json ? scan_json(each.device, simulated) : line + simulated_mark(simulated));
    }
    // Devices heard before an interruption have been printed by now; only the status tells that
    // the scan was cut short.
    co_return interrupted() ? INTERRUPTED_STATUS : OK_STATUS;
}

// Gives the request to run, or the exit status once the reason has been printed.
std::variant<station::Request, int> Runner::_job_request(const Command& command) {
    // Works on a copy, so the keys named by this command are not added to the runner's own key
    // places.
    station::KeyPlaces places = key_places;
    places.files += command.trusted_keys;
    station::LoadedJob loaded = station::load_job(command.job_file, places, command.require_signed);
    for (const QString& problem : loaded.key_problems) {
        _console.message(escape_control(problem)); // a folder's key left out; the others still count
    }
    // This test comes before the job is dereferenced below. Every refusal is printed, not just the
    // first.
    if (!loaded.could_run()) {
        for (const QString& refusal : loaded.refusals) {
            _console.refusal(escape_control(refusal));
        }
        return USAGE_STATUS;
    }
    const station::ReleaseJob& job = *loaded.job;
    // What the job sets is not set again on the command line.
    const std::pair<bool, bool> fixed[] = {{command.parallel_given, job.parallel.has_value()},
                                           {command.retries_given, job.retry > 0},
                                           {command.verify_time_given, job.verify_time.has_value()}};
    // Matched with the pairs above by index, so both arrays must keep the same order and length.
    const char* names[] = {"parallel", "retry", "verify-time"};
    for (std::size_t i = 0; i < std::size(fixed); ++i) {
        // A conflict needs both sides: --retry 3 is refused when the job's retry is 2, but
        // accepted when it is 0, which counts as not set.
        if (fixed[i].first && fixed[i].second) {
            _console.refusal(QStringLiteral("--%1 does not go with this job: the job sets it.").arg(QLatin1String(names[i])));
            return USAGE_STATUS;
        }
    }
    // Only the options that can accompany a job are copied here; the command's image, sensor,
    // port, part number and expected version are not.
    station::Request request;
    request.addresses = command.addresses;
    request.all = command.all;
    request.scan_time = command.scan_time.value_or(update::SCAN_TIME);
    request.policy.check = command.verify;
    request.policy.time = command.verify_time;
    request.retries = command.retries;
    request.stop_on_error = command.stop_on_error;
    request.adapters = command.adapters;
    request.parallel = command.parallel;
    request.operator_name = command.operator_name;
    // Comes last, so that the job is applied to a request already holding the command's values. It
    // moves from `loaded`, which `job` refers into, so `job` must not be read after this.
    station::apply_job(request, std::move(loaded));
    return request;
}

// Both routes, with a job file or with an image named on the command line, end in the same session
// run with the same callbacks and stop token. They differ only in how the request is built.
QCoro::Task<int> Runner::_update(const Command& command) {
    if (!command.job_file.isEmpty()) {
        auto made = _job_request(command);
        if (const int* status = std::get_if<int>(&made)) {
            co_return *status;
        }
        const station::Outcome outcome =
            co_await _session.run(std::get<station::Request>(std::move(made)), _events(command), _stop.get_token());
        co_return outcome.problem ? _refuse(*outcome.problem, command) : _status(outcome.summary);
    }
    station::Request request;
    request.addresses = command.addresses;
    request.all = command.all;
    request.scan_time = command.scan_time.value_or(update::SCAN_TIME);
    request.image_path = command.image;
    request.sensor = command.sensor;
    // An option left out becomes the default port, so an empty value here means one that was typed
    // but cannot be used. With --port 300 the value ends up empty, whether parsing or the range
    // check below rejects it.
    request.port = command.port ? update::parse_port(*command.port) : std::optional<int>(update::DEFAULT_PORT);
    if (request.port && !update::port_fits(*request.port)) {
        request.port.reset(); // the window sends it and lets the run refuse it; here nothing is sent
    }
    // The part number stays text at this point, unlike the port.
    request.part_number = command.part.value_or(QString::fromLatin1(update::DEFAULT_PART_NUMBER));
    // Filled by position, so the order must follow the policy's own: check, time, expected
    // version, skip current.
    request.policy = {command.verify, command.verify_time, command.expect_version, command.skip_current};
    request.retries = command.retries;
    request.stop_on_error = command.stop_on_error;
    request.adapters = command.adapters;
    request.parallel = command.parallel;
    request.operator_name = command.operator_name;

    const station::Outcome outcome = co_await _session.run(std::move(request), _events(command), _stop.get_token());
    co_return outcome.problem ? _refuse(*outcome.problem, command) : _status(outcome.summary);
}

// Interruption is tested first, then the missing adapter, and only then the counts. With none
// failed and all rows recorded, 0 done and 3 skipped is a success, and so is 2 done and 1 not
// tried; 0 done and 0 skipped is a failure, as is 2 done and 1 failed.
int Runner::_status(const station::Summary& summary) const {
    if (interrupted()) {
        return INTERRUPTED_STATUS;
    }
    if (summary.no_adapter) {
        return NO_ADAPTER_STATUS;
    }
    // A batch that updated nothing did not succeed, whatever the reason; one whose devices all run
    // the wanted version already (skipped) did, when every row of it is on record.
    return summary.failed == 0 && summary.done + summary.skipped > 0 && !summary.unrecorded ? OK_STATUS : FAILED_STATUS;
}

namespace {

// The progress of a run as a line shows it: its percentage, speed and time left.
QString progress_of(qint64 sent, qint64 total, update::TransferMeter& meter) {
    // The meter takes in this sample before the text is made, so the speed and time left include
    // it.
    meter.update(sent, total, update::TransferMeter::Clock::now());
    return update::progress_text(update::TransferMeter::percent(sent, total), meter);
}

} // namespace

// The callbacks hold a pointer to this runner, which must therefore outlive the run. The JSON
// choice and the simulated flag are copied when the events are made, so later changes to them have
// no effect on this run.
station::Events Runner::_events(const Command& command) {
    const bool json = command.json;
    // A device's progress line: named by its address, and by its place when one runs at a time.
    auto meters = std::make_shared<std::vector<update::TransferMeter>>();
    // The second of five devices run in turn shows as "[2/5]" and its address; a lone device, or
    // one of several at once, shows its address alone. The label is also the key of the progress
    // line, so progress and run end must build it alike.
    const auto label = [](const station::Device& device) {
        return device.several_at_once || device.of == 1 ? device.address
                                          : QStringLiteral("[%1/%2] %3").arg(device.number).arg(device.of).arg(device.address);
    };
    station::Events events;
    events.on_repeated = [this](const QString& address) {
        _console.refusal(QStringLiteral("%1 is named more than once: it is updated once.").arg(address));
    };
    events.on_progress = [this, label, meters](const station::Device& device, const station::Progress& progress) {
        if (!_console.terminal()) {
            return;
        }
        // Grows on demand: index 3 with one meter present makes four. Growing may move the meters,
        // so no reference to one is kept between calls.
        if (meters->size() <= device.index) {
            meters->resize(device.index + 1);
        }
        _show_progress(label(device), progress_of(progress.acknowledged, progress.total, (*meters)[device.index]));
    };
    // No text means the device's line is removed.
    events.on_run_ended = [this, label](const station::Device& device) { _show_progress(label(device), std::nullopt); };
    events.on_result = [this, json](const station::Device&, const DeviceResult& result) {
        _console.result(json ? result_json(result) : result_line(result));
        return !_console.results_failed(); // no one reads the results still to come: none starts
    };
    events.on_not_tried = [this, json](const station::Device&, const DeviceResult& result) {
        // Once a result could not be written, the devices left over are not reported either.
        if (!_console.results_failed()) {
            _console.result(json ? result_json(result) : result_line(result));
        }
    };
    events.on_summary = [this, json, sim = simulated](const station::Summary& s) {
        // A script reads a summary after every batch, one that never began included.
        _console.result(json ? summary_json(s.done, s.failed, sim, s.not_tried, s.skipped)
                             : summary_line(s.done, s.failed, s.not_tried, sim, s.skipped));
    };
    return events;
}

// Sets, adds or removes one device's line, then hands the whole block to the console again. Lines
// keep the order in which they first appeared, so an update changes a line in place.
void Runner::_show_progress(const QString& label, const std::optional<QString>& text) {
    const auto it = std::find_if(_progress.begin(), _progress.end(), [&](const auto& line) { return line.first == label; });
    if (!text) {
        // A run can end without having shown progress, as when the console is no terminal; there
        // is then nothing to remove or redraw.
        if (it == _progress.end()) {
            return;
        }
        _progress.erase(it);
    } else if (it == _progress.end()) {
        _progress.emplace_back(label, *text);
    } else {
        it->second = *text;
    }
    // After the last line is removed this list is empty, and it is still passed on, so the console
    // learns that no progress is left to show.
    QStringList lines;
    for (const auto& [name, line] : _progress) {
        lines.append(name + QLatin1Char(' ') + line);
    }
    _console.progress(lines);
}

} // namespace orvi::cli
