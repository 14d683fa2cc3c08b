// The window with several devices selected: one batch through the station core, each row showing
// its device's state, one dialog at the end, the failed rows selected for another try; the
// selection by keyboard; the station settings reached from the list's menu and by Ctrl+Comma.
#include "simulator/simulated_central.h"
#include "support/borrowed_central.h"
#include "support/private_home.h"
#include "support/window_fixture.h"
#include "ui/app.h"
#include "ui/station_settings.h"

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace std::chrono_literals;
using orvi::simulator::SimFault;
using orvi::simulator::SimStep;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedFirmware;
using orvi::simulator::SimulatedScenario;

namespace {

constexpr int FLOW_TIMEOUT_MS = 20000;

// The demo's three connectable ORVI devices, by letter, in the list's order.
const QHash<QChar, QString> ADDRESS{{u'A', QStringLiteral("C0:FF:EE:00:12:34")},
                                    {u'B', QStringLiteral("C0:FF:EE:00:56:78")},
                                    {u'C', QStringLiteral("C0:FF:EE:00:9A:F0")}};

using orvi::test::BorrowedCentral;

struct Fixture : orvi::test::WindowFixture {
    explicit Fixture(SimulatedCentral& sim)
        : WindowFixture(std::make_unique<BorrowedCentral>(sim), orvi::test::quick_limits(), 30ms) {
        app->tuning().retry_pause = 50ms;
        app->station() = orvi::ui::StationSettings{}; // whatever an earlier run kept
    }

    // Scans, then selects the rows of `letters` as Ctrl+click does.
    bool scan_and_select(const QString& letters) {
        if (!scan(5000)) {
            return false;
        }
        app->devices_list->clearSelection();
        for (int row = 0; row < app->devices_list->count(); ++row) {
            QListWidgetItem* item = app->devices_list->item(row);
            for (const QChar letter : letters) {
                if (item->text().contains(ADDRESS[letter])) {
                    item->setSelected(true);
                }
            }
        }
        return app->devices_list->selectedItems().size() == letters.size();
    }

    // The letters of the selected rows.
    QString selected() const {
        QString letters;
        for (const QChar letter : {u'A', u'B', u'C'}) {
            for (const QListWidgetItem* item : app->devices_list->selectedItems()) {
                if (item->text().contains(ADDRESS[letter])) {
                    letters += letter;
                }
            }
        }
        return letters;
    }

    // The state the row of `letter` shows after its device line, or nothing.
    QString state(QChar letter) const {
        for (const QString& line : lines()) {
            if (line.contains(ADDRESS[letter])) {
                const qsizetype at = line.indexOf(QStringLiteral(" \u2014 "));
                return at < 0 ? QString() : line.mid(at + 3);
            }
        }
        return QStringLiteral("(no row)");
    }
};

} // namespace

class TestBatchWindow : public QObject {
    Q_OBJECT

    orvi::test::PrivateHome _home; // the settings' test mode keeps them under HOME

