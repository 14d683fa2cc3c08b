#include "cli/runner.h"

#include "cli/interrupt.h"
#include "runtime/log.h"
#include "update/request.h"
#include "update/wakeup.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>

namespace orvi::cli {

namespace {

// What the window's part-number field holds when it opens; a sensor update without --part sends it.
constexpr char DEFAULT_PART[] = "1F0A33B702";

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

QString kib_per_second(qint64 bytes, double seconds) {
    const double speed = seconds > 0 ? double(bytes) / 1024.0 / seconds : 0.0;
    return QString::number(speed, 'f', 1) + QStringLiteral(" KiB/s");
}

// The line for a request that cannot be sent, as the command line names its parts.
QString problem_message(update::RequestProblem problem, const Command& command) {
    using update::RequestProblem;
    switch (problem) {
    case RequestProblem::MissingAddress:
        return command.addresses.isEmpty() ? QStringLiteral("No device address given: name one or more, or use --all.")
                                           : QStringLiteral("A device address is empty.");
    case RequestProblem::MissingImage: {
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

QString result_line(const DeviceResult& r) {
    QString line = QStringLiteral("%1 %2%3 %4 s %5")
                       .arg(r.address, r.ok ? QStringLiteral("Done") : QStringLiteral("Error"), simulated_mark(r.simulated),
                            QString::number(r.seconds, 'f', 1), kib_per_second(r.bytes, r.seconds));
    // What is known of the firmware and of the device's return, before the reason.
    QStringList known;
    if (r.firmware_before || r.firmware_after) {
        const QString unknown = QStringLiteral("unknown");
        QString firmware = QStringLiteral("firmware ") + r.firmware_before.value_or(unknown);
        if (r.verified && r.back_after) {
            firmware += QStringLiteral(" \u2192 ") + r.firmware_after.value_or(unknown);
        }
        known << firmware;
    }
    if (r.back_after) {
        known << QStringLiteral("back after %1 s").arg(QString::number(*r.back_after, 'f', 1));
    }
    if (!known.isEmpty()) {
        line += QStringLiteral(", ") + known.join(QStringLiteral(", "));
    }
    if (!r.ok && !r.error.isEmpty()) {
        line += QStringLiteral(" - ") + r.error;
    }
    return line;
}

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
        {QStringLiteral("adapter"), r.adapter ? QJsonValue(*r.adapter) : QJsonValue(QJsonValue::Null)},
    }, r.simulated);
}

QString scan_json(const update::ListedDevice& device, bool simulated) {
    return json_line({
        {QStringLiteral("name"), device.name},
        {QStringLiteral("address"), device.address},
        {QStringLiteral("rssi"), device.rssi ? QJsonValue(*device.rssi) : QJsonValue(QJsonValue::Null)},
    }, simulated);
}

QString summary_line(int ok, int failed, int not_tried, bool simulated) {
    QString line = QStringLiteral("Summary: %1 done, %2 failed").arg(ok).arg(failed);
    if (not_tried > 0) {
        line += QStringLiteral(", %1 not tried").arg(not_tried);
    }
    return line + simulated_mark(simulated);
}

QString summary_json(int ok, int failed, bool simulated) {
    return json_line({
        {QStringLiteral("summary"), QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("failed"), failed}}},
    }, simulated);
}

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
        const bool again = std::any_of(chosen.begin(), chosen.end(),
                                       [&](const ble::AdapterInfo& adapter) { return adapter.address == named->address; });
        if (!again) {
            chosen.push_back(*named);
        }
    }
    return chosen;
}

// What a batch of updates shares: the request, the image, the adapters and how far it has come.
struct Runner::Batch {
    explicit Batch(const Command& c) : command(c) {}
    const Command& command;
    update::UpdateParams params; // every device's, but its address and adapter
    QByteArray image;
    std::vector<ble::AdapterInfo> adapters;
    bool several_at_once = false; // more than one update can run: each line of a run names its device
    int total = 0;
    std::deque<Job> waiting;      // not started yet, in the batch's order
    std::vector<int> running;     // devices started and not ended, per adapter
    int active = 0;               // devices started and not ended
    int ok = 0;
    int failed = 0;
    bool stop_starting = false;   // no further device starts (--stop-on-error, no adapter, no results)
    bool no_adapter = false;
    update::Wakeup ended;         // a device has ended

