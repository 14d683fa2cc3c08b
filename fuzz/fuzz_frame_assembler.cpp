// FrameAssembler on arbitrary bytes written in pieces of arbitrary sizes.
//
// 1. The stream is appended piece by piece and frames are taken after every piece until the
//    assembler needs more bytes. Every result is compared with a reference reading of the bytes
//    held (bit-wise CRC, not the table), every Complete frame must re-encode with build_request
//    to exactly the bytes that were fed for it, and pending() must always equal the bytes held.
// 2. A valid request built from the input, with one byte changed, is never accepted: appended
//    whole it gives BadStart, BadHeaderCrc or BadBodyCrc according to where the change is;
//    appended in pieces no Complete frame ever covers the changed byte.
//
// Input layout (missing bytes read as zero):
//   byte 0       bits 0..4: K, the number of piece sizes at the end of the input;
//                bits 5..6: sub-command of the request of check 2
//   bytes 1..2   position of the changed byte, little-endian, modulo the request's size
//   byte 3       XOR mask of the change (0 stands for 0xFF)
//   then         the stream; its first MAX_FLIP_PARAMS bytes are also the request's parameters
//   last K bytes piece sizes, used in turn; 0 is an empty append (no sizes: one piece)

#include "fuzz_support.h"

#include "simulator/device_frames.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <vector>

namespace {

using orvi::simulator::FrameAssembler;
using orvi::simulator::ParsedRequest;
using orvi::protocol::SubCommand;
using Result = FrameAssembler::Result;

constexpr std::size_t MAX_FLIP_PARAMS = 1024;
constexpr std::uint8_t START = 0xAA;
constexpr std::uint8_t CLASS = 0x8A;
constexpr std::uint8_t LAST_SUB = 0x03;
constexpr qsizetype OVERHEAD = 7;

std::uint8_t at(const QByteArray& bytes, qsizetype i) { return static_cast<std::uint8_t>(bytes[i]); }

// What take() must answer for the bytes `held`, worked out independently of FrameAssembler.
Result expected_result(const QByteArray& held, qsizetype& frame_size) {
    frame_size = 0;
    if (held.isEmpty()) {
        return Result::Incomplete;
    }
    if (at(held, 0) != START) {
        return Result::BadStart;
    }
    if (held.size() < 4) {
        return Result::Incomplete;
    }
    if (orvi::fuzz::reference_crc8(held.constData() + 1, 2) != at(held, 3)) {
        return Result::BadHeaderCrc;
    }
    const qsizetype params_size = at(held, 1) | (qsizetype{at(held, 2)} << 8);
    frame_size = params_size + OVERHEAD;
    if (held.size() < frame_size) {
        return Result::Incomplete;
    }
    const auto body_size = static_cast<std::size_t>(params_size + 2);
    if (orvi::fuzz::reference_crc8(held.constData() + 4, body_size) != at(held, frame_size - 1)) {
        return Result::BadBodyCrc;
    }
    if (at(held, 4) != CLASS) {
        return Result::BadClass;
    }
    if (at(held, 5) > LAST_SUB) {
        return Result::BadSubCommand;
    }
    return Result::Complete;
}

// A FrameAssembler with a copy of the bytes it should hold, and the stream offset of the
// first of them, checked after every call.
class CheckedAssembler {
public:
    // Called for every Complete frame with its offset in the stream and its size.
    using OnComplete = std::function<void(std::size_t offset, qsizetype size)>;

    explicit CheckedAssembler(OnComplete on_complete = {}) : _on_complete(std::move(on_complete)) {}

    void feed(const std::uint8_t* piece, std::size_t size) {
        const auto copy = orvi::fuzz::exact_copy(piece, size);
        _assembler.append(QByteArrayView(copy.get(), static_cast<qsizetype>(size)));
        _held.append(copy.get(), static_cast<qsizetype>(size));
        _fed += size;
        FUZZ_CHECK(_assembler.pending() == _held.size());
        take_all();
    }

private:
    void take_all() {
        // Each pass either ends the loop or removes at least one byte, so this ends.
        for (;;) {
            qsizetype frame_size = 0;
            const Result expected = expected_result(_held, frame_size);
            ParsedRequest out;
            const Result result = _assembler.take(out);
            FUZZ_CHECK(result == expected);
            if (result == Result::Incomplete) {
                FUZZ_CHECK(_assembler.pending() == _held.size());
                return;
            }
            if (result != Result::Complete) {
                // A bad frame drops everything held.
                FUZZ_CHECK(_assembler.pending() == 0);
                _held.clear();
                _offset = _fed;
                continue;
            }
            FUZZ_CHECK(out.params.size() + OVERHEAD == frame_size);
            FUZZ_CHECK(static_cast<std::uint8_t>(out.sub) <= LAST_SUB);
            FUZZ_CHECK(orvi::protocol::build_request(out.sub, out.params) == _held.first(frame_size));
            if (_on_complete) {
                _on_complete(_offset, frame_size);
            }
            _held.remove(0, frame_size);
            _offset += static_cast<std::size_t>(frame_size);
            FUZZ_CHECK(_assembler.pending() == _held.size());
        }
    }

