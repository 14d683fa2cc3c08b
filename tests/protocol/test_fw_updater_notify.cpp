/*
 * Feeds notification payloads to the update state machine and checks what they change: the state,
 * the acknowledged byte count, the progress reports, the log and two flags. Acks of subcommands 0
 * and 1 move it from idle to init and from init to start; acks of subcommand 2 count image bytes
 * in data until the total is reached, which leads to reboot. Table rows put a fresh updater
 * straight into a state and deliver one payload. The later tests send several payloads to one
 * updater, to see what carries over, or give it a callback that throws.
 */
#include "protocol/update_state_machine.h"
#include "support/bytes.h"
#include "support/log_capture.h"

#include <QTest>

using FWUpdater = orvi::protocol::UpdateStateMachine;

namespace {

// Byte 6 is 07, which is why this event is logged as "error: 7" when it arrives in init or data.
const QByteArray CONN_EVENT = hex("55 05 00 00 06 01 07");
const QByteArray NOTICE = hex("55 01 00 00 04 05 05");
// Too short to hold a subcommand or a status, hence the "N/A" in the idle log line.
const QByteArray SHORT = hex("55 01 00");

// Builds a seven-byte reply to the given subcommand; status 0 makes it an ack. The header CRC
// stays 00, since the replies are recognised without it. A status above 127 still fits its byte:
// 200 is stored as C8 and has to be logged as 200, not as -56.
QByteArray reply(int sub, int status) {
    QByteArray r = hex("55 01 00 00 8A 00 00");
    r[5] = char(sub);
    r[6] = char(status);
    return r;
}

// Where the updater stands before the payload arrives. The defaults let a row name just what
// matters to it: Start{IDLE} is a device update with nothing to send. is_sensor also selects the
// block size in one_notification.
struct Start {
    int state;
    bool is_sensor = false;
    qint64 total = 0;
    qint64 sent = 0;
};

} // namespace

// Lets a Start be a column of the test table. The macro has to stand at global scope, so it comes
// after the namespace is closed.
Q_DECLARE_METATYPE(Start)

class TestNotify : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void one_notification_data() {
        QTest::addColumn<Start>("start");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("state");
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<QList<qint64>>("progress"); // the acknowledged counts reported, each of the total
        QTest::addColumn<bool>("conn_evt");

        const int IDLE = FWUpdater::FW_UPDATE_IDLE, INIT = FWUpdater::FW_UPDATE_INIT,
                  START = FWUpdater::FW_UPDATE_START, DATA = FWUpdater::FW_UPDATE_DATA,
                  REBOOT = FWUpdater::FW_UPDATE_REBOOT, ERROR = FWUpdater::FW_UPDATE_ERROR;
        // QTest checks the type of a streamed value against its column, so the empty lists need
        // typed names. For the same reason the counts are written 0LL: a plain 0 is an int, not a
        // qint64.
        const QStringList none;
        const QList<qint64> no_progress;
        // Gives a one-element list, so a row checks the number of messages as well as the text.
        auto s = [](const char* m) { return QStringList{QString::fromUtf8(m)}; };

        // idle
        QTest::newRow("idle: connection event") << Start{IDLE} << CONN_EVENT << IDLE << none << 0LL << no_progress
                                                << true;
        QTest::newRow("idle: init ack") << Start{IDLE} << reply(0, 0) << INIT << none << 0LL << no_progress << false;
        // Idle is the strict state: a notice or a 3-byte payload is an error here, while init and
        // data ignore both.
        QTest::newRow("idle: 04/05 notice is an error")
            << Start{IDLE} << NOTICE << ERROR << s("FW UPDATE error (idle): 5") << 0LL << no_progress << false;
        QTest::newRow("idle: 3 bytes") << Start{IDLE} << SHORT << ERROR << s("FW UPDATE error (idle): N/A") << 0LL
                                       << no_progress << false;
        QTest::newRow("idle: empty") << Start{IDLE} << QByteArray() << ERROR << s("FW UPDATE error (idle): N/A")
                                     << 0LL << no_progress << false;
        QTest::newRow("idle: error status to init")
            << Start{IDLE} << reply(0, 200) << ERROR << s("FW UPDATE error (idle): 200") << 0LL << no_progress
            << false;
        // The reply itself reports success, but for the wrong subcommand. The log therefore shows
        // error 0, and the same happens in init and data.
        QTest::newRow("idle: start ack out of turn")
            << Start{IDLE} << reply(1, 0) << ERROR << s("FW UPDATE error (idle): 0") << 0LL << no_progress << false;

