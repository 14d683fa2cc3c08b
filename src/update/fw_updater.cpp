// The run of one update: the requests in their order, each wait bounded.
#include "update/fw_updater.h"

#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/waits.h"
#include "update/transfer_meter.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <exception>

namespace orvi::update {

using namespace protocol;

namespace {

std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
}

QString datain() { return QString::fromLatin1(DATAIN_UUID); }
QString dataout() { return QString::fromLatin1(DATAOUT_UUID); }

} // namespace

QString image_too_large_message(qint64 size) {
    const double mib = std::ceil(double(size) * 10.0 / (1024.0 * 1024.0)) / 10.0;
    return QStringLiteral("The image is %1 MiB; the updater sends images of up to %2 MiB.")
        .arg(QString::number(mib, 'f', 1))
        .arg(MAX_IMAGE_MIB);
}

std::optional<QString> apply_environment(RunLimits& limits) {
    const QByteArray text = qgetenv("ORVI_REPLY_POLL_MS").trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0) {
        return QStringLiteral("ORVI_REPLY_POLL_MS must be a whole number of milliseconds, 0 or more; \"%1\" is ignored")
            .arg(QString::fromLocal8Bit(text));
    }
    limits.reply_poll = std::chrono::milliseconds(value);
    return std::nullopt;
}

ble::GattLayout device_gatt_layout() { return {datain(), dataout()}; }

QString firmware_text(const QByteArray& raw) {
    QByteArray bytes = raw;
    while (bytes.endsWith('\0')) {
        bytes.chop(1);
    }
    constexpr qsizetype LONGEST = 64;
    return escape_control(QString::fromUtf8(bytes).left(LONGEST));
}

QCoro::Task<std::optional<QString>> read_firmware(ble::Connection& client, std::chrono::milliseconds bound) {
    const auto raw = co_await client.read_firmware_revision(bound);
    co_return raw ? std::optional<QString>(firmware_text(*raw)) : std::nullopt;
}

QString ended_with_error_line(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpdateCancelled& e) {
        return QStringLiteral("Update stopped: %1").arg(QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        return QStringLiteral("Update failed: %1").arg(QString::fromUtf8(e.what()));
    } catch (...) {
    }
    return QStringLiteral("Update failed: unknown error");
}

std::variant<QByteArray, QString> read_image(const QString& path) {
    if (QFileInfo(path).isDir()) {
        return QStringLiteral("Failed to read FW file: %1 is a directory").arg(path);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("Failed to read FW file: %1").arg(file.errorString());
    }
    if (file.size() > MAX_IMAGE_BYTES) {
        return image_too_large_message(file.size());
    }
    // Read in pieces and never past the limit: a device file or a pipe reports no size worth
    // trusting, and a file may grow while it is read.
    QByteArray bytes;
    bytes.reserve(qsizetype(file.size()));
    QByteArray piece(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(piece.data(), piece.size());
        if (n < 0) {
            return QStringLiteral("Failed to read FW file: %1").arg(file.errorString());
        }
        if (n == 0) {
            break;
        }
        bytes.append(piece.constData(), qsizetype(n));
        if (bytes.size() > MAX_IMAGE_BYTES) {
            return image_too_large_message(std::max<qint64>(file.size(), bytes.size()));
        }
    }
    return bytes;
}

namespace {

using protocol::UpdateStateMachine;
constexpr int FW_UPDATE_IDLE = UpdateStateMachine::FW_UPDATE_IDLE;
constexpr int FW_UPDATE_INIT = UpdateStateMachine::FW_UPDATE_INIT;
constexpr int FW_UPDATE_START = UpdateStateMachine::FW_UPDATE_START;
constexpr int FW_UPDATE_DATA = UpdateStateMachine::FW_UPDATE_DATA;
constexpr int FW_UPDATE_REBOOT = UpdateStateMachine::FW_UPDATE_REBOOT;
constexpr int FW_UPDATE_ERROR = UpdateStateMachine::FW_UPDATE_ERROR;

// One run, from reading the image to the closed link, with the reply state machine it drives.
// Made afresh for each run.
class UpdateRun final {
public:
    UpdateRun(const FWUpdater& settings, std::stop_token stop, WaitStats& stats)
        : _limits(settings.limits), _skip_version(settings.skip_version), _version_gate(settings.version_gate),
          _stop(std::move(stop)), _stats(stats) {
        _machine.progress_cb = settings.progress_cb;
        _machine.log_prefix = settings.log_prefix;
    }
    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;

