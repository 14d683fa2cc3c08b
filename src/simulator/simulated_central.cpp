/*
 * Plays Bluetooth adapters and devices in memory, so that code written against the central and
 * connection interfaces runs without a radio. Connecting looks up a device's state, created on
 * first use and keyed by address, and hands out a link that refers to that state and to the
 * adapter's record; counters, planned faults and reboots therefore outlast a single link. Written
 * pieces are assembled into requests, and the reply, or the fault planned in its place, comes back
 * later from a timer through the notification callback. A link ends in one function that acts
 * once, whether through a close, a fault, a shutdown or destruction. Links hold plain references,
 * so the central and its adapters must outlive them.
 */
#include "simulator/simulated_central.h"

#include <QCoro/QCoroTimer>
#include <QScopeGuard>
#include <QObject>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <utility>

namespace orvi::simulator {

using ble::BleError;
using ble::NotificationCallback;

using namespace std::chrono_literals;
using protocol::SubCommand;

namespace {

constexpr std::chrono::milliseconds STEP{10}; // a look-up that finds nothing

// Stored addresses and looked-up ones both pass through here, so that a difference in letter case
// never makes two devices of one.
QString key(const QString& address) { return address.toUpper(); }

SimStep step_of(SubCommand sub) {
    switch (sub) {
    case SubCommand::Init:
        return SimStep::Init;
    case SubCommand::Start:
        return SimStep::Start;
    case SubCommand::Data:
        return SimStep::Data;
    case SubCommand::Reboot:
        return SimStep::Reboot;
    }
    // Reached only by a value that none of the cases names; it gives the function a result on
    // every path.
    return SimStep::Init;
}

// The payload for SimFault::Garbage: its first byte is not the 55 with which a status reply
// starts.
QByteArray garbage() { return QByteArray::fromHex("DEADBEEF01020304"); }

// Turns wanted delays into whole milliseconds for Qt's timers, carrying the remainder to the
// next delay, so that a series of 7.5 ms delays lasts 7.5 ms each on average.
class LatencyClock {
public:
    // Example with 7.5 ms wanted each time: the first total of 7.5 rounds to the even 8 and
    // carries -0.5; the second total is 7.0, which gives 7 and carries 0. The results run 8, 7, 8,
    // 7.
    std::chrono::milliseconds next(std::chrono::microseconds wanted) {
        const auto total = wanted + _carry;
        const auto whole = std::chrono::round<std::chrono::milliseconds>(total);
        _carry = total - whole;
        // The carry stays within half a millisecond either way and -0.5 rounds to the even 0, so
        // this floor matters only when a negative delay is asked for.
        return std::max(whole, std::chrono::milliseconds(0));
    }

private:
    std::chrono::microseconds _carry{0};
};

} // namespace

// What a device remembers from one link to the next. The central holds it through a unique_ptr, so
// its address stays the same while the map of states grows; the references kept by connections
// depend on that.
struct SimulatedCentral::DeviceState {
    SimulatedDeviceInfo info;
    SimulatedScenario scenario;
    SimulatedFirmware firmware;
    SimulatedDeviceRecord record;
    // Index of the next data frame, compared with the frame of a planned Data fault. An accepted
    // Start sets it back to 0.
    int data_frames_seen = 0;
    bool reboot_pending = false;  // took a reboot request: reboots when the link goes
    bool updated = false;         // rebooted after an update: reports firmware.after_update
    std::optional<std::chrono::steady_clock::time_point> away_until; // gone while rebooting
    bool gone_for_good = false;

    bool away() const {
        // No timer brings the device back: each scan or connection attempt compares the clock
        // anew. The steady clock keeps a change of the system time from shortening or stretching
        // the absence.
        return gone_for_good || (away_until && std::chrono::steady_clock::now() < *away_until);
    }
    std::optional<QString> revision() const {
        // Without an after_update value the device keeps reporting its old revision even after a
        // reboot. The result may itself be empty, which read_firmware_revision passes on as no
        // revision.
        return updated && firmware.after_update ? firmware.after_update : firmware.revision;
    }
    void reboot() {
        reboot_pending = false;
        updated = true;
        record.reboots += 1;
        // An empty back_after means that the device never returns; otherwise it is away for that
        // long, counted from the moment the link went.
        if (firmware.back_after) {
            away_until = std::chrono::steady_clock::now() + *firmware.back_after;
        } else {
            gone_for_good = true;
        }
    }