    QTemporaryDir _dir;
    QString _image_path;
    QByteArray _image;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QStandardPaths::setTestModeEnabled(true); // settings in a file of the test's own
        QSettings().clear();
        _image_path = _dir.filePath(QStringLiteral("fw.enc"));
        for (int i = 0; i < 9000; ++i) {
            _image.append(char((i * 131 + 7) & 0xFF));
        }
        QFile file(_image_path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(_image) == _image.size());
    }

    // Three devices selected, two at once on the one adapter, as the settings say; each row ends in
    // its device's state, the dialog counts them, and Update again would re-run the failed ones.
    void batch_data() {
        QTest::addColumn<QStringList>("setup");  // "A:start-error", "C:data-linkloss", "A:runs-1.5.0", "B:never-back"
        QTest::addColumn<QString>("expect");     // the expected version; empty: any
        QTest::addColumn<bool>("skip");          // skip the devices already current
        QTest::addColumn<int>("retries");
        QTest::addColumn<QStringList>("rows");   // the states of A, B and C, patterns
        QTest::addColumn<QString>("kind");       // the dialog at the end
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("selected");   // the rows selected afterwards
        QTest::addColumn<QString>("updated");    // the devices that took the whole image
        const QString back = QStringLiteral("Done \\(firmware 1\\.5\\.0\\)");
        QTest::newRow("all Done, each back with its version")
            << QStringList() << QString() << false << 0 << QStringList{back, back, back} << QStringLiteral("information")
            << QStringLiteral("Firmware update sequence finished on 3 devices. They may reboot.") << QStringLiteral("ABC")
            << QStringLiteral("ABC");
        QTest::newRow("one refuses the start: its row alone selected")
            << QStringList{QStringLiteral("B:start-error")} << QString() << false << 2
            << QStringList{back, QStringLiteral("Error: .*33.*"), back} << QStringLiteral("error")
            << QStringLiteral("Firmware update failed on 1 of 3 devices. See logs.") << QStringLiteral("B")
            << QStringLiteral("AC");
        QTest::newRow("one already current: skipped, nothing written to it")
            << QStringList{QStringLiteral("A:runs-1.5.0")} << QStringLiteral("1.5.0") << true << 0
            << QStringList{QStringLiteral("Skipped \\(already 1\\.5\\.0\\)"), back, back} << QStringLiteral("information")
            << QStringLiteral("Firmware update sequence finished on 2 devices. They may reboot.") << QStringLiteral("ABC")
            << QStringLiteral("BC");
        QTest::newRow("a lost link tried again")
            << QStringList{QStringLiteral("C:data-linkloss")} << QString() << false << 1 << QStringList{back, back, back}
            << QStringLiteral("information") << QStringLiteral("Firmware update sequence finished on 3 devices. They may reboot.")
            << QStringLiteral("ABC") << QStringLiteral("ABC");
        QTest::newRow("one never comes back, another on an older version")
            << QStringList{QStringLiteral("A:never-back"), QStringLiteral("C:comes-back-1.4.2")} << QStringLiteral("1.5.0")
            << false << 0
            << QStringList{QStringLiteral("Error: The device did not come back within 1 s after its reboot"), back,
                           QStringLiteral("Error: The device came back with firmware 1\\.4\\.2, not 1\\.5\\.0")}
            << QStringLiteral("error") << QStringLiteral("Firmware update failed on 2 of 3 devices. See logs.")
            << QStringLiteral("AC") << QStringLiteral("ABC");
    }
    void batch() {
        QFETCH(QStringList, setup);
        QFETCH(QString, expect);
        QFETCH(bool, skip);
        QFETCH(int, retries);
        QFETCH(QStringList, rows);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QString, selected);
        QFETCH(QString, updated);
        SimulatedCentral sim;
        SimulatedFirmware firmware;
        firmware.back_after = 300ms;
        sim.set_firmware(firmware);
        for (const QString& each : std::as_const(setup)) {
            const QString address = ADDRESS[each[0]];
            const QString what = each.mid(2);
            SimulatedFirmware own = firmware;
            if (what == QLatin1String("start-error")) {
                sim.set_scenario(SimulatedScenario::with_fault(SimStep::Start, SimFault::ErrorStatus, 0, 33), address);
            } else if (what == QLatin1String("data-linkloss")) {
                sim.set_scenario(SimulatedScenario::with_fault(SimStep::Data, SimFault::LinkLoss, 1), address);
            } else if (what == QLatin1String("runs-1.5.0")) {
                own.revision = QStringLiteral("1.5.0");
                sim.set_firmware(own, address);
            } else if (what == QLatin1String("never-back")) {
                own.back_after.reset();
                sim.set_firmware(own, address);
            } else if (what == QLatin1String("comes-back-1.4.2")) {
                own.after_update.reset();
                sim.set_firmware(own, address);
            }
        }
        Fixture f(sim);
        f.app->station().per_adapter = 2;
        f.app->station().return_seconds = 1;
        f.app->station().expect_version = expect;
        f.app->station().skip_current = skip;
        f.app->station().retries = retries;
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.scan_and_select(QStringLiteral("ABC")));

        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        QVERIFY(!f.app->update_btn->isEnabled() && !f.app->scan_btn->isEnabled());
        QVERIFY(f.app->updating());
        QVERIFY(QTest::qWaitFor([&] { return f.app->update_btn->isEnabled() && !f.dialogs->shown.isEmpty(); }, FLOW_TIMEOUT_MS));

        QCOMPARE(f.dialogs->shown.size(), 1); // one dialog for the batch, no address asked
        QCOMPARE(f.dialogs->shown.back().kind, kind);
        QCOMPARE(f.dialogs->shown.back().title, kind == QLatin1String("error") ? QStringLiteral("Error") : QStringLiteral("Done"));
        QCOMPARE(f.dialogs->shown.back().text, text);
        const QString log = f.log_view();
        for (int i = 0; i < 3; ++i) {
            const QChar letter = QChar(u'A' + i);
            const QString address = ADDRESS[letter];
            QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(rows[i])).match(f.state(letter)).hasMatch(),
                     qPrintable(QStringLiteral("%1: %2\n%3").arg(letter).arg(f.state(letter), log)));
            const auto& device = sim.device(address);
            QVERIFY(!device.link_up);
            QCOMPARE(device.transfer == _image, updated.contains(letter)); // byte-exact, on its last attempt
            if (!updated.contains(letter) && rows[i].startsWith(QLatin1String("Skipped"))) {
                QVERIFY(device.requests.isEmpty()); // nothing written to its update characteristic
            }
            // Each line of a device's run names it.
            QVERIFY2(log.contains(QStringLiteral("] %1: Connecting to %1").arg(address)), qPrintable(log));
        }
        for (const QString& line : f.lines()) { // "line — state", even after a line that ends in a space
            QVERIFY2(!line.contains(QStringLiteral("  \u2014")), qPrintable(line));
        }
        QCOMPARE(f.selected(), selected);
        QCOMPARE(sim.adapter(QStringLiteral("hci0")).most_open_links, 2); // two at once, never more
        QCOMPARE(log.contains(QStringLiteral(": Attempt 2 of %1").arg(retries + 1)), setup.join(u' ').contains(QLatin1String("linkloss")));
        // The bar counts the bytes acknowledged of every device not skipped.
        QCOMPARE(f.app->progress->value() == 100, updated.size() + (skip ? 1 : 0) == 3);

        // A screen reader reads each row as it is shown, its state included.
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(f.app->devices_list);
        QVERIFY(list != nullptr);
        QStringList read;
        for (int i = 0; i < list->childCount(); ++i) {
            read << list->child(i)->text(QAccessible::Name);
        }
        QCOMPARE(read, f.lines());

        // Clear gives the rows back their plain device lines.
        QTest::mouseClick(f.app->clear_btn, Qt::LeftButton);
        for (const QString& line : f.lines()) {
            QVERIFY2(!line.contains(QStringLiteral(" \u2014 ")), qPrintable(line));
        }
    }

    // One device selected of several, or an address typed at the prompt: no batch, no row state.
    void one_device_stays_as_it_was() {
        SimulatedCentral sim;
        Fixture f(sim);
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.scan_and_select(QStringLiteral("B")));
        QVERIFY(f.update_and_wait(FLOW_TIMEOUT_MS));
        QCOMPARE(f.dialogs->shown.back().text, QStringLiteral("Firmware update sequence finished. Device may reboot."));
        QVERIFY(!f.lines().join(u'\n').contains(QStringLiteral(" \u2014 ")));
        QVERIFY(!f.log_view().contains(QStringLiteral(": Connecting to"))); // no address before its lines
        QCOMPARE(sim.device(ADDRESS[u'B']).image, _image);
    }

    // The list's selection by keyboard: Ctrl+A, Shift+arrows, and an arrow alone back to one.
    void selection_by_keyboard() {
        SimulatedCentral sim;
        Fixture f(sim);
        QVERIFY(f.scan(5000));
        f.app->show();
        QApplication::setActiveWindow(f.app.get());
        QVERIFY(QTest::qWaitForWindowActive(f.app.get()));
        QListWidget* list = f.app->devices_list;
        list->setFocus();
        list->setCurrentRow(0);
        QCOMPARE(f.selected(), QStringLiteral("A"));
        QTest::keyClick(list, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(f.selected(), QStringLiteral("AB"));
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(f.selected(), QStringLiteral("C"));
        QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(f.selected(), QStringLiteral("ABC"));
    }

    // Stop and Quit during a batch: every run stops and every link closes.
    void stop_and_quit_during_a_batch() {
        SimulatedCentral sim;
        SimulatedScenario slow;
        slow.write_latency = 20ms;
        sim.set_scenario(slow);
        Fixture f(sim);
        f.app->station().per_adapter = 4;
        f.app->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.app.get()));
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.scan_and_select(QStringLiteral("ABC")));
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(f.state(u'A').endsWith(u'%') && f.state(u'C').endsWith(u'%'), 5000);
        f.dialogs->confirm_answers = {false};
        QVERIFY(!f.app->close()); // Keep Updating
        QCOMPARE(f.dialogs->shown.back().text, QStringLiteral("An update is running. Stop it and quit?"));
        f.dialogs->confirm_answers = {true};
        QVERIFY(f.app->close());
        f.app.reset(); // what follows a closed window: the program ends and the window goes
        for (const QChar letter : {u'A', u'B', u'C'}) {
            const auto& device = sim.device(ADDRESS[letter]);
            QVERIFY(!device.link_up);
            QCOMPARE(device.closes, device.connections);
            QVERIFY(device.image.size() < _image.size()); // stopped, not waited out
        }
    }

    // "Station Settings…": in the device list's context menu and on Ctrl+Comma; what the dialog
    // takes is the next batch's and is kept for the next start.
    void station_settings_from_the_window() {
        SimulatedCentral sim;
        Fixture f(sim);
        f.app->show();
        QApplication::setActiveWindow(f.app.get());
        QVERIFY(QTest::qWaitForWindowActive(f.app.get()));
        QAction* action = f.app->station_settings_action;
        QVERIFY(f.app->devices_list->actions().contains(action));
        QCOMPARE(f.app->devices_list->contextMenuPolicy(), Qt::ActionsContextMenu);
        QCOMPARE(action->text(), QStringLiteral("Station Settings\u2026"));

        f.app->fw_entry->setFocus();
        QTest::keyClick(f.app.get(), Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(f.app->station_dialog() != nullptr && f.app->station_dialog()->isVisible(), 5000);
        std::atomic<int> fast_link{-1}; // what the central was told, on the worker
        f.app->on_fast_link = [&fast_link](bool on) { fast_link = on ? 1 : 0; };
        orvi::ui::StationSettingsDialog* dialog = f.app->station_dialog();
        dialog->retries_spin->setValue(3);
        dialog->per_adapter_spin->setValue(6);
        QVERIFY(dialog->fast_link_box->isChecked());
        dialog->fast_link_box->setChecked(false);
        dialog->buttons->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(f.app->station_dialog() == nullptr);
        QCOMPARE(f.app->station().retries, 3);
        QCOMPARE(f.app->station().per_adapter, 6);
        QVERIFY(!f.app->station().fast_link);
        QTRY_COMPARE(fast_link.load(), 0);
        const auto kept = orvi::ui::StationSettings::load(QSettings());
        QCOMPARE(kept, f.app->station());
    }
};

QTEST_MAIN(TestBatchWindow)
#include "test_batch_window.moc"
