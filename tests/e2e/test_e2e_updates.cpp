// End to end over D-Bus: the window, the worker, the update run and QtCentral (Qt Bluetooth's BlueZ
// backend) against a fake BlueZ service on a private bus. Scanning, and updates that succeed
// (also after a lost link), or that closing the window ends.
#include "e2e_window.h"
#include "runtime/async_worker.h"
#include "support/future_wait.h"

#include "ui/port_spin_box.h"
#include "ui/station_settings.h"

#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <optional>

using namespace orvi::e2e;
using orvi::ble::DiscoveredDevice;
using orvi::ble::QtCentral;

class TestE2EUpdates : public E2ECase {
    Q_OBJECT

private Q_SLOTS:
    // --- scanning ---

    // QtCentral on the worker, as the window runs it: every device BlueZ reports, in the order seen,
    // with an empty name for a device that has none, and no strength where BlueZ knows none or the
    // controller measured none (127).
    void central_reports_every_device_as_bluez_lists_it() {
        orvi::AsyncWorker worker;
        auto central = std::make_shared<QtCentral>(orvi::update::device_gatt_layout());
        auto found = worker.submit([central]() -> QCoro::Task<std::vector<DiscoveredDevice>> {
            co_return co_await central->discover(SCAN_TIME);
        });
        const bool finished = wait_for(found, std::chrono::milliseconds(SCAN_BOUND_MS));
        worker.shutdown({}, 5s, [&central] { central.reset(); }); // Bluetooth objects go on their thread
        QVERIFY2(finished, "discover() did not end");
        QCOMPARE(found.resultCount(), 1);

        QStringList seen;
        for (const DiscoveredDevice& device : found.result())
            seen << QStringLiteral("%1 | %2 | %3")
                        .arg(device.name, device.address,
                             device.rssi ? QString::number(*device.rssi) : QStringLiteral("no RSSI"));
        QCOMPARE(seen, (QStringList{QStringLiteral("ORVI-E2E-1 | AA:BB:CC:00:00:01 | -55"),
                                    QStringLiteral("ORVI-E2E-2 | AA:BB:CC:00:00:02 | no RSSI"),
                                    QStringLiteral("orvi-lower | AA:BB:CC:00:00:03 | -70"),
                                    QStringLiteral("Other-Thing | AA:BB:CC:00:00:04 | -60"),
                                    QStringLiteral(" | AA:BB:CC:00:00:05 | no RSSI")}));
        // The adapter is left as it was found: not discovering.
        const QStringList bluez = calls();
        QVERIFY2(bluez.contains(QStringLiteral("StartDiscovery")) &&
                     bluez.lastIndexOf(QStringLiteral("StopDiscovery")) >
                         bluez.lastIndexOf(QStringLiteral("StartDiscovery")),
                 qPrintable(bluez.join(u',')));
    }

    void scan_lists_only_orvi_devices() {
        Window w;
        QVERIFY(w.scan());
        QCOMPARE(w.lines(), (QStringList{QStringLiteral("ORVI-E2E-1 [AA:BB:CC:00:00:01] - RSSI -55 dB"),
                                         QStringLiteral("ORVI-E2E-2 [AA:BB:CC:00:00:02] ")}));
        QVERIFY(w.log_view().contains(QStringLiteral("Scan found 2 device(s)")));
        QVERIFY(w.dialogs->shown.isEmpty());
        w.app->devices_list->setCurrentRow(1);
        QCOMPARE(w.app->selected_address(), std::optional<QString>(E2E_2));
    }

    // --- updates that succeed ---

