#pragma once

// Every step of an update against every kind of fault: how the run must end, and the log line that
// says why. The run's test drives each row against the run; the window's test drives it through
// the window for what only the window adds (one dialog, the buttons, the link closed).
#include "simulator/simulated_central.h"

#include <QByteArray>
#include <QString>
#include <QTest>

#include <cstdint>

namespace orvi::test::faults {

using simulator::SimFault;
using simulator::SimStep;

// The image: three sensor frames, A (bytes 0 to 505), B (506 to 1011) and C (1012 to 1399).
inline constexpr int FRAME_BYTES = 506;
inline constexpr int IMAGE_BYTES = 1400;

// The image's bytes: no two frames alike, so that a frame taken twice shows in what the device holds.
inline QByteArray image() {
    QByteArray bytes(IMAGE_BYTES, '\0');
    for (int i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 13 + 1) & 0xFF);
    }
    return bytes;
}

enum class Ending { Done, Error };

struct Step {
    const char* name;
    SimStep step;
    int frame; // the data frame, 0-based, resent frames counted
};

inline const Step CONNECT{"connect", SimStep::Connect, 0};
inline const Step ENABLE{"enabling notifications", SimStep::EnableNotifications, 0};
inline const Step EVENT{"connection event", SimStep::ConnectionEvent, 0};
inline const Step INIT{"init", SimStep::Init, 0};
inline const Step START{"start", SimStep::Start, 0};
inline const Step FIRST{"first data frame", SimStep::Data, 0};
inline const Step MIDDLE{"middle data frame", SimStep::Data, 1};
inline const Step LAST{"last data frame", SimStep::Data, 2};
inline const Step REBOOT{"reboot request", SimStep::Reboot, 0};
inline const Step GRACE{"grace second", SimStep::Grace, 0};
inline const Step DISABLE{"disabling notifications", SimStep::DisableNotifications, 0};

// One row: a fault at one step, how the update ends, and the log line that says why.
struct Case {
    Step step;
    SimFault fault;
    Ending ending;
    const char* key;          // a log line without its time stamp; {address} stands for the device's
    std::uint8_t status = 33; // the status of an ErrorStatus fault
    const char* held = "ABC"; // after Done: the frames the device holds, in order
};

// Log lines that several rows expect.
inline constexpr char UPLOADED[] = "Firmware upload and validation complete. Rebooting device\u2026";
inline constexpr char REBOOTED[] = "The device closed the link to reboot";
inline constexpr char LOST[] = "Update failed: Device disconnected";
inline constexpr char LOST_CONNECTING[] = "Update failed: Device {address} disconnected while connecting";
inline constexpr char WRITE_FAILED[] = "Update failed: Write to the device failed (GATT error)";
inline constexpr char ENABLE_FAILED[] = "Update failed: Failed enabling notifications (GATT error)";
inline constexpr char DISABLE_FAILED[] = "Could not disable notifications after the reboot request: Failed disabling notifications (GATT error)";
inline constexpr char IDLE_NOTICE[] = "FW UPDATE error (idle): 5"; // the notice's status byte, read as an error
inline constexpr char NO_START_REPLY[] = "No reply to the start request within 0.3 s";
inline constexpr char IMAGE_CRC[] = "Invalid FW image CRC";

using enum SimFault;
using enum Ending;