    FrameAssembler _assembler;
    QByteArray _held;
    std::size_t _offset = 0; // stream offset of _held[0]
    std::size_t _fed = 0;    // bytes appended so far
    OnComplete _on_complete;
};

// Appends `stream` in pieces of the given sizes, used in turn (all at once when there are none).
void feed_in_pieces(CheckedAssembler& assembler, const std::uint8_t* stream, std::size_t size,
                    const std::vector<std::size_t>& piece_sizes) {
    if (piece_sizes.empty()) {
        assembler.feed(stream, size);
        return;
    }
    std::size_t pos = 0;
    std::size_t next = 0;
    std::size_t empty_in_a_row = 0;
    while (pos < size) {
        std::size_t piece = piece_sizes[next++ % piece_sizes.size()];
        if (piece > size - pos) {
            piece = size - pos;
        }
        assembler.feed(stream + pos, piece);
        pos += piece;
        // All sizes zero: finish with one piece rather than loop for ever.
        empty_in_a_row = piece == 0 ? empty_in_a_row + 1 : 0;
        if (empty_in_a_row > piece_sizes.size()) {
            assembler.feed(stream + pos, size - pos);
            return;
        }
    }
}

void check_changed_request(SubCommand sub, const std::uint8_t* params, std::size_t params_size, std::size_t position,
                           std::uint8_t mask, const std::vector<std::size_t>& piece_sizes) {
    const QByteArray request = orvi::protocol::build_request(
        sub, QByteArrayView(reinterpret_cast<const char*>(params), static_cast<qsizetype>(params_size)));
    FUZZ_CHECK(request.size() == static_cast<qsizetype>(params_size) + OVERHEAD);
    qsizetype frame_size = 0;
    FUZZ_CHECK(expected_result(request, frame_size) == Result::Complete);
    FUZZ_CHECK(frame_size == request.size());

    const auto changed_at = static_cast<qsizetype>(position % static_cast<std::size_t>(request.size()));
    QByteArray changed = request;
    changed[changed_at] = static_cast<char>(at(changed, changed_at) ^ (mask == 0 ? 0xFFU : mask));

    FrameAssembler whole;
    whole.append(changed);
    ParsedRequest out;
    const Result result = whole.take(out);
    if (changed_at == 0) {
        FUZZ_CHECK(result == Result::BadStart);
    } else if (changed_at < 4) {
        FUZZ_CHECK(result == Result::BadHeaderCrc);
    } else {
        FUZZ_CHECK(result == Result::BadBodyCrc);
    }
    FUZZ_CHECK(whole.pending() == 0);

    CheckedAssembler pieces([changed_at](std::size_t offset, qsizetype size) {
        const auto first = static_cast<qsizetype>(offset);
        FUZZ_CHECK(changed_at < first || changed_at >= first + size);
    });
    feed_in_pieces(pieces, reinterpret_cast<const std::uint8_t*>(changed.constData()),
                   static_cast<std::size_t>(changed.size()), piece_sizes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvi::fuzz::InputReader in(data, size);
    const std::uint8_t control = in.byte();
    const std::size_t position = in.le16();
    const std::uint8_t mask = in.byte();

    std::size_t size_count = control & 0x1FU;
    if (size_count > in.remaining()) {
        size_count = in.remaining();
    }
    const std::uint8_t* stream = nullptr;
    const std::size_t stream_size = in.take(in.remaining() - size_count, stream);
    std::vector<std::size_t> piece_sizes;
    while (!in.empty()) {
        piece_sizes.push_back(in.byte());
    }

    CheckedAssembler assembler;
    feed_in_pieces(assembler, stream, stream_size, piece_sizes);

    const auto sub = static_cast<SubCommand>((control >> 5) & 3U);
    check_changed_request(sub, stream, stream_size < MAX_FLIP_PARAMS ? stream_size : MAX_FLIP_PARAMS, position, mask,
                          piece_sizes);
    return 0;
}
