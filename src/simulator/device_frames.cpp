/*
 * Plays the device's end of the frame protocol: status replies are built here and requests are cut
 * out of a byte stream. FrameAssembler::take checks its buffer from the front and reads a field
 * once enough bytes are there. Incomplete leaves the buffer alone, Complete removes one frame, and
 * a fault empties it.
 */
#include "simulator/device_frames.h"

namespace orvi::simulator {

using namespace protocol;

namespace {

// Plain char may be signed: without the cast a byte 0xAA would read as -86 and match no unsigned
// constant.
std::uint8_t at(QByteArrayView bytes, qsizetype i) { return static_cast<std::uint8_t>(bytes[i]); }

char byte(unsigned value) { return static_cast<char>(value & 0xFFU); }

} // namespace

QByteArray build_reply(std::uint8_t cls, std::uint8_t sub, std::uint8_t status) {
    QByteArray length;
    length.append(byte(1)).append(byte(0)); // one status byte, little-endian
    QByteArray body;
    body.append(byte(cls)).append(byte(sub)).append(byte(status));
    QByteArray reply;
    reply.append(byte(REPLY_START)).append(length).append(byte(crc(length))).append(body).append(byte(crc(body)));
    return reply;
}

FrameAssembler::Result FrameAssembler::take(ParsedRequest& out) {
    if (_buffer.isEmpty()) {
        return Result::Incomplete;
    }
    auto fail = [this](Result why) {
        _buffer.clear();
        return why;
    };
    if (at(_buffer, 0) != REQUEST_START) {
        return fail(Result::BadStart);
    }
    if (_buffer.size() < 4) {
        return Result::Incomplete;
    }
    if (crc(QByteArrayView(_buffer).sliced(1, 2)) != at(_buffer, 3)) {
        return fail(Result::BadHeaderCrc);
    }
    // Little-endian: length bytes 2C 01 give 0x2C + (0x01 << 8) = 300 parameter bytes.
    const qsizetype params_length = at(_buffer, 1) | (qsizetype{at(_buffer, 2)} << 8);
    const qsizetype frame_length = params_length + REQUEST_OVERHEAD;
    if (_buffer.size() < frame_length) {
        return Result::Incomplete;
    }
    const QByteArrayView frame = QByteArrayView(_buffer).first(frame_length);
    const QByteArrayView body = frame.sliced(4, params_length + 2);
    if (crc(body) != at(frame, frame_length - 1)) {
        return fail(Result::BadBodyCrc);
    }
    // Tested after the body CRC, so a damaged class byte is reported as BadBodyCrc.
    if (at(body, 0) != FW_UPDATE_CLASS) {
        return fail(Result::BadClass);
    }
    if (at(body, 1) > static_cast<std::uint8_t>(SubCommand::Reboot)) {
        return fail(Result::BadSubCommand);
    }
    out.sub = static_cast<SubCommand>(at(body, 1));
    out.params = body.sliced(2).toByteArray();
    _buffer.remove(0, frame_length);
    return Result::Complete;
}

} // namespace orvi::simulator