inline const Case CASES[] = {
    // Only a failure to connect strikes here; the device has no notification to spoil yet.
    {CONNECT, LinkLoss, Error, LOST_CONNECTING},
    {CONNECT, Silence, Error, "Update failed: Timed out connecting to {address}"},
    {CONNECT, WriteFails, Error, LOST_CONNECTING},
    {CONNECT, ShortPayload, Done, UPLOADED},
    {CONNECT, Garbage, Done, UPLOADED},
    {CONNECT, ErrorStatus, Done, UPLOADED},
    {CONNECT, Notice, Done, UPLOADED},

    // Any fault of the GATT operation but silence and link loss is its failure.
    {ENABLE, LinkLoss, Error, LOST},
    {ENABLE, Silence, Error, "Update failed: Timed out enabling notifications"},
    {ENABLE, WriteFails, Error, ENABLE_FAILED},
    {ENABLE, ShortPayload, Error, ENABLE_FAILED},
    {ENABLE, Garbage, Error, ENABLE_FAILED},
    {ENABLE, ErrorStatus, Error, ENABLE_FAILED},
    {ENABLE, Notice, Error, ENABLE_FAILED},

    // No write to fail; a connection event with a status is still the event.
    {EVENT, LinkLoss, Error, LOST},
    {EVENT, Silence, Error, "No connection event from the device within 0.3 s"},
    {EVENT, WriteFails, Done, UPLOADED},
    {EVENT, ShortPayload, Error, "FW UPDATE error (idle): N/A"},
    {EVENT, Garbage, Error, "FW UPDATE error (idle): 3"},
    {EVENT, ErrorStatus, Done, UPLOADED},
    {EVENT, Notice, Error, IDLE_NOTICE},
    {EVENT, NoticeFirst, Error, IDLE_NOTICE}, // before init, any notification but the event is an error

    {INIT, LinkLoss, Error, LOST},
    {INIT, Silence, Error, "No reply to the init request within 0.3 s"},
    {INIT, WriteFails, Error, WRITE_FAILED},
    {INIT, ShortPayload, Error, "FW UPDATE error (idle): N/A"},
    {INIT, Garbage, Error, "FW UPDATE error (idle): 3"},
    {INIT, ErrorStatus, Error, "FW UPDATE error (idle): 33"},
    {INIT, Notice, Error, IDLE_NOTICE},
    {INIT, NoticeFirst, Error, IDLE_NOTICE}, // the acknowledgement that follows comes too late

    // A short payload or a notice is passed over while the start reply is awaited.
    {START, LinkLoss, Error, LOST},
    {START, Silence, Error, NO_START_REPLY},
    {START, WriteFails, Error, WRITE_FAILED},
    {START, ShortPayload, Error, NO_START_REPLY},
    {START, Garbage, Error, "Error FW UPDATE START, error: 3"},
    {START, ErrorStatus, Error, "Error FW UPDATE START, error: 33"},
    {START, Notice, Error, NO_START_REPLY},
    {START, NoticeFirst, Done, UPLOADED},

    // A short payload or a notice makes the run send the frame again. A notice before the real
    // acknowledgement does too, but the device had taken the frame, and a data frame carries no
    // offset: the device takes the frame twice, its late acknowledgement then counts for the
    // resend, and the resend's for the next frame, which is never sent. The run cannot see
    // this and ends in "Done" with a wrong image on the device.
    {FIRST, LinkLoss, Error, LOST},
    {FIRST, Silence, Error, "No reply to the data frame at offset 0 within 0.3 s"},
    {FIRST, WriteFails, Error, WRITE_FAILED},
    {FIRST, ShortPayload, Done, UPLOADED},
    {FIRST, Garbage, Error, "Error send FW image frame, error: 3"},
    {FIRST, ErrorStatus, Error, "Error send FW image frame, error: 33"},
    {FIRST, Notice, Done, UPLOADED},
    {FIRST, NoticeFirst, Done, UPLOADED, 33, "AAC"},

    {MIDDLE, LinkLoss, Error, LOST},
    {MIDDLE, Silence, Error, "No reply to the data frame at offset 506 within 0.3 s"},
    {MIDDLE, WriteFails, Error, WRITE_FAILED},
    {MIDDLE, ShortPayload, Done, UPLOADED},
    {MIDDLE, Garbage, Error, "Error send FW image frame, error: 3"},
    {MIDDLE, ErrorStatus, Error, "Error send FW image frame, error: 33"},
    {MIDDLE, Notice, Done, UPLOADED},
    {MIDDLE, NoticeFirst, Done, UPLOADED, 33, "ABB"},

    {LAST, LinkLoss, Error, LOST},
    {LAST, Silence, Error, "No reply to the data frame at offset 1012 within 0.3 s"},
    {LAST, WriteFails, Error, WRITE_FAILED},
    {LAST, ShortPayload, Done, UPLOADED},
    {LAST, Garbage, Error, "Error send FW image frame, error: 3"},
    {LAST, ErrorStatus, Error, "Error send FW image frame, error: 33"},
    {LAST, Notice, Done, UPLOADED},
    {LAST, NoticeFirst, Done, UPLOADED, 33, "ABCC"},

    // The run does not wait for the reply to the reboot request: only an "invalid image CRC"
    // that arrives within the grace second makes it a failure. The link lost before the device
    // confirms the request is an error.
    {REBOOT, LinkLoss, Error, LOST},
    {REBOOT, Silence, Done, UPLOADED},
    {REBOOT, WriteFails, Error, WRITE_FAILED},
    {REBOOT, ShortPayload, Done, UPLOADED},
    {REBOOT, Garbage, Done, UPLOADED},
    {REBOOT, ErrorStatus, Done, UPLOADED},
    {REBOOT, ErrorStatus, Error, IMAGE_CRC, 41},
    {REBOOT, Notice, Done, UPLOADED},
    {REBOOT, NoticeFirst, Done, UPLOADED},
    // The device took the request and dropped the link before confirming it: nobody can tell
    // whether it took it, so the window calls it an error.
    {REBOOT, TakenThenLinkLoss, Error, LOST},

    // Just after the reply to the reboot request: a dropped link is the reboot; an extra reply
    // "invalid image CRC" (ErrorStatus 41 strikes with a reboot reply here) is a failure.
    {GRACE, LinkLoss, Done, REBOOTED},
    {GRACE, Silence, Done, UPLOADED},
    {GRACE, WriteFails, Done, UPLOADED},
    {GRACE, ShortPayload, Done, UPLOADED},
    {GRACE, Garbage, Done, UPLOADED},
    {GRACE, ErrorStatus, Done, UPLOADED},
    {GRACE, ErrorStatus, Error, IMAGE_CRC, 41},
    {GRACE, Notice, Done, UPLOADED},
    {GRACE, NoticeFirst, Done, UPLOADED},

    // After the grace the device holds the image and was asked to reboot: a dropped link is the
    // reboot, and a failed operation on a link still up is housekeeping, logged, still Done.
    {DISABLE, LinkLoss, Done, REBOOTED},
    {DISABLE, Silence, Done, "Could not disable notifications after the reboot request: Timed out disabling notifications"},
    {DISABLE, WriteFails, Done, DISABLE_FAILED},
    {DISABLE, ShortPayload, Done, DISABLE_FAILED},
    {DISABLE, Garbage, Done, DISABLE_FAILED},
    {DISABLE, ErrorStatus, Done, DISABLE_FAILED},
    {DISABLE, Notice, Done, DISABLE_FAILED},
};

