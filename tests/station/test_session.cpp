// The station session on the simulator: the adapter rule, a single device and a batch through the
// same path, the bytes recorded being the bytes sent, the row written before the first byte, and
// what a run that cannot record does.
#include "station/session.h"

#include "record/record_store.h"
#include "simulator/simulated_central.h"
#include "support/bytes.h"
#include "support/log_capture.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using orvi::ble::AdapterInfo;
using orvi::record::RecordStore;
using orvi::record::UpdateRecord;
using orvi::simulator::SimulatedAdapter;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedFirmware;
using orvi::simulator::SimulatedScenario;
using orvi::station::AdapterRule;
using orvi::station::DeviceEnd;
using orvi::station::DeviceResult;
using orvi::station::Problem;
using orvi::station::Session;

namespace {

const QString A = QStringLiteral("C0:FF:EE:00:12:34");
const QString B = QStringLiteral("C0:FF:EE:00:56:78");
const QString C = QStringLiteral("C0:FF:EE:00:9A:F0");

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::vector<UpdateRecord> rows_of(RecordStore& store) {
    auto rows = store.read({});
    return std::holds_alternative<std::vector<UpdateRecord>>(rows) ? std::get<std::vector<UpdateRecord>>(rows)
                                                                   : std::vector<UpdateRecord>{};
}

// What a run told through its events.
struct Told {
    std::vector<DeviceResult> results;
    std::vector<DeviceResult> not_tried;
    std::optional<orvi::station::Summary> summary;
    int started = 0;
};

orvi::station::RecordContext context_of(RecordStore* store) {
    orvi::station::RecordContext context;
    context.store = store;
    return context;
}

orvi::station::Events events_into(Told& told) {
    orvi::station::Events events;
    events.on_started = [&told](const orvi::station::Device&) { ++told.started; };
    events.on_result = [&told](const orvi::station::Device&, const DeviceResult& result) {
        told.results.push_back(result);
        return true;
    };
    events.on_not_tried = [&told](const orvi::station::Device&, const DeviceResult& result) { told.not_tried.push_back(result); };
    events.on_summary = [&told](const orvi::station::Summary& summary) { told.summary = summary; };
    return events;
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _image_path;
    QByteArray _image;

    void _write_image(const QByteArray& bytes) {
        QFile file(_image_path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    std::unique_ptr<RecordStore> _store(const QString& name) {
        auto opened = RecordStore::open(_dir.filePath(name));
        if (!std::holds_alternative<std::unique_ptr<RecordStore>>(opened)) {
            qWarning() << std::get<QString>(opened);
            return nullptr;
        }
        return std::get<std::unique_ptr<RecordStore>>(std::move(opened));
    }

    static void quick(Session& session) {
        session.limits.connect = 2s;
        session.limits.connection_event = 1s;
        session.limits.reply = 2s;
        session.limits.reboot_grace = 50ms;
        session.retry_pause = 50ms;
        session.simulated = true;
    }

    orvi::station::Request _request(const QStringList& addresses) const {
        orvi::station::Request request;
        request.addresses = addresses;
        request.image_path = _image_path;
        return request;
    }

    // Runs `first`; once it has told its verdict, stops it and runs `second`.
    static QCoro::Task<> earlier_run(Session& session, orvi::station::Request first, orvi::station::Events events,
                                     std::stop_token stop, bool& ended) {
        co_await session.run(std::move(first), std::move(events), stop);
        ended = true;
    }
    static QCoro::Task<> two_runs(Session& session, orvi::station::Request first, orvi::station::Events first_events,
                                  std::stop_source& first_stop, Told& first_told, bool& first_ended,
                                  orvi::station::Request second, orvi::station::Events second_events) {
        auto earlier = earlier_run(session, std::move(first), std::move(first_events), first_stop.get_token(), first_ended);
        // Once the first has its verdict (its check goes on), the second is asked for.
        while (first_told.results.empty()) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        }
        first_stop.request_stop();
        co_await session.run(std::move(second), std::move(second_events));
        co_await std::move(earlier);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _image_path = _dir.filePath(QStringLiteral("fw.bin"));
        _image = random_image(6000);
        _write_image(_image);
    }

    // Which adapters a request runs on, by the command line's rule and the window's.
    void adapter_rule_data() {
        QTest::addColumn<int>("rule");
        QTest::addColumn<QStringList>("present"); // "name" or "name off"
        QTest::addColumn<QStringList>("named");
        QTest::addColumn<QString>("chosen");      // names joined by ",", "(default)" for the default one, or "!kind subject"
        const int named = int(AdapterRule::Named);
        const int preferred = int(AdapterRule::Preferred);
        const QStringList two{QStringLiteral("hci0"), QStringLiteral("hci1")};
        QTest::newRow("named: none named, the default, called as listed first")
            << named << two << QStringList() << QStringLiteral("(default hci0)");
        QTest::newRow("named: none named, no adapter listed") << named << QStringList() << QStringList() << QStringLiteral("(default)");
        QTest::newRow("named: one of two") << named << two << QStringList{QStringLiteral("HCI1")} << QStringLiteral("hci1");
        QTest::newRow("named: by its address, and again by its name: once")
            << named << two << QStringList{QStringLiteral("00:00:00:00:00:01"), QStringLiteral("hci1")} << QStringLiteral("hci1");
        QTest::newRow("named: not here") << named << two << QStringList{QStringLiteral("hci7")} << QStringLiteral("!NoSuchAdapter hci7");
        QTest::newRow("named: switched off") << named << QStringList{QStringLiteral("hci0"), QStringLiteral("hci1 off")}
                                             << QStringList{QStringLiteral("hci1")} << QStringLiteral("!AdapterOff hci1");
        QTest::newRow("preferred: one adapter, the default") << preferred << QStringList{QStringLiteral("hci0")}
                                                             << QStringList{QStringLiteral("hci0")} << QStringLiteral("(default hci0)");
        QTest::newRow("preferred: two, none named: both") << preferred << two << QStringList() << QStringLiteral("hci0,hci1");
        QTest::newRow("preferred: two, one named") << preferred << two << QStringList{QStringLiteral("hci1")} << QStringLiteral("hci1");
        QTest::newRow("preferred: the one named is gone: every one")
            << preferred << two << QStringList{QStringLiteral("hci5")} << QStringLiteral("hci0,hci1");
        QTest::newRow("preferred: the one named is off: those on")
            << preferred << QStringList{QStringLiteral("hci0"), QStringLiteral("hci1 off"), QStringLiteral("hci2")}
            << QStringList{QStringLiteral("hci1")} << QStringLiteral("hci0,hci2");
        QTest::newRow("preferred: none on: the default") << preferred << QStringList{QStringLiteral("hci0 off"), QStringLiteral("hci1 off")}
                                                         << QStringList() << QStringLiteral("(default hci0)");
    }
    void adapter_rule() {
        QFETCH(int, rule);
        QFETCH(QStringList, present);
        QFETCH(QStringList, named);
        QFETCH(QString, chosen);
        std::vector<AdapterInfo> adapters;
        for (qsizetype i = 0; i < present.size(); ++i) {
            adapters.push_back({present[i].section(u' ', 0, 0), QStringLiteral("00:00:00:00:00:%1").arg(i, 2, 10, QLatin1Char('0')),
                                !present[i].endsWith(QLatin1String(" off"))});
        }
        const auto result = orvi::station::choose_adapters(AdapterRule(rule), named, adapters);
        if (chosen.startsWith(u'!')) {
            QVERIFY(std::holds_alternative<Problem>(result));
            const Problem& problem = std::get<Problem>(result);
            QCOMPARE(problem.kind == Problem::Kind::NoSuchAdapter ? QStringLiteral("NoSuchAdapter") : QStringLiteral("AdapterOff"),
                     chosen.mid(1).section(u' ', 0, 0));
            QCOMPARE(problem.subject, chosen.section(u' ', 1));
            return;
        }
        QVERIFY(std::holds_alternative<std::vector<AdapterInfo>>(result));
        QStringList names;
        for (const AdapterInfo& adapter : std::get<std::vector<AdapterInfo>>(result)) {
            names << (adapter.address.isEmpty() ? (adapter.name.isEmpty() ? QStringLiteral("(default)")
                                                                          : QStringLiteral("(default %1)").arg(adapter.name))
                                                : adapter.name);
        }
        QCOMPARE(names.join(u','), chosen);
    }

    // One device and three go the same way: every result and row is simulated, names its adapter,
    // and records the bytes the device took; each row was written as running before its first byte.
    void single_and_batch_data() {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<int>("parallel");
        QTest::newRow("one device") << QStringList{A} << 1;
        QTest::newRow("a batch of three, two at once") << QStringList{A, B, C} << 2;
    }
    void single_and_batch() {
        QFETCH(QStringList, addresses);
        QFETCH(int, parallel);
        SimulatedCentral central;
        const auto store = _store(QStringLiteral("same-path-%1.sqlite").arg(addresses.size()));
        QVERIFY(store);
        Session session(central);
        quick(session);
        orvi::station::RecordContext context;
        context.store = store.get();
        context.program = QStringLiteral("test_session");
        session.keep_record(context);

        orvi::station::Request request = _request(addresses);
        request.parallel = parallel;
        Told told;
        orvi::station::Events events = events_into(told);
        QStringList running_at_start; // the results the record held as each device started
        events.on_started = [&](const orvi::station::Device& device) {
            ++told.started;
            for (const UpdateRecord& row : rows_of(*store)) {
                if (row.address == device.address) {
                    running_at_start << row.result;
                }
            }
        };
        QStringList sent_with_a_row; // for each first piece of progress: did the device's row exist
        events.on_progress = [&](const orvi::station::Device& device, const orvi::station::Progress& progress) {
            if (progress.acknowledged > 0 && progress.acknowledged <= 2048) {
                bool found = false;
                for (const UpdateRecord& row : rows_of(*store)) {
                    found = found || (row.address == device.address && row.result == QLatin1String(orvi::record::RUNNING));
                }
                sent_with_a_row << (found ? QStringLiteral("running") : QStringLiteral("none"));
            }
        };
        const auto outcome = QCoro::waitFor(session.run(request, events));
        QVERIFY(!outcome.problem);
        QCOMPARE(told.results.size(), std::size_t(addresses.size()));
        QCOMPARE(outcome.summary.done, int(addresses.size()));
        // The job's row is not there yet as it starts (it is written first thing in the job), and
        // is there, running, once bytes flow.
        QCOMPARE(sent_with_a_row, QStringList(addresses.size(), QStringLiteral("running")));
        for (const DeviceResult& result : told.results) {
            QVERIFY(result.end == DeviceEnd::Done);
            QVERIFY(result.simulated);
            QCOMPARE(result.adapter, std::optional<QString>(QStringLiteral("hci0")));
        }
        const auto rows = rows_of(*store);
        QCOMPARE(rows.size(), std::size_t(addresses.size()));
        for (const UpdateRecord& row : rows) {
            QCOMPARE(row.result, QStringLiteral("done"));
            QVERIFY(row.simulated);
            QCOMPARE(row.adapter, QStringLiteral("hci0"));
            QCOMPARE(row.image_sha256, sha256(central.device(row.address).image));
            QCOMPARE(row.image_size, _image.size());
        }
    }

    // The file replaced while the run goes on: every device gets the bytes read at the start, and
    // the record the SHA-256 of those bytes, not of the file as it is later.
    void recorded_hash_is_of_the_bytes_sent() {
        SimulatedCentral central;
        SimulatedScenario slow;
        slow.write_latency = 3ms;
        central.set_scenario(slow);
        const auto store = _store(QStringLiteral("hash.sqlite"));
        QVERIFY(store);
        Session session(central);
        quick(session);
        session.keep_record(context_of(store.get()));
        const QByteArray replacement = random_image(6000);
        Told told;
        orvi::station::Events events = events_into(told);
        bool replaced = false;
        events.on_progress = [&](const orvi::station::Device&, const orvi::station::Progress& progress) {
            if (!replaced && progress.acknowledged > 0) {
                replaced = true;
                _write_image(replacement);
            }
        };
        orvi::station::Request request = _request({A, B});
        const auto outcome = QCoro::waitFor(session.run(request, events));
        _write_image(_image);
        QVERIFY(replaced);
        QCOMPARE(outcome.summary.done, 2);
        for (const QString& address : {A, B}) {
            QCOMPARE(central.device(address).image, _image);
        }
        for (const UpdateRecord& row : rows_of(*store)) {
            QCOMPARE(row.image_sha256, sha256(_image));
            QVERIFY(row.image_sha256 != sha256(replacement));
        }
    }

    // A batch that stops on the first failure: the devices it never started are told as not
    // tried, with the reason, and nothing was sent to them.
    void not_tried_after_a_failure() {
        SimulatedCentral central;
        central.set_scenario(SimulatedScenario::with_fault(orvi::simulator::SimStep::Init, orvi::simulator::SimFault::ErrorStatus, 0, 1), A);
        Session session(central);
        quick(session);
        orvi::station::Request request = _request({A, B, C});
        request.stop_on_error = true;
        Told told;
        const auto outcome = QCoro::waitFor(session.run(request, events_into(told)));
        QVERIFY(outcome.summary.failed == 1 && outcome.summary.not_tried == 2);
        QCOMPARE(told.not_tried.size(), std::size_t(2));
        for (const DeviceResult& result : told.not_tried) {
            QVERIFY(result.end == DeviceEnd::NotTried);
            QCOMPARE(result.error, QStringLiteral("Not tried: an earlier device failed"));
            QVERIFY(result.simulated);
            QCOMPARE(central.device(result.address).connections, 0);
        }
    }

    // A device whose link is lost again and again: its time is the whole of its attempts and the
    // pauses between them (its speed the last attempt's); one stopped during the pause before its
    // next attempt was stopped, not failed, and is recorded so, with the attempts it had.
    void retried_device_data() {
        QTest::addColumn<bool>("stop_in_pause");
        QTest::newRow("every attempt lost") << false;
        QTest::newRow("stopped in the pause") << true;
    }
    void retried_device() {
        QFETCH(bool, stop_in_pause);
        SimulatedCentral central;
        SimulatedScenario lossy;
        for (int i = 0; i < 3; ++i) {
            lossy.faults.append({orvi::simulator::SimStep::Data, orvi::simulator::SimFault::LinkLoss, 0, 0});
        }
        central.set_scenario(lossy, A);
        const auto store = _store(QStringLiteral("retried-%1.sqlite").arg(stop_in_pause));
        QVERIFY(store);
        Session session(central);
        quick(session);
        session.retry_pause = stop_in_pause ? 20s : 300ms;
        session.keep_record(context_of(store.get()));
        orvi::station::Request request = _request({A});
        request.retries = 2;
        std::stop_source stop;
        Told told;
        orvi::station::Events events = events_into(told);
        events.on_run_ended = [&](const orvi::station::Device&) {
            if (stop_in_pause) {
                stop.request_stop(); // the first run has ended: its pause begins
            }
        };
        QCoro::waitFor(session.run(request, events, stop.get_token()));
        QCOMPARE(told.results.size(), std::size_t(1));
        const DeviceResult& result = told.results.front();
        const UpdateRecord row = rows_of(*store).front();
        if (stop_in_pause) {
            QVERIFY(result.end == DeviceEnd::Stopped);
            QCOMPARE(result.error, QStringLiteral("Interrupted"));
            QCOMPARE(result.attempts, 1);
            QCOMPARE(row.result, QStringLiteral("stopped"));
            QCOMPARE(row.attempts, 1);
            return;
        }
        QVERIFY(result.end == DeviceEnd::Failed);
        QCOMPARE(result.attempts, 3);
        QVERIFY(result.last_attempt_seconds.has_value());
        QVERIFY2(result.seconds >= 0.6 && result.seconds > *result.last_attempt_seconds,
                 qPrintable(QStringLiteral("%1 s, the last %2 s").arg(result.seconds).arg(*result.last_attempt_seconds)));
        QVERIFY(qAbs(row.seconds - result.seconds) < 0.001); // kept to the millisecond
        QCOMPARE(row.attempts, 3);
    }

    // A record that cannot take a device's first row: nothing is sent to it, its result says why,
    // and the batch tries no other device.
    void unrecordable_start_sends_nothing() {
        SimulatedCentral central;
        const QString file = _dir.filePath(QStringLiteral("broken.sqlite"));
        auto opened = RecordStore::open(file);
        QVERIFY(std::holds_alternative<std::unique_ptr<RecordStore>>(opened));
        const auto store = std::move(std::get<std::unique_ptr<RecordStore>>(opened));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("breaker"));
            db.setDatabaseName(file);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TABLE updates")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("breaker"));
        Session session(central);
        quick(session);
        session.keep_record(context_of(store.get()));
        LogCapture capture;
        Told told;
        const auto outcome = QCoro::waitFor(session.run(_request({A, B}), events_into(told)));
        QCOMPARE(told.results.size(), std::size_t(1));
        const DeviceResult& refused = told.results.front();
        QVERIFY(refused.end == DeviceEnd::Failed);
        QVERIFY2(refused.error.startsWith(QStringLiteral("Not recorded: Cannot write to the update record")), qPrintable(refused.error));
        QVERIFY(refused.unrecorded);
        QCOMPARE(told.not_tried.size(), std::size_t(1));
        QCOMPARE(told.not_tried.front().error, QStringLiteral("Not tried: the update record could not take its row"));
        QVERIFY(outcome.summary.unrecorded);
        QCOMPARE(central.device(A).connections, 0);
        QCOMPARE(central.device(B).connections, 0);
        QVERIFY(capture.contains(QStringLiteral("Not recorded: Cannot write to the update record %1: no such table: updates. "
                                                "Nothing was sent to the device")
                                     .arg(QDir::toNativeSeparators(file))));
    }

    // The window's single update: its verdict is the run's, told as the run ends; the check goes on
    // and its finding is kept in the row beside it. A run that starts next waits for that check,
    // once stopped, to have closed its link.
    void advisory_check_is_kept_beside_the_verdict() {
        SimulatedCentral central;
        SimulatedFirmware stays_up;
        stays_up.restarts = false; // takes the reboot request and never restarts
        central.set_firmware(stays_up);
        const auto store = _store(QStringLiteral("advisory.sqlite"));
        QVERIFY(store);
        Session session(central);
        quick(session);
        session.keep_record(context_of(store.get()));
        orvi::station::Request request = _request({A});
        request.policy.check = true;
        request.policy.advisory = true;
        request.policy.time = 1500ms;
        Told told;
        bool verdict_before_row_ended = false;
        orvi::station::Events events = events_into(told);
        events.on_result = [&](const orvi::station::Device&, const DeviceResult& result) {
            told.results.push_back(result);
            const auto rows = rows_of(*store);
            verdict_before_row_ended = rows.size() == 1 && rows.front().result == QLatin1String(orvi::record::RUNNING);
            return true;
        };
        QCoro::waitFor(session.run(request, events));
        QCOMPARE(told.results.size(), std::size_t(1));
        QVERIFY(told.results.front().end == DeviceEnd::Done);
        QVERIFY(verdict_before_row_ended); // told before the check ended
        const auto rows = rows_of(*store);
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows.front().result, QStringLiteral("done"));
        QCOMPARE(rows.front().reason, QStringLiteral("The device did not restart after the reboot request"));
        QVERIFY(!rows.front().back_after);
    }

    // A run started while the one before still checks a device: the earlier one is stopped, and the
    // later one begins only once it has ended.
    void next_run_waits_for_the_check_before() {
        SimulatedCentral central;
        SimulatedFirmware gone;
        gone.back_after.reset(); // never comes back: the check waits out its time
        central.set_firmware(gone);
        Session session(central);
        quick(session);
        orvi::station::Request first = _request({A});
        first.policy.check = true;
        first.policy.advisory = true;
        first.policy.time = 60s;
        std::stop_source first_stop;
        bool first_ended = false;
        bool second_began_after = false;
        Told first_told;
        orvi::station::Events first_events = events_into(first_told);
        orvi::station::Events second_events;
        second_events.on_started = [&](const orvi::station::Device&) { second_began_after = first_ended; };
        QCoro::waitFor(two_runs(session, first, first_events, first_stop, first_told, first_ended, _request({B}), second_events));
        QVERIFY(first_ended);
        QVERIFY(second_began_after);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