    // Takes the fault planned for this step (and data frame), if any; each strikes once.
    std::optional<SimFaultAt> take_fault(SimStep step, int frame = 0) {
        auto& faults = scenario.faults;
        // The frame number counts only for Data; for other steps it is ignored. Two faults planned
        // for the same step strike in list order, one at each occurrence of the step.
        const auto it = std::find_if(faults.begin(), faults.end(), [&](const SimFaultAt& f) {
            return f.step == step && (step != SimStep::Data || f.frame == frame);
        });
        if (it == faults.end()) {
            return std::nullopt;
        }
        // Copied before the erase, which invalidates the iterator.
        SimFaultAt fault = *it;
        faults.erase(it);
        return fault;
    }
};

namespace {

// One simulated link. Lives on the worker thread; its timers deliver the device's notifications.
class SimulatedConnection final : public QObject, public Connection {
public:
    // The link is up from construction on. The open counts raised here are lowered once, in
    // _end_link, which keeps them balanced however the link ends.
    SimulatedConnection(SimulatedCentral::DeviceState& device, SimulatedAdapterRecord& adapter)
        : _device(device), _adapter(adapter) {
        _adapter.connections += 1;
        _adapter.open_links += 1;
        _adapter.most_open_links = std::max(_adapter.most_open_links, _adapter.open_links);
        _device.record.connections += 1;
        _device.record.link_up = true;
        _device.record.open_links += 1;
        _device.record.most_open_links = std::max(_device.record.most_open_links, _device.record.open_links);
    }
    // Destroying an open link settles the counts and a pending reboot just as a close does, and
    // runs the lost callback if one is still set. Timers that have this object as context no
    // longer fire afterwards.
    ~SimulatedConnection() override { _end_link(); }

    QCoro::Task<> enable_notifications(QString uuid, NotificationCallback callback) override {
        // A fault planned for this step strikes before the characteristic is checked, so it hides
        // a wrong uuid.
        co_await _operation(SimStep::EnableNotifications, QStringLiteral("enabling notifications"));
        if (uuid != QLatin1String(protocol::DATAOUT_UUID)) {
            throw BleError("Characteristic " + uuid.toStdString() + " cannot notify");
        }
        _callback = std::move(callback);
        _device.record.notifications_enabled += 1;
        _device.record.notifying = true;
        // The device greets a new subscriber with its connection event.
        const auto fault = _device.take_fault(SimStep::ConnectionEvent);
        // Handled here because _reply_or_fault does not drop links. The loss comes after the reply
        // latency, so the caller first sees the subscription succeed.
        if (fault && fault->fault == SimFault::LinkLoss) {
            _after(_device.scenario.reply_latency, [this] { _end_link(); });
        } else {
            _reply_or_fault(fault, build_reply(protocol::CONNECTION_EVENT_CLASS,
                                                         protocol::CONNECTION_EVENT_SUB, 0));
        }
    }

    QCoro::Task<std::optional<QByteArray>> read_firmware_revision(std::chrono::milliseconds timeout) override {
        if (!is_connected()) {
            throw BleError("Device disconnected");
        }
        // A device without a revision answers at once: no read is counted and no latency passes.
        const auto revision = _device.revision();
        if (!revision) {
            co_return std::nullopt;
        }
        _device.record.firmware_reads += 1;
        if (_device.firmware.read_silent) {
            co_await _sleep(timeout);
            // A lost link ends the sleep early, so the link state tells whether the time ran out
            // or the device went.
            throw BleError(is_connected() ? "Timed out reading the firmware version" : "Device disconnected");
        }
        co_await _sleep(_write_clock.next(_device.scenario.write_latency));
        if (!is_connected()) {
            throw BleError("Device disconnected");
        }
        if (_device.firmware.read_fails) {
            throw BleError("Could not read the firmware version (GATT error)");
        }
        co_return revision->toUtf8();
    }

    QCoro::Task<> disable_notifications(QString /*uuid*/) override {
        co_await _operation(SimStep::DisableNotifications, QStringLiteral("disabling notifications"));
        // Cleared only after the operation has succeeded, so notifications that fall due while it
        // runs are still delivered.
        _callback = {};
        _device.record.notifications_disabled += 1;
        _device.record.notifying = false;
    }

