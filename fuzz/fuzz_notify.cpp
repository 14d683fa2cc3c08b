// Feeds FWUpdater::_notify a sequence of notifications of any content and length, from any
// starting state, and checks after each one that the state machine only moves the way an update
// can move.
//
// Input layout (missing bytes read as zero):
//   byte 0       starting state, modulo 6
//   byte 1       block size: low two bits pick 512, 2048, 6 + (byte >> 2) (small frames), or
//                (byte >> 2) % 6 (a block no larger than the header, so frames carry no bytes)
//   byte 2       flags: bit 0 sensor update, bit 1 connection event already seen,
//                bit 2 the progress callback throws, bit 3 no progress callback
//   bytes 3..6   image size, little-endian
//   bytes 7..10  bytes already sent, little-endian, reduced modulo (image size + 1)
//   then         notifications: one length byte L, then L bytes (0xFF: all the rest of the input)

#include "fuzz_support.h"

#include "protocol/update_state_machine.h"
#include "runtime/log.h"

#include <QString>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace {

using FWUpdater = orvi::protocol::UpdateStateMachine;

constexpr std::uint8_t REST_OF_INPUT = 0xFF;
constexpr int STATE_COUNT = 6;

void prepare_once() {
    static const bool ready = [] {
        // Every error reply is logged; writing those lines to the terminal would slow fuzzing.
        FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
        orvi::set_log_sink([](const QString&) {});
        return true;
    }();
    (void)ready;
}

int block_size_from(std::uint8_t choice) {
    switch (choice & 3U) {
    case 0:
        return 512;
    case 1:
        return 2048;
    case 2:
        return orvi::protocol::PROTOCOL_HEADER_SIZE + (choice >> 2);
    default:
        return (choice >> 2) % orvi::protocol::PROTOCOL_HEADER_SIZE;
    }
}

// The moves a notification may cause; staying put is always allowed.
bool allowed_transition(int from, int to) {
    if (from == to) {
        return true;
    }
    switch (from) {
    case FWUpdater::FW_UPDATE_IDLE:
        return to == FWUpdater::FW_UPDATE_INIT || to == FWUpdater::FW_UPDATE_ERROR;
    case FWUpdater::FW_UPDATE_INIT:
        return to == FWUpdater::FW_UPDATE_START || to == FWUpdater::FW_UPDATE_ERROR;
    case FWUpdater::FW_UPDATE_DATA:
        return to == FWUpdater::FW_UPDATE_REBOOT || to == FWUpdater::FW_UPDATE_ERROR;
    case FWUpdater::FW_UPDATE_REBOOT:
        return to == FWUpdater::FW_UPDATE_ERROR;
    default: // START and ERROR are final for _notify
        return false;
    }
}

// A successful status reply to `sub`, written out byte by byte: 55 01 00 .. 8A sub 00.
// Only such a reply may move the update forward.
bool is_positive_reply(const char* payload, std::size_t size, std::uint8_t sub) {
    const auto at = [payload](std::size_t i) { return static_cast<std::uint8_t>(payload[i]); };
    return size >= 7 && at(0) == 0x55 && at(1) == 0x01 && at(2) == 0x00 && at(4) == 0x8A && at(5) == sub &&
           at(6) == 0x00;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepare_once();
    orvi::fuzz::InputReader in(data, size);

    const int start_state = in.byte() % STATE_COUNT;
    const int block_size = block_size_from(in.byte());
    const std::uint8_t flags = in.byte();
    const qint64 total = in.le32();
    const qint64 sent = static_cast<qint64>(in.le32() % (static_cast<std::uint64_t>(total) + 1));

    const bool progress_throws = (flags & 4U) != 0;
    FWUpdater updater;
    if ((flags & 8U) == 0) {
        updater.progress_cb = [&updater, progress_throws](qint64 acknowledged, qint64 reported_total) {
            FUZZ_CHECK(reported_total == updater.bytes_total);
            FUZZ_CHECK(acknowledged >= 0 && acknowledged <= reported_total);
            FUZZ_CHECK(updater.state == FWUpdater::FW_UPDATE_DATA);
            if (progress_throws) {
                throw std::runtime_error("progress display failed");
            }
        };
    }
    updater.state = start_state;
    updater._block_size = block_size;
    updater._is_sensor = (flags & 1U) != 0;
    updater._conn_evt = (flags & 2U) != 0;
    updater.bytes_total = total;
    updater.bytes_sent = sent;

    const QString sender = QString::fromLatin1(orvi::protocol::DATAOUT_UUID);
    while (!in.empty()) {
        const std::uint8_t length = in.byte();
        const std::uint8_t* piece = nullptr;
        const std::size_t piece_size = in.take(length == REST_OF_INPUT ? in.remaining() : length, piece);
        const auto payload = orvi::fuzz::exact_copy(piece, piece_size);

        const int state_before = updater.state;
        const qint64 sent_before = updater.bytes_sent;
        const bool conn_evt_before = updater._conn_evt;
        updater._rcv_reply = false;

        try {
            updater._notify(sender, QByteArrayView(payload.get(), static_cast<qsizetype>(piece_size)));
        } catch (...) {
            orvi::fuzz::fail("_notify threw");
        }

        const int state_after = updater.state;
        FUZZ_CHECK(updater._rcv_reply);
        FUZZ_CHECK(state_after >= 0 && state_after < STATE_COUNT);
        FUZZ_CHECK(allowed_transition(state_before, state_after));

        FUZZ_CHECK(updater.bytes_total == total);
        FUZZ_CHECK(updater._block_size == block_size);
        FUZZ_CHECK(updater.bytes_sent >= sent_before);
        FUZZ_CHECK(updater.bytes_sent <= updater.bytes_total);
        if (updater.bytes_sent != sent_before) {
            FUZZ_CHECK(state_before == FWUpdater::FW_UPDATE_DATA);
            FUZZ_CHECK(is_positive_reply(payload.get(), piece_size, 0x02));
        }

        if (updater._conn_evt != conn_evt_before) {
            FUZZ_CHECK(!conn_evt_before);
            FUZZ_CHECK(state_before == FWUpdater::FW_UPDATE_IDLE);
        }

        // Forward moves happen only on the matching positive reply.
        if (state_before == FWUpdater::FW_UPDATE_IDLE && state_after == FWUpdater::FW_UPDATE_INIT) {
            FUZZ_CHECK(is_positive_reply(payload.get(), piece_size, 0x00));
        }
        if (state_before == FWUpdater::FW_UPDATE_INIT && state_after == FWUpdater::FW_UPDATE_START) {
            FUZZ_CHECK(is_positive_reply(payload.get(), piece_size, 0x01));
        }
        if (state_before == FWUpdater::FW_UPDATE_DATA && state_after == FWUpdater::FW_UPDATE_REBOOT) {
            FUZZ_CHECK(is_positive_reply(payload.get(), piece_size, 0x02));
            FUZZ_CHECK(updater.bytes_sent == updater.bytes_total);
        }
    }
    return 0;
}
