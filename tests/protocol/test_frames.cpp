/*
 * Checks the CRC, the request builders and the reply classifiers against fixed bytes. A request is
 * AA, a little-endian length, a CRC of that length, 8A, the subcommand, its arguments, and a
 * closing CRC that runs from 8A to the last argument byte. Table-driven tests come in pairs: QTest
 * runs the _data slot to fill a table, then calls the slot of the same name once per row, where
 * QFETCH reads the columns by name. The slots share no state, so their order does not matter.
 */
#include "protocol/frames.h"
#include "support/bytes.h"

#include <QTest>
#include <QtEndian>

using namespace orvi::protocol;

class TestFrames : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void crc_check_values_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("expected");
        QTest::newRow("123456789") << QByteArray("123456789") << 0xFB;
        QTest::newRow("abc") << QByteArray("abc") << 0x74;
        QTest::newRow("00 00") << hex("00 00") << 0xD7;
        // With no input the register keeps its starting value, so this row pins the start at FF.
        QTest::newRow("no bytes") << QByteArray() << 0xFF;
        // The L rows are the two length bytes of a frame header. Their results come back as byte 3
        // of the frames in requests_data: D7, 83 and A9.
        QTest::newRow("L = 0") << hex("00 00") << 0xD7;
        QTest::newRow("L = 4") << hex("04 00") << 0x83;
        QTest::newRow("L = 6") << hex("06 00") << 0xA9;
    }
    void crc_check_values() {
        QFETCH(QByteArray, input);
        QFETCH(int, expected);
        QCOMPARE(int(crc(input)), expected);
    }

    void crc_table_entries() {
        QCOMPARE(int(CRC_TABLE[0]), 0x00);
        QCOMPARE(int(CRC_TABLE[1]), 0x07);
        QCOMPARE(int(CRC_TABLE[2]), 0x0E);
        QCOMPARE(int(CRC_TABLE[128]), 0x89);
        QCOMPARE(int(CRC_TABLE[255]), 0xF3);
        // Entry i is the CRC of byte i from a zero register, computed bit by bit here.
        for (unsigned i = 0; i < 256; ++i) {
            // For i = 128 the top bit is set, so the first step gives 00 ^ 07 = 07. Five plain
            // shifts lead to E0, and the last two steps give C7 and 89, the value checked above.
            unsigned reg = i;
            for (int b = 0; b < 8; ++b) {
                reg = (reg & 0x80U) ? ((reg << 1) ^ 0x07U) & 0xFFU : (reg << 1) & 0xFFU;
            }
            QCOMPARE(unsigned(CRC_TABLE[i]), reg);
        }
    }

    void crc_byte_uses_low_eight_bits() {
        QCOMPARE(crc_byte(0x1FF, 0x100), crc_byte(0xFF, 0x00));
        // Cut to eight bits the arguments are 00 and 01. Their XOR is 1, which selects entry 1.
        QCOMPARE(crc_byte(0x300, 0x201), CRC_TABLE[1]);
    }

    void requests_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QByteArray>("expected");
        // The length counts what follows the subcommand, without the closing CRC: 0 for init, 6
        // for a start (one port byte and five part bytes), and 7 for three data bytes, because
        // their four-byte count is included.
        QTest::newRow("init") << init_request() << hex("AA 00 00 D7 8A 00 E3");
        QTest::newRow("device start") << device_start_request() << hex("AA 06 00 A9 8A 01 00 00 00 00 00 00 05");
        QTest::newRow("sensor start, port 1") << sensor_start_request(1, hex("1F 0A 33 B7 02"))
                                              << hex("AA 06 00 A9 8A 01 01 1F 0A 33 B7 02 C4");
        QTest::newRow("data 01 02 03") << data_request(hex("01 02 03"))
                                       << hex("AA 07 00 BC 8A 02 03 00 00 00 01 02 03 00");
        QTest::newRow("data, no bytes") << data_request({}) << hex("AA 04 00 83 8A 02 00 00 00 00 9A");
        QTest::newRow("reboot") << reboot_request() << hex("AA 00 00 D7 8A 03 EA");
    }
    void requests() {
        QFETCH(QByteArray, frame);
        QFETCH(QByteArray, expected);
        QCOMPARE(spaced(frame), spaced(expected));
    }

    void full_data_frames_data() {
        QTest::addColumn<int>("block_size");
        QTest::addColumn<int>("frame_size");
        QTest::newRow("sensor block") << 512 << 517;
        QTest::newRow("device block") << 2048 << 2053;
    }
    void full_data_frames() {
        QFETCH(int, block_size);
        QFETCH(int, frame_size);
        // The expected sizes need a PROTOCOL_HEADER_SIZE of 6: a 512-byte block carries 506 image
        // bytes, and 11 bytes of framing make 517. A 2048-byte block carries 2042 and gives 2053.
        const QByteArray slice(block_size - PROTOCOL_HEADER_SIZE, '\x5A');
        const QByteArray frame = data_request(slice);
        QCOMPARE(frame.size(), frame_size);
        const int l = slice.size() + 4;
        // For 506 bytes L is 510, sent as FE 01. Without the quint8 casts a signed char would
        // widen FE to -2 and spoil the result.
        QCOMPARE(int(quint8(frame[1])) | (int(quint8(frame[2])) << 8), l);
        QCOMPARE(quint8(frame[3]), crc(frame.mid(1, 2)));
        QCOMPARE(qFromLittleEndian<quint32>(frame.constData() + 6), quint32(slice.size()));
        QCOMPARE(frame.sliced(10, slice.size()), slice);
        // The 5 bytes left out are the four before 8A and the closing CRC itself.
        QCOMPARE(quint8(frame.back()), crc(frame.mid(4, frame.size() - 5)));
    }

    void sensor_start_rejects_what_does_not_fit_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("part");
        // 256 and -1 are the nearest values outside one byte. Narrowed without a check they would
        // become ports 0 and 255, which are both valid.
        QTest::newRow("port 256") << 256 << hex("1F 0A 33 B7 02");
        QTest::newRow("port -1") << -1 << hex("1F 0A 33 B7 02");
        QTest::newRow("part of 4 bytes") << 1 << hex("1F 0A 33 B7");
        QTest::newRow("part of 6 bytes") << 1 << hex("1F 0A 33 B7 02 00");
    }
    void sensor_start_rejects_what_does_not_fit() {
        QFETCH(int, port);
        QFETCH(QByteArray, part);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, sensor_start_request(port, part));
    }

    void sensor_start_port_bounds() {
        QCOMPARE(quint8(sensor_start_request(0, QByteArray(5, 0))[6]), 0);
        QCOMPARE(quint8(sensor_start_request(255, QByteArray(5, 0))[6]), 255);
    }

    void reply_tests_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("ack_data");
        QTest::addColumn<bool>("error_data");
        QTest::addColumn<bool>("conn_event");
        QTest::addColumn<bool>("notice");
        // is_error_reply is true for an ack as well: in these rows it follows bytes 4 and 5 (8A
        // and the subcommand), whatever the status. Code that tells the two apart has to ask
        // is_ack first.
        QTest::newRow("ack of data") << hex("55 01 00 00 8A 02 00") << true << true << false << false;
        QTest::newRow("ack of data, longer, any header CRC") << hex("55 01 00 77 8A 02 00 12 34") << true << true
                                                             << false << false;
        QTest::newRow("error 10 to data") << hex("55 01 00 00 8A 02 0A") << false << true << false << false;
        QTest::newRow("zero status, length 02 00") << hex("55 02 00 00 8A 02 00") << false << true << false << false;
        QTest::newRow("zero status, wrong start byte") << hex("54 01 00 00 8A 02 00") << false << true << false
                                                       << false;
        QTest::newRow("ack of init is no ack of data") << hex("55 01 00 00 8A 00 00") << false << false << false
                                                       << false;
        QTest::newRow("6 bytes that look like an ack") << hex("55 01 00 00 8A 02") << false << true << false << false;
        QTest::newRow("connection event") << hex("55 05 00 00 06 01 07") << false << false << true << false;
        QTest::newRow("connection event, 6 bytes") << hex("55 05 00 00 06 01") << false << false << false << false;
        QTest::newRow("connection event needs 55") << hex("00 05 00 00 06 01 07") << false << false << false << false;
        QTest::newRow("notice") << hex("55 01 00 00 04 05 05") << false << false << false << true;
        // A notice is known from bytes 4 and 5 alone, so six bytes are enough and the start byte
        // is free. A connection event needs 55 and a seventh byte.
        QTest::newRow("notice, 6 bytes, any start") << hex("00 00 00 00 04 05") << false << false << false << true;
        QTest::newRow("empty") << QByteArray() << false << false << false << false;
        QTest::newRow("3 bytes") << hex("55 01 00") << false << false << false << false;
    }
    void reply_tests() {
        QFETCH(QByteArray, payload);
        QFETCH(bool, ack_data);
        QFETCH(bool, error_data);
        QFETCH(bool, conn_event);
        QFETCH(bool, notice);
        // Copy to an exactly sized buffer so that AddressSanitizer sees any read past its end.
        std::vector<char> exact(payload.begin(), payload.end());
        const QByteArrayView view(exact.data(), qsizetype(exact.size()));
        QCOMPARE(is_ack(view, SubCommand::Data), ack_data);
        QCOMPARE(is_error_reply(view, SubCommand::Data), error_data);
        QCOMPARE(is_connection_event(view), conn_event);
        QCOMPARE(is_notice(view), notice);
        // The status is byte 6, so seven bytes is the shortest payload that has one, whatever kind
        // of reply it is.
        QCOMPARE(reply_status(view).has_value(), payload.size() >= 7);
    }
};

QTEST_GUILESS_MAIN(TestFrames)
#include "test_frames.moc"