    // The arguments are taken by value because the coroutine suspends: its own copies must last
    // until it resumes.
    QCoro::Task<> write(QString uuid, QByteArray data) override {
        if (!is_connected()) {
            throw BleError("Device disconnected");
        }
        if (uuid != QLatin1String(protocol::DATAIN_UUID)) {
            throw BleError("Characteristic " + uuid.toStdString() + " cannot be written");
        }
        if (data.size() > protocol::WRITE_PIECE_SIZE) {
            throw BleError("Write of " + std::to_string(data.size()) + " bytes exceeds the device's limit");
        }
        // A fault planned for a request strikes at its first piece.
        if (_assembler.pending() == 0 && !data.isEmpty()) {
            _release_held_reply(); // a reply held after a notice goes out as the next request begins
            // With nothing pending in the assembler, this piece begins a request and can be
            // matched with a planned fault. The fault is only looked at, since TakenThenLinkLoss
            // has to stay in the list until _handle takes it.
            if (const auto fault = _peek_request_fault(data)) {
                if (fault->fault == SimFault::LinkLoss) {
                    _consume_request_fault();
                    _end_link();
                    throw BleError("Device disconnected");
                }
                if (fault->fault == SimFault::WriteFails) {
                    _consume_request_fault();
                    throw BleError("Write to the device failed (GATT error)");
                }
                if (fault->fault == SimFault::TakenThenLinkLoss) {
                    _drop_once_taken = true; // _handle takes the fault with the request
                }
            }
        }
        // The latency is paid for each piece, not for each request, so a request written in four
        // pieces costs four delays.
        co_await _sleep(_write_clock.next(_device.scenario.write_latency));
        // The link may have dropped during the sleep; the piece then reaches neither the assembler
        // nor the record.
        if (!is_connected()) {
            throw BleError("Device disconnected");
        }
        _device.record.write_sizes.append(int(data.size()));
        _assembler.append(data);
        ParsedRequest request;
        // One piece may finish a request and already hold the start of the next, so frames are
        // taken until the assembler wants more bytes.
        for (;;) {
            const auto result = _assembler.take(request);
            if (result == FrameAssembler::Result::Incomplete) {
                break;
            }
            // The write itself still succeeds: the writer notices a rejected frame only by the
            // missing reply. The assembler has dropped its buffer, so there is nothing more to
            // take.
            if (result != FrameAssembler::Result::Complete) {
                _device.record.rejected_frames += 1;
                break;
            }
            _handle(request);
        }
        // The flag outlives single writes: for a request in three pieces the first sets it, the
        // second leaves bytes pending, and the third empties the buffer and drops the link. The
        // request is in the record by then, though the write throws.
        if (_drop_once_taken && _assembler.pending() == 0) {
            _drop_once_taken = false;
            _end_link();
            throw BleError("Device disconnected");
        }
    }

    bool is_connected() const override { return _link_up; }

    void on_link_lost(std::function<void()> callback) override {
        // A callback set after the loss runs at once, inside this call, since _end_link will not
        // run again to call it. A later registration replaces an earlier one.
        if (_link_up) {
            _on_lost = std::move(callback);
        } else if (callback) {
            callback();
        }
    }

    QCoro::Task<> close() override {
        // The lost callback runs for a wanted close too, as _end_link does not tell the two apart.
        // Closing again does nothing.
        _end_link();
        co_return;
    }

    // Drops the link at once, as the central's shutdown does.
    void drop() { _end_link(); }

private:
    // Peeks at the step that the request starting with `first_piece` belongs to.
    std::optional<SimFaultAt> _peek_request_fault(const QByteArray& first_piece) {
        // The sub-command is byte 5, so a first piece shorter than six bytes cannot be matched
        // with a step and gets no fault here.
        if (first_piece.size() < 6) {
            return std::nullopt;
        }
        // Only the two low bits are used, so the value lies between 0 and 3; a byte of 0x42, for
        // example, gives 2. The frame's checksums have not been tested at this point.
        const auto sub = static_cast<SubCommand>(static_cast<std::uint8_t>(first_piece[5]) & 0x03);
        const SimStep step = step_of(sub);
        const int frame = _device.data_frames_seen;
        for (const auto& f : _device.scenario.faults) {
            // Only the faults that act on the write itself count here; the other kinds stay in the
            // list for _handle.
            if (f.step == step && (step != SimStep::Data || f.frame == frame) &&
                (f.fault == SimFault::LinkLoss || f.fault == SimFault::WriteFails ||
                 f.fault == SimFault::TakenThenLinkLoss)) {
                _pending_request_fault = {step, frame};
                return f;
            }
        }
        return std::nullopt;
    }
    void _consume_request_fault() {
        _device.take_fault(_pending_request_fault.first, _pending_request_fault.second);
        if (_pending_request_fault.first == SimStep::Data) {
            // _handle never sees a request that failed in the write, so its frame is counted here.
            // If the write of frame 2 fails, the frame sent again is number 3 and does not meet
            // faults planned for frame 2.
            _device.data_frames_seen += 1;
        }
    }