    // What every log line of `job`'s run begins with: its address when several run at once.
    QString log_prefix(const Job& job) const;
};

struct Runner::Job {
    QString address;
    std::optional<std::size_t> heard_by; // the adapter that heard it best (--all); nothing: the least busy
    int number = 0;                      // its place in the batch, from 1
    std::size_t adapter = 0;             // the adapter it runs on, once started
};

QString Runner::Batch::log_prefix(const Job& job) const {
    return several_at_once ? job.address + QStringLiteral(": ") : QString();
}

Runner::Runner(ble::Central& central, Console& console) : _central(central), _console(console) {}

void Runner::interrupt() {
    if (_interrupted) {
        return;
    }
    _interrupted = true;
    log(QStringLiteral("Interrupted: stopping, and closing any link"));
    for (update::FWUpdater* run : _running) {
        run->cancel();
    }
    for (update::ReturnWatch* watch : _watching) {
        watch->stop();
    }
    _central.shutdown(); // a scan returns what it has; a connection being made or open drops
}

QCoro::Task<int> Runner::run(const Command& command) {
    if (command.action == Action::Scan) {
        co_return co_await _scan(command);
    }
    co_return co_await _update(command);
}

void Runner::_refuse(const QString& message) {
    _console.refusal(message);
}

std::optional<std::vector<ble::AdapterInfo>> Runner::_adapters(const Command& command) {
    if (command.adapters.isEmpty()) {
        return std::vector<ble::AdapterInfo>(1); // the system's default
    }
    auto chosen = choose_adapters(command.adapters, _central.adapters());
    if (const auto* problem = std::get_if<QString>(&chosen)) {
        _refuse(*problem);
        return std::nullopt;
    }
    return std::get<std::vector<ble::AdapterInfo>>(std::move(chosen));
}