inline const char* fault_name(SimFault fault) {
    switch (fault) {
    case LinkLoss:
        return "link loss";
    case Silence:
        return "silence";
    case WriteFails:
        return "failing write";
    case ShortPayload:
        return "short payload";
    case Garbage:
        return "garbage";
    case ErrorStatus:
        return "error status";
    case Notice:
        return "04/05 notice";
    case NoticeFirst:
        return "04/05 notice, then the reply";
    case TakenThenLinkLoss:
        return "taken, then link loss";
    }
    return "?";
}

// The frames named by `frames` ("ABC" is the whole `image`), in that order.
inline QByteArray frames_of(const QByteArray& image, const char* frames) {
    QByteArray out;
    for (const char* f = frames; *f != '\0'; ++f) {
        out += image.mid((*f - 'A') * FRAME_BYTES, FRAME_BYTES);
    }
    return out;
}

// The table as a test's data, one row per case, for a device at `address` sent `image`: the step,
// its frame, the fault, its status, whether the run ends Done, the key line and (after a Done) the
// bytes the device holds.
inline void add_rows(const QString& address, const QByteArray& image) {
    QTest::addColumn<SimStep>("step");
    QTest::addColumn<int>("frame");
    QTest::addColumn<SimFault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("held");
    for (const Case& c : CASES) {
        const QString key = QString::fromUtf8(c.key).replace(QStringLiteral("{address}"), address);
        const QByteArray tail = c.status == 33 ? QByteArray() : " " + QByteArray::number(c.status);
        QTest::addRow("%s: %s%s", c.step.name, fault_name(c.fault), tail.constData())
            << c.step.step << c.step.frame << c.fault << int(c.status) << (c.ending == Ending::Done) << key
            << frames_of(image, c.held);
    }
}

} // namespace orvi::test::faults

Q_DECLARE_METATYPE(orvi::simulator::SimStep)
Q_DECLARE_METATYPE(orvi::simulator::SimFault)
