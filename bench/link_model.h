#pragma once

// What an update puts on the link, counted with the request builders the run itself uses: the
// requests, the writes they take (pieces of at most WRITE_PIECE_SIZE) and the replies the run
// waits for. The benchmarks set measured times beside the link's own time built from these.

#include "protocol/frames.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>

namespace orvi::bench {

inline int pieces(qsizetype request_size) {
    return int((request_size + protocol::WRITE_PIECE_SIZE - 1) / protocol::WRITE_PIECE_SIZE);
}

struct LinkCounts {
    int frames = 0;      // data frames
    int requests = 0;    // init, start, data frames, reboot
    int writes = 0;      // writes to the request characteristic
    int reply_waits = 0; // connection event, init, start, every data frame
};

// An update of `image_size` bytes in blocks of `block_size`; a sensor's start request carries
// `port` and `part`.
inline LinkCounts count_link(bool sensor, qsizetype image_size, int block_size, int port, const QByteArray& part) {
    LinkCounts c;
    auto request = [&](qsizetype size) {
        c.requests += 1;
        c.writes += pieces(size);
    };
    request(protocol::init_request().size());
    request(sensor ? protocol::sensor_start_request(port, part).size() : protocol::device_start_request().size());
    const qsizetype per_frame = block_size - protocol::PROTOCOL_HEADER_SIZE;
    for (qsizetype at = 0; at < image_size; at += per_frame) {
        request(protocol::data_request(QByteArray(std::min(per_frame, image_size - at), '\0')).size());
        c.frames += 1;
    }
    request(protocol::reboot_request().size());
    c.reply_waits = 1 + 2 + c.frames;
    return c;
}

// The link's own time on the simulated link, for an update that puts `c` on it: every GATT
// operation (each write, enabling and disabling notifications) takes one `interval`, every reply
// comes one `interval` after what it answers and is seen as it arrives, and the reboot grace is
// waited in full.
inline std::chrono::microseconds simulated_link_time(const LinkCounts& c, std::chrono::microseconds interval,
                                                     std::chrono::microseconds grace) {
    return interval * (c.writes + 2 + c.reply_waits) + grace;
}

// The link's time on real hardware at connection interval `interval`: a write with response takes
// about two intervals (the request in one connection event, the response in the next), as do
// enabling and disabling notifications (a descriptor write each); a reply's notification comes in
// the connection event after what it answers, one interval; the reboot grace is waited in full.
// Arithmetic on the interval alone: no retransmission, one ATT operation in flight, a device that
// answers within the interval.
inline std::chrono::microseconds hardware_link_time(const LinkCounts& c, std::chrono::microseconds interval,
                                                    std::chrono::microseconds grace) {
    return interval * (2 * (c.writes + 2) + c.reply_waits) + grace;
}

} // namespace orvi::bench
