// The window and the update record: a single update and a batch each leave their rows (the name
// as heard, the operator of the station settings), the command line's history lists them, a record
// that cannot be opened is said once, and "Update History…" shows, filters and exports the rows by
// keyboard alone.
#include "record/record_server.h"
#include "record/record_store.h"
#include "simulator/simulated_central.h"
#include "support/borrowed_central.h"
#include "support/fake_dialogs.h"
#include "support/postgres_server.h"
#include "support/private_home.h"
#include "support/window_fixture.h"
#include "ui/app.h"
#include "ui/history_dialog.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSqlQuery>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using orvi::record::RecordStore;
using orvi::record::UpdateRecord;
using orvi::simulator::SimFault;
using orvi::simulator::SimStep;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;

namespace {

constexpr int FLOW_TIMEOUT_MS = 20000;
const QString A = QStringLiteral("C0:FF:EE:00:12:34");
const QString B = QStringLiteral("C0:FF:EE:00:56:78");

struct Fixture : orvi::test::WindowFixture {
    Fixture(SimulatedCentral& sim, RecordStore* store)
        : WindowFixture(std::make_unique<orvi::test::BorrowedCentral>(sim), orvi::test::quick_limits(), 30ms) {
        app->station() = orvi::ui::StationSettings{};
        app->station().operator_name = QStringLiteral("Zoë");
        app->tuning().return_check_time = 3s;
        if (store) {
            orvi::station::RecordContext context;
            context.store = store;
            context.station = QStringLiteral("bench-3");
            context.program = QStringLiteral("orvi-kaleo-updater");
            context.version = QStringLiteral("1.2.0");
            app->set_record(context);
        }
    }

    bool select(const QStringList& addresses) {
        app->devices_list->clearSelection();
        int selected = 0;
        for (int row = 0; row < app->devices_list->count(); ++row) {
            QListWidgetItem* item = app->devices_list->item(row);
            for (const QString& address : addresses) {
                if (item->text().contains(address)) {
                    item->setSelected(true);
                    ++selected;
                }
            }
        }
        return selected == addresses.size();
    }
};

std::vector<UpdateRecord> rows_of(RecordStore& store) {
    const auto read = store.read({});
    return std::holds_alternative<std::vector<UpdateRecord>>(read) ? std::get<std::vector<UpdateRecord>>(read)
                                                                    : std::vector<UpdateRecord>{};
}

} // namespace

class TestHistoryWindow : public QObject {
    Q_OBJECT

    orvi::test::PrivateHome _home; // the settings' test mode keeps them under HOME

    QTemporaryDir _dir;
    QString _image_path;
    QByteArray _image;
    std::unique_ptr<RecordStore> _store;