        // init
        QTest::newRow("init: start ack") << Start{INIT} << reply(1, 0) << START << none << 0LL << no_progress
                                         << false;
        QTest::newRow("init: short payload") << Start{INIT} << SHORT << INIT << none << 0LL << no_progress << false;
        QTest::newRow("init: notice ignored") << Start{INIT} << NOTICE << INIT << none << 0LL << no_progress
                                              << false;
        // The meaning of a status depends on the kind of update. 10 and 11 have their own message
        // for a sensor and 32 has one for a device; the opposite rows check that the other kind
        // falls back to the bare number.
        QTest::newRow("init: sensor 10") << Start{INIT, true} << reply(1, 10) << ERROR
                                         << s("Error invalid Port State") << 0LL << no_progress << false;
        QTest::newRow("init: device 10") << Start{INIT, false} << reply(1, 10) << ERROR
                                         << s("Error FW UPDATE START, error: 10") << 0LL << no_progress << false;
        QTest::newRow("init: sensor 11") << Start{INIT, true} << reply(1, 11) << ERROR
                                         << s("Error invalid Part Number") << 0LL << no_progress << false;
        QTest::newRow("init: device 11") << Start{INIT, false} << reply(1, 11) << ERROR
                                         << s("Error FW UPDATE START, error: 11") << 0LL << no_progress << false;
        QTest::newRow("init: device 32") << Start{INIT, false} << reply(1, 32) << ERROR
                                         << s("Error SD Card not available. Please insert an SD Card.") << 0LL
                                         << no_progress << false;
        QTest::newRow("init: sensor 32") << Start{INIT, true} << reply(1, 32) << ERROR
                                         << s("Error FW UPDATE START, error: 32") << 0LL << no_progress << false;
        QTest::newRow("init: sensor 99") << Start{INIT, true} << reply(1, 99) << ERROR
                                         << s("Error FW UPDATE START, error: 99") << 0LL << no_progress << false;
        QTest::newRow("init: connection event") << Start{INIT} << CONN_EVENT << ERROR
                                                << s("Error FW UPDATE START, error: 7") << 0LL << no_progress
                                                << false;
        QTest::newRow("init: data ack out of turn")
            << Start{INIT} << reply(2, 0) << ERROR << s("Error FW UPDATE START, error: 0") << 0LL << no_progress
            << false;

        // start and error ignore everything
        QTest::newRow("start: anything") << Start{START} << reply(2, 33) << START << none << 0LL << no_progress
                                         << false;
        QTest::newRow("start: connection event")
            << Start{START} << CONN_EVENT << START << none << 0LL << no_progress << false;
        QTest::newRow("error: init ack") << Start{ERROR} << reply(0, 0) << ERROR << none << 0LL << no_progress
                                         << false;
        QTest::newRow("error: connection event")
            << Start{ERROR} << CONN_EVENT << ERROR << none << 0LL << no_progress << false;

