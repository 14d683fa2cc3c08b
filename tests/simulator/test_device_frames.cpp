/*
 * Drives FrameAssembler in cycles of append() and take(): bytes go in as they arrive, and take()
 * answers Incomplete, Complete with the request filled in, or the reason a frame is refused. One
 * assembler serves several takes, so each test also checks what stays buffered between them. For
 * the other direction, build_reply() output goes to the protocol's own reply predicates.
 */
#include "simulator/device_frames.h"
#include "support/bytes.h"

#include <QTest>

using namespace orvi::protocol;
using namespace orvi::simulator;

// The device's side of the frames: replies a device sends pass the updater's reply tests, and
// requests written in pieces come back whole, with every kind of bad frame refused.
class TestDeviceFrames : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void replies_built_for_a_device_pass_the_tests() {
        const QByteArray ack = build_reply(FW_UPDATE_CLASS, 0x02, 0x00);
        // Start byte 55, length 01 00 (low byte first, one byte after the sub-command), header CRC
        // C2, class 8A, sub-command 02, status 00, body CRC 8D.
        QCOMPARE(spaced(ack), QStringLiteral("55 01 00 C2 8A 02 00 8D"));
        QVERIFY(is_ack(ack, SubCommand::Data));
        QVERIFY(is_connection_event(build_reply(CONNECTION_EVENT_CLASS, CONNECTION_EVENT_SUB, 0)));
        QVERIFY(is_notice(build_reply(NOTICE_CLASS, NOTICE_SUB, 5)));
    }

    void assembler_rebuilds_frames_from_pieces() {
        const QByteArray image(1000, '\x33');
        const QByteArray frame = data_request(image.first(506));
        FrameAssembler assembler;
        ParsedRequest request;
        // Four header bytes, class, sub-command, 510 parameter bytes and the body CRC make 517
        // bytes, so the pieces are 240, 240 and 37. Taking before each append shows that an
        // unfinished frame is neither reported nor lost.
        for (qsizetype at = 0; at < frame.size(); at += 240) {
            QCOMPARE(assembler.take(request), FrameAssembler::Result::Incomplete);
            assembler.append(QByteArrayView(frame).sliced(at, std::min<qsizetype>(240, frame.size() - at)));
        }
        QCOMPARE(assembler.take(request), FrameAssembler::Result::Complete);
        QCOMPARE(request.sub, SubCommand::Data);
        // Four bytes come before the 506 of image data in the parameters, hence 510 and the slice
        // at 4.
        QCOMPARE(request.params.size(), 510);
        QCOMPARE(request.params.sliced(4), image.first(506));
        QCOMPARE(assembler.pending(), 0);
    }

    void assembler_keeps_bytes_of_the_next_frame() {
        FrameAssembler assembler;
        ParsedRequest request;
        assembler.append(init_request() + reboot_request().first(3));
        QCOMPARE(assembler.take(request), FrameAssembler::Result::Complete);
        QCOMPARE(request.sub, SubCommand::Init);
        // Three bytes do not even fill the header; they must survive this call, since only the
        // rest is appended next.
        QCOMPARE(assembler.take(request), FrameAssembler::Result::Incomplete);
        assembler.append(reboot_request().sliced(3));
        QCOMPARE(assembler.take(request), FrameAssembler::Result::Complete);
        QCOMPARE(request.sub, SubCommand::Reboot);
    }

    void assembler_rejects_bad_frames_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("result");
        using R = FrameAssembler::Result;
        QByteArray bad_body = init_request();
        // Flipping one bit always changes the byte, and index 6 lies beyond the header, whose CRC
        // still matches.
        bad_body[6] = char(bad_body[6] ^ 1);
        QByteArray bad_header = device_start_request();
        bad_header[3] = 0;
        QTest::newRow("start byte") << hex("AB 00 00 D7 8A 00 E3") << int(R::BadStart);
        QTest::newRow("header CRC") << bad_header << int(R::BadHeaderCrc);
        QTest::newRow("body CRC") << bad_body << int(R::BadBodyCrc);
        const QByteArray other_class = hex("8B 00");
        // The body CRC is computed for the altered class, so the class alone is wrong and a CRC
        // error cannot hide it.
        QTest::newRow("class") << (hex("AA 00 00 D7") + other_class + char(crc(other_class))) << int(R::BadClass);
        const QByteArray sub4 = hex("8A 04");
        QTest::newRow("sub-command") << (hex("AA 00 00 D7") + sub4 + char(crc(sub4))) << int(R::BadSubCommand);
    }
    void assembler_rejects_bad_frames() {
        QFETCH(QByteArray, frame);
        QFETCH(int, result);
        FrameAssembler assembler;
        ParsedRequest request;
        assembler.append(frame);
        QCOMPARE(int(assembler.take(request)), result);
        // A refused frame leaves nothing buffered, or its remains would be read as the start of
        // the next one.
        QCOMPARE(assembler.pending(), 0);
        assembler.append(init_request()); // a good frame after a bad one is read normally
        QCOMPARE(assembler.take(request), FrameAssembler::Result::Complete);
    }
};

QTEST_GUILESS_MAIN(TestDeviceFrames)
#include "test_device_frames.moc"