    // The order matters: the device's own verdict comes first, then the planned fault, then what
    // is recorded as taken, and last the reply, which needs both.
    void _handle(const ParsedRequest& request) {
        auto& record = _device.record;
        record.requests.append(request);
        const SimStep step = step_of(request.sub);
        int frame = 0;
        std::uint8_t status = 0;
        switch (request.sub) {
        case SubCommand::Init:
            break;
        case SubCommand::Start:
            // One byte of port, then five bytes of part number.
            if (request.params.size() == 6) {
                record.start_port = static_cast<std::uint8_t>(request.params[0]);
                record.start_part = request.params.sliced(1);
            } else {
                status = 11; // no part number to read
            }
            // A refused Start leaves the current transfer and its count as they were. record.image
            // is not cleared, so it runs on across transfers, while record.transfer holds only the
            // latest.
            if (status == 0) { // a new transfer: its frames are counted from 0
                record.transfer.clear();
                _device.data_frames_seen = 0;
            }
            break;
        case SubCommand::Data:
            // Refused frames are counted as well, so the number is that of frames sent, not of
            // frames accepted.
            frame = _device.data_frames_seen++;
            status = _check_data(request.params) ? 0 : 35;
            break;
        case SubCommand::Reboot:
            break;
        }
        const auto fault = _device.take_fault(step, frame);
        // NoticeFirst merely delays the reply, so the frame still counts as taken. After another
        // fault, such as Silence, its bytes stay out of the image, and sending the frame again
        // does not store them twice.
        const bool taken = status == 0 && (!fault || fault->fault == SimFault::NoticeFirst);
        if (request.sub == SubCommand::Data && taken) {
            // Skips the length field. A status of 0 means that _check_data has found those four
            // bytes present.
            record.image.append(request.params.sliced(4));
            record.transfer.append(request.params.sliced(4));
        }
        if (request.sub == SubCommand::Reboot) {
            record.rebooted = true;
            // Only marked here: the reboot happens in _end_link. A lost or garbled reply does not
            // stop it, but an error status means that the device refused.
            _device.reboot_pending = !fault || fault->fault != SimFault::ErrorStatus;
        }
        const QByteArray reply =
            build_reply(protocol::FW_UPDATE_CLASS, static_cast<std::uint8_t>(request.sub), status);
        _reply_or_fault(fault, reply);
        if (request.sub == SubCommand::Reboot) {
            if (const auto grace = _device.take_fault(SimStep::Grace)) {
                if (grace->fault == SimFault::ErrorStatus) {
                    // Withdrawn at once and not in the timer below, so that a link closed before
                    // the timer fires does not reboot the device.
                    _device.reboot_pending = false; // it refused the image after all
                }
                _after(_device.scenario.reply_latency, [this, grace] { // just after the reply
                    if (grace->fault == SimFault::LinkLoss) {
                        _end_link();
                    } else {
                        // There is no reply to replace at this point, so only faults that make a
                        // payload of their own send anything.
                        _reply_or_fault(grace, {});
                    }
                });
            }
        }
    }

    // A data frame's parameters: n as 4 little-endian bytes, then exactly n bytes.
    static bool _check_data(const QByteArray& params) {
        if (params.size() < 4) {
            return false;
        }
        const auto n = qFromLittleEndian<quint32>(params.constData());
        // Example: 03 00 00 00 followed by three bytes has size 7, and 7 - 4 equals n = 3. With
        // one byte fewer or more the frame is refused.
        return qsizetype(n) == params.size() - 4;
    }

