// Requests built from the input, written in pieces of WRITE_PIECE_SIZE bytes as the updater
// writes them, come out of a FrameAssembler as exactly one Complete frame with the same
// sub-command and parameters, and nothing is left pending. Arguments that cannot be sent are
// refused with the documented exception instead.
//
// Input layout (missing bytes read as zero):
//   byte 0        flags: bit 0 port from all 16 bits (may be out of range), bit 1 part number of
//                 (byte >> 4) & 7 bytes instead of 5, bit 2 long slice
//   bytes 1..2    sensor port: byte 1 alone, or bytes 1..2 as a signed 16-bit value (bit 0)
//   bytes 3..10   part number bytes (the first 5, or as many as bit 1 says)
//   bytes 11..12  length of the long slice, little-endian (bit 2); its bytes repeat the rest
//   then          the slice of image bytes

#include "fuzz_support.h"

#include "protocol/frames.h"
#include "simulator/device_frames.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using orvi::simulator::FrameAssembler;
using orvi::simulator::ParsedRequest;
using orvi::protocol::SubCommand;
using Result = FrameAssembler::Result;

constexpr int PART_SIZE = 5;
constexpr int PART_BYTES_READ = 8;

struct Expected {
    SubCommand sub;
    QByteArray params;
};

QByteArray le32(std::uint32_t value) {
    QByteArray bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.append(static_cast<char>((value >> shift) & 0xFFU));
    }
    return bytes;
}

// Appends `stream` in pieces of WRITE_PIECE_SIZE, taking frames after each piece: they must be
// exactly the frames `expected` lists, in order, all valid, with nothing left pending.
void check_stream(const QByteArray& stream, const std::vector<Expected>& expected) {
    FrameAssembler assembler;
    std::size_t taken = 0;
    for (qsizetype pos = 0; pos < stream.size(); pos += orvi::protocol::WRITE_PIECE_SIZE) {
        const qsizetype piece = std::min<qsizetype>(orvi::protocol::WRITE_PIECE_SIZE, stream.size() - pos);
        const auto copy = orvi::fuzz::exact_copy(reinterpret_cast<const std::uint8_t*>(stream.constData() + pos),
                                                 static_cast<std::size_t>(piece));
        assembler.append(QByteArrayView(copy.get(), piece));
        for (;;) {
            ParsedRequest out;
            const Result result = assembler.take(out);
            if (result == Result::Incomplete) {
                break;
            }
            FUZZ_CHECK(result == Result::Complete);
            FUZZ_CHECK(taken < expected.size());
            FUZZ_CHECK(out.sub == expected[taken].sub);
            FUZZ_CHECK(out.params == expected[taken].params);
            ++taken;
        }
    }
    FUZZ_CHECK(taken == expected.size());
    FUZZ_CHECK(assembler.pending() == 0);
}

void check_request(const QByteArray& request, const Expected& expected) {
    FUZZ_CHECK(request.size() == expected.params.size() + orvi::protocol::REQUEST_OVERHEAD);
    check_stream(request, {expected});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvi::fuzz::InputReader in(data, size);
    const std::uint8_t flags = in.byte();
    const std::uint16_t port_bits = in.le16();
    const int port = (flags & 1U) != 0 ? static_cast<int>(static_cast<std::int16_t>(port_bits)) : (port_bits & 0xFF);
    QByteArray part_bytes;
    for (int i = 0; i < PART_BYTES_READ; ++i) {
        part_bytes.append(static_cast<char>(in.byte()));
    }
    const int part_size = (flags & 2U) != 0 ? (flags >> 4) & 7 : PART_SIZE;
    const QByteArray part = part_bytes.first(part_size);
    const std::uint16_t long_size = in.le16();

    const std::uint8_t* rest = nullptr;
    const std::size_t rest_size = in.take(in.remaining(), rest);
    QByteArray slice(reinterpret_cast<const char*>(rest), static_cast<qsizetype>(rest_size));
    if ((flags & 4U) != 0) {
        QByteArray repeated(long_size, '\0');
        for (qsizetype i = 0; i < repeated.size() && !slice.isEmpty(); ++i) {
            repeated[i] = slice[i % slice.size()];
        }
        slice = repeated;
    }

    std::vector<Expected> sent;
    QByteArray stream;
    const auto add = [&](const QByteArray& request, SubCommand sub, const QByteArray& params) {
        const Expected expected{sub, params};
        check_request(request, expected);
        sent.push_back(expected);
        stream.append(request);
    };

    add(orvi::protocol::init_request(), SubCommand::Init, {});
    add(orvi::protocol::device_start_request(), SubCommand::Start, QByteArray(6, '\0'));

    const bool sendable_sensor = port >= 0 && port <= 255 && part_size == PART_SIZE;
    try {
        const QByteArray request = orvi::protocol::sensor_start_request(port, part);
        FUZZ_CHECK(sendable_sensor);
        add(request, SubCommand::Start, QByteArray(1, static_cast<char>(port)) + part);
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!sendable_sensor);
    }

    const bool sendable_slice = slice.size() + 4 <= orvi::protocol::MAX_PARAMS_LENGTH;
    try {
        const QByteArray request = orvi::protocol::data_request(slice);
        FUZZ_CHECK(sendable_slice);
        add(request, SubCommand::Data, le32(static_cast<std::uint32_t>(slice.size())) + slice);
    } catch (const std::length_error&) {
        FUZZ_CHECK(!sendable_slice);
    }

    add(orvi::protocol::reboot_request(), SubCommand::Reboot, {});

    // The same requests back to back, as one run writes them.
    check_stream(stream, sent);
    return 0;
}
