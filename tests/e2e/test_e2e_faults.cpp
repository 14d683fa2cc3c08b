// End to end over D-Bus: the window, the worker, the update run and QtCentral (Qt Bluetooth's BlueZ
// backend) against a fake BlueZ service on a private bus. Updates that fail: the device
// refuses a request, the link drops, the device never answers, Bluetooth is off or missing on the
// computer; and a device that closes the link once it has taken the reboot request.
#include "e2e_window.h"

#include "ui/port_spin_box.h"

#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>

using namespace orvi::e2e;

class TestE2EFaults : public E2ECase {
    Q_OBJECT

private Q_SLOTS:
    // Each row: a fault of the device, and how the window must end: the "Error" box, the cause in
    // the log, the link down, and what the device had received by then.
    void update_fails_data() {
        QTest::addColumn<bool>("sensor");
        QTest::addColumn<QStringList>("fault"); // step, fault, data frame, status
        QTest::addColumn<bool>("short_bounds"); // the run's waits for the device shortened to 1 s
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<QList<int>>("subs"); // the requests the device received
        QTest::addColumn<int>("progress");
        QTest::addColumn<int>("disconnects"); // asked for by the updater

        const auto f = [](const char* step, const char* fault, int frame = 0, int status = 0) {
            return QStringList{QString::fromLatin1(step), QString::fromLatin1(fault), QString::number(frame),
                               QString::number(status)};
        };
        const QString lost = QStringLiteral("Update failed: Device disconnected");
        QTest::newRow("sensor start refused: invalid port state")
            << true << f("start", "error", 0, 10) << false
            << QStringList{QStringLiteral("Error invalid Port State"),
                           QStringLiteral("Device did not accept FW UPDATE START")}
            << QList<int>{INIT, START} << 0 << 1;
        QTest::newRow("device start refused: no SD card")
            << false << f("start", "error", 0, 32) << false
            << QStringList{QStringLiteral("Error SD Card not available. Please insert an SD Card.")}
            << QList<int>{INIT, START} << 0 << 1;
        QTest::newRow("data frame 1: invalid image CRC")
            << false << f("data", "error", 1, 41) << false
            << QStringList{QStringLiteral("Error invalid FW image CRC"),
                           QStringLiteral("Did not reach REBOOT state")}
            << QList<int>{INIT, START, DATA, DATA} << 45 << 1;
        QTest::newRow("link lost as notifications are enabled")
            << false << f("notify", "link_loss") << false << QStringList{lost} << QList<int>{} << 0 << 0;
        QTest::newRow("link lost at data frame 1")
            << false << f("data", "link_loss", 1) << false << QStringList{lost}
            << QList<int>{INIT, START, DATA, DATA} << 45 << 0;
        QTest::newRow("device gone at sensor data frame 2")
            << true << f("data", "vanish", 2) << false << QStringList{lost}
            << QList<int>{INIT, START, DATA, DATA, DATA} << 22 << 0;
        QTest::newRow("link lost at the reboot request")
            << false << f("reboot", "link_loss") << false << QStringList{lost}
            << QList<int>{INIT, START, DATA, DATA, DATA, REBOOT} << 100 << 0;
        QTest::newRow("write rejected")
            << false << f("data", "write_error", 0) << false
            << QStringList{QStringLiteral(
                   "Update failed: Writing to AA:BB:CC:00:00:01 failed: the device rejected the "
                   "write")}
            << QList<int>{INIT, START, DATA} << 0 << 1;
        QTest::newRow("connection refused")
            << false << f("connect", "error") << false
            << QStringList{QStringLiteral("Update failed: Could not connect to AA:BB:CC:00:00:01")}
            << QList<int>{} << 0 << 0;
        QTest::newRow("never answers: no connection event")
            << false << f("notify", "silence") << true
            << QStringList{QStringLiteral("No connection event from the device within 1 s")} << QList<int>{}
            << 0 << 1;
        QTest::newRow("never answers: no reply to init")
            << false << f("init", "silence") << true
            << QStringList{QStringLiteral("No reply to the init request within 1 s"),
                           QStringLiteral("Did not enter INIT state")}
            << QList<int>{INIT} << 0 << 1;
        QTest::newRow("never answers: no reply to data frame 1")
            << false << f("data", "silence", 1) << true
            << QStringList{QStringLiteral("No reply to the data frame at offset 2042 within 1 s"),
                           QStringLiteral("Did not reach REBOOT state")}
            << QList<int>{INIT, START, DATA, DATA} << 45 << 1;
    }
    void update_fails() {
        QFETCH(bool, sensor);
        QFETCH(QStringList, fault);
        QFETCH(bool, short_bounds);
        QFETCH(QStringList, logged);
        QFETCH(QList<int>, subs);
        QFETCH(int, progress);
        QFETCH(int, disconnects);
        // A refused connection is tried once more (BlueZ may have forgotten the device since the
        // scan), so a device that refuses must refuse twice.
        const int strikes = fault[0] == QLatin1String("connect") ? 2 : 1;
        for (int i = 0; i < strikes; ++i) {
            const QString error =
                control->add_fault(E2E_1, fault[0], fault[1], fault[2].toInt(), fault[3].toInt());
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }

        Window w;
        if (short_bounds)
            w.shorten_bounds();
        w.dialogs->text_answers = {E2E_1};
        w.app->fw_entry->setText(image_path);
        (sensor ? w.app->sensor_radio : w.app->device_radio)->setChecked(true);

        // A lost link ends the run at once: reaching this bound means a wait missed the loss and
        // runs to its own bound (30 s for a GATT operation).
        const bool link_lost = fault[1] == QLatin1String("link_loss") || fault[1] == QLatin1String("vanish");
        QVERIFY2(w.WindowFixture::update_and_wait(link_lost ? LINK_BOUND_MS : FLOW_BOUND_MS),
                 qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles() ==
                     (QStringList{QStringLiteral("Device MAC address"), QStringLiteral("Error")}),
                 qPrintable(w.dialogs->titles().join(u',') + u'\n' + w.log_view()));
        QCOMPARE(w.dialogs->shown.back().kind, QStringLiteral("error"));
        QCOMPARE(w.dialogs->shown.back().text, QStringLiteral("Firmware update failed. See logs."));
        QVERIFY(w.app->scan_btn->isEnabled());
        QCOMPARE(w.app->progress->value(), progress);
        const QString log = w.log_view();
        for (const QString& line : logged)
            QVERIFY2(log.contains(line), qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(line, log)));

