#include "cli/runner.h"

#include "cli/interrupt.h"
#include "runtime/log.h"
#include "update/request.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cmath>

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

Runner::Runner(ble::Central& central, Console& console) : _central(central), _console(console) {}

void Runner::interrupt() {
    if (_interrupted) {
        return;
    }
    _interrupted = true;
    log(QStringLiteral("Interrupted: stopping, and closing any link"));
    if (_running != nullptr) {
        _running->cancel();
    }
    if (_watching != nullptr) {
        _watching->stop();
    }
    _central.shutdown(); // a scan returns what it has; a connection being made or open drops
}

QCoro::Task<int> Runner::run(const Command& command) {
    if (command.action == Action::Scan) {
        co_return co_await _scan(command);
    }
    co_return co_await _update(command);
}

QCoro::Task<std::optional<std::vector<update::ListedDevice>>> Runner::_discover(const Command& command) {
    log(QStringLiteral("Scanning for BLE devices\u2026"));
    try {
        auto listed = update::orvi_devices(co_await _central.discover(command.scan_time.value_or(update::SCAN_TIME)));
        log(QStringLiteral("Scan found %1 device(s)").arg(listed.size()));
        co_return listed;
    } catch (const std::exception& e) {
        log(QStringLiteral("Scan failed: %1").arg(QString::fromUtf8(e.what())));
    }
    co_return std::nullopt;
}

QCoro::Task<int> Runner::_scan(const Command& command) {
    const auto listed = co_await _discover(command);
    if (!listed) {
        co_return _interrupted ? INTERRUPTED_STATUS : NO_ADAPTER_STATUS;
    }
    for (const auto& device : *listed) {
        _console.result(command.json ? scan_json(device, simulated) : device.line + simulated_mark(simulated));
    }
    co_return _interrupted ? INTERRUPTED_STATUS : OK_STATUS;
}

void Runner::_refuse(const QString& message) {
    _console.message(QStringLiteral("%1: %2").arg(QString::fromLatin1(PROGRAM), message));
}

QCoro::Task<int> Runner::_update(const Command& command) {
    // Everything that can be checked is checked before any device is asked anything: every address
    // named (with --all, the devices are not known yet), the request, and the image, read once so
    // that every device of the batch gets the same bytes.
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
    const QByteArray image = std::get<QByteArray>(std::move(read));
    if (image.isEmpty()) { // emptied since it was checked
        _refuse(update::empty_image_message(params->fw_path));
        co_return USAGE_STATUS;
    }

    if (command.all) {
        auto listed = co_await _discover(command);
        if (!listed) {
            // A script reads a summary after every batch, one that never began included.
            _console.result(command.json ? summary_json(0, 0, simulated) : summary_line(0, 0, 0, simulated));
            co_return _interrupted ? INTERRUPTED_STATUS : NO_ADAPTER_STATUS;
        }
        // The strongest signal first; a device whose strength is unknown after every known one.
        std::stable_sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) {
            return a.rssi.value_or(INT_MIN) > b.rssi.value_or(INT_MIN);
        });
        for (const auto& device : *listed) {
            addresses.append(device.address);
        }
        if (addresses.isEmpty() && !_interrupted) {
            log(QStringLiteral("No ORVI device found: nothing was updated"));
        }
    }

    int ok = 0;
    int failed = 0;
    bool no_adapter = false;
    for (qsizetype i = 0; i < addresses.size() && !_interrupted; ++i) {
        params->mac = addresses[i];
        const QString label = addresses.size() > 1 ? QStringLiteral("[%1/%2] %3").arg(i + 1).arg(addresses.size()).arg(addresses[i])
                                                   : addresses[i];
        bool adapter_missing = false;
        const DeviceResult result = co_await _update_one(command, *params, image, label, adapter_missing);
        _console.result(command.json ? result_json(result) : result_line(result));
        (result.ok ? ok : failed) += 1;
        if (adapter_missing) {
            no_adapter = true; // no other device can be reached either
            break;
        }
        if (!result.ok && command.stop_on_error) {
            break;
        }
        if (_console.results_failed()) {
            break; // no one reads the results of the devices still to come
        }
    }
    const int not_tried = int(addresses.size()) - ok - failed;
    _console.result(command.json ? summary_json(ok, failed, simulated) : summary_line(ok, failed, not_tried, simulated));

    if (_interrupted) {
        co_return INTERRUPTED_STATUS;
    }
    if (no_adapter) {
        co_return NO_ADAPTER_STATUS;
    }
    // A batch that updated nothing did not succeed, whatever the reason.
    co_return failed == 0 && ok > 0 ? OK_STATUS : FAILED_STATUS;
}

QCoro::Task<DeviceResult> Runner::_update_one(const Command& command, const update::UpdateParams& params,
                                              const QByteArray& image, const QString& label, bool& adapter_missing) {
    update::FWUpdater run;
    run.limits = limits;
    run.progress_cb = [this, label, &run](double) { _show_progress(label, run); };
    _running = &run;
    const update::RunOutcome outcome = co_await run.run(_central, params, image);
    _running = nullptr;
    _console.end_progress();
    if (outcome.error) {
        QString what = QStringLiteral("unknown error");
        try {
            std::rethrow_exception(outcome.error);
        } catch (const std::exception& e) {
            what = QString::fromUtf8(e.what());
        } catch (...) {
        }
        // After an interrupt the error is its consequence (a link dropped, the run cancelled).
        log(_interrupted ? QStringLiteral("Update stopped: interrupted") : QStringLiteral("Update failed: %1").arg(what));
    }
    adapter_missing = outcome.adapter_unavailable;

    DeviceResult result;
    result.address = params.mac;
    result.ok = outcome.done();
    result.bytes = outcome.bytes_acknowledged;
    result.error = outcome.reason;
    result.simulated = simulated;
    result.firmware_before = outcome.firmware_before;
    if (outcome.reboot_unconfirmed && !command.verify) {
        result.error = QStringLiteral("The device closed the link while taking the reboot request: whether it took it is "
                                      "not known (--verify waits for its return)");
    }
    if (command.verify && (outcome.done() || outcome.reboot_unconfirmed) && !_interrupted) {
        co_await _verify(command, outcome, result);
    }
    result.seconds = std::chrono::duration<double>(outcome.elapsed).count();
    co_return result;
}

QCoro::Task<> Runner::_verify(const Command& command, const update::RunOutcome& outcome, DeviceResult& result) {
    update::ReturnWatch watch;
    _watching = &watch;
    const update::ReturnCheck check = co_await watch.run(_central, result.address, command.verify_time, limits);
    _watching = nullptr;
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
        log(QStringLiteral("The device closed the link while taking the reboot request; it came back after %1")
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

void Runner::_show_progress(const QString& label, const update::FWUpdater& run) {
    if (!_console.terminal()) {
        return;
    }
    const qint64 sent = run.bytes_sent;
    const qint64 total = run.bytes_total;
    if (sent == 0 || sent >= total) {
        _meter.start(total); // the speed counts from the first acknowledged frame
    } else {
        _meter.record(sent, update::TransferMeter::Clock::now());
    }
    const double fraction = double(sent) / double(std::max<qint64>(1, total));
    const int percent = int(std::clamp(std::trunc(fraction * 100.0), 0.0, 100.0));
    _console.progress(label + QLatin1Char(' ') + update::progress_text(percent, _meter));
}

} // namespace orvi::cli
