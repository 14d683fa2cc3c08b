/*
 * Builds the request frames of a firmware update and classifies the payloads that come back,
 * keeping no state between calls. Each request builder prepares its parameters and ends in
 * build_request, which adds the header, the class and subcommand bytes and two checksums. The
 * reply tests compare bytes at fixed offsets, check the size before any read, and do not verify a
 * checksum.
 */
#include "protocol/frames.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace orvi::protocol {

namespace {

// Unsigned, because where char is signed a byte such as 0xFF would read as -1 and never equal a
// protocol constant.
std::uint8_t at(QByteArrayView bytes, qsizetype i) { return static_cast<std::uint8_t>(bytes[i]); }

char byte(unsigned value) { return static_cast<char>(value & 0xFFU); }

QByteArray bytes(std::initializer_list<char> list) { return QByteArray(list.begin(), qsizetype(list.size())); }

QByteArray le16(unsigned value) { return bytes({byte(value), byte(value >> 8)}); }

QByteArray le32(std::uint32_t value) {
    return bytes({byte(value), byte(value >> 8), byte(value >> 16), byte(value >> 24)});
}

} // namespace

std::uint8_t crc(QByteArrayView msg) {
    std::uint8_t reg = CRC_INIT;
    for (const char c : msg) {
        reg = crc_byte(reg, static_cast<std::uint8_t>(c));
    }
    return reg;
}

QByteArray build_request(SubCommand sub, QByteArrayView params) {
    if (params.size() > MAX_PARAMS_LENGTH) {
        throw std::length_error("Request parameters of " + std::to_string(params.size()) +
                                " bytes do not fit the 2-byte length field");
    }
    // The length counts the parameters alone, not the class and subcommand bytes: 300 bytes of
    // parameters give 2C 01, low byte first.
    const QByteArray length = le16(static_cast<unsigned>(params.size()));
    QByteArray body;
    body.reserve(params.size() + 2);
    body.append(byte(FW_UPDATE_CLASS)).append(byte(static_cast<unsigned>(sub))).append(params);

    QByteArray frame;
    frame.reserve(params.size() + REQUEST_OVERHEAD);
    // The length carries its own checksum ahead of the body; the second one covers class,
    // subcommand and parameters.
    frame.append(byte(REQUEST_START)).append(length).append(byte(crc(length)));
    frame.append(body).append(byte(crc(body)));
    return frame;
}

QByteArray init_request() { return build_request(SubCommand::Init, {}); }

QByteArray device_start_request() { return build_request(SubCommand::Start, QByteArray(6, '\0')); }

QByteArray sensor_start_request(int port, QByteArrayView part) {
    if (port < 0 || port > 255) {
        throw std::invalid_argument("Sensor port " + std::to_string(port) + " does not fit in one byte (0 to 255)");
    }
    if (part.size() != 5) {
        throw std::invalid_argument("Sensor part number must be 5 bytes, not " + std::to_string(part.size()));
    }
    QByteArray params;
    params.append(byte(static_cast<unsigned>(port))).append(part);
    return build_request(SubCommand::Start, params);
}

QByteArray data_request(QByteArrayView slice) {
    // The four size bytes count toward MAX_PARAMS_LENGTH too, so the longest slice is 4 bytes
    // under that limit.
    QByteArray params = le32(static_cast<std::uint32_t>(slice.size()));
    params.append(slice);
    return build_request(SubCommand::Data, params);
}

QByteArray reboot_request() { return build_request(SubCommand::Reboot, {}); }

bool is_status_reply(QByteArrayView payload, SubCommand sub) {
    return payload.size() >= REPLY_MIN_LENGTH && at(payload, 0) == REPLY_START && at(payload, 1) == 0x01 &&
           at(payload, 2) == 0x00 && at(payload, 4) == FW_UPDATE_CLASS &&
           at(payload, 5) == static_cast<std::uint8_t>(sub);
}

bool is_ack(QByteArrayView payload, SubCommand sub) { return is_status_reply(payload, sub) && at(payload, 6) == 0x00; }

// Looser than is_status_reply: neither the start byte nor the status is looked at, so an ack
// matches too and has to be ruled out first.
bool is_error_reply(QByteArrayView payload, SubCommand sub) {
    return payload.size() >= 6 && at(payload, 4) == FW_UPDATE_CLASS &&
           at(payload, 5) == static_cast<std::uint8_t>(sub);
}

bool is_connection_event(QByteArrayView payload) {
    return payload.size() >= REPLY_MIN_LENGTH && at(payload, 0) == REPLY_START &&
           at(payload, 4) == CONNECTION_EVENT_CLASS && at(payload, 5) == CONNECTION_EVENT_SUB;
}

bool is_notice(QByteArrayView payload) {
    return payload.size() >= 6 && at(payload, 4) == NOTICE_CLASS && at(payload, 5) == NOTICE_SUB;
}

// Reads the status by position alone, so the caller must already know what kind of payload it
// holds.
std::optional<std::uint8_t> reply_status(QByteArrayView payload) {
    if (payload.size() < REPLY_MIN_LENGTH) {
        return std::nullopt;
    }
    return at(payload, 6);
}

} // namespace orvi::protocol