        QVERIFY2(link_down(E2E_1), "the link was left up");
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.subs(), subs);
        QCOMPARE(dev.rejected, 0);
        QCOMPARE(dev.disconnects, disconnects);
        QVERIFY(dev.image.size() < image.size() || fault[0] == QLatin1String("reboot"));
    }

    // After a lost link the updater first ends the notification session BlueZ kept from it; the link
    // may drop right then too.
    void link_lost_as_a_kept_notification_session_is_reset() {
        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("data"), QStringLiteral("link_loss"), 1), QString());
        Window w;
        w.dialogs->text_answers = {E2E_1, E2E_1};
        w.app->fw_entry->setText(image_path);
        QVERIFY2(w.WindowFixture::update_and_wait(LINK_BOUND_MS), qPrintable(w.log_view()));
        QVERIFY(link_down(E2E_1));

        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("notify_stop"), QStringLiteral("link_loss")), QString());
        QVERIFY2(w.WindowFixture::update_and_wait(LINK_BOUND_MS), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles() == (QStringList{QStringLiteral("Device MAC address"), QStringLiteral("Error"),
                                                     QStringLiteral("Device MAC address"), QStringLiteral("Error")}),
                 qPrintable(w.dialogs->titles().join(u',') + u'\n' + w.log_view()));
        QCOMPARE(w.log_view().count(QStringLiteral("Update failed: Device disconnected")), 2);
        QVERIFY2(link_down(E2E_1), "the link was left up");
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.subs(), (QList<int>{INIT, START, DATA, DATA})); // the second run sent nothing
        QCOMPARE(dev.connects, 2);
        QCOMPARE(dev.link_losses, 2);
    }

    // Many devices reboot as soon as they have taken the reboot request: a link that drops after the
    // request's write was confirmed ends the update as done, unless the device refused the image first.
    void device_closes_the_link_after_the_reboot_request_data() {
        QTest::addColumn<int>("status"); // the device's answer before it closes the link; 0: none
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logged");

        QTest::newRow("reboots at once")
            << 0 << QStringLiteral("Done")
            << QStringLiteral("Firmware update sequence finished. Device may reboot.")
            << QStringLiteral("The device closed the link to reboot");
        QTest::newRow("refuses the image, then closes the link")
            << 41 << QStringLiteral("Error") << QStringLiteral("Firmware update failed. See logs.")
            << QStringLiteral("Invalid FW image CRC");
    }
    void device_closes_the_link_after_the_reboot_request() {
        QFETCH(int, status);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, logged);
        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("reboot"), QStringLiteral("link_loss_after_write"),
                                    0, status),
                 QString());

        Window w;
        w.app->tuning().run_limits.reboot_grace = 1s; // the product's: the device drops the link well within it
        w.dialogs->text_answers = {E2E_1};
        w.app->fw_entry->setText(image_path);
        QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles() == (QStringList{QStringLiteral("Device MAC address"), title}),
                 qPrintable(w.dialogs->titles().join(u',') + u'\n' + w.log_view()));
        QCOMPARE(w.dialogs->shown.back().text, text);
        QVERIFY(w.app->scan_btn->isEnabled());
        QCOMPARE(w.app->progress->value(), 100);
        const QString log = w.log_view();
        QVERIFY2(log.contains(logged), qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(logged, log)));
        QVERIFY2(!log.contains(QStringLiteral("Update failed")), qPrintable(log));
        // A refused image is not called a reboot.
        QCOMPARE(log.contains(QStringLiteral("The device closed the link to reboot")), status == 0);

        if (status == 0) {
            // After the Done, the window's check connects once more (the device is back at once) and
            // closes its own link.
            QTRY_VERIFY2_WITH_TIMEOUT(w.log_view().contains(QStringLiteral("The device is back after")),
                                      qPrintable(w.log_view()), LINK_BOUND_MS);
        }
        QVERIFY2(link_down(E2E_1), "the link was left up");
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.image, image);
        QCOMPARE(dev.subs(), update_subs(data_frames(image.size(), orvi::ui::DEVICE_BLOCK_SIZE)));
        QCOMPARE(dev.rejected, 0);
        QCOMPARE(dev.link_losses, 1);
        QCOMPARE(dev.connects, status == 0 ? 2 : 1);
        // The device closed the update's link, not the updater; the check closed its own.
        QCOMPARE(dev.disconnects, dev.connects - 1);
    }

    // A device gone silent between the scan and the connection, with a connection bound longer than
    // Qt's own 25 s for bluetoothd's answer: bluetoothd holds the attempt and refuses any other while
    // it does. When Qt gives up on it, the run ends it in bluetoothd and asks again within its own
    // bound; the device, heard again, is updated. (Before, the attempt Qt forgot made every later
    // one fail at once, as "Unknown Error".)
    void connection_held_past_qts_bound() {
        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("connect"), QStringLiteral("silence")), QString());
        Window w;
        w.app->tuning().run_limits.connect = 40s;
        w.dialogs->text_answers = {E2E_1};
        w.app->fw_entry->setText(image_path);
        QVERIFY2(w.WindowFixture::update_and_wait(60000), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles().endsWith(QStringLiteral("Done")), qPrintable(w.log_view()));
        const QStringList links = calls().filter(QRegularExpression(QStringLiteral("^(Connect|Disconnect)$")));
        QVERIFY2(links.mid(0, 3) == (QStringList{QStringLiteral("Connect"), QStringLiteral("Disconnect"),
                                                  QStringLiteral("Connect")}),
                 qPrintable(links.join(u' ')));
        QVERIFY(link_down(E2E_1));
        QCOMPARE(record(E2E_1).image, image);
    }

    // Bluetooth switched off, or no adapter at all: the log names what to fix on this computer,
    // where Qt's own text ("Device is powered off") reads as the ORVI device being off.
    void adapter_unusable_data() {
        QTest::addColumn<QString>("adapter"); // as the fake's SetAdapter takes it
        QTest::addColumn<bool>("typed");      // an update to a typed address, which scans first; else a scan
        QTest::addColumn<QString>("logged");

        const QString off = QStringLiteral("Bluetooth is switched off on this computer");
        const QString none = QStringLiteral("No Bluetooth adapter found on this computer");
        const QString not_found = QStringLiteral("Update failed: Device %1 not found: %2");
        QTest::newRow("switched off: scan")
            << QStringLiteral("off") << false << QStringLiteral("Scan failed: ") + off;
        QTest::newRow("no adapter: scan")
            << QStringLiteral("absent") << false << QStringLiteral("Scan failed: ") + none;
        QTest::newRow("switched off: update to a typed address")
            << QStringLiteral("off") << true << not_found.arg(E2E_1, off);
        QTest::newRow("no adapter: update to a typed address")
            << QStringLiteral("absent") << true << not_found.arg(E2E_1, none);
    }
    void adapter_unusable() {
        QFETCH(QString, adapter);
        QFETCH(bool, typed);
        QFETCH(QString, logged);
        QCOMPARE(control->set_adapter(adapter), QString());

        Window w;
        if (typed) {
            w.dialogs->text_answers = {E2E_1};
            w.app->fw_entry->setText(image_path);
            QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));
            QCOMPARE(w.dialogs->titles(),
                     (QStringList{QStringLiteral("Device MAC address"), QStringLiteral("Error")}));
        } else {
            QVERIFY(w.scan());
            QCOMPARE(w.app->devices_list->count(), 0);
            QVERIFY(w.dialogs->shown.isEmpty());
        }
        QVERIFY(w.app->scan_btn->isEnabled());
        const QString log = w.log_view();
        QVERIFY2(log.contains(logged), qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(logged, log)));
        QCOMPARE(record(E2E_1).connects, 0);
    }
};

ORVI_E2E_MAIN(TestE2EFaults)
#include "test_e2e_faults.moc"