    QString data_home() const { return _dir.filePath(QStringLiteral("data")); }
    QString record_path() const { return data_home() + QStringLiteral("/ORVI/ORVI Kaleo Updater/updates.sqlite"); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QStandardPaths::setTestModeEnabled(true); // settings in a file of the test's own
        QSettings().clear();
        _image_path = _dir.filePath(QStringLiteral("fw-1.5.0.bin"));
        for (int i = 0; i < 6000; ++i) {
            _image.append(char((i * 131 + 7) & 0xFF));
        }
        QFile file(_image_path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(_image) == _image.size());
    }
    void init() {
        _store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            QFile::remove(record_path() + QLatin1String(suffix));
        }
        auto opened = RecordStore::open(record_path());
        QVERIFY(std::holds_alternative<std::unique_ptr<RecordStore>>(opened));
        _store = std::get<std::unique_ptr<RecordStore>>(std::move(opened));
    }

    // One device through the window: its row, whether it ended Done or refused by the device, with
    // the name it advertised and the operator of the station settings; the command line's history
    // reads the same record.
    void single_update_is_recorded_data() {
        QTest::addColumn<bool>("refused");
        QTest::newRow("done") << false;
        QTest::newRow("refused by the device") << true;
    }
    void single_update_is_recorded() {
        QFETCH(bool, refused);
        SimulatedCentral sim;
        if (refused) {
            SimulatedScenario scenario;
            scenario.faults.append({SimStep::Init, SimFault::ErrorStatus, 0, 1});
            sim.set_scenario(scenario, A);
        }
        Fixture f(sim, _store.get());
        QVERIFY(f.scan(5000));
        QVERIFY(f.select({A}));
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.update_and_wait(FLOW_TIMEOUT_MS));
        // Written as the job starts, completed as it ends: after the check of its return, for a Done.
        QTRY_VERIFY_WITH_TIMEOUT(rows_of(*_store).size() == 1 && rows_of(*_store).front().result != QLatin1String(orvi::record::RUNNING),
                                 FLOW_TIMEOUT_MS);
        const UpdateRecord row = rows_of(*_store).front();
        QCOMPARE(row.address, A);
        QCOMPARE(row.name, QStringLiteral("ORVI-1234"));
        QCOMPARE(row.operator_name, QStringLiteral("Zoë"));
        QCOMPARE(row.program, QStringLiteral("orvi-kaleo-updater"));
        QCOMPARE(row.image, QStringLiteral("fw-1.5.0.bin"));
        QCOMPARE(row.image_size, _image.size());
        QCOMPARE(row.image_sha256, QString::fromLatin1(QCryptographicHash::hash(_image, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(row.result, QString::fromLatin1(refused ? orvi::record::FAILED : orvi::record::DONE));
        QCOMPARE(row.reason.isEmpty(), !refused);
        if (!refused) {
            QVERIFY(row.back_after.has_value()); // the check in the background found it back
            QCOMPARE(row.bytes, _image.size());
        }

        QProcess history;
        history.setProcessEnvironment(orvi::test::with_home(QProcessEnvironment::systemEnvironment(), _dir.path(), data_home()));
        history.start(QStringLiteral(ORVI_CLI_PROGRAM), {QStringLiteral("history"), QStringLiteral("--json")});
        QVERIFY(history.waitForFinished(20000));
        QCOMPARE(history.exitCode(), 0);
        const QString listed = QString::fromUtf8(history.readAllStandardOutput());
        QVERIFY2(listed.contains(QStringLiteral("\"id\":\"%1\"").arg(row.id)) &&
                     listed.contains(QStringLiteral("\"program\":\"orvi-kaleo-updater\"")),
                 qPrintable(listed));
    }

    // The window's single update as the record keeps it: simulated, through its adapter, with the
    // SHA-256 of the bytes the device took even when the file is replaced during the update; and
    // a device that takes the reboot request but never restarts: the box says Done, and so does
    // its row, with what the check found as its reason.
    void single_update_row_says_what_the_window_showed_data() {
        QTest::addColumn<bool>("restarts");
        QTest::newRow("restarts") << true;
        QTest::newRow("never restarts") << false;
    }
    void single_update_row_says_what_the_window_showed() {
        QFETCH(bool, restarts);
        SimulatedCentral sim;
        SimulatedScenario slow;
        slow.write_latency = 2ms;
        sim.set_scenario(slow);
        orvi::simulator::SimulatedFirmware firmware;
        firmware.back_after = 200ms;
        firmware.restarts = restarts;
        sim.set_firmware(firmware);
        Fixture f(sim, _store.get());
        f.app->mark_simulated();
        f.app->tuning().return_check_time = 1500ms;
        QVERIFY(f.scan(5000));
        QVERIFY(f.select({A}));
        const QString path = _dir.filePath(QStringLiteral("replaced.bin"));
        QFile::remove(path);
        QVERIFY(QFile::copy(_image_path, path));
        f.app->fw_entry->setText(path);
        const qsizetype before = f.dialogs->shown.size();
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        // Replaced once bytes flow: what was sent was read before.
        QTRY_VERIFY_WITH_TIMEOUT(f.app->progress->value() > 0, FLOW_TIMEOUT_MS);
        {
            QFile replaced(path);
            QVERIFY(replaced.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(replaced.write(QByteArray(6000, 'x')) == 6000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.dialogs->shown.size() > before, FLOW_TIMEOUT_MS);
        QCOMPARE(f.dialogs->shown.back().title, QStringLiteral("Done"));
        QTRY_VERIFY_WITH_TIMEOUT(rows_of(*_store).size() == 1 && rows_of(*_store).front().result != QLatin1String(orvi::record::RUNNING),
                                 FLOW_TIMEOUT_MS);
        const UpdateRecord row = rows_of(*_store).front();
        QCOMPARE(row.result, QString::fromLatin1(orvi::record::DONE));
        QVERIFY(row.simulated);
        QCOMPARE(row.adapter, QStringLiteral("hci0"));
        QCOMPARE(sim.device(A).image, _image);
        QCOMPARE(row.image_sha256, QString::fromLatin1(QCryptographicHash::hash(_image, QCryptographicHash::Sha256).toHex()));
        if (restarts) {
            QVERIFY(row.back_after.has_value());
            QCOMPARE(row.reason, QString());
        } else {
            QVERIFY(!row.back_after.has_value());
            QCOMPARE(row.reason, QStringLiteral("The device did not restart after the reboot request"));
            QTRY_VERIFY(f.log_view().contains(QStringLiteral("The device did not restart after the reboot request")));
        }
    }

    // A batch of two: a row each, named as the scan heard them.
    void batch_is_recorded() {
        SimulatedCentral sim;
        Fixture f(sim, _store.get());
        QVERIFY(f.scan(5000));
        QVERIFY(f.select({A, B}));
        f.app->fw_entry->setText(_image_path);
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.app->updating() && f.app->update_btn->isEnabled(), FLOW_TIMEOUT_MS);
        const auto rows = rows_of(*_store);
        QCOMPARE(rows.size(), std::size_t(2));
        QMap<QString, QString> names;
        for (const UpdateRecord& row : rows) {
            names.insert(row.address, row.name);
            QCOMPARE(row.result, QString::fromLatin1(orvi::record::DONE));
            QCOMPARE(row.operator_name, QStringLiteral("Zoë"));
        }
        QCOMPARE(names, (QMap<QString, QString>{{A, QStringLiteral("ORVI-1234")}, {B, QStringLiteral("ORVI Kaleo [Lab 2]")}}));
    }

    // A record that cannot be opened: one line in the log, one warning, no history to open; the
    // update itself goes on.
    void record_unavailable() {
        SimulatedCentral sim;
        Fixture f(sim, nullptr);
        const QString problem = QStringLiteral("Cannot open the update record /x/updates.sqlite: file is not a database");
        f.app->record_unavailable(problem);
        QTRY_COMPARE(f.dialogs->shown.size(), qsizetype(1));
        QCOMPARE(f.dialogs->shown[0].kind, QStringLiteral("warning"));
        QCOMPARE(f.dialogs->shown[0].title, QStringLiteral("No Update Record"));
        QVERIFY(f.dialogs->shown[0].text.startsWith(problem));
        QVERIFY(f.log_view().contains(problem + QStringLiteral(": updates go on without a record")));
        QVERIFY(!f.app->history_action->isEnabled());
        QVERIFY(f.scan(5000));
        QVERIFY(f.select({A}));
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.update_and_wait(FLOW_TIMEOUT_MS));
        QCOMPARE(f.dialogs->shown.back().kind, QStringLiteral("information"));
        QCOMPARE(f.dialogs->shown.size(), qsizetype(2)); // the warning was not repeated
    }

    // The shared record of the station settings: the window's rows reach the server too; a URL with
    // a password is refused with one warning, and the rows stay on this computer.
    void shared_record() {
        orvi::test::PostgresServer server;
        const QString problem = server.make();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        SimulatedCentral sim;
        Fixture f(sim, _store.get());
        f.app->use_shared_record(server.url());
        QTRY_VERIFY(f.log_view().contains(QStringLiteral("Shared update record: ") + server.url()));
        QVERIFY(f.scan(5000));
        QVERIFY(f.select({A}));
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.update_and_wait(FLOW_TIMEOUT_MS));
        const auto address = std::get<orvi::record::ServerAddress>(orvi::record::parse_server_url(server.url()));
        const auto on_server = [&address] {
            auto connected = orvi::record::RecordServer::connect(address);
            if (!std::holds_alternative<std::unique_ptr<orvi::record::RecordServer>>(connected)) {
                return std::vector<UpdateRecord>{};
            }
            auto read = std::get<std::unique_ptr<orvi::record::RecordServer>>(connected)->read({});
            return std::holds_alternative<std::vector<UpdateRecord>>(read) ? std::get<std::vector<UpdateRecord>>(read)
                                                                            : std::vector<UpdateRecord>{};
        };
        QTRY_COMPARE_WITH_TIMEOUT(on_server().size(), std::size_t(1), FLOW_TIMEOUT_MS);
        QCOMPARE(on_server().front().id, rows_of(*_store).front().id);
        QCOMPARE(std::get<int>(_store->unsent_count()), 0);

        const qsizetype shown = f.dialogs->shown.size();
        f.app->use_shared_record(QStringLiteral("postgresql://postgres:s3cret@127.0.0.1:%1/postgres").arg(server.port()));
        QTRY_COMPARE(f.dialogs->shown.size(), shown + 1);
        QCOMPARE(f.dialogs->shown.back().title, QStringLiteral("Shared Record"));
        QVERIFY(!f.dialogs->shown.back().text.contains(QStringLiteral("s3cret")));
        QVERIFY(!f.log_view().contains(QStringLiteral("s3cret")));
    }

    // Ctrl+H opens the history: newest first; typing filters; Tab goes filter, table, Export,
    // Close; Export CSV saves what the table shows; Escape closes.
    void history_by_keyboard() {
        for (int i = 0; i < 3; ++i) {
            UpdateRecord row;
            row.id = orvi::record::new_record_id();
            row.ended = QDateTime::currentDateTimeUtc().addSecs(i - 10);
            row.started = row.ended.addSecs(-6);
            row.address = i == 1 ? B : A;
            row.name = i == 2 ? QStringLiteral("ORVI \"Lab, 2\"") : i == 0 ? QStringLiteral("ORVI-1234\n\x1b[2J") : QStringLiteral("ORVI-1234");
            row.destination = QStringLiteral("device");
            row.image = QStringLiteral("fw-1.5.0.bin");
            row.result = QString::fromLatin1(i == 1 ? orvi::record::FAILED : orvi::record::DONE);
            QVERIFY(!_store->write(row));
        }
        SimulatedCentral sim;
        Fixture f(sim, _store.get());
        f.app->show();
        QApplication::setActiveWindow(f.app.get());
        QVERIFY(QTest::qWaitForWindowActive(f.app.get()));
        QCOMPARE(f.app->history_action->text(), QStringLiteral("Update History\u2026"));
        QVERIFY(f.app->history_action->isEnabled());
        QTest::keyClick(f.app.get(), Qt::Key_H, Qt::ControlModifier);
        QTRY_VERIFY(f.app->history_dialog() != nullptr && f.app->history_dialog()->isVisible());
        orvi::ui::HistoryDialog* dialog = f.app->history_dialog();
        QApplication::setActiveWindow(dialog); // the offscreen platform activates no window by itself
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QTableView* table = dialog->table;
        QCOMPARE(table->model()->rowCount(), 3);
        // Newest first: the row with the quoted name, then B's.
        QCOMPARE(table->model()->index(0, 2).data().toString(), QStringLiteral("ORVI \"Lab, 2\""));
        QCOMPARE(table->model()->index(1, 1).data().toString(), B);
        // A name from the radio is shown with its control characters visible, kept as received.
        QCOMPARE(table->model()->index(2, 2).data().toString(), QStringLiteral("ORVI-1234\\n\\x1b[2J"));

        QCOMPARE(QApplication::focusWidget(), dialog->filter_entry);
        QTest::keyClicks(dialog->filter_entry, QStringLiteral("lab, 2"));
        QCOMPARE(table->model()->rowCount(), 1);
        for (QWidget* next : {static_cast<QWidget*>(table), static_cast<QWidget*>(dialog->export_btn),
                              static_cast<QWidget*>(dialog->close_btn)}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
            QVERIFY(!next->accessibleName().isEmpty() || qobject_cast<QPushButton*>(next));
        }

        const QString saved = _dir.filePath(QStringLiteral("export.csv"));
        f.dialogs->save_answers.push_back(saved);
        dialog->export_btn->setFocus();
        QTest::keyClick(dialog->export_btn, Qt::Key_Space);
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), 3); // the header, the one row shown, and the end
        QVERIFY(lines[0].startsWith("ended,address,name,result,") && lines[0].endsWith('\r'));
        QVERIFY2(lines[1].contains(",\"ORVI \"\"Lab, 2\"\"\",done,"), lines[1].constData());
        QCOMPARE(lines[2], QByteArray());

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(f.app->history_dialog() == nullptr);
    }

    // A record larger than a page: the table reads one page, newest first, and the next as it is
    // scrolled; the filter is the record's query on what the table shows: a row's own "Ended"
    // text (local time) finds it, an address finds that device's rows, % and _ are plain text;
    // the export holds every row the filter finds, not only the pages read.
    void history_reads_a_page_at_a_time() {
        constexpr int ROWS = 3 * orvi::ui::HistoryDialog::PAGE + 17;
        const QDateTime newest = QDateTime::currentDateTimeUtc().addSecs(-60);
        fill(ROWS, newest);
        FakeDialogs dialogs;
        orvi::ui::HistoryDialog dialog(*_store, dialogs);
        QAbstractItemModel* model = dialog.table->model();
        QCOMPARE(model->rowCount(), orvi::ui::HistoryDialog::PAGE);
        QVERIFY(model->canFetchMore({}));
        QCOMPARE(model->index(0, 0).data().toString(), newest.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        model->fetchMore({});
        QCOMPARE(model->rowCount(), 2 * orvi::ui::HistoryDialog::PAGE);
        QCOMPARE(model->index(orvi::ui::HistoryDialog::PAGE, 0).data().toString(),
                 newest.addSecs(-61 * orvi::ui::HistoryDialog::PAGE).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));

        const auto filter = [&](const QString& text) {
            dialog.filter_entry->setText(text);
            // Applied at once on a record this small, or (on a busy machine) after the pause of the keys.
            QTest::qWait(orvi::ui::HistoryDialog::TYPING_PAUSE_MS + 50);
            return model->rowCount();
        };
        const QString shown_end = model->index(250, 0).data().toString();
        QCOMPARE(filter(shown_end), 1);
        QCOMPARE(model->index(0, 0).data().toString(), shown_end);
        QCOMPARE(filter(B.toLower()), qMin(ROWS / 10 + 1, orvi::ui::HistoryDialog::PAGE));
        for (int row = 0; row < model->rowCount(); ++row) {
            QCOMPARE(model->index(row, 1).data().toString(), B);
        }
        QCOMPARE(filter(QStringLiteral("_100%")), 1);
        QCOMPARE(filter(QStringLiteral("I_1")), 1);  // not "any character"
        QCOMPARE(filter(QStringLiteral("ORVI%1")), 0); // not "any text"

        filter(QStringLiteral("ORVI-1234"));
        QCOMPARE(model->rowCount(), orvi::ui::HistoryDialog::PAGE);
        const QList<QByteArray> lines = dialog.shown_csv().split('\n');
        QCOMPARE(lines.size(), ROWS - 1 + 2); // the header, every row but the one named otherwise, the end
    }

    // On a record too large to filter at each key, typing waits for the keys to pause: nothing is
    // asked of the record until then.
    void typing_waits_on_a_large_record() {
        fill(int(orvi::ui::HistoryDialog::QUICK_RECORD_ROWS) + 1, QDateTime::currentDateTimeUtc());
        FakeDialogs dialogs;
        orvi::ui::HistoryDialog dialog(*_store, dialogs);
        QAbstractItemModel* model = dialog.table->model();
        QCOMPARE(model->rowCount(), orvi::ui::HistoryDialog::PAGE);
        // Two changes of the text with no event handled between them (typing may let events in).
        dialog.filter_entry->setText(B.left(8));
        dialog.filter_entry->setText(B);
        QCOMPARE(model->rowCount(), orvi::ui::HistoryDialog::PAGE); // neither applied yet
        QCOMPARE(model->index(1, 1).data().toString(), A);
        QTRY_COMPARE(model->index(1, 1).data().toString(), B);
    }