    QCoro::Task<RunOutcome> run(ble::Central& central, const UpdateParams& params, std::optional<QByteArray> image);

private:
    // What the connected part of a run saw, for _decide.
    enum class Verdict { Accepted, Failed, StoppedInGrace, Skipped };
    QCoro::Task<Verdict> _connect_and_run(ble::Central& central, const UpdateParams& params);
    QCoro::Task<Verdict> _run_connected(ble::Connection& client, const UpdateParams& params);
    QCoro::Task<Verdict> _after_reboot_request(ble::Connection& client, std::chrono::microseconds transfer_time);
    void _decide(std::optional<Verdict> verdict, std::exception_ptr error);
    QCoro::Task<> _send_fw_update_data(ble::Connection& client);
    // Waits while `busy` holds; false once `bound` has passed. Throws when the link drops.
    QCoro::Task<bool> _wait_while(const std::function<bool()>& busy, std::chrono::milliseconds bound,
                                  ble::Connection& client);
    // One pause of a wait: until woken, or one reply_poll; at most `at_most`.
    QCoro::Task<> _pause(std::chrono::milliseconds at_most);
    // Something a wait may be waiting on has changed (a notification, the link's loss).
    void _wake();
    QCoro::Task<> _write(ble::Connection& client, const QByteArray& request);
    QCoro::Task<Verdict> _give_up(ble::Connection& client, const QString& why, RunFault fault = RunFault::Device);
    // Disables notifications once the verdict is in; logs a failure. False when the link is down.
    QCoro::Task<bool> _tidy_up(ble::Connection& client);
    bool _read_image(const QString& path);
    bool _stopped() const { return _stop.stop_requested(); }
    void _throw_if_stopped() const;
    void _log(const QString& message) const { _machine._log(message); }
    // Logs `message`; the first problem of the run is its reason, and `fault` its kind.
    void _fail(const QString& message, RunFault fault) {
        if (_machine.failure.isEmpty()) {
            _fault = fault;
        }
        _machine._fail(message);
    }

