#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>

// The bytes that cross the BLE link during an update: request frames (system to device),
// status replies and notices (device to system), and the CRC-8 that protects them.
// Pure values and functions; every reply test checks the payload's length before it reads.
namespace orvi::protocol {

// Requests are written to DATAIN_UUID; replies arrive as notifications of DATAOUT_UUID.
inline constexpr char DATAIN_UUID[] = "4051ed11-bf0a-4c74-8730-a48f4193fceb";
inline constexpr char DATAOUT_UUID[] = "4051ed11-bf0a-4c74-8730-a48f4193fcea";

// Largest single write to the request characteristic: a request is written in pieces of this size.
inline constexpr int WRITE_PIECE_SIZE = 240;

// Subtracted from the block size to get the image bytes carried by one data frame.
inline constexpr int PROTOCOL_HEADER_SIZE = 6;

inline constexpr std::uint8_t REQUEST_START = 0xAA;
inline constexpr std::uint8_t REPLY_START = 0x55;
inline constexpr std::uint8_t FW_UPDATE_CLASS = 0x8A;
inline constexpr std::uint8_t CONNECTION_EVENT_CLASS = 0x06;
inline constexpr std::uint8_t CONNECTION_EVENT_SUB = 0x01;
inline constexpr std::uint8_t NOTICE_CLASS = 0x04;
inline constexpr std::uint8_t NOTICE_SUB = 0x05;

// Bytes of a request besides its parameters: start, length (2), header CRC, class, sub-command, body CRC.
inline constexpr int REQUEST_OVERHEAD = 7;
// Offset of the parameters (and of the first image-count byte of a data request).
inline constexpr int REQUEST_PARAMS_OFFSET = 6;
// The length field is two bytes.
inline constexpr int MAX_PARAMS_LENGTH = 0xFFFF;
// A status reply is at least this long; its status is the last of these bytes.
inline constexpr int REPLY_MIN_LENGTH = 7;

enum class SubCommand : std::uint8_t { Init = 0x00, Start = 0x01, Data = 0x02, Reboot = 0x03 };

// CRC-8, polynomial 0x07, most significant bit first: entry i is the CRC of byte i from a zero register.
constexpr std::array<std::uint8_t, 256> make_crc_table() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x80U) ? ((reg << 1) ^ 0x07U) : (reg << 1);
        }
        table[i] = static_cast<std::uint8_t>(reg & 0xFFU);
    }
    return table;
}
inline constexpr std::array<std::uint8_t, 256> CRC_TABLE = make_crc_table();

inline constexpr std::uint8_t CRC_INIT = 0xFF;

// One table step; both arguments are reduced to their low 8 bits.
constexpr std::uint8_t crc_byte(unsigned old, unsigned b) { return CRC_TABLE[(old ^ b) & 0xFFU]; }

// CRC-8 of `msg`, starting from 0xFF, no final XOR.
std::uint8_t crc(QByteArrayView msg);

// The whole request for `sub` with `params` (at most MAX_PARAMS_LENGTH bytes, else std::length_error).
QByteArray build_request(SubCommand sub, QByteArrayView params);

QByteArray init_request();
QByteArray device_start_request();
// Throws std::invalid_argument when `port` does not fit one byte or `part` is not 5 bytes.
QByteArray sensor_start_request(int port, QByteArrayView part);
// A data request carrying `slice`: its byte count as 4 little-endian bytes, then the bytes.
QByteArray data_request(QByteArrayView slice);
QByteArray reboot_request();

// Reply tests. None reads beyond the end of the payload.
// A status reply (55 01 00 .. 8A sub status) to `sub`, whatever its status.
bool is_status_reply(QByteArrayView payload, SubCommand sub);
// A status reply to `sub` with status 0.
bool is_ack(QByteArrayView payload, SubCommand sub);
// Class 0x8A and sub-command `sub`; only meaningful for a payload that is not an ack of `sub`.
bool is_error_reply(QByteArrayView payload, SubCommand sub);
bool is_connection_event(QByteArrayView payload);
bool is_notice(QByteArrayView payload);
// Byte 6, when the payload has it.
std::optional<std::uint8_t> reply_status(QByteArrayView payload);

} // namespace orvi::protocol