        // data
        QTest::newRow("data: first of two frames")
            << Start{DATA, true, 1000, 0} << reply(2, 0) << DATA << none << 506LL << QList<qint64>{506} << false;
        // A sensor block of 512 carries 506 image bytes. The second ack therefore covers the
        // remaining 494, and the count must stop at 1000 rather than reach 1012.
        QTest::newRow("data: last frame") << Start{DATA, true, 1000, 506} << reply(2, 0) << REBOOT << none << 1000LL
                                          << QList<qint64>{1000} << false;
        // An empty image still takes one ack to finish. Progress is reported as 0 of 0, so a
        // callback that computes a percentage has to expect a total of zero.
        QTest::newRow("data: empty image") << Start{DATA, true, 0, 0} << reply(2, 0) << REBOOT << none << 0LL
                                           << QList<qint64>{0} << false;
        QTest::newRow("data: ack longer than 7 bytes")
            << Start{DATA, true, 1000, 0} << reply(2, 0) + hex("FF FF") << DATA << none << 506LL
            << QList<qint64>{506} << false;
        // The status is 0, but the length bytes are not 01 00, so this is no ack: the block is not
        // counted and the run ends in error.
        QTest::newRow("data: length 02 00 is not an ack")
            << Start{DATA, true, 1000, 0} << hex("55 02 00 00 8A 02 00") << ERROR
            << s("Error send FW image frame, error: 0") << 0LL << no_progress << false;
        QTest::newRow("data: notice ignored")
            << Start{DATA, true, 1000, 506} << NOTICE << DATA << none << 506LL << no_progress << false;
        QTest::newRow("data: short payload")
            << Start{DATA, true, 1000, 506} << SHORT << DATA << none << 506LL << no_progress << false;
        QTest::newRow("data: connection event")
            << Start{DATA, true, 1000, 0} << CONN_EVENT << ERROR << s("Error send FW image frame, error: 7") << 0LL
            << no_progress << false;
        QTest::newRow("data: start ack out of turn")
            << Start{DATA, true, 1000, 0} << reply(1, 0) << ERROR << s("Error send FW image frame, error: 0") << 0LL
            << no_progress << false;
        // These rows run as a device update. Unlike in the reply to start, 10 and 11 have their
        // own text for a device here, while 32 is reported by number.
        const std::pair<int, const char*> data_errors[] = {
            {10, "Error invalid Port State"},          {11, "Error invalid Part Number"},
            {35, "Error invalid FW image size"},       {38, "Error invalid FW image fw version"},
            {39, "Error invalid FW image Part Number"}, {40, "Error invalid FW image MCU Name"},
            {41, "Error invalid FW image CRC"},        {32, "Error send FW image frame, error: 32"},
            {255, "Error send FW image frame, error: 255"},
        };
        for (const auto& [status, message] : data_errors) {
            QTest::addRow("data: status %d", status)
                << Start{DATA, false, 1000, 0} << reply(2, status) << ERROR << s(message) << 0LL << no_progress
                << false;
        }