namespace {

struct ScanOutcome {
    std::vector<ble::DiscoveredDevice> devices;
    std::optional<QString> error;
};

QCoro::Task<ScanOutcome> scan_on(ble::Central& central, QString adapter, std::chrono::milliseconds duration) {
    ScanOutcome outcome;
    try {
        outcome.devices = co_await central.discover_on(adapter, duration);
    } catch (const std::exception& e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    co_return outcome;
}

} // namespace

QCoro::Task<std::optional<std::vector<Runner::Found>>> Runner::_discover(const Command& command,
                                                                         const std::vector<ble::AdapterInfo>& adapters) {
    log(QStringLiteral("Scanning for BLE devices\u2026"));
    const auto duration = command.scan_time.value_or(update::SCAN_TIME);
    // Every adapter scans at once.
    std::vector<QCoro::Task<ScanOutcome>> scans;
    scans.reserve(adapters.size());
    for (const ble::AdapterInfo& adapter : adapters) {
        scans.push_back(scan_on(_central, adapter.address, duration));
    }
    std::vector<ScanOutcome> outcomes;
    for (auto& scan : scans) {
        outcomes.push_back(co_await std::move(scan));
    }

    // A device several adapters heard is listed once, with its strongest signal and that adapter.
    std::vector<ble::DiscoveredDevice> heard;
    std::vector<std::size_t> heard_by;
    QHash<QString, std::size_t> position; // upper-case address -> index in heard
    bool any_scan = false;
    for (std::size_t a = 0; a < outcomes.size(); ++a) {
        if (outcomes[a].error) {
            log(adapters.size() == 1 ? QStringLiteral("Scan failed: %1").arg(*outcomes[a].error)
                                     : QStringLiteral("Scan failed on %1: %2").arg(adapters[a].name, *outcomes[a].error));
            continue;
        }
        any_scan = true;
        for (const ble::DiscoveredDevice& device : outcomes[a].devices) {
            const QString key = device.address.toUpper();
            const auto known = position.constFind(key);
            if (known == position.cend()) {
                position.insert(key, heard.size());
                heard.push_back(device);
                heard_by.push_back(a);
            } else if (device.rssi.value_or(INT_MIN) > heard[*known].rssi.value_or(INT_MIN)) {
                heard[*known].rssi = device.rssi;
                heard_by[*known] = a;
            }
        }
    }
    if (!any_scan) {
        co_return std::nullopt;
    }
    std::vector<Found> found;
    for (update::ListedDevice& device : update::orvi_devices(heard)) {
        const std::size_t adapter = heard_by[position.value(device.address.toUpper())];
        found.push_back({std::move(device), adapter});
    }
    log(QStringLiteral("Scan found %1 device(s)").arg(found.size()));
    co_return found;
}

QCoro::Task<int> Runner::_scan(const Command& command) {
    const auto adapters = _adapters(command);
    if (!adapters) {
        co_return NO_ADAPTER_STATUS;
    }
    const auto found = co_await _discover(command, *adapters);
    if (!found) {
        co_return _interrupted ? INTERRUPTED_STATUS : NO_ADAPTER_STATUS;
    }
    for (const Found& each : *found) {
        _console.result(command.json ? scan_json(each.device, simulated) : each.device.line + simulated_mark(simulated));
    }
    co_return _interrupted ? INTERRUPTED_STATUS : OK_STATUS;
}

QCoro::Task<int> Runner::_update(const Command& command) {
    // Everything that can be checked is checked before any device is asked anything: every address
    // named (with --all, the devices are not known yet), the request, the image, read once so that
    // every device of the batch gets the same bytes, and the adapters.
    QStringList addresses;
    QSet<QString> seen;
    for (const QString& given : command.addresses) {
        const QString address = given.trimmed();
        if (!address.isEmpty() && !update::is_device_address(address)) {
            _refuse(QStringLiteral("%1 is not a device address (six hex pairs joined by colons, like C0:FF:EE:00:12:34).")
                        .arg(quoted(given)));
            co_return USAGE_STATUS;
        }
        if (!address.isEmpty() && seen.contains(address.toUpper())) {
            _refuse(QStringLiteral("%1 is named more than once: it is updated once.").arg(address));
            continue;
        }
        seen.insert(address.toUpper());
        addresses.append(address);
    }

    update::RequestInput input;
    input.image_path = command.image;
    input.sensor = command.sensor;
    input.port = command.port ? update::parse_port(*command.port) : std::optional<int>(update::DEFAULT_PORT);
    if (input.port && !update::port_fits(*input.port)) {
        input.port.reset(); // the window sends it and lets the run refuse it; here nothing is sent
    }
    input.part_number = command.part.value_or(QString::fromLatin1(DEFAULT_PART));
    std::optional<update::UpdateParams> params;
    for (const QString& address : command.all ? QStringList{QStringLiteral("--all")} : addresses) {
        input.address = address;
        const auto checked = update::check_request(input);
        if (const auto* problem = std::get_if<update::RequestProblem>(&checked)) {
            _refuse(problem_message(*problem, command));
            co_return USAGE_STATUS;
        }
        params = std::get<update::UpdateParams>(checked);
    }
    if (!params) {
        _refuse(problem_message(update::RequestProblem::MissingAddress, command));
        co_return USAGE_STATUS;
    }
    auto read = update::read_image(params->fw_path);
    if (const auto* problem = std::get_if<QString>(&read)) {
        _refuse(*problem);
        co_return USAGE_STATUS;
    }
    Batch batch(command);
    batch.image = std::get<QByteArray>(std::move(read));
    if (batch.image.isEmpty()) { // emptied since it was checked
        _refuse(update::empty_image_message(params->fw_path));
        co_return USAGE_STATUS;
    }
    auto adapters = _adapters(command);
    if (!adapters) {
        co_return NO_ADAPTER_STATUS;
    }
    batch.params = *params;
    batch.adapters = std::move(*adapters);
    batch.running.assign(batch.adapters.size(), 0);
    batch.several_at_once = command.parallel > 1 || batch.adapters.size() > 1;

    if (command.all) {
        auto found = co_await _discover(command, batch.adapters);
        if (!found) {
            // A script reads a summary after every batch, one that never began included.
            _console.result(command.json ? summary_json(0, 0, simulated) : summary_line(0, 0, 0, simulated));
            co_return _interrupted ? INTERRUPTED_STATUS : NO_ADAPTER_STATUS;
        }
        // The strongest signal first; a device whose strength is unknown after every known one.
        std::stable_sort(found->begin(), found->end(), [](const Found& a, const Found& b) {
            return a.device.rssi.value_or(INT_MIN) > b.device.rssi.value_or(INT_MIN);
        });
        for (const Found& each : *found) {
            batch.waiting.push_back({each.device.address, each.adapter, int(batch.waiting.size()) + 1, 0});
        }
        if (found->empty() && !_interrupted) {
            log(QStringLiteral("No ORVI device found: nothing was updated"));
        }
    } else {
        for (const QString& address : std::as_const(addresses)) {
            batch.waiting.push_back({address, std::nullopt, int(batch.waiting.size()) + 1, 0});
        }
    }
    batch.total = int(batch.waiting.size());

    co_await _run_batch(batch);

    const int not_tried = batch.total - batch.ok - batch.failed;
    _console.result(command.json ? summary_json(batch.ok, batch.failed, simulated)
                                 : summary_line(batch.ok, batch.failed, not_tried, simulated));
    if (_interrupted) {
        co_return INTERRUPTED_STATUS;
    }
    if (batch.no_adapter) {
        co_return NO_ADAPTER_STATUS;
    }
    // A batch that updated nothing did not succeed, whatever the reason.
    co_return batch.failed == 0 && batch.ok > 0 ? OK_STATUS : FAILED_STATUS;
}

QCoro::Task<> Runner::_run_batch(Batch& batch) {
    std::vector<QCoro::Task<>> devices;
    devices.reserve(std::size_t(batch.total)); // started tasks stay where they are
    while (true) {
        // Start every waiting device that has a free slot on its adapter.
        for (auto it = batch.waiting.begin(); it != batch.waiting.end() && !_interrupted && !batch.stop_starting;) {
            std::size_t adapter = 0;
            if (it->heard_by) {
                adapter = *it->heard_by;
            } else {
                // The least busy adapter; the first of them on a tie.
                adapter = std::size_t(std::min_element(batch.running.begin(), batch.running.end()) - batch.running.begin());
            }
            if (batch.running[adapter] >= batch.command.parallel) {
                ++it;
                continue;
            }
            Job job = *it;
            job.adapter = adapter;
            it = batch.waiting.erase(it);
            batch.running[adapter] += 1;
            batch.active += 1;
            devices.push_back(_run_device(batch, std::move(job)));
        }
        if (batch.active == 0) {
            break;
        }
        auto woken = batch.ended.wait_for(std::chrono::seconds(1));
        co_await woken;
    }
}

QCoro::Task<> Runner::_run_device(Batch& batch, Job job) {
    bool adapter_missing = false;
    const DeviceResult result = co_await _update_one(batch, job, adapter_missing);
    _console.result(batch.command.json ? result_json(result) : result_line(result));
    (result.ok ? batch.ok : batch.failed) += 1;
    if (adapter_missing) {
        batch.no_adapter = true; // no other device can be reached either
        batch.stop_starting = true;
    }
    if (!result.ok && batch.command.stop_on_error) {
        batch.stop_starting = true;
    }
    if (_console.results_failed()) {
        batch.stop_starting = true; // no one reads the results of the devices still to come
    }
    batch.running[job.adapter] -= 1;
    batch.active -= 1;
    batch.ended.wake();
}

namespace {

// The progress of a run as a line shows it: its percentage, speed and time left.
QString progress_of(const update::FWUpdater& run, update::TransferMeter& meter) {
    const qint64 sent = run.bytes_sent;
    const qint64 total = run.bytes_total;
    if (sent == 0 || sent >= total) {
        meter.start(total); // the speed counts from the first acknowledged frame
    } else {
        meter.record(sent, update::TransferMeter::Clock::now());
    }
    const double fraction = double(sent) / double(std::max<qint64>(1, total));
    const int percent = int(std::clamp(std::trunc(fraction * 100.0), 0.0, 100.0));
    return update::progress_text(percent, meter);
}

} // namespace

QCoro::Task<DeviceResult> Runner::_update_one(const Batch& batch, const Job& job, bool& adapter_missing) {
    const Command& command = batch.command;
    const QString prefix = batch.log_prefix(job);
    const QString label = batch.several_at_once || batch.total == 1
                              ? job.address
                              : QStringLiteral("[%1/%2] %3").arg(job.number).arg(batch.total).arg(job.address);
    update::UpdateParams params = batch.params;
    params.mac = job.address;
    params.adapter = batch.adapters[job.adapter].address;

    update::FWUpdater run;
    run.limits = limits;
    run.log_prefix = prefix;
    update::TransferMeter meter;
    run.progress_cb = [this, label, &run, &meter](double) {
        if (_console.terminal()) {
            _show_progress(label, progress_of(run, meter));
        }
    };
    _running.push_back(&run);
    const update::RunOutcome outcome = co_await run.run(_central, params, batch.image);
    std::erase(_running, &run);
    _show_progress(label, std::nullopt);
    if (outcome.error) {
        QString what = QStringLiteral("unknown error");
        try {
            std::rethrow_exception(outcome.error);
        } catch (const std::exception& e) {
            what = QString::fromUtf8(e.what());
        } catch (...) {
        }
        // After an interrupt the error is its consequence (a link dropped, the run cancelled).
        log(prefix + (_interrupted ? QStringLiteral("Update stopped: interrupted") : QStringLiteral("Update failed: %1").arg(what)));
    }
    adapter_missing = outcome.adapter_unavailable;

    DeviceResult result;
    result.address = params.mac;
    result.ok = outcome.done();
    result.bytes = outcome.bytes_acknowledged;
    result.error = outcome.reason;
    result.simulated = simulated;
    result.firmware_before = outcome.firmware_before;
    if (!command.adapters.isEmpty()) {
        result.adapter = batch.adapters[job.adapter].name;
    }
    if (outcome.reboot_unconfirmed && !command.verify) {
        result.error = QStringLiteral("The device closed the link while taking the reboot request: whether it took it is "
                                      "not known (--verify waits for its return)");
    }
    if (command.verify && (outcome.done() || outcome.reboot_unconfirmed) && !_interrupted) {
        co_await _verify(batch, job, outcome, result);
    }
    result.seconds = std::chrono::duration<double>(outcome.elapsed).count();
    co_return result;
}

QCoro::Task<> Runner::_verify(const Batch& batch, const Job& job, const update::RunOutcome& outcome, DeviceResult& result) {
    const Command& command = batch.command;
    const QString prefix = batch.log_prefix(job);
    update::ReturnWatch watch;
    watch.adapter = batch.adapters[job.adapter].address;
    watch.log_prefix = prefix;
    _watching.push_back(&watch);
    const update::ReturnCheck check = co_await watch.run(_central, result.address, command.verify_time, limits);
    std::erase(_watching, &watch);
    result.verified = true;
    switch (check.end) {
    case update::ReturnCheck::End::Stopped:
        result.ok = false;
        result.error = QStringLiteral("Stopped while waiting for the device to come back");
        co_return;
    case update::ReturnCheck::End::NotBack:
        result.ok = false;
        result.error = QStringLiteral("The device did not come back within %1 after its reboot").arg(update::bound_text(command.verify_time));
        co_return;
    case update::ReturnCheck::End::Back:
        break;
    }
    result.back_after = std::chrono::duration<double>(check.after).count();
    result.firmware_after = check.firmware;
    if (outcome.reboot_unconfirmed) {
        log(prefix + QStringLiteral("The device closed the link while taking the reboot request; it came back after %1")
                         .arg(update::seconds_text(check.after)));
    }
    result.ok = true;
    result.error.clear();
    if (command.expect_version && !check.firmware) {
        result.ok = false;
        result.error = QStringLiteral("The device does not report its firmware version");
    } else if (command.expect_version && *check.firmware != *command.expect_version) {
        result.ok = false;
        result.error = QStringLiteral("The device came back with firmware %1, not %2").arg(*check.firmware, *command.expect_version);
    }
}

void Runner::_show_progress(const QString& label, const std::optional<QString>& text) {
    const auto it = std::find_if(_progress.begin(), _progress.end(), [&](const auto& line) { return line.first == label; });
    if (!text) {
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
    _console.progress(lines);
}

} // namespace orvi::cli