private:
    // `rows` rows in one transaction, a minute and a second apart from `newest` back; every tenth
    // (from the fourth) of B, the others of A; the sixth named "ORVI_100%".
    void fill(int rows, const QDateTime& newest) {
        QSqlDatabase db = _store->connection();
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("BEGIN")));
        QVERIFY(query.prepare(orvi::record::insert_sql({QStringLiteral("unsent")})));
        for (int i = 0; i < rows; ++i) {
            UpdateRecord row;
            row.id = orvi::record::new_record_id();
            row.ended = newest.addSecs(-61 * i); // a second apart on the clock's face, too
            row.started = row.ended.addSecs(-6);
            row.address = i % 10 == 3 ? B : A;
            row.name = i == 5 ? QStringLiteral("ORVI_100%") : QStringLiteral("ORVI-1234");
            row.destination = QStringLiteral("device");
            row.image = QStringLiteral("fw-1.5.0.bin");
            row.result = QString::fromLatin1(orvi::record::DONE);
            for (const QVariant& value : orvi::record::values_of(row)) {
                query.addBindValue(value);
            }
            query.addBindValue(0);
            QVERIFY(query.exec());
        }
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("COMMIT")));
    }
};

QTEST_MAIN(TestHistoryWindow)
#include "test_history_window.moc"