    // Sends `reply`, or what `fault` puts in its place.
    void _reply_or_fault(const std::optional<SimFaultAt>& fault, const QByteArray& reply) {
        QByteArray payload = reply;
        if (fault) {
            switch (fault->fault) {
            case SimFault::Silence:
                return;
            case SimFault::ShortPayload:
                payload = QByteArray::fromHex("550100");
                break;
            case SimFault::Garbage:
                payload = garbage();
                break;
            case SimFault::ErrorStatus:
                // An empty reply comes from the Grace step and has no class or sub-command to
                // copy, so those of a reboot reply are used. Otherwise bytes 4 and 5 of the reply
                // are kept, and only the status changes.
                payload = reply.isEmpty() ? build_reply(protocol::FW_UPDATE_CLASS, 0x03, fault->status)
                                          : build_reply(static_cast<std::uint8_t>(reply[4]),
                                                                  static_cast<std::uint8_t>(reply[5]), fault->status);
                break;
            case SimFault::Notice:
                // The notice takes the place of the reply, which is never sent; NoticeFirst below
                // sends the same notice but keeps the reply for later.
                payload = build_reply(protocol::NOTICE_CLASS, protocol::NOTICE_SUB, 5);
                break;
            case SimFault::NoticeFirst:
                payload = build_reply(protocol::NOTICE_CLASS, protocol::NOTICE_SUB, 5);
                _hold_reply(reply);
                break;
            case SimFault::TakenThenLinkLoss:
                return; // the link drops before any reply
            case SimFault::LinkLoss:
            case SimFault::WriteFails:
                break; // handled where the request is written
            }
        }
        if (payload.isEmpty()) {
            return;
        }
        // The payload is captured by value, as the caller's reply is gone when the timer fires.
        _after(_device.scenario.reply_latency, [this, payload] { _deliver(payload); });
    }

    void _deliver(const QByteArray& payload) {
        // Tested at delivery and not when the timer is set: the link may have ended or
        // notifications been switched off in between, and the payload is then dropped.
        if (_link_up && _callback) {
            _callback(QString::fromLatin1(protocol::DATAOUT_UUID), payload);
        }
    }

    // Keeps `reply` for _release_held_reply, which the next request or notice_gap calls.
    void _hold_reply(const QByteArray& reply) {
        if (reply.isEmpty()) {
            return;
        }
        _held_reply = reply;
        const int generation = ++_held_generation;
        // Both parts count from now, as the notice is still to be sent. A latency of 7.5 ms is
        // rounded up to 8, so with a gap of 20 ms the reply is due after 28 ms.
        const auto gap = std::chrono::ceil<std::chrono::milliseconds>(_device.scenario.reply_latency) +
                         _device.scenario.notice_gap;
        QTimer::singleShot(gap, Qt::PreciseTimer, this, [this, generation] {
            if (generation == _held_generation) { // not a reply held later
                _release_held_reply();
            }
        });
    }

    // Sends the held reply now, behind anything the device has already sent.
    void _release_held_reply() {
        if (_held_reply.isEmpty()) {
            return;
        }
        // Makes the gap timer still running for this reply stale, so that it cannot send a reply
        // held later before its time.
        ++_held_generation;
        QTimer::singleShot(0, this, [this, payload = std::exchange(_held_reply, {})] { _deliver(payload); });
    }

    // An operation that completes at once unless a fault is planned for it.
    QCoro::Task<> _operation(SimStep step, const QString& what) {
        // `what` is a reference that must last across the suspensions below; callers await the
        // task in the expression that makes the string, which keeps it alive.
        if (!is_connected()) {
            throw BleError("Device disconnected");
        }
        if (const auto fault = _device.take_fault(step)) {
            switch (fault->fault) {
            case SimFault::Silence:
                co_await _sleep(_device.scenario.operation_timeout);
                throw BleError("Timed out " + what.toStdString());
            case SimFault::LinkLoss:
                _end_link();
                throw BleError("Device disconnected");
            default:
                // Any other kind of fault planned for an operation shows as a plain failure,
                // without a delay.
                throw BleError("Failed " + what.toStdString() + " (GATT error)");
            }
        }
        co_await _sleep(_write_clock.next(_device.scenario.write_latency));
        if (!is_connected()) {
            throw BleError("Device disconnected");
        }
    }

    // Sleeps on one precise timer, which a dropped link fires at once.
    QCoro::Task<> _sleep(std::chrono::milliseconds duration) {
        // Nothing would wake a sleep begun after the link has ended, as _end_link runs through the
        // sleepers only once; so it returns at once.
        if (duration.count() <= 0 || !_link_up) {
            co_return;
        }
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(duration);
        // The timer lives in this coroutine's frame and the list holds a plain pointer to it, so
        // it must be in the list just as long as the wait lasts. Callers test the link afterwards,
        // since the sleep does not say why it ended.
        _sleepers.append(&timer);
        co_await timer;
        _sleepers.removeOne(&timer);
    }

