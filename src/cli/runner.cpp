/*
 * Turns the program's arguments into a scan or a batch update, and the outcome into printed lines
 * and an exit status. prepare either answers at once with a status or hands back a Command, which
 * run passes on to _scan or _update. An update first settles its addresses, request, image and
 * adapters, then fills the batch's plan and lets _run_batch drive it; callbacks print each result
 * as it comes and keep the live progress lines in _progress. interrupt may be called while either
 * path is suspended: it requests a stop through _stop and shuts the central down, and the path
 * then ends with its own status for an interruption. _unrecorded carries from the result callback
 * to the final status, so the status is worked out only after the batch has run.
 */
#include "cli/runner.h"

#include "cli/interrupt.h"
#include "runtime/log.h"
#include "station/batch_plan.h"
#include "update/request.h"
#include "update/transfer_meter.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cmath>

namespace orvi::cli {

namespace {

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

// One JSON object on one line. A simulated device's objects say so ("simulated": true); a real
// one's carry no such key.
QString json_line(QJsonObject object, bool simulated) {
    if (simulated) {
        object.insert(QStringLiteral("simulated"), true);
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// " (simulated)" after a line about simulated devices, so that no one takes it for a real result.
QString simulated_mark(bool simulated) { return simulated ? QStringLiteral(" (simulated)") : QString(); }

// The line for a request that cannot be sent, as the command line names its parts.
QString problem_message(update::RequestProblem problem, const Command& command) {
    using update::RequestProblem;
    switch (problem) {
    // Two cases share this problem: no address on the command line at all, or one that is there
    // but blank. The list as typed tells them apart.
    case RequestProblem::MissingAddress:
        return command.addresses.isEmpty() ? QStringLiteral("No device address given: name one or more, or use --all.")
                                           : QStringLiteral("A device address is empty.");
    case RequestProblem::MissingImage: {
        // The path is trimmed for the file tests but quoted as typed. The directory test comes
        // first because a directory exists too and would otherwise get the vaguer last message.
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
        // The fallback to an empty string matters because the port is optional: value() on an
        // absent one would throw while the message is being built.
        return QStringLiteral("--port takes a whole number from 0 to 255, not %1.").arg(quoted(command.port.value_or(QString())));
    case RequestProblem::InvalidPartNumber:
        return QStringLiteral("--part %1 is not a 5\u2011byte part number (hex like 1F0A33B702, or five spaced hex or "
                              "decimal values).")
            .arg(quoted(command.part.value_or(QString())));
    }
    // A problem without a case above still gets a line of its own, so the user is never refused in
    // silence.
    return QStringLiteral("The update request cannot be sent.");
}

} // namespace

// The two early returns come first because a device that was not tried or was skipped has no run
// to give a time or speed for. Otherwise the line grows from left to right: address, outcome, time
// and speed, then what is known, then the error.
QString result_line(const DeviceResult& r) {
    if (r.not_tried) {
        return r.address + QStringLiteral(" Not tried") + simulated_mark(r.simulated);
    }
    if (r.skipped) {
        // One arg() call with several strings fills the places in a single pass, so a percent sign
        // and digit inside a firmware text are not taken for another place.
        return QStringLiteral("%1 Skipped (already %2)%3")
            .arg(r.address, r.firmware_before.value_or(QString()), simulated_mark(r.simulated));
    }
    // Speed is bytes over seconds, so 120000 bytes in 60 s hands 2000.0 to speed_text. A run of
    // zero seconds hands over 0.0, which avoids the division.
    QString line = QStringLiteral("%1 %2%3 %4 %5")
                       .arg(r.address, r.ok ? QStringLiteral("Done") : QStringLiteral("Error"), simulated_mark(r.simulated),
                            update::seconds_text(r.seconds),
                            update::speed_text(r.seconds > 0 ? double(r.bytes) / r.seconds : 0.0));
    // What is known of the firmware and of the device's return, before the reason.
    QStringList known;
    // One known version is enough for this part; the missing one reads "unknown". The arrow needs
    // both a verified run and a device that came back: 1.2 before and 1.3 after gives "firmware
    // 1.2 → 1.3", but only "firmware 1.2" when the return was not checked.
    if (r.firmware_before || r.firmware_after) {
        const QString unknown = QStringLiteral("unknown");
        QString firmware = QStringLiteral("firmware ") + r.firmware_before.value_or(unknown);
        if (r.verified && r.back_after) {
            firmware += QStringLiteral(" \u2192 ") + r.firmware_after.value_or(unknown);
        }
        known << firmware;
    }
    if (r.back_after) {
        known << QStringLiteral("back after %1").arg(update::seconds_text(*r.back_after));
    }
    // A single attempt is the normal case and goes unmentioned; the JSON form gives the count in
    // either case.
    if (r.attempts > 1) {
        known << QStringLiteral("%1 attempts").arg(r.attempts);
    }
    if (!known.isEmpty()) {
        line += QStringLiteral(", ") + known.join(QStringLiteral(", "));
    }
    // The reason goes last and only on a failed run, so error text left in a successful result
    // does not show.
    if (!r.ok && !r.error.isEmpty()) {
        line += QStringLiteral(" - ") + r.error;
    }
    return line;
}

// Apart from "simulated", the keys are the same for each result, and an unknown value is null, so
// a script need not test for a key. Times are rounded to milliseconds: 12.34567 becomes 12345.67,
// then 12346, then 12.346. A device not tried reports 0 attempts whatever its attempts field
// holds.
QString result_json(const DeviceResult& r) {
    return json_line({
        {QStringLiteral("address"), r.address},
        {QStringLiteral("ok"), r.ok},
        {QStringLiteral("seconds"), std::round(r.seconds * 1000.0) / 1000.0},
        {QStringLiteral("bytes"), r.bytes},
        {QStringLiteral("error"), r.ok ? QJsonValue(QJsonValue::Null) : QJsonValue(r.error)},
        {QStringLiteral("firmware_before"), r.firmware_before ? QJsonValue(*r.firmware_before) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("firmware_after"), r.firmware_after ? QJsonValue(*r.firmware_after) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("back_after"), r.back_after ? QJsonValue(std::round(*r.back_after * 1000.0) / 1000.0)
                                                    : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("attempts"), r.not_tried ? 0 : r.attempts},
        {QStringLiteral("adapter"), r.adapter ? QJsonValue(*r.adapter) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("not_tried"), r.not_tried},
        {QStringLiteral("skipped"), r.skipped},
    }, r.simulated);
}

// An unknown signal strength is written as null and not as 0, which would read as a real and very
// strong signal.
QString scan_json(const update::ListedDevice& device, bool simulated) {
    return json_line({
        {QStringLiteral("name"), device.name},
        {QStringLiteral("address"), device.address},
        {QStringLiteral("rssi"), device.rssi ? QJsonValue(*device.rssi) : QJsonValue(QJsonValue::Null)},
    }, simulated);
}

// Done and failed are stated even at zero; the other two counts appear only above zero. With 3
// done, 1 failed, 0 not tried and 2 skipped the line is "Summary: 3 done, 1 failed, 2 skipped".
QString summary_line(int ok, int failed, int not_tried, bool simulated, int skipped) {
    QString line = QStringLiteral("Summary: %1 done, %2 failed").arg(ok).arg(failed);
    if (not_tried > 0) {
        line += QStringLiteral(", %1 not tried").arg(not_tried);
    }
    if (skipped > 0) {
        line += QStringLiteral(", %1 skipped").arg(skipped);
    }
    return line + simulated_mark(simulated);
}

// The parameters are not in summary_line's order: here simulated comes before not_tried. As bool
// and int convert into each other silently, swapped arguments would still compile and give wrong
// counts. Unlike the text line, the object holds all four counts even when they are zero.
QString summary_json(int ok, int failed, bool simulated, int not_tried, int skipped) {
    return json_line({
        {QStringLiteral("summary"), QJsonObject{{QStringLiteral("ok"), ok},
                                                {QStringLiteral("failed"), failed},
                                                {QStringLiteral("not_tried"), not_tried},
                                                {QStringLiteral("skipped"), skipped}}},
    }, simulated);
}

// An int in the return value means the command line has been dealt with and the program can end
// with that status; a Command means there is still work to do.
std::variant<int, Command> prepare(const QStringList& arguments, Console& console, const QString& version) {
    const QString program = QString::fromLatin1(PROGRAM);
    auto parsed = parse_command(arguments);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        console.message(QStringLiteral("%1: %2 See '%1 --help'.").arg(program, error->message));
        return USAGE_STATUS;
    }
    // The variant has just two alternatives and the error has returned above, so this get cannot
    // throw.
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

// Adapters come back in the order they were asked for, and the first id that is absent or switched
// off ends the search with its message. An empty list of ids gives an empty list, not the default
// adapter; _adapters handles that case before calling.
std::variant<std::vector<ble::AdapterInfo>, QString> choose_adapters(const QStringList& ids,
                                                                    const std::vector<ble::AdapterInfo>& present) {
    std::vector<ble::AdapterInfo> chosen;
    for (const QString& id : ids) {
        const auto named = std::find_if(present.begin(), present.end(), [&](const ble::AdapterInfo& adapter) {
            return adapter.name.compare(id, Qt::CaseInsensitive) == 0 || adapter.address.compare(id, Qt::CaseInsensitive) == 0;
        });
        if (named == present.end()) {
            return QStringLiteral("No Bluetooth adapter %1 on this computer.").arg(quoted(id));
        }
        if (!named->powered) {
            return QStringLiteral("The Bluetooth adapter %1 is switched off.").arg(named->name.isEmpty() ? id : named->name);
        }
        // One adapter may be given twice, once by name and once by address. Both lead to the same
        // entry of `present`, so comparing addresses exactly is enough to keep it once; a second
        // entry would count as another adapter in the batch plan.
        const bool again = std::any_of(chosen.begin(), chosen.end(),
                                       [&](const ble::AdapterInfo& adapter) { return adapter.address == named->address; });
        if (!again) {
            chosen.push_back(*named);
        }
    }
    return chosen;
}

Runner::Runner(ble::Central& central, Console& console) : _central(central), _console(console) {}

// Nothing is cancelled by force: the stop is requested first, so work that loses its link in the
// shutdown can already see why. The running command then finishes on its own path and returns its
// status through run.
void Runner::interrupt() {
    if (interrupted()) {
        return;
    }
    log(QStringLiteral("Interrupted: stopping, and closing any link"));
    _stop.request_stop(); // every job's run and check, and the batch
    _central.shutdown(); // a scan returns what it has; a connection being made or open drops
}

// An action other than Scan goes to _update, so the caller has to deal with the rest beforehand;
// prepare already answers Help and Version.
QCoro::Task<int> Runner::run(const Command& command) {
    if (command.action == Action::Scan) {
        co_return co_await _scan(command);
    }
    co_return co_await _update(command);
}

void Runner::_refuse(const QString& message) {
    _console.refusal(message);
}

// An empty return means the reason has already been told to the user, so callers add no message
// and just return NO_ADAPTER_STATUS. The service is asked first, before its adapters are listed.
std::optional<std::vector<ble::AdapterInfo>> Runner::_adapters(const Command& command) {
    if (const auto problem = _central.service_problem()) {
        _refuse(*problem + QLatin1Char('.'));
        return std::nullopt;
    }
    if (command.adapters.isEmpty()) {
        return std::vector<ble::AdapterInfo>{station::default_adapter(_central.adapters())};
    }
    auto chosen = choose_adapters(command.adapters, _central.adapters());
    if (const auto* problem = std::get_if<QString>(&chosen)) {
        _refuse(*problem);
        return std::nullopt;
    }
    return std::get<std::vector<ble::AdapterInfo>>(std::move(chosen));
}

QCoro::Task<int> Runner::_scan(const Command& command) {
    const auto adapters = _adapters(command);
    if (!adapters) {
        co_return NO_ADAPTER_STATUS;
    }
    const auto found = co_await station::scan_adapters(_central, *adapters, command.scan_time.value_or(update::SCAN_TIME));
    if (!found) {
        // A scan without a result can come from an interruption or from an adapter problem; the
        // interruption is tested first so that stopping the program is not reported as a missing
        // adapter.
        co_return interrupted() ? INTERRUPTED_STATUS : NO_ADAPTER_STATUS;
    }
    for (const station::HeardDevice& each : *found) {
        _console.result(command.json ? scan_json(each.device, simulated) : each.device.line + simulated_mark(simulated));
    }
    // Devices heard before an interruption have been printed by now, but the status still tells a
    // script that the list may be incomplete.
    co_return interrupted() ? INTERRUPTED_STATUS : OK_STATUS;
}

QCoro::Task<int> Runner::_update(const Command& command) {
    // Everything that can be checked is checked before any device is asked anything: every address
    // named (with --all, the devices are not known yet), the request, the image, read once so that
    // every device of the batch gets the same bytes, and the adapters.
    QStringList addresses;
    // Holds the addresses in upper case, so c0:ff:ee:00:12:34 and C0:FF:EE:00:12:34 count as one
    // device.
    QSet<QString> seen;
    for (const QString& given : command.addresses) {
        const QString address = given.trimmed();
        // A blank address passes both tests in this loop and stays in the list, so that it is
        // refused further down as a missing address and not as a malformed one.
        if (!address.isEmpty() && !update::is_device_address(address)) {
            _refuse(QStringLiteral("%1 is not a device address (six hex pairs joined by colons, like C0:FF:EE:00:12:34).")
                        .arg(quoted(given)));
            co_return USAGE_STATUS;
        }
        if (!address.isEmpty() && seen.contains(address.toUpper())) {
            // The one refusal here that does not end the command: the repeat is reported and
            // dropped, and the update goes on with the first mention.
            _refuse(QStringLiteral("%1 is named more than once: it is updated once.").arg(address));
            continue;
        }
        seen.insert(address.toUpper());
        // A hardware address is shown in upper case everywhere, as a scan lists it.
        addresses.append(ble::is_mac_address(address) ? address.toUpper() : address);
    }

    update::RequestInput input;
    input.image_path = command.image;
    input.sensor = command.sensor;
    // Without --port the default applies. A typed port that does not fit is cleared in the next
    // step, so the check that follows sees no port and not a wrong one.
    input.port = command.port ? update::parse_port(*command.port) : std::optional<int>(update::DEFAULT_PORT);
    if (input.port && !update::port_fits(*input.port)) {
        input.port.reset(); // the window sends it and lets the run refuse it; here nothing is sent
    }
    input.part_number = command.part.value_or(QString::fromLatin1(update::DEFAULT_PART_NUMBER));
    // An empty address first is named before the image; one later, after it (as the addresses are
    // taken in turn).
    const bool no_address = !command.all && (addresses.isEmpty() || addresses.constFirst().isEmpty());
    // The missing address is put in the same variant type that the check returns, so both cases
    // share the refusal below. The check itself does not run then.
    const auto checked = no_address ? std::variant<update::UpdateParams, update::RequestProblem>(update::RequestProblem::MissingAddress)
                                    : update::check_update_settings(input);
    if (const auto* problem = std::get_if<update::RequestProblem>(&checked)) {
        _refuse(problem_message(*problem, command));
        co_return USAGE_STATUS;
    }
    // The list holds trimmed text and a null QString equals an empty one, so this also finds an
    // address typed as spaces only.
    if (!command.all && addresses.contains(QString())) {
        _refuse(problem_message(update::RequestProblem::MissingAddress, command));
        co_return USAGE_STATUS;
    }
    const auto params = std::get<update::UpdateParams>(checked);
    auto read = update::read_image(params.fw_path);
    if (const auto* problem = std::get_if<QString>(&read)) {
        _refuse(*problem);
        co_return USAGE_STATUS;
    }
    QByteArray image = std::get<QByteArray>(std::move(read));
    if (image.isEmpty()) { // emptied since it was checked
        _refuse(update::empty_image_message(params.fw_path));
        co_return USAGE_STATUS;
    }
    // Adapters come after the command line and image checks, so a mistake in those gives
    // USAGE_STATUS even on a computer without a usable adapter.
    auto adapters = _adapters(command);
    if (!adapters) {
        co_return NO_ADAPTER_STATUS;
    }
    station::BatchSetup setup;
    setup.image = std::move(image);
    setup.params = params;
    setup.adapters = std::move(*adapters);
    setup.limits = limits;
    // These values are matched by position, so their order has to follow the policy's fields.
    setup.policy = {command.verify, command.verify_time, command.expect_version, command.skip_current};
    setup.retries = command.retries;
    setup.retry_pause = retry_pause;
    setup.simulated = simulated;
    // Two adapters can each be busy with a device even when parallel is 1, so either condition is
    // enough. _run_batch uses this to choose its progress labels.
    setup.several_at_once = command.parallel > 1 || setup.adapters.size() > 1;
    setup.record = record;
    setup.record.operator_name = command.operator_name;
    // Taken before the setup is moved away. Arguments of one call are evaluated in no fixed order,
    // so reading the size inside the call below could find the list already moved from.
    const std::size_t adapter_count = setup.adapters.size();
    station::BatchRun batch(std::move(setup), station::BatchPlan(adapter_count, command.parallel, command.stop_on_error));

    if (command.all) {
        auto found = co_await station::scan_adapters(_central, batch.setup().adapters, command.scan_time.value_or(update::SCAN_TIME));
        if (!found) {
            // A script reads a summary after every batch, one that never began included.
            _console.result(command.json ? summary_json(0, 0, simulated) : summary_line(0, 0, 0, simulated));
            co_return interrupted() ? INTERRUPTED_STATUS : NO_ADAPTER_STATUS;
        }
        // The strongest signal first; a device whose strength is unknown after every known one.
        std::stable_sort(found->begin(), found->end(), [](const station::HeardDevice& a, const station::HeardDevice& b) {
            return a.device.rssi.value_or(INT_MIN) > b.device.rssi.value_or(INT_MIN);
        });
        // Any adapter that heard a device may update it.
        for (const station::HeardDevice& each : *found) {
            batch.plan().add(each.device.address, each.heard_by, each.device.name);
        }
        // An interrupted scan may be empty just because it was cut short, so nothing is claimed
        // then. The empty batch still goes on to the summary, and with nothing done or skipped it
        // cannot end in OK_STATUS.
        if (found->empty() && !interrupted()) {
            log(QStringLiteral("No ORVI device found: nothing was updated"));
        }
    } else {
        for (const QString& address : std::as_const(addresses)) {
            batch.plan().add(address);
        }
    }

    co_await _run_batch(batch, command.json);

    // Every device named or found has a result: those the batch never started say so.
    const station::BatchPlan& plan = batch.plan();
    // Once writing results has failed, lines for the devices left over would have no reader
    // either.
    if (!_console.results_failed()) {
        for (const std::size_t index : plan.not_started()) {
            DeviceResult result = station::not_tried_result(plan.job(index).address, plan.stop_reason());
            // not_tried_result is given only the address and the reason, so the mark for a
            // simulated device has to be set here before printing.
            result.simulated = simulated;
            _console.result(command.json ? result_json(result) : result_line(result));
        }
    }
    _console.result(command.json ? summary_json(plan.done(), plan.failed(), simulated, plan.not_tried(), plan.skipped())
                                 : summary_line(plan.done(), plan.failed(), plan.not_tried(), simulated, plan.skipped()));
    // The order ranks the causes: an interruption, then no adapter, then the counts. With 3 done
    // and 2 skipped the status is OK; 0 done and 2 skipped is OK too; 3 done and 1 failed is not,
    // nor is a batch with a result that was left unrecorded.
    if (interrupted()) {
        co_return INTERRUPTED_STATUS;
    }
    if (plan.no_adapter()) {
        co_return NO_ADAPTER_STATUS;
    }
    // A batch that updated nothing did not succeed, whatever the reason; one whose devices all run
    // the wanted version already (skipped) did, when every row of it is on record.
    co_return plan.failed() == 0 && plan.done() + plan.skipped() > 0 && !_unrecorded ? OK_STATUS : FAILED_STATUS;
}

namespace {

// The progress of a run as a line shows it: its percentage, speed and time left.
QString progress_of(qint64 sent, qint64 total, update::TransferMeter& meter) {
    // The meter has to take in the new sample before progress_text reads it, or the speed and time
    // left would lag one report behind.
    meter.update(sent, total, update::TransferMeter::Clock::now());
    return update::progress_text(update::TransferMeter::percent(sent, total), meter);
}

} // namespace

QCoro::Task<> Runner::_run_batch(station::BatchRun& batch, bool json) {
    const station::BatchPlan& plan = batch.plan();
    // One meter for each job, found by the job's index, so the speeds of parallel devices do not
    // mix. The size is fixed here, which is why the plan must be filled before this call.
    std::vector<update::TransferMeter> meters(std::size_t(plan.total()));
    // A device's progress line: named by its address, and by its place when one runs at a time.
    const auto label = [&plan, several = batch.setup().several_at_once](std::size_t index) {
        const station::BatchPlan::Job& job = plan.job(index);
        // The label is also the key by which _show_progress finds a line, so it must stay the same
        // throughout a run. The second of five devices run singly reads "[2/5] C0:FF:EE:00:12:34".
        // The address is filled in last, so nothing in it can be taken for a place.
        return several || plan.total() == 1 ? job.address
                                            : QStringLiteral("[%1/%2] %3").arg(job.number).arg(plan.total()).arg(job.address);
    };
    // This callback and the next ones refer to locals of this coroutine, such as meters and label.
    // They are valid while it waits for batch.run below, so the batch must not be run again after
    // it returns.
    batch.on_progress = [&](std::size_t index, qint64 sent, qint64 total_bytes) {
        if (_console.terminal()) {
            _show_progress(label(index), progress_of(sent, total_bytes, meters[index]));
        }
    };
    batch.on_run_ended = [&](std::size_t index) { _show_progress(label(index), std::nullopt); };
    batch.on_result = [&](std::size_t, const DeviceResult& result) {
        // Once set it stays set: a later result that was recorded does not clear it, and _update
        // then withholds OK_STATUS.
        _unrecorded = _unrecorded || result.unrecorded.has_value();
        _console.result(json ? result_json(result) : result_line(result));
        return !_console.results_failed(); // no one reads the results still to come: none starts
    };
    co_await batch.run(_central, _stop.get_token());
}

// Text adds or replaces the line with this label; nullopt removes it. A replaced line keeps its
// place, so parallel devices do not jump about on the screen, and a new one goes at the end.
void Runner::_show_progress(const QString& label, const std::optional<QString>& text) {
    const auto it = std::find_if(_progress.begin(), _progress.end(), [&](const auto& line) { return line.first == label; });
    if (!text) {
        // A run may end without having shown progress, as when the output is not a terminal.
        // Returning here leaves the console untouched in that case.
        if (it == _progress.end()) {
            return;
        }
        _progress.erase(it);
    } else if (it == _progress.end()) {
        _progress.emplace_back(label, *text);
    } else {
        it->second = *text;
    }
    QStringList lines;
    for (const auto& [name, line] : _progress) {
        lines.append(name + QLatin1Char(' ') + line);
    }
    // The console gets the whole set of lines each time, and an empty list once the last line is
    // removed.
    _console.progress(lines);
}

} // namespace orvi::cli
