/*
 * Turns the device's notifications into the progress of one update. _notify marks that something
 * arrived and hands the payload to the handler for the current state; the handlers move the state
 * forward on an acknowledgement, or to FW_UPDATE_ERROR on a refusal. The step from FW_UPDATE_START
 * to FW_UPDATE_DATA is made by begin_transfer instead, and no handler leaves FW_UPDATE_ERROR.
 * expect_image has to come before the first data acknowledgement, because bytes_sent advances by a
 * frame size worked out from the values it stored.
 */
#include "protocol/update_state_machine.h"

#include "runtime/log.h"

#include <algorithm>

namespace orvi::protocol {

namespace {

constexpr int STATUS_INVALID_PORT_STATE = 10;
constexpr int STATUS_INVALID_PART_NUMBER = 11;
constexpr int STATUS_SD_CARD_NOT_AVAILABLE = 32;
constexpr int STATUS_INVALID_IMAGE_SIZE = 35;
constexpr int STATUS_INVALID_IMAGE_VERSION = 38;
constexpr int STATUS_INVALID_IMAGE_PART_NUMBER = 39;
constexpr int STATUS_INVALID_IMAGE_MCU = 40;
constexpr int STATUS_INVALID_IMAGE_CRC = 41;

QString generic_start_error(int status) { return QStringLiteral("Error FW UPDATE START, error: %1").arg(status); }

QString generic_data_error(int status) { return QStringLiteral("Error send FW image frame, error: %1").arg(status); }

// The status of a payload already known to be at least REPLY_MIN_LENGTH long.
int status_of(QByteArrayView data) { return reply_status(data).value_or(0); }

} // namespace

// The same status reads differently by target: 10 is a port problem for a sensor but a generic
// error for the device, and 32 names the SD card only for the device.
QString start_error_message(int status, bool is_sensor) {
    if (is_sensor) {
        switch (status) {
        case STATUS_INVALID_PORT_STATE:
            return QStringLiteral("Error invalid Port State");
        case STATUS_INVALID_PART_NUMBER:
            return QStringLiteral("Error invalid Part Number");
        default:
            return generic_start_error(status);
        }
    }
    if (status == STATUS_SD_CARD_NOT_AVAILABLE) {
        return QStringLiteral("Error SD Card not available. Please insert an SD Card.");
    }
    return generic_start_error(status);
}

QString data_error_message(int status) {
    switch (status) {
    case STATUS_INVALID_PORT_STATE:
        return QStringLiteral("Error invalid Port State");
    case STATUS_INVALID_PART_NUMBER:
        return QStringLiteral("Error invalid Part Number");
    case STATUS_INVALID_IMAGE_SIZE:
        return QStringLiteral("Error invalid FW image size");
    case STATUS_INVALID_IMAGE_VERSION:
        return QStringLiteral("Error invalid FW image fw version");
    case STATUS_INVALID_IMAGE_PART_NUMBER:
        return QStringLiteral("Error invalid FW image Part Number");
    case STATUS_INVALID_IMAGE_MCU:
        return QStringLiteral("Error invalid FW image MCU Name");
    case STATUS_INVALID_IMAGE_CRC:
        return QStringLiteral("Error invalid FW image CRC");
    default:
        return generic_data_error(status);
    }
}

UpdateStateMachine::UpdateStateMachine(ProgressCallback progress) : progress_cb(std::move(progress)) {}

// With a block size of 2048 a frame carries 2048 - 6 = 2042 image bytes, so a 5000-byte image goes
// as 2042, 2042 and 916. Once everything is acknowledged the result is 0, and the outer max keeps
// it from going negative.
qint64 UpdateStateMachine::next_frame_size() const {
    return std::max<qint64>(0, std::min<qint64>(_block_size - PROTOCOL_HEADER_SIZE, bytes_total - bytes_sent));
}

// Resets the counters but leaves the state and the reply flags alone, so it does not bring a
// machine that has already run back to idle.
void UpdateStateMachine::expect_image(qint64 total, int block_size, bool is_sensor) {
    bytes_total = total;
    bytes_sent = 0;
    _block_size = block_size;
    _is_sensor = is_sensor;
}

void UpdateStateMachine::_notify(const QString& /*sender*/, QByteArrayView data) {
    // Set before the payload is looked at, so even one that a handler ignores counts as a reply;
    // only the state and the other flags tell what it meant.
    _rcv_reply = true;
    switch (state) {
    case FW_UPDATE_IDLE:
        _on_idle(data);
        break;
    case FW_UPDATE_INIT:
        _on_init(data);
        break;
    case FW_UPDATE_DATA:
        _on_data(data);
        break;
    case FW_UPDATE_REBOOT:
        _on_reboot(data);
        break;
    default: // START and ERROR: nothing beyond marking the reply
        break;
    }
}

void UpdateStateMachine::_on_idle(QByteArrayView data) {
    // The connection event raises its flag and leaves the state idle, since the init
    // acknowledgement is still needed. No length test comes first, so a short payload that is
    // neither of the two ends in the error state, logged as N/A when it has no byte 6.
    if (is_connection_event(data)) {
        _conn_evt = true;
    } else if (is_ack(data, SubCommand::Init)) {
        state = FW_UPDATE_INIT;
    } else {
        const auto status = reply_status(data);
        _fail(QStringLiteral("FW UPDATE error (idle): %1")
                .arg(status ? QString::number(*status) : QStringLiteral("N/A")));
        state = FW_UPDATE_ERROR;
    }
}

void UpdateStateMachine::_on_init(QByteArrayView data) {
    if (data.size() < REPLY_MIN_LENGTH) {
        return;
    }
    // The acknowledgement is tested first because is_error_reply goes by class and sub-command
    // alone and would match it too.
    if (is_ack(data, SubCommand::Start)) {
        state = FW_UPDATE_START;
    } else if (is_error_reply(data, SubCommand::Start)) {
        _fail(start_error_message(status_of(data), _is_sensor));
        state = FW_UPDATE_ERROR;
    } else if (is_notice(data)) {
        // informational; the start reply is still to come
    } else {
        _fail(generic_start_error(status_of(data)));
        state = FW_UPDATE_ERROR;
    }
}

void UpdateStateMachine::_on_data(QByteArrayView data) {
    if (data.size() < REPLY_MIN_LENGTH) {
        return;
    }
    if (is_ack(data, SubCommand::Data)) {
        // The amount comes from next_frame_size and not from the reply, so bytes_sent must not
        // move between the sending of a frame and this line. For a 5000-byte image at 4084, the
        // last frame adds 916, and 5000 >= 5000 moves on to the reboot state.
        bytes_sent += next_frame_size();
        _report_progress();
        if (bytes_sent >= bytes_total) {
            state = FW_UPDATE_REBOOT;
        }
    } else if (is_error_reply(data, SubCommand::Data)) {
        _fail(data_error_message(status_of(data)));
        state = FW_UPDATE_ERROR;
    } else if (is_notice(data)) {
        // informational; releases the sender, which sends the same offset again
    } else {
        _fail(generic_data_error(status_of(data)));
        state = FW_UPDATE_ERROR;
    }
}

void UpdateStateMachine::_on_reboot(QByteArrayView data) {
    if (data.size() < REPLY_MIN_LENGTH || is_notice(data)) {
        return;
    }
    // Success raises the flag and leaves the state at FW_UPDATE_REBOOT.
    if (is_ack(data, SubCommand::Reboot)) {
        _reboot_accepted = true;
    } else if (is_status_reply(data, SubCommand::Reboot) && status_of(data) == STATUS_INVALID_IMAGE_CRC) {
        _fail(QStringLiteral("Invalid FW image CRC"));
        state = FW_UPDATE_ERROR;
    }
}

void UpdateStateMachine::_log(const QString& message) const { log(log_prefix + message); }

void UpdateStateMachine::_fail(const QString& message) {
    _log(message);
    if (failure.isEmpty()) {
        failure = message;
    }
}

void UpdateStateMachine::_report_progress() const {
    if (!progress_cb) {
        return;
    }
    try {
        progress_cb(bytes_sent, bytes_total);
    } catch (...) { // NOLINT(bugprone-empty-catch): a failing progress display must not stop the transfer
    }
}

} // namespace orvi::protocol