    template <typename F>
    void _after(std::chrono::microseconds delay, F f) {
        // With this object as context, the call is dropped when the connection is destroyed, but
        // not when the link merely ends; what is run has to allow for that.
        QTimer::singleShot(_reply_clock.next(delay), Qt::PreciseTimer, this, std::move(f));
    }

    void _end_link() {
        if (!_link_up) {
            return;
        }
        // Set before anything else, so that code called from here finds the link down and a nested
        // call returns at once.
        _link_up = false;
        for (QTimer* sleeper : std::as_const(_sleepers)) {
            // Fires from the event loop and not inside this loop, so no sleeper removes itself
            // from the list while it is being walked.
            sleeper->start(0); // wake every wait now
        }
        _callback = {};
        _adapter.open_links -= 1;
        _device.record.open_links -= 1;
        // Derived from the count because another link to the same device may still be open.
        _device.record.link_up = _device.record.open_links > 0;
        _device.record.notifying = false;
        _device.record.closes += 1;
        if (_device.reboot_pending && _device.firmware.restarts) {
            _device.reboot();
        }
        _device.reboot_pending = false;
        // Left to the end, so that the callback finds the counts and the reboot settled. Moving it
        // out first makes sure that it runs once.
        if (auto lost = std::exchange(_on_lost, {})) {
            lost();
        }
    }