    void update_succeeds_data() {
        QTest::addColumn<QString>("target");  // "row N" of the scan list, or the address typed at the prompt
        QTest::addColumn<QString>("address"); // the device that should receive the image
        QTest::addColumn<bool>("sensor");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("part");
        QTest::addColumn<int>("start_port");
        QTest::addColumn<QByteArray>("start_part");
        QTest::addColumn<QStringList>("fault"); // step, fault, data frame; empty for none
        QTest::addColumn<int>("resent");        // data frames sent twice

        const QByteArray zeros(5, '\0');
        const QByteArray part = QByteArray::fromHex("1F0A33B702");
        QTest::newRow("device, chosen from the scan list")
            << QStringLiteral("row 0") << E2E_1 << false << QStringLiteral("1") << QString() << 0 << zeros
            << QStringList() << 0;
        QTest::newRow("sensor, chosen from the scan list")
            << QStringLiteral("row 1") << E2E_2 << true << QStringLiteral("7") << QStringLiteral("1F0A33B702")
            << 7 << part << QStringList() << 0;
        QTest::newRow("device, typed address, no scan first")
            << E2E_2 << E2E_2 << false << QStringLiteral("1") << QString() << 0 << zeros << QStringList()
            << 0;
        QTest::newRow("sensor, typed in lower case")
            << QStringLiteral("aa:bb:cc:00:00:01") << E2E_1 << true << QStringLiteral("3")
            << QStringLiteral("31 10 51 183 02") << 3 << part << QStringList() << 0;
        QTest::newRow("device, a notice makes a frame go again")
            << E2E_1 << E2E_1 << false << QStringLiteral("1") << QString() << 0 << zeros
            << QStringList{QStringLiteral("data"), QStringLiteral("notice"), QStringLiteral("1")} << 1;
    }
    void update_succeeds() {
        QFETCH(QString, target);
        QFETCH(QString, address);
        QFETCH(bool, sensor);
        QFETCH(QString, port);
        QFETCH(QString, part);
        QFETCH(int, start_port);
        QFETCH(QByteArray, start_part);
        QFETCH(QStringList, fault);
        QFETCH(int, resent);
        if (!fault.isEmpty()) {
            const QString error = control->add_fault(address, fault[0], fault[1], fault[2].toInt());
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }

        Window w;
        const bool typed = !target.startsWith(QLatin1String("row "));
        if (typed) {
            w.dialogs->text_answers = {target};
        } else {
            QVERIFY(w.scan());
            w.app->devices_list->setCurrentRow(target.mid(4).toInt());
            QCOMPARE(w.app->selected_address(), std::optional<QString>(address));
        }
        w.app->tuning().return_check_time = std::chrono::milliseconds(1500);
        w.app->fw_entry->setText(image_path);
        (sensor ? w.app->sensor_radio : w.app->device_radio)->setChecked(true);
        w.app->port_spin->entry()->setText(port);
        w.app->part_entry->setText(part);

        QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));
        QStringList expected_dialogs{QStringLiteral("Done")};
        if (typed)
            expected_dialogs.prepend(QStringLiteral("Device MAC address"));
        QVERIFY2(w.dialogs->titles() == expected_dialogs, qPrintable(w.log_view()));
        QCOMPARE(w.dialogs->shown.back().kind, QStringLiteral("information"));
        QCOMPARE(w.dialogs->shown.back().text,
                 QStringLiteral("Firmware update sequence finished. Device may reboot."));
        QCOMPARE(w.app->progress->value(), 100);
        QVERIFY(w.app->scan_btn->isEnabled());
        const QString log = w.log_view();
        for (const QString& line :
             {QStringLiteral("Connecting to %1\u2026").arg((typed ? target : address).toUpper()), // as a scan lists it
              QStringLiteral("Connected"), QStringLiteral("Start Update"),
              QStringLiteral("Uploading firmware\u2026"),
              QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026")})
            QVERIFY2(log.contains(line), qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(line, log)));

        // After the Done the window's check connects once more and closes its own link: the counts
        // below are read once it has. The fake models no restart here (the device stays up as it
        // was), so the check holds that link to its bound and says so.
        QTRY_VERIFY2_WITH_TIMEOUT(
            w.log_view().contains(QStringLiteral("The device did not restart after the reboot request")),
            qPrintable(w.log_view()), LINK_BOUND_MS);

        // What the device received, byte for byte.
        QVERIFY(link_down(address)); // the updater closed the link
        const DeviceRecord dev = record(address);
        QCOMPARE(dev.image, image);
        const int block = sensor ? orvi::ui::SENSOR_BLOCK_SIZE : orvi::ui::DEVICE_BLOCK_SIZE;
        QCOMPARE(dev.subs(), update_subs(data_frames(image.size(), block) + resent));
        QCOMPARE(dev.start_port, start_port);
        QCOMPARE(spaced(dev.start_part), spaced(start_part));
        QCOMPARE(dev.rejected, 0);
        QCOMPARE(dev.connects, 2); // the update's and the check's
        QCOMPARE(dev.disconnects, 2);
        QCOMPARE(dev.link_losses, 0);
        QCOMPARE(dev.notify_starts, 1);
        QCOMPARE(dev.notify_stops, 1);
        QCOMPARE(dev.max_write, 240); // frames longer than 240 bytes go in pieces of 240
        QCOMPARE(dev.write_types.size(), dev.writes);
        QCOMPARE(dev.write_types.count(QStringLiteral("request")), dev.writes); // every write with response
        for (const QByteArray& frame : dev.frames) {
            if (frame.size() > 5 && frame[5] == char(DATA)) {
                const qsizetype count = qFromLittleEndian<quint32>(frame.constData() + 6);
                QVERIFY(count <= block - 6);
                QCOMPARE(count, frame.size() - 11);
            }
        }
        // A first connection has no notification session to end: the updater asks BlueZ to end none
        // (BlueZ would refuse, and Qt print a warning).
        QVERIFY2(!calls().contains(QStringLiteral("StopNotify without a session")), qPrintable(calls().join(u',')));
        if (typed) {
            // BlueZ connects only to a device it knows: the updater discovered it first.
            const QStringList bluez = calls();
            QVERIFY2(bluez.indexOf(QStringLiteral("StartDiscovery")) >= 0 &&
                         bluez.indexOf(QStringLiteral("StartDiscovery")) <
                             bluez.indexOf(QStringLiteral("Connect")),
                     qPrintable(bluez.join(u',')));
        }
    }

    // After a lost link, the same window updates the device on the next try. bluetoothd keeps the
    // services and the notification session of the lost link when it caches services (Cache=always,
    // its default): at the next connection it enables notifications itself, before the updater asks.
    void update_again_after_a_lost_link_data() {
        QTest::addColumn<bool>("cache");
        QTest::newRow("bluetoothd caches services (its default)") << true;
        QTest::newRow("bluetoothd does not cache services") << false;
    }
    void update_again_after_a_lost_link() {
        QFETCH(bool, cache);
        QCOMPARE(control->set_gatt_cache(cache), QString());
        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("data"), QStringLiteral("link_loss"), 1),
                 QString());
        Window w;
        w.dialogs->text_answers = {E2E_1, E2E_1};
        w.app->tuning().return_check_time = std::chrono::milliseconds(1500);
        w.app->fw_entry->setText(image_path);
        QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles().endsWith(QStringLiteral("Error")), qPrintable(w.log_view()));
        QVERIFY(w.log_view().contains(QStringLiteral("Update failed: Device disconnected")));
        QVERIFY(link_down(E2E_1));

        QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles() ==
                     (QStringList{QStringLiteral("Device MAC address"), QStringLiteral("Error"),
                                  QStringLiteral("Device MAC address"), QStringLiteral("Done")}),
                 qPrintable(w.log_view()));
        // The check after the Done: the fake models no restart here, so it holds its link to its bound.
        QTRY_VERIFY2_WITH_TIMEOUT(
            w.log_view().contains(QStringLiteral("The device did not restart after the reboot request")),
            qPrintable(w.log_view()), LINK_BOUND_MS);
        QVERIFY(link_down(E2E_1));
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.image, image);
        QCOMPARE(dev.connects, 3); // the lost one, the update's, the check's
        QCOMPARE(dev.link_losses, 1);
        QCOMPARE(dev.disconnects, 2);
    }

    // bluetoothd leaves the bus while the window's update waits for a reply: the run ends at once
    // (not at its 30 s reply bound) with the Error box and the reason; once it is back, the same
    // window's Scan lists the devices again. A Scan while it is away says why it found nothing.
    void bluetoothd_gone_and_back() {
        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("data"), QStringLiteral("silence"), 1), QString());
        Window w;
        w.dialogs->text_answers = {E2E_1};
        w.app->fw_entry->setText(image_path);
        QTimer stopper;
        stopper.setInterval(50);
        connect(&stopper, &QTimer::timeout, this, [&] {
            if (record(E2E_1).subs().count(DATA) == 2) {
                stopper.stop();
                QCOMPARE(control->set_service(false), QString());
            }
        });
        stopper.start();
        QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles().endsWith(QStringLiteral("Error")), qPrintable(w.log_view()));
        QVERIFY2(w.log_view().contains(QStringLiteral("Update failed: The Bluetooth service stopped")), qPrintable(w.log_view()));

        QVERIFY(w.scan());
        QVERIFY2(w.log_view().contains(QStringLiteral("Scan failed: The Bluetooth service stopped")), qPrintable(w.log_view()));
        QVERIFY(w.lines().isEmpty());

        QCOMPARE(control->set_service(true), QString());
        QVERIFY(w.scan());
        QVERIFY2(w.lines().filter(E2E_1).size() == 1, qPrintable(w.lines().join(u'\n') + u'\n' + w.log_view()));
    }

    // bluetoothd drops a device that is neither paired nor connected some time after it was last
    // seen (TemporaryTimeout, 30 s by default). A user who scans, then takes a minute to choose
    // the image, must still get the update of the device picked from the list.
    void update_after_bluez_forgot_the_scanned_device() {
        Window w;
        QVERIFY(w.scan());
        w.app->devices_list->setCurrentRow(0);
        QCOMPARE(w.app->selected_address(), std::optional<QString>(E2E_1));
        QCOMPARE(control->forget(E2E_1), QString()); // the half-minute passes
        w.app->fw_entry->setText(image_path);

        QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles() == QStringList{QStringLiteral("Done")}, qPrintable(w.log_view()));
        QVERIFY(link_down(E2E_1));
        QCOMPARE(record(E2E_1).image, image);
    }

    // After a Done the window checks in the background that the device comes back from its reboot:
    // here through BlueZ, where a rebooting device stops advertising, stays listed, and is connected
    // to once it advertises again. The check logs the revision the device reports then (read from
    // the standard Device Information Service), or that it has not come back within the window's
    // bound; it writes nothing, closes its link, and shows no dialog: the outcome dialog is the
    // update's alone.
    void check_after_a_done_data() {
        QTest::addColumn<int>("back_after_ms"); // from the end of the update's link; negative: never
        QTest::addColumn<int>("bound_ms");      // the window's return_check_time
        QTest::addColumn<QString>("ended");     // the check's last line, its time hidden (times_hidden)
        QTest::addColumn<int>("connects");      // links the device saw: the update's, and the check's

        QTest::newRow("back, with its new version")
            << 500 << 20000 << QStringLiteral("The device is back after B s (firmware 1.5.0)") << 2;
        QTest::newRow("never back") << -1 << 2000 << QStringLiteral("The device has not come back within 2 s")
                                    << 1;
    }
    void check_after_a_done() {
        QFETCH(int, back_after_ms);
        QFETCH(int, bound_ms);
        QFETCH(QString, ended);
        QFETCH(int, connects);
        QCOMPARE(control->set_firmware(E2E_1, QStringLiteral("1.4.2"), QStringLiteral("1.5.0"),
                                       back_after_ms < 0
                                           ? std::nullopt
                                           : std::optional(std::chrono::milliseconds(back_after_ms))),
                 QString());
        Window w;
        w.app->tuning().return_check_time = std::chrono::milliseconds(bound_ms);
        w.dialogs->text_answers = {E2E_1};
        w.app->fw_entry->setText(image_path);
        QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles() ==
                     (QStringList{QStringLiteral("Device MAC address"), QStringLiteral("Done")}),
                 qPrintable(w.log_view()));

        const auto messages = [&] {
            QStringList out;
            for (const QString& line : w.log_view().split(u'\n'))
                out << times_hidden(line.section(QStringLiteral("] "), 1));
            return out;
        };
        const QString stem = ended.section(QStringLiteral(" (firmware"), 0, 0);
        const auto check_ended = [&] {
            const QStringList now = messages();
            return std::any_of(now.cbegin(), now.cend(),
                               [&](const QString& m) { return m.startsWith(stem); });
        };
        QVERIFY2(QTest::qWaitFor(check_ended, FLOW_BOUND_MS), qPrintable(w.log_view()));
        QVERIFY(link_down(E2E_1));
        const QStringList log = messages();
        const qsizetype rebooting =
            log.indexOf(QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026"));
        const qsizetype waiting = log.indexOf(QStringLiteral("Waiting for the device to come back\u2026"));
        QVERIFY2(rebooting >= 0 && waiting > rebooting, qPrintable(w.log_view()));
        QCOMPARE(w.dialogs->shown.size(), 2); // the check showed nothing
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.image, image);
        QCOMPARE(dev.subs(),
                 update_subs(data_frames(image.size(), orvi::ui::DEVICE_BLOCK_SIZE))); // nothing written
        QCOMPARE(dev.connects, connects);
        QCOMPARE(dev.disconnects, connects); // every link closed by the window

        // What needs the revision read: the firmware line, as the command line logs it, and the one the
        // device reports once back.
        QVERIFY2(log.contains(QStringLiteral("Device firmware: 1.4.2")), qPrintable(w.log_view()));
        QVERIFY2(log.contains(ended), qPrintable(w.log_view()));
    }

    // --- a batch in the window ---

    // Three devices selected, two at once on the one adapter: each through BlueZ, byte for byte,
    // back with its new version, its row showing it, and one dialog for the batch. A device that
    // refuses the start shows its error in its row, and its row alone is selected afterwards.
    void batch_of_three_in_the_window_data() {
        QTest::addColumn<bool>("refused"); // the second device refuses the start
        QTest::newRow("all Done") << false;
        QTest::newRow("one refuses the start") << true;
    }
    void batch_of_three_in_the_window() {
        QFETCH(bool, refused);
        QStringList added;
        QCOMPARE(control->add_devices(1, added), QString());
        const QStringList devices{E2E_1, E2E_2, added.value(0)};
        for (const QString& address : devices) {
            QCOMPARE(control->set_firmware(address, QStringLiteral("1.4.2"), QStringLiteral("1.5.0"), 300ms), QString());
        }
        if (refused) {
            QCOMPARE(control->add_fault(E2E_2, QStringLiteral("start"), QStringLiteral("error"), 0, 33), QString());
        }
        Window w;
        w.app->station() = orvi::ui::StationSettings{};
        w.app->station().per_adapter = 2;
        w.app->station().return_seconds = 20;
        w.app->fw_entry->setText(image_path);
        QVERIFY(w.scan());
        QCOMPARE(w.lines().size(), 3);
        w.app->devices_list->selectAll();
        QVERIFY2(w.update_and_wait(), qPrintable(w.log_view()));

        QCOMPARE(w.dialogs->shown.size(), 1);
        const auto& shown = w.dialogs->shown.back();
        if (refused) {
            QCOMPARE(shown.kind, QStringLiteral("error"));
            QCOMPARE(shown.title, QStringLiteral("Error"));
            QCOMPARE(shown.text, QStringLiteral("Firmware update failed on 1 of 3 devices. See logs."));
        } else {
            QCOMPARE(shown.kind, QStringLiteral("information"));
            QCOMPARE(shown.title, QStringLiteral("Done"));
            QCOMPARE(shown.text, QStringLiteral("Firmware update sequence finished on 3 devices. They may reboot."));
        }
        QStringList selected;
        for (const QListWidgetItem* item : w.app->devices_list->selectedItems()) {
            selected << item->text();
        }
        const QString log = w.log_view();
        for (int row = 0; row < 3; ++row) {
            const QString line = w.lines()[row];
            const QString address = devices.value(int(std::find_if(devices.cbegin(), devices.cend(), [&](const QString& a) {
                                                                  return line.contains(a);
                                                              }) - devices.cbegin()));
            QVERIFY2(!address.isEmpty(), qPrintable(line));
            const bool fails = refused && address == E2E_2;
            const QString state = line.section(QStringLiteral(" \u2014 "), 1);
            QCOMPARE(state, fails ? QStringLiteral("Error: Error FW UPDATE START, error: 33") : QStringLiteral("Done (firmware 1.5.0)"));
            QCOMPARE(selected.contains(line), !refused || fails); // after a failure, the failed rows alone
            QVERIFY(link_down(address));
            if (!fails) {
                QCOMPARE(record(address).image, image);
            }
            QVERIFY2(log.contains(QStringLiteral("%1: Connecting to %1\u2026").arg(address)), qPrintable(log));
        }
        // Two at once: the first two are connected before either has sent its image, the third only
        // once one of them has ended.
        const QStringList lines = log.split(u'\n');
        QList<qsizetype> connected;
        qsizetype first_sent = -1;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].endsWith(QLatin1String(": Connected"))) {
                connected << i;
            }
            if (first_sent < 0 && lines[i].contains(QLatin1String(": Sent "))) {
                first_sent = i;
            }
            if (first_sent < 0 && refused && lines[i].contains(QLatin1String(": Update failed: "))) {
                first_sent = i;
            }
        }
        QVERIFY2(connected.size() >= 3 && first_sent > connected[1] && connected[2] > first_sent, qPrintable(log));
    }

    // Closing the window while the run waits for the device (within a bound of minutes) ends the
    // update: the updater takes the link down.
    void closing_the_window_during_an_update_drops_the_link() {
        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("data"), QStringLiteral("silence"), 1), QString());
        Window w;
        w.app->tuning().run_limits.reply = 10min; // only the closing can end this run within the test's time-out
        w.dialogs->text_answers = {E2E_1};
        w.app->fw_entry->setText(image_path);
        QTest::mouseClick(w.app->update_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return record(E2E_1).subs().count(DATA) == 2; }, FLOW_BOUND_MS));
        QVERIFY(record(E2E_1).connected);

        w.app.reset();
        QVERIFY2(link_down(E2E_1), "the link was left up");
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.disconnects, 1);
        QCOMPARE(dev.image.size(), 2042); // the first frame only
    }
};

ORVI_E2E_MAIN(TestE2EUpdates)
#include "test_e2e_updates.moc"