        // reboot
        QTest::newRow("reboot: reboot ack") << Start{REBOOT, false, 10, 10} << reply(3, 0) << REBOOT << none << 10LL
                                            << no_progress << false;
        QTest::newRow("reboot: status 41") << Start{REBOOT, false, 10, 10} << reply(3, 41) << ERROR
                                           << s("Invalid FW image CRC") << 10LL << no_progress << false;
        // This is status 41 (hex 29) again, but with length 02 00, and it is passed over. In data
        // a reply with that length ends the run, so the two states do not share one rule for
        // malformed replies.
        QTest::newRow("reboot: status 41, length 02 00")
            << Start{REBOOT, false, 10, 10} << hex("55 02 00 00 8A 03 29") << REBOOT << none << 10LL << no_progress
            << false;
        QTest::newRow("reboot: other status") << Start{REBOOT, false, 10, 10} << reply(3, 40) << REBOOT << none
                                              << 10LL << no_progress << false;
        QTest::newRow("reboot: notice") << Start{REBOOT, false, 10, 10} << NOTICE << REBOOT << none << 10LL
                                        << no_progress << false;
        // The event sets _conn_evt in idle; this late it leaves the flag, the state and the log
        // alone.
        QTest::newRow("reboot: connection event")
            << Start{REBOOT, false, 10, 10} << CONN_EVENT << REBOOT << none << 10LL << no_progress << false;
        QTest::newRow("reboot: short") << Start{REBOOT, false, 10, 10} << SHORT << REBOOT << none << 10LL
                                       << no_progress << false;
    }

    void one_notification() {
        QFETCH(Start, start);
        QFETCH(QByteArray, payload);
        QFETCH(int, state);
        QFETCH(QStringList, logged);
        QFETCH(qint64, sent);
        QFETCH(QList<qint64>, progress);
        QFETCH(bool, conn_evt);

        // Has to exist before _notify runs, or the messages compared below would be missed.
        LogCapture capture;
        QList<qint64> reported;
        FWUpdater updater([&](qint64 acknowledged, qint64 total) {
            // A failed QCOMPARE returns from this lambda only, not from the test. The count is
            // then not recorded, so the comparison of reported fails as well.
            QCOMPARE(total, start.total);
            reported << acknowledged;
        });
        // The fields are set directly instead of playing the earlier steps, so a row depends on no
        // other state's behaviour. The block size must match the kind of update, because it
        // decides how much one ack adds: 506 bytes for a sensor, 2042 for a device.
        updater.state = start.state;
        updater._is_sensor = start.is_sensor;
        updater._block_size = start.is_sensor ? 512 : 2048;
        updater.bytes_total = start.total;
        updater.bytes_sent = start.sent;

        // An exactly sized copy, so that AddressSanitizer sees any read past the payload.
        std::vector<char> exact(payload.begin(), payload.end());
        updater._notify(QString(), QByteArrayView(exact.data(), qsizetype(exact.size())));

        QCOMPARE(updater.state, state);
        QCOMPARE(capture.messages(), logged);
        QCOMPARE(updater.bytes_sent, sent);
        QCOMPARE(reported, progress);
        QCOMPARE(updater._conn_evt, conn_evt);
        QVERIFY(updater._rcv_reply); // every notification marks a reply
    }

    // The notice moves a fresh updater from idle to error, and error ignores what follows. The
    // connection event therefore sets no flag and adds no second log line.
    void connection_event_after_an_idle_error_is_not_seen() {
        LogCapture capture;
        FWUpdater updater;
        updater._notify(QString(), NOTICE);
        updater._notify(QString(), CONN_EVENT);
        QCOMPARE(updater.state, FWUpdater::FW_UPDATE_ERROR);
        QVERIFY(!updater._conn_evt);
        QCOMPARE(capture.messages(), QStringList{QStringLiteral("FW UPDATE error (idle): 5")});
    }

    // A repeated event must not count as an unexpected payload in idle, which would end the run in
    // error.
    void second_connection_event_changes_nothing_more() {
        LogCapture capture;
        FWUpdater updater;
        updater._notify(QString(), CONN_EVENT);
        updater._notify(QString(), CONN_EVENT);
        QCOMPARE(updater.state, FWUpdater::FW_UPDATE_IDLE);
        QVERIFY(updater._conn_evt);
        QVERIFY(capture.messages().isEmpty());
    }

    void whole_transfer_in_device_blocks() {
        FWUpdater updater;
        QList<qint64> reported;
        updater.progress_cb = [&](qint64 acknowledged, qint64 total) {
            QCOMPARE(total, 5000);
            reported << acknowledged;
        };
        updater._block_size = 2048;
        updater.bytes_total = 5000;
        updater.state = FWUpdater::FW_UPDATE_DATA;
        // 5000 bytes need three device frames: two of 2042 and a last one of 916. A missing or
        // extra step would show in the reported list.
        for (int i = 0; i < 3; ++i) {
            updater._notify(QString(), reply(2, 0));
        }
        QCOMPARE(updater.bytes_sent, 5000);
        QCOMPARE(updater.state, FWUpdater::FW_UPDATE_REBOOT);
        QCOMPARE(reported, (QList<qint64>{2042, 4084, 5000}));
    }

    // An exception from the callback must not leave _notify, nor stop its bookkeeping. The 100
    // bytes fit in one frame, so a single ack has to count them and reach reboot even though the
    // report failed.
    void throwing_progress_callback_is_dropped() {
        FWUpdater updater([](qint64, qint64) { throw std::runtime_error("window gone"); });
        updater._block_size = 512;
        updater.bytes_total = 100;
        updater.state = FWUpdater::FW_UPDATE_DATA;
        updater._notify(QString(), reply(2, 0));
        QCOMPARE(updater.bytes_sent, 100);
        QCOMPARE(updater.state, FWUpdater::FW_UPDATE_REBOOT);
    }
};

QTEST_GUILESS_MAIN(TestNotify)
#include "test_fw_updater_notify.moc"