    SimulatedCentral::DeviceState& _device;
    SimulatedAdapterRecord& _adapter;
    FrameAssembler _assembler;
    NotificationCallback _callback;
    std::function<void()> _on_lost;
    bool _link_up = true;
    bool _drop_once_taken = false; // a TakenThenLinkLoss request is being written
    // Filled by _peek_request_fault and read by _consume_request_fault, so it has a meaning only
    // between the two.
    std::pair<SimStep, int> _pending_request_fault{SimStep::Init, 0};
    // Writes and replies each carry their own rounding remainder, so that one series does not
    // shift the average of the other.
    LatencyClock _write_clock;
    LatencyClock _reply_clock;
    QList<QTimer*> _sleepers; // the timers of the waits in progress
    QByteArray _held_reply;   // a reply that follows its NoticeFirst notice
    int _held_generation = 0; // tells a stale notice_gap timer from the current one
};

} // namespace

// The mix covers the cases a list has to show: connectable devices and others, one without a
// signal strength and one without a name.
QList<SimulatedDeviceInfo> SimulatedCentral::demo_devices() {
    return {
        {QStringLiteral("ORVI-1234"), QStringLiteral("C0:FF:EE:00:12:34"), -60, true},
        {QStringLiteral("ORVI Kaleo [Lab 2]"), QStringLiteral("C0:FF:EE:00:56:78"), -71, true},
        {QStringLiteral("ORVI-9AF0"), QStringLiteral("C0:FF:EE:00:9A:F0"), std::nullopt, true},
        {QStringLiteral("orvi-9"), QStringLiteral("C0:FF:EE:00:00:09"), -80, false},
        {QStringLiteral("Heart Rate Band"), QStringLiteral("5A:11:22:33:44:55"), -55, false},
        {QString(), QStringLiteral("5A:66:77:88:99:AA"), -90, false},
    };
}

SimulatedCentral::SimulatedCentral(QList<SimulatedDeviceInfo> devices) : _devices(std::move(devices)) {
    set_adapters({SimulatedAdapter()});
}

void SimulatedCentral::set_adapters(QList<SimulatedAdapter> adapters) {
    // Destroys the old adapter states, whose records links and scans refer to; call this only
    // while none is under way. Device states are kept.
    _adapters.clear();
    for (SimulatedAdapter& adapter : adapters) {
        // The set is moved out before the loop, because the loop inserts the upper-cased addresses
        // into that same set.
        for (const QString& address : std::exchange(adapter.out_of_range, {})) {
            adapter.out_of_range.insert(key(address));
        }
        QHash<QString, int> rssi;
        for (auto it = adapter.rssi.cbegin(); it != adapter.rssi.cend(); ++it) {
            rssi.insert(key(it.key()), it.value());
        }
        adapter.rssi = rssi;
        _adapters.push_back(std::make_unique<AdapterState>(AdapterState{adapter, {}}));
    }
}

SimulatedAdapterRecord& SimulatedCentral::adapter(const QString& name) {
    for (const auto& adapter : _adapters) {
        // The name must match exactly, while an address matches in either letter case.
        if (adapter->info.name == name || key(adapter->info.address) == key(name)) {
            return adapter->record;
        }
    }
    throw std::out_of_range("No simulated adapter " + name.toStdString());
}

std::vector<ble::AdapterInfo> SimulatedCentral::adapters() {
    std::vector<ble::AdapterInfo> list;
    // Without an adapter the list is empty; one that is switched off is still listed, marked as
    // not powered.
    if (_adapter_present) {
        for (const auto& adapter : _adapters) {
            list.push_back({adapter->info.name, adapter->info.address, adapter->info.powered});
        }
    }
    return list;
}

SimulatedCentral::AdapterState& SimulatedCentral::_adapter(const QString& address, const QString& device) {
    const auto it = std::find_if(_adapters.begin(), _adapters.end(), [&](const auto& adapter) {
        // An empty address selects the first adapter.
        return address.isEmpty() || key(adapter->info.address) == key(address);
    });
    const std::string prefix = device.isEmpty() ? std::string() : "Device " + device.toStdString() + " not found: ";
    // Tested before `it` is dereferenced. Both failures are AdapterUnavailable, and a connection
    // attempt puts the device's address in front of the message.
    if (!_adapter_present || it == _adapters.end()) {
        throw ble::AdapterUnavailable(prefix + "No Bluetooth adapter found on this computer");
    }
    if (!(*it)->info.powered) {
        throw ble::AdapterUnavailable(prefix + "Bluetooth is switched off on this computer");
    }
    return **it;
}

// Defined here, where DeviceState is complete, as destroying a unique_ptr to it requires.
SimulatedCentral::~SimulatedCentral() = default;

template <typename Setting>
void SimulatedCentral::_set(Setting DeviceState::*field, Setting& fallback, const Setting& value, const QString& address) {
    // Without an address the value becomes the default for devices not yet looked up and
    // overwrites that of the known ones, including a value set earlier for a single device. With
    // an address only that device changes, and an unknown address is ignored.
    if (address.isEmpty()) {
        fallback = value;
        for (auto& [k, state] : _states) {
            (*state).*field = value;
        }
    } else if (DeviceState* state = _find(address)) {
        (*state).*field = value;
    }
}

void SimulatedCentral::set_firmware(const SimulatedFirmware& firmware, const QString& address) {
    _set(&DeviceState::firmware, _default_firmware, firmware, address);
}

void SimulatedCentral::set_scenario(const SimulatedScenario& scenario, const QString& address) {
    // Each device gets its own copy of the scenario, so a fault that has struck one device is
    // still planned for the others.
    _set(&DeviceState::scenario, _default_scenario, scenario, address);
}

QString SimulatedCentral::heard_name(const QString& adapter, const QString& address) {
    Q_UNUSED(adapter); // every adapter hears a device unless set otherwise; a name is the device's own
    for (const SimulatedDeviceInfo& info : std::as_const(_devices)) {
        if (info.address.compare(address, Qt::CaseInsensitive) == 0) {
            return info.name;
        }
    }
    return {};
}

SimulatedCentral::DeviceState* SimulatedCentral::_find(const QString& address) {
    const QString k = key(address);
    if (auto it = _states.find(k); it != _states.end()) {
        return it->second.get();
    }
    const auto info = std::find_if(_devices.begin(), _devices.end(),
                                   [&](const SimulatedDeviceInfo& d) { return key(d.address) == k; });
    if (info == _devices.end()) {
        return nullptr;
    }
    // Created at the first look-up, with the defaults in force at that moment; later changes reach
    // it through _set.
    auto state = std::make_unique<DeviceState>();
    state->info = *info;
    state->scenario = _default_scenario;
    state->firmware = _default_firmware;
    return _states.emplace(k, std::move(state)).first->second.get();
}

SimulatedDeviceRecord& SimulatedCentral::device(const QString& address) {
    // A known device gets its state here if it has none, so its record can be read before the
    // first connection.
    DeviceState* state = _find(address);
    if (state == nullptr) {
        throw std::out_of_range("No simulated device at " + address.toStdString());
    }
    return state->record;
}

QString SimulatedCentral::first_address() const {
    const auto it = std::find_if(_devices.begin(), _devices.end(), [](const auto& d) { return d.connectable; });
    return it == _devices.end() ? QString() : it->address;
}

QCoro::Task<std::vector<DiscoveredDevice>> SimulatedCentral::discover_on(QString adapter, std::chrono::milliseconds duration) {
    AdapterState& local = _adapter(adapter);
    local.record.scans += 1;
    // A new scan or connection makes the central usable again after a shutdown; otherwise the
    // sleep below would end at once.
    _shut_down = false;
    co_await _sleep(duration); // a shutdown ends the scan with what it has found
    std::vector<DiscoveredDevice> found;
    for (const auto& d : _devices) {
        // Looked up without creating a state: a device never used cannot be rebooting. The test
        // comes after the sleep, so a device that returns during the scan is found.
        const auto it = _states.find(key(d.address));
        if (it != _states.end() && it->second->away()) {
            continue; // rebooting: not advertising
        }
        if (local.info.out_of_range.contains(key(d.address))) {
            continue;
        }
        const auto heard = local.info.rssi.constFind(key(d.address));
        // The adapter's own signal strength for the device goes before the device's general one.
        found.push_back({d.name, d.address, heard != local.info.rssi.cend() ? std::optional<int>(*heard) : d.rssi});
    }
    co_return found;
}

QCoro::Task<std::unique_ptr<Connection>> SimulatedCentral::connect_via(QString adapter, QString address,
                                                                        std::chrono::milliseconds timeout) {
    AdapterState& local = _adapter(adapter, address);
    _shut_down = false;
    DeviceState* state = _find(address);
    // Unknown, not connectable, rebooting and out of range all look the same to the caller: the
    // device is not found.
    if (state == nullptr || !state->info.connectable || state->away() || local.info.out_of_range.contains(key(address))) {
        co_await QCoro::sleepFor(STEP); // a short look-up that finds nothing
        throw BleError("Device " + address.toStdString() + " not found");
    }
    std::chrono::milliseconds delay = std::chrono::round<std::chrono::milliseconds>(state->scenario.connect_latency);
    const auto fault = state->take_fault(SimStep::Connect);
    if (fault && fault->fault == SimFault::Silence) {
        // An unanswered connection request lasts the whole timeout and then fails in the test
        // below.
        delay = timeout;
    }
    // Example: a latency of 300 ms with a timeout of 200 ms sleeps for 200 ms and then reports a
    // time-out. A delay equal to the timeout counts as timed out too.
    if (co_await _sleep(std::min(delay, timeout))) {
        throw BleError("Connection to " + address.toStdString() + " cancelled");
    }
    if (delay >= timeout) {
        throw BleError("Timed out connecting to " + address.toStdString());
    }
    if (fault && (fault->fault == SimFault::LinkLoss || fault->fault == SimFault::WriteFails)) {
        throw BleError("Device " + address.toStdString() + " disconnected while connecting");
    }
    auto connection = std::make_unique<SimulatedConnection>(*state, local.record);
    // The QPointer turns null when the caller deletes the connection, so shutdown() skips it.
    _live.append(QPointer<QObject>(connection.get()));
    co_return connection;
}

QCoro::Task<bool> SimulatedCentral::_sleep(std::chrono::milliseconds duration) {
    if (_shut_down) {
        co_return true;
    }
    // The bound of the Wait is the sleep itself: timing out is the normal end and gives false,
    // while success comes only from shutdown() and gives true.
    Wait sleeping(duration);
    _sleeping.push_back(&sleeping);
    // Also runs when the suspended coroutine is destroyed, so the list never keeps a pointer into
    // a frame that is gone.
    const auto listed = qScopeGuard([this, &sleeping] { std::erase(_sleeping, &sleeping); });
    const Wait::Outcome outcome = co_await sleeping;
    co_return outcome == Wait::Outcome::succeeded;
}

void SimulatedCentral::shutdown() {
    _shut_down = true;
    for (Wait* sleeping : std::vector<Wait*>(_sleeping)) {
        // Only queues the resumption, so the scans and connection attempts go on from the event
        // loop after this function has returned.
        sleeping->succeed();
    }
    for (const auto& live : std::as_const(_live)) {
        if (QObject* connection = live.data()) {
            // The cast holds because connect_via puts nothing but SimulatedConnection objects into
            // this list.
            static_cast<SimulatedConnection*>(connection)->drop();
        }
    }
    _live.clear();
}

} // namespace orvi::simulator
