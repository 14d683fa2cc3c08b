#pragma once

#include "protocol/frames.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

// The device's side of the frames: what a device reads from the requests the updater writes,
// and the replies it sends back. Only the simulated device needs these.
namespace orvi::simulator {

// A status reply as the device sends it: 55 01 00, header CRC, class, sub-command, status, body CRC.
QByteArray build_reply(std::uint8_t cls, std::uint8_t sub, std::uint8_t status);

// One request taken apart.
struct ParsedRequest {
    protocol::SubCommand sub = protocol::SubCommand::Init;
    QByteArray params;
};

// Reassembles requests from the pieces in which they are written. The length field tells
// where a frame ends; start byte, class and both CRCs are checked. A bad frame is reported
// and the buffer dropped, so that the next write starts afresh.
class FrameAssembler final {
public:
    enum class Result { Incomplete, Complete, BadStart, BadHeaderCrc, BadClass, BadBodyCrc, BadSubCommand };

    void append(QByteArrayView piece) { _buffer.append(piece); }
    // Takes the first frame out of the buffer: Complete (and fills `out`) when a whole valid
    // frame has arrived, Incomplete when more bytes are needed, otherwise the fault found
    // (the buffer is then dropped). Bytes after a complete frame stay for the next call.
    Result take(ParsedRequest& out);
    // Bytes of an unfinished frame held so far.
    qsizetype pending() const { return _buffer.size(); }
    void reset() { _buffer.clear(); }

private:
    QByteArray _buffer;
};

} // namespace orvi::simulator