    const RunLimits _limits;
    const std::optional<QString> _skip_version;
    const std::function<VersionGate(const std::optional<QString>&)> _version_gate;
    const std::stop_token _stop;
    WaitStats& _stats;
    UpdateStateMachine _machine;
    QByteArray _enc_bytes; // the whole image
    RunOutcome _outcome;
    std::optional<RunFault> _fault; // of the first problem the run logged; none: the device's, from _notify
    // How far the reboot request went.
    enum class RebootStep {
        NotWritten,
        Writing,    // its write has begun: the device may have it
        Written,    // written and confirmed
        LinkClosed, // written, and the device dropped the link after it: its reboot
    };
    RebootStep _reboot = RebootStep::NotWritten;
    std::optional<QString> _firmware;
    Wakeup* _wakeup = nullptr; // while connected: woken by notifications, the link's loss and a stop
};

QCoro::Task<RunOutcome> UpdateRun::run(ble::Central& central, const UpdateParams& params, std::optional<QByteArray> image) {
    QElapsedTimer elapsed;
    elapsed.start();
    std::optional<Verdict> verdict;
    std::exception_ptr error;
    if (image) {
        _enc_bytes = std::move(*image);
    }
    if (image || _read_image(params.fw_path)) {
        try {
            verdict = co_await _connect_and_run(central, params);
        } catch (...) {
            error = std::current_exception();
        }
    } else {
        verdict = Verdict::Failed;
    }
    _decide(verdict, error);
    _outcome.elapsed = std::chrono::nanoseconds(elapsed.nsecsElapsed());
    co_return _outcome;
}

void UpdateRun::_decide(std::optional<Verdict> verdict, std::exception_ptr error) {
    const bool written = _reboot == RebootStep::Written || _reboot == RebootStep::LinkClosed;
    _outcome.reboot = written ? RebootPhase::Requested : RebootPhase::NotReached;
    _outcome.firmware_before = _firmware;
    _outcome.bytes_acknowledged = _machine.bytes_sent;
    _outcome.bytes_total = _machine.bytes_total;
    _outcome.error = error;
    if (!_machine.failure.isEmpty()) {
        // The first problem logged (the device's own error, a wait that ran out, the image): it
        // stays the reason whatever came after it.
        _outcome.end = RunEnd::Failed;
        _outcome.reason = _machine.failure;
        _outcome.fault = _fault.value_or(RunFault::Device);
    } else if (verdict == Verdict::Skipped) {
        _outcome.end = RunEnd::Skipped;
    } else if (verdict == Verdict::Accepted) {
        _outcome.end = RunEnd::Done;
        if (_reboot == RebootStep::LinkClosed) {
            _outcome.reboot = RebootPhase::LinkClosed;
        }
        _outcome.error = nullptr;
    } else if (_stopped()) {
        _outcome.end = RunEnd::Stopped;
        // Once the reboot request's write has begun, the device may have it.
        _outcome.reason = QString::fromLatin1(_reboot != RebootStep::NotWritten ? STOPPED_AFTER_REBOOT_REQUEST_REASON : STOPPED_REASON);
        _outcome.error = std::make_exception_ptr(UpdateCancelled(_outcome.reason.toStdString()));
    } else if (error) {
        _outcome.end = RunEnd::Failed;
        if (_reboot == RebootStep::Writing && _machine.state == FW_UPDATE_REBOOT) {
            _outcome.reboot = RebootPhase::Unconfirmed;
        }
        try {
            std::rethrow_exception(error);
        } catch (const ble::AdapterUnavailable& e) {
            _outcome.fault = RunFault::Adapter;
            _outcome.reason = QString::fromUtf8(e.what());
        } catch (const ble::BleError& e) {
            _outcome.fault = RunFault::Link;
            _outcome.reason = QString::fromUtf8(e.what());
        } catch (const std::exception& e) {
            _outcome.fault = RunFault::Request; // a parameter the frames cannot carry
            _outcome.reason = QString::fromUtf8(e.what());
        } catch (...) {
            _outcome.fault = RunFault::Request;
            _outcome.reason = QStringLiteral("unknown error");
        }
    } else {
        _outcome.end = RunEnd::Failed; // every failing path logs its reason; this is a safety net
        _outcome.fault = RunFault::Device;
        _outcome.reason = QStringLiteral("Firmware update failed");
    }
}

QCoro::Task<UpdateRun::Verdict> UpdateRun::_connect_and_run(ble::Central& central, const UpdateParams& params) {
    _machine.expect_image(_enc_bytes.size(), params.block_size, params.is_sensor);
    if (_machine.progress_cb) {
        _machine.progress_cb(0, _machine.bytes_total);
    }

    // What exactly is sent, for the record: the file's name (not its folder), size and digest.
    _log(QStringLiteral("Image: %1, %2 bytes, SHA-256 %3")
            .arg(QFileInfo(params.fw_path).fileName(), QString::number(_enc_bytes.size()),
                 QString::fromLatin1(QCryptographicHash::hash(_enc_bytes, QCryptographicHash::Sha256).toHex())));
    _throw_if_stopped();
    _log(QStringLiteral("Connecting to %1\u2026").arg(params.mac));
    std::unique_ptr<ble::Connection> client = co_await central.connect_via(params.adapter, params.mac, _limits.connect);
    _log(QStringLiteral("Connected"));
    // The version the device runs before the update, for the record. A device without the
    // standard service has none; a read that fails does not stop the update.
    try {
        _firmware = co_await read_firmware(*client, _limits.firmware_read);
        if (_firmware) {
            _log(QStringLiteral("Device firmware: %1").arg(*_firmware));
        }
    } catch (const ble::BleError& e) {
        _log(QStringLiteral("Could not read the device's firmware version: %1").arg(QString::fromUtf8(e.what())));
    }
    if (_version_gate) {
        const VersionGate gate = _version_gate(_firmware);
        switch (gate.action) {
        case VersionGate::Action::Skip:
            _log(gate.line);
            co_await client->close();
            co_return Verdict::Skipped;
        case VersionGate::Action::Refuse:
            // Nothing is written to it: notifications are not even on yet. (_fail logs the line.)
            _fail(gate.line, RunFault::Version);
            co_await client->close();
            co_return Verdict::Failed;
        case VersionGate::Action::Update:
            if (!gate.line.isEmpty()) {
                _log(gate.line);
            }
            break;
        }
    } else if (_firmware && _skip_version && *_firmware == *_skip_version) {
        _log(QStringLiteral("The device already runs firmware %1: not updated").arg(*_firmware));
        co_await client->close();
        co_return Verdict::Skipped;
    }
    // Made here, on the worker's thread, where its timer must live.
    Wakeup wakeup;
    _wakeup = &wakeup;
    client->on_link_lost([this] { _wake(); });
    // A stop wakes any wait at once, whichever way the run waits.
    const std::stop_callback on_stop(_stop, [&wakeup] { wakeup.wake_from_any_thread(); });

    // co_await is not allowed in a handler, so the error is carried past the close.
    std::exception_ptr error;
    Verdict verdict = Verdict::Failed;
    try {
        verdict = co_await _run_connected(*client, params);
    } catch (...) {
        error = std::current_exception();
    }
    co_await client->close();
    client->on_link_lost({});
    _wakeup = nullptr;
    if (error) {
        std::rethrow_exception(error);
    }
    co_return verdict;
}

QCoro::Task<UpdateRun::Verdict> UpdateRun::_run_connected(ble::Connection& client, const UpdateParams& params) {
    _throw_if_stopped();
    co_await client.enable_notifications(dataout(), [this](const QString& sender, const QByteArray& payload) {
        _machine._notify(sender, payload);
        _wake();
    });

    // The device greets a subscriber with its connection event. Anything else first is an
    // error in the handler, which no longer looks for the event: stop waiting then too.
    const bool greeted = co_await _wait_while([this] { return !_machine._conn_evt && _machine.state != FW_UPDATE_ERROR; },
                                              _limits.connection_event, client);
    if (!greeted) {
        co_return co_await _give_up(
            client, QStringLiteral("No connection event from the device within %1").arg(bound_text(_limits.connection_event)),
            RunFault::Timeout);
    }
    if (!_machine._conn_evt) {
        co_return co_await _give_up(client, QStringLiteral("Did not receive the connection event"));
    }

    _log(QStringLiteral("Start Update"));
    _machine.expect_reply();
    co_await _write(client, init_request());
    if (!co_await _wait_while([this] { return _machine.state == FW_UPDATE_IDLE; }, _limits.reply, client)) {
        _fail(QStringLiteral("No reply to the init request within %1").arg(bound_text(_limits.reply)), RunFault::Timeout);
    }
    if (_machine.state != FW_UPDATE_INIT) {
        co_return co_await _give_up(client, QStringLiteral("Did not enter INIT state"));
    }

    QByteArray start;
    if (params.is_sensor) {
        if (params.sensor_part.size() != 5) {
            co_return co_await _give_up(client, QStringLiteral("Sensor Part Number must be 5 bytes"), RunFault::Request);
        }
        start = sensor_start_request(params.sensor_port, params.sensor_part); // throws for a port outside 0..255
    } else {
        start = device_start_request();
    }
    _machine.expect_reply();
    co_await _write(client, start);
    if (!co_await _wait_while([this] { return _machine.state == FW_UPDATE_INIT; }, _limits.reply, client)) {
        _fail(QStringLiteral("No reply to the start request within %1").arg(bound_text(_limits.reply)), RunFault::Timeout);
    }
    if (_machine.state != FW_UPDATE_START) {
        co_return co_await _give_up(client, QStringLiteral("Device did not accept FW UPDATE START"));
    }

    _log(QStringLiteral("Uploading firmware\u2026"));
    _machine.begin_transfer();
    QElapsedTimer transfer;
    transfer.start();
    // A notification that does not acknowledge the frame makes the loop send it again; a device
    // that never takes the frame must not keep the run going for ever.
    qint64 offset_sent = -1;
    int sends_at_offset = 0;
    while (_machine.state == FW_UPDATE_DATA) {
        sends_at_offset = _machine.bytes_sent == offset_sent ? sends_at_offset + 1 : 1;
        offset_sent = _machine.bytes_sent;
        if (sends_at_offset > _limits.max_sends_per_frame) {
            _fail(QStringLiteral("The device did not take the data frame at offset %1 after %2 attempts")
                      .arg(_machine.bytes_sent)
                      .arg(_limits.max_sends_per_frame),
                  RunFault::Device);
            break;
        }
        co_await _send_fw_update_data(client);
        if (!co_await _wait_while([this] { return !_machine._rcv_reply; }, _limits.reply, client)) {
            _fail(QStringLiteral("No reply to the data frame at offset %1 within %2")
                      .arg(_machine.bytes_sent)
                      .arg(bound_text(_limits.reply)),
                  RunFault::Timeout);
            break;
        }
        if (_machine.state == FW_UPDATE_ERROR) {
            break;
        }
    }
    if (_machine.state != FW_UPDATE_REBOOT) {
        co_return co_await _give_up(client, QStringLiteral("Did not reach REBOOT state"));
    }
    const auto transfer_time = std::chrono::microseconds(transfer.nsecsElapsed() / 1000);

    _log(QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026"));
    _reboot = RebootStep::Writing;
    co_await _write(client, reboot_request());
    _reboot = RebootStep::Written;
    co_return co_await _after_reboot_request(client, transfer_time);
}

// The device's verdict on the image comes in the grace after the reboot request: an answer
// "Invalid FW image CRC" (logged by the handler), or nothing. Many devices drop the link as soon as
// they take the request: from here on a dropped link is the device rebooting.
QCoro::Task<UpdateRun::Verdict> UpdateRun::_after_reboot_request(ble::Connection& client,
                                                                  std::chrono::microseconds transfer_time) {
    const QDeadlineTimer grace(_limits.reboot_grace);
    while (client.is_connected() && !grace.hasExpired() && !_stopped()) {
        co_await _pause(remaining(grace));
    }
    // At the grace's end, by what was seen:
    //   refused (any link, any stop)  -> Failed: the device's answer is the reason
    //   not refused, stop requested   -> Stopped: a link dropped for the stop is no reboot; but
    //                                    Done once the device answered the request with success
    //   not refused, link down        -> Done: the device closed the link to reboot
    //   not refused, link up          -> Done; notifications are disabled as housekeeping, whose
    //                                    failure is logged and changes nothing
    const bool refused = _machine.state == FW_UPDATE_ERROR;
    const bool link_up = client.is_connected();
    if (refused) {
        if (link_up && !_stopped()) {
            co_await _tidy_up(client);
        }
        co_return Verdict::Failed;
    }
    if (_stopped() && !_machine._reboot_accepted) {
        co_return Verdict::StoppedInGrace;
    }
    // Accepted. After a stop, the device had taken the update: the stop only cut the grace short,
    // and the link closes.
    if (!_stopped()) {
        bool closed = !link_up;
        if (link_up) {
            closed = !co_await _tidy_up(client);
        }
        if (closed) {
            _reboot = RebootStep::LinkClosed;
            _log(QStringLiteral("The device closed the link to reboot"));
        }
    }
    _log(sent_line(_machine.bytes_total, transfer_time));
    co_return Verdict::Accepted;
}

QCoro::Task<bool> UpdateRun::_tidy_up(ble::Connection& client) {
    std::optional<QString> problem;
    try {
        co_await client.disable_notifications(dataout());
    } catch (const std::exception& e) {
        problem = QString::fromUtf8(e.what());
    }
    const bool link_up = client.is_connected();
    if (problem && link_up) {
        _log(QStringLiteral("Could not disable notifications after the reboot request: %1").arg(*problem));
    }
    co_return link_up; // false: the link went down meanwhile
}

bool UpdateRun::_read_image(const QString& path) {
    auto read = read_image(path);
    if (auto* problem = std::get_if<QString>(&read)) {
        _enc_bytes.clear();
        _fail(*problem, RunFault::Image);
        return false;
    }
    _enc_bytes = std::get<QByteArray>(std::move(read));
    return true;
}

QCoro::Task<> UpdateRun::_send_fw_update_data(ble::Connection& client) {
    const qint64 n = _machine.next_frame_size();
    const QByteArray frame = data_request(QByteArrayView(_enc_bytes).sliced(_machine.bytes_sent, n));
    _machine.expect_reply();
    co_await _write(client, frame);
}

void UpdateRun::_throw_if_stopped() const {
    if (_stopped()) {
        throw UpdateCancelled("The update was interrupted");
    }
}

QCoro::Task<> UpdateRun::_write(ble::Connection& client, const QByteArray& request) {
    _throw_if_stopped();
    for (qsizetype at = 0; at < request.size(); at += WRITE_PIECE_SIZE) {
        co_await client.write(datain(), request.sliced(at, std::min<qsizetype>(WRITE_PIECE_SIZE, request.size() - at)));
        _throw_if_stopped();
    }
}

QCoro::Task<bool> UpdateRun::_wait_while(const std::function<bool()>& busy, std::chrono::milliseconds bound,
                                         ble::Connection& client) {
    const QDeadlineTimer deadline(bound);
    while (busy()) {
        _throw_if_stopped();
        if (!client.is_connected()) {
            throw ble::BleError("Device disconnected");
        }
        if (deadline.hasExpired()) {
            co_return false;
        }
        co_await _pause(remaining(deadline));
    }
    _throw_if_stopped();
    if (!client.is_connected()) {
        throw ble::BleError("Device disconnected");
    }
    co_return true;
}

void UpdateRun::_wake() {
    // A run that polls for its replies is woken only by a stop.
    if (_wakeup && _limits.reply_poll.count() == 0) {
        _wakeup->wake();
    }
}

QCoro::Task<> UpdateRun::_pause(std::chrono::milliseconds at_most) {
    const bool polling = _limits.reply_poll.count() > 0;
    // A named awaiter: GCC 12 mishandles a temporary one across the suspension.
    auto woken = _wakeup->wait_for(polling ? std::min(_limits.reply_poll, at_most) : at_most);
    const bool by_wake = co_await woken;
    if (polling) {
        ++_stats.polls;
    } else if (by_wake) {
        ++_stats.wakeups;
    } else {
        ++_stats.timeouts;
    }
}

QCoro::Task<UpdateRun::Verdict> UpdateRun::_give_up(ble::Connection& client, const QString& why, RunFault fault) {
    _fail(why, fault);
    co_await client.disable_notifications(dataout());
    co_return Verdict::Failed;
}

} // namespace

FWUpdater::FWUpdater(ProgressCallback progress) : progress_cb(std::move(progress)) {}

QCoro::Task<RunOutcome> FWUpdater::run(ble::Central& central, UpdateParams params, std::optional<QByteArray> image,
                                       std::stop_token stop) {
    wait_stats = {};
    UpdateRun run(*this, std::move(stop), wait_stats);
    co_return co_await run.run(central, params, std::move(image));
}

QCoro::Task<bool> FWUpdater::run_update(ble::Central& central, UpdateParams params, std::stop_token stop) {
    const RunOutcome ended = co_await run(central, std::move(params), std::nullopt, std::move(stop));
    if (ended.error) {
        std::rethrow_exception(ended.error);
    }
    co_return ended.done();
}

} // namespace orvi::update
