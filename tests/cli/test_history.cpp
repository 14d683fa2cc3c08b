// The update record as a production line meets it, through the built programs: a batch's rows read
// back with history in each of its forms, two stations writing one record at once, and the
// records that stop an update before anything is sent.
#include "record/record_store.h"
#include "support/bytes.h"
#include "support/private_home.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// Both addresses have a simulated device behind them. Lower-case input must reach the same device:
// one test asks history for A.toLower() and expects the upper-case form back.
const QString A = QStringLiteral("C0:FF:EE:00:12:34");
const QString B = QStringLiteral("C0:FF:EE:00:56:78");
const QString UNKNOWN = QStringLiteral("C0:FF:EE:00:99:99"); // no such device: its update fails

// A status of -1 covers a program that did not start, ran out of time or crashed. No test expects
// -1, so each of these fails the comparison with 0, 1 or 2.
struct Ran {
    int status = -1;
    QString out;
    QString err;
};

// A file that cannot be opened gives an empty array, so two digests of a missing file are equal.
// The data folder case relies on this: its record has no file before the update and must have none
// after it.
QByteArray digest(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

// Expects one JSON object per line. A line that does not parse still adds an empty object, so the
// row count stays the number of lines and the value checks fail instead.
QList<QJsonObject> json_rows(const QString& out) {
    QList<QJsonObject> rows;
    for (const QString& line : out.split(u'\n', Qt::SkipEmptyParts)) {
        rows.append(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return rows;
}

} // namespace

// The tests drive the built programs as child processes and share one temporary folder. What
// carries over between them is the image and some stray files; the record itself is removed before
// each test.
class TestHistory : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Written once in initTestCase and then just read. Its file name, its size of 6000 bytes and
    // its digest are all compared with what the rows say.
    QString _image;

    QString data() const { return _dir.filePath(QStringLiteral("data")); }
    // This path must match where the program puts its record under the given data home. The tests
    // open, fill and delete the file here directly, so a different path would leave them looking
    // at the wrong file.
    QString record() const { return data() + QStringLiteral("/ORVI/ORVI Kaleo Updater/updates.sqlite"); }

    // Starts from the environment of the test run as it is at the time of the call, which is how
    // since() passes its time zone on. ORVI_SIMULATOR is taken out so that a value set in the
    // calling shell cannot affect a result. An empty data_home means the usual data folder.
    QProcessEnvironment environment(const QString& data_home = {}) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("ORVI_SIMULATOR"));
        return orvi::test::with_home(env, _dir.path(), data_home.isEmpty() ? data() : data_home);
    }

    Ran program(const QStringList& args, const QString& data_home = {}) {
        QProcess process;
        process.setProcessEnvironment(environment(data_home));
        process.start(QStringLiteral(ORVI_CLI_PROGRAM), args);
        Ran ran;
        // The two waits bound a run at 10 s to start and 60 s to finish, so a hanging program
        // fails its test and does not block the whole run.
        if (process.waitForStarted(10000) && process.waitForFinished(60000)) {
            // After a crash the exit code means nothing, so it is replaced by -1.
            ran.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        } else {
            // The killed program is waited for, so that the process object is not destroyed while
            // its child still runs. What it had printed is read below all the same.
            process.kill();
            process.waitForFinished(5000);
        }
        ran.out = QString::fromUtf8(process.readAllStandardOutput());
        ran.err = QString::fromUtf8(process.readAllStandardError());
        return ran;
    }

    // An update of A with an image that the simulated link takes many seconds to send, started
    // and under way (its transfer begun).
    bool start_long_update(QProcess& update) {
        const QString big = _dir.filePath(QStringLiteral("big.bin"));
        QFile file(big);
        // 512 * 1024 is 524288 bytes. The result of write is compared with the full size because
        // it gives -1 on an error and may be less than asked for.
        if (!file.open(QIODevice::WriteOnly) || file.write(random_image(512 * 1024)) != 512 * 1024) {
            return false;
        }
        // Closing flushes the buffered end of the image to disk before the child process opens it.
        file.close();
        update.setProcessEnvironment(environment());
        update.start(QStringLiteral(ORVI_CLI_PROGRAM), {QStringLiteral("update"), A, QStringLiteral("--image"), big,
                                                        QStringLiteral("--simulator")});
        // The text is collected over the rounds, since one read may end in the middle of
        // "Uploading firmware".
        QByteArray err;
        QDeadlineTimer bound(30s);
        // The loop ends when the text appears, when 30 s are over, or when the program exits
        // early. Once the program runs, waitForStarted returns at once and costs the later rounds
        // nothing.
        while (update.waitForStarted(10000) && !err.contains("Uploading firmware") && !bound.hasExpired() &&
               update.state() == QProcess::Running) {
            // This waits on standard output, the current read channel, so text on standard error
            // is picked up when the wait returns. 100 ms is therefore the polling step.
            update.waitForReadyRead(100);
            err += update.readAllStandardError();
        }
        // The loop may have ended for another reason than the text, so it is looked for once more.
        // On success the update is still running, and the caller has to stop it.
        if (!err.contains("Uploading firmware")) {
            qWarning("%s", err.constData());
            return false;
        }
        return true;
    }

    void remove_record() {
        // SQLite keeps recent writes in the -wal file and its index in -shm. Left beside a new
        // database they could bring back old content, so all three files go together. A file that
        // does not exist is no error here.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            QFile::remove(record() + QLatin1String(suffix));
        }
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _image = _dir.filePath(QStringLiteral("fw-1.5.0.bin"));
        QFile image(_image);
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(random_image(6000));
    }
    // Qt Test calls this before each test function and before each row of a data-driven one, so
    // row counts such as 3 or 40 can be exact.
    void init() { remove_record(); }

    // A program killed in the middle of an update (SIGKILL, a crash, a power cut) leaves its row
    // running; history shows it interrupted, the next update closes it so, and adds its own.
    void killed_program_leaves_its_row() {
        QProcess update;
        QVERIFY(start_long_update(update));
        QTest::qWait(300); // a few data frames in (the simulated link takes 7.5 ms a write)
        ::kill(pid_t(update.processId()), SIGKILL);
        QVERIFY(update.waitForFinished(10000));
        // CrashExit shows that the signal ended the program, so it had no chance to close its own
        // row.
        QCOMPARE(update.exitStatus(), QProcess::CrashExit);

        // Reads the file with plain SQL, past the program, to tell what is stored from what
        // history makes of it. Each row becomes "address result reason bytes"; an empty reason
        // leaves two spaces in a row, as in "running  0".
        const auto results = [this] {
            QStringList found;
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("look"));
            db.setDatabaseName(record());
            if (db.open()) {
                QSqlQuery query(db);
                // The order by start time puts the killed update before the one that follows it,
                // which the last comparison of this test needs.
                query.exec(QStringLiteral("SELECT address, result, reason, bytes FROM updates ORDER BY started"));
                while (query.next()) {
                    found << QStringLiteral("%1 %2 %3 %4").arg(query.value(0).toString(), query.value(1).toString(),
                                                             query.value(2).toString(), query.value(3).toString());
                }
            }
            // The handle must let go of the connection before removeDatabase, or Qt warns that it
            // is still in use. The name has to be free again because this lambda runs three times.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("look"));
            return found;
        };
        QCOMPARE(results(), QStringList{A + QStringLiteral(" running  0")});

        // Read only: shown as what it is, the file left as it is.
        const Ran history = program({QStringLiteral("history"), QStringLiteral("--json")});
        QCOMPARE(history.status, 0);
        const QList<QJsonObject> shown = json_rows(history.out);
        QCOMPARE(shown.size(), 1);
        // The stored row still says running, as the look at the file after this confirms. The
        // interrupted state and its reason are worked out while reading.
        QCOMPARE(shown.front().value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));
        QCOMPARE(shown.front().value(QStringLiteral("reason")).toString(), QStringLiteral("the program ended before the update did"));
        QCOMPARE(results(), QStringList{A + QStringLiteral(" running  0")});

        const Ran again = program({QStringLiteral("update"), A, QStringLiteral("--image"), _image, QStringLiteral("--simulator")});
        QCOMPARE(again.status, 0);
        QVERIFY2(again.err.contains(QStringLiteral("1 update(s) that a program left unfinished when it ended are marked interrupted")),
                 qPrintable(again.err));
        // The update has now written the interruption into the old row. Its byte count stays 0,
        // while the new row counts the whole image of 6000 bytes.
        QCOMPARE(results(), (QStringList{A + QStringLiteral(" interrupted the program ended before the update did 0"),
                                         A + QStringLiteral(" done  6000")}));
    }

    // A program still running keeps its row running for every other start.
    void running_program_keeps_its_row() {
        QProcess update;
        QVERIFY(start_long_update(update));
        // Another start while it runs: a history, and an update of another device.
        const Ran history = program({QStringLiteral("history"), QStringLiteral("--json")});
        const Ran other = program({QStringLiteral("update"), B, QStringLiteral("--image"), _image, QStringLiteral("--simulator")});
        ::kill(pid_t(update.processId()), SIGINT);
        QVERIFY(update.waitForFinished(20000));
        QCOMPARE(history.status, 0);
        const QList<QJsonObject> shown = json_rows(history.out);
        // This history ran before the update of B was started, so the one row in it is that of A.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.front().value(QStringLiteral("result")).toString(), QStringLiteral("running"));
        QCOMPARE(other.status, 0);
        QVERIFY(!other.err.contains(QStringLiteral("marked interrupted")));
        // The one stopped with Ctrl-C ended its own row.
        const Ran after = program({QStringLiteral("history"), QStringLiteral("--json")});
        // Keyed by address, so the order in which history lists the two rows does not matter.
        QMap<QString, QString> results;
        for (const QJsonObject& row : json_rows(after.out)) {
            results.insert(row.value(QStringLiteral("address")).toString(), row.value(QStringLiteral("result")).toString());
        }
        QCOMPARE(results, (QMap<QString, QString>{{A, QStringLiteral("stopped")}, {B, QStringLiteral("done")}}));
    }

    // A batch of three, one failing, and what history gives back of it.
    void batch_and_its_history() {
        // The operator's name carries a comma and a non-ASCII letter on purpose: it has to survive
        // the command line, the record, the JSON output and the quoting in CSV.
        const Ran update = program({QStringLiteral("update"), A, B, UNKNOWN, QStringLiteral("--image"), _image,
                                    QStringLiteral("--simulator"), QStringLiteral("--operator"), QStringLiteral("Line 4, Zoë")});
        // One failed device makes the whole batch exit with 1, although the other two are done.
        // Status 2 is what the tests below expect of a run refused at its start.
        QCOMPARE(update.status, 1);
        // Drops the first word of the version line and keeps the rest: "name 1.2.3" gives "1.2.3".
        const QString version = program({QStringLiteral("--version")}).out.section(u' ', 1).trimmed();

        const Ran json = program({QStringLiteral("history"), QStringLiteral("--json")});
        QCOMPARE(json.status, 0);
        const QList<QJsonObject> rows = json_rows(json.out);
        QCOMPARE(rows.size(), 3);
        QMap<QString, QJsonObject> by_address;
        for (const QJsonObject& row : rows) {
            by_address.insert(row.value(QStringLiteral("address")).toString(), row);
            QCOMPARE(row.value(QStringLiteral("image")).toString(), QStringLiteral("fw-1.5.0.bin"));
            QCOMPARE(row.value(QStringLiteral("image_size")).toInteger(), 6000);
            QCOMPARE(row.value(QStringLiteral("image_sha256")).toString(), QString::fromLatin1(digest(_image).toHex()));
            QCOMPARE(row.value(QStringLiteral("operator")).toString(), QStringLiteral("Line 4, Zoë"));
            QCOMPARE(row.value(QStringLiteral("program")).toString(), QStringLiteral("orvi-kaleo-update"));
            QCOMPARE(row.value(QStringLiteral("version")).toString(), version);
            QCOMPARE(row.value(QStringLiteral("station")).toString(), QSysInfo::machineHostName());
            QCOMPARE(row.value(QStringLiteral("destination")).toString(), QStringLiteral("device"));
            QCOMPARE(row.value(QStringLiteral("simulated")), QJsonValue(true));
            // Compared as text, which equals time order as long as both stamps are ISO 8601 in the
            // same zone and with the same number of digits.
            QVERIFY(row.value(QStringLiteral("started")).toString() <= row.value(QStringLiteral("ended")).toString());
        }
        for (const QString& done : {A, B}) {
            QCOMPARE(by_address[done].value(QStringLiteral("result")).toString(), QStringLiteral("done"));
            QCOMPARE(by_address[done].value(QStringLiteral("bytes")).toInteger(), 6000);
            QVERIFY(by_address[done].value(QStringLiteral("firmware_before")).isString());
        }
        QCOMPARE(by_address[UNKNOWN].value(QStringLiteral("result")).toString(), QStringLiteral("failed"));
        QVERIFY2(by_address[UNKNOWN].value(QStringLiteral("reason")).toString().contains(QStringLiteral("not found")),
                 qPrintable(by_address[UNKNOWN].value(QStringLiteral("reason")).toString()));
        // The key must be there with a JSON null. A missing key gives an undefined value, for
        // which isNull is false.
        QVERIFY(by_address[UNKNOWN].value(QStringLiteral("firmware_before")).isNull());
        // Named by their addresses: each row has the name the look-up heard, and none for no device.
        QCOMPARE(by_address[A].value(QStringLiteral("name")).toString(), QStringLiteral("ORVI-1234"));
        QCOMPARE(by_address[B].value(QStringLiteral("name")).toString(), QStringLiteral("ORVI Kaleo [Lab 2]"));
        QCOMPARE(by_address[UNKNOWN].value(QStringLiteral("name")).toString(), QString());

        // CSV: a header, then a row per update with as many fields, every line ended by CR LF.
        const Ran csv = program({QStringLiteral("history"), QStringLiteral("--csv")});
        QCOMPARE(csv.status, 0);
        QStringList lines = csv.out.split(QStringLiteral("\r\n"));
        // Splitting after the final CR LF leaves one empty piece, which is taken off here. A
        // header and three rows remain, so 4 lines; bare LF endings would not have been split.
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines.first().startsWith(QStringLiteral("id,started,ended,station,")));
        for (const QString& line : lines.mid(1)) {
            // The operator's comma is quoted.
            QVERIFY2(line.contains(QStringLiteral(",\"Line 4, Zoë\",")), qPrintable(line));
        }

        // Text, and the questions a technician asks: this device; the newest; since a date.
        const Ran text = program({QStringLiteral("history")});
        QCOMPARE(text.out.count(u'\n'), 3);
        QVERIFY2(text.out.contains(UNKNOWN + QStringLiteral("  failed ")), qPrintable(text.out));
        const Ran one = program({QStringLiteral("history"), A.toLower()});
        QCOMPARE(one.out.count(u'\n'), 1);
        QVERIFY2(one.out.contains(A + QStringLiteral("  done ")), qPrintable(one.out));
        QCOMPARE(program({QStringLiteral("history"), QStringLiteral("--limit"), QStringLiteral("2")}).out.count(u'\n'), 2);
        const QString tomorrow = QDate::currentDate().addDays(1).toString(Qt::ISODate);
        const Ran none = program({QStringLiteral("history"), QStringLiteral("--since"), tomorrow});
        // Finding nothing is no failure: the status is 0, standard output stays empty for whatever
        // reads it, and the message goes to standard error.
        QCOMPARE(none.status, 0);
        QCOMPARE(none.out, QString());
        QVERIFY2(none.err.contains(QStringLiteral("No update on record")), qPrintable(none.err));
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        QCOMPARE(program({QStringLiteral("history"), QStringLiteral("--since"), today}).out.count(u'\n'), 3);
    }

    // --since as a date, or a date and time with or without a zone, against rows around midnight;
    // in a zone three hours east of UTC, so that local time and UTC differ. A form the help does
    // not promise is refused (exit 2), never read as the start of its day.
    void since_data() {
        QTest::addColumn<QString>("since");
        QTest::addColumn<int>("rows"); // -1: refused
        // The limit is inclusive. since() stores rows ended at 20:30, 22:59:59.999, 23:00 and
        // 23:30 UTC on 30 December and at 01:00 on the 31st, so 23:00 UTC takes the last three.
        QTest::newRow("UTC with milliseconds") << QStringLiteral("2026-12-30T23:00:00.000Z") << 3;
        QTest::newRow("UTC to the minute") << QStringLiteral("2026-12-30T23:00Z") << 3;
        QTest::newRow("offset with colon") << QStringLiteral("2026-12-31T02:00+03:00") << 3;
        QTest::newRow("offset without colon") << QStringLiteral("2026-12-31T02:00:00+0300") << 3;
        // 18:00 at five hours west of UTC is 23:00 UTC, the same limit as in the rows above.
        QTest::newRow("negative hours-only offset") << QStringLiteral("2026-12-30T18:00-05") << 3;
        QTest::newRow("local time") << QStringLiteral("2026-12-31T02:00") << 3;
        // 01:59:59.999 local time is 22:59:59.999 UTC, which just takes in the second row as well:
        // 4.
        QTest::newRow("local, a millisecond earlier") << QStringLiteral("2026-12-31T01:59:59.999") << 4;
        // The half second counts: 23:30:00.5 is past the row ended at 23:30:00.000, so the 01:00
        // row alone is left.
        QTest::newRow("fraction after a comma") << QStringLiteral("2026-12-30T23:30:00,5Z") << 1;
        // The local day starts at 21:00 UTC on 30 December, so the row of 20:30 is left out and
        // four remain. Read as a UTC date it would give 1.
        QTest::newRow("local date: its start") << QStringLiteral("2026-12-31") << 4;
        QTest::newRow("garbage after T") << QStringLiteral("2026-12-30Tgarbage") << -1;
        QTest::newRow("no such time") << QStringLiteral("2026-12-30T99:99") << -1;
        QTest::newRow("hour 24") << QStringLiteral("2026-12-30T24:00") << -1;
        QTest::newRow("no such offset") << QStringLiteral("2026-12-30T23:00+25:00") << -1;
        QTest::newRow("no such day") << QStringLiteral("2026-02-30") << -1;
        QTest::newRow("space for T") << QStringLiteral("2026-12-30 23:00") << -1;
        QTest::newRow("trailing text") << QStringLiteral("2026-12-30T23:00Zx") << -1;
    }
    void since() {
        QFETCH(QString, since);
        QFETCH(int, rows);
        {
            // The store lives in its own block, so it is closed before the program opens the same
            // file.
            auto opened = orvi::record::RecordStore::open(record());
            QVERIFY(std::holds_alternative<std::unique_ptr<orvi::record::RecordStore>>(opened));
            auto& store = *std::get<std::unique_ptr<orvi::record::RecordStore>>(opened);
            for (const char* ended : {"2026-12-30T20:30:00.000Z", "2026-12-30T22:59:59.999Z", "2026-12-30T23:00:00.000Z",
                                      "2026-12-30T23:30:00.000Z", "2026-12-31T01:00:00.000Z"}) {
                orvi::record::UpdateRecord row;
                row.id = orvi::record::new_record_id();
                row.ended = QDateTime::fromString(QString::fromLatin1(ended), Qt::ISODateWithMs);
                // Starting 5 s before the end shows which time --since goes by. The row ended at
                // 23:00:00.000 started at 22:59:55 and is still expected for a limit of 23:00, so
                // the end decides.
                row.started = row.ended.addSecs(-5);
                row.address = A;
                row.result = QString::fromLatin1(orvi::record::DONE);
                QCOMPARE(store.write(row), std::nullopt);
            }
        }
        const QByteArray zone = qgetenv("TZ");
        // In the POSIX form the sign is reversed: XYZ-3 is three hours east of UTC. It is set in
        // this process because program() copies the environment from here.
        qputenv("TZ", "XYZ-3");
        const Ran ran = program({QStringLiteral("history"), QStringLiteral("--json"), QStringLiteral("--since"), since});
        // A null value means that TZ was not set at all, which differs from set but empty, so each
        // is restored in its own way.
        zone.isNull() ? qunsetenv("TZ") : qputenv("TZ", zone);
        if (rows < 0) {
            QCOMPARE(ran.status, 2);
            QVERIFY2(ran.err.contains(QStringLiteral("--since takes an ISO 8601 date")), qPrintable(ran.err));
            return;
        }
        QCOMPARE(ran.status, 0);
        QCOMPARE(json_rows(ran.out).size(), qsizetype(rows));
    }

    // A sensor batch found by a scan: each row names the device as it advertised itself, and the
    // sensor's port and part.
    void sensors_found_by_a_scan() {
        // The scan finds the three simulated devices without any address given. The part is passed
        // in lower case and must come back in upper case.
        const Ran update = program({QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--time"), QStringLiteral("1"),
                                    QStringLiteral("--sensor"), QStringLiteral("--port"), QStringLiteral("2"), QStringLiteral("--part"),
                                    QStringLiteral("1f0a33b702"), QStringLiteral("--image"), _image, QStringLiteral("--simulator")});
        QCOMPARE(update.status, 0);
        const QList<QJsonObject> rows = json_rows(program({QStringLiteral("history"), QStringLiteral("--json")}).out);
        QCOMPARE(rows.size(), 3);
        // A set, since the order in which a scan finds the devices is not part of what is tested.
        QSet<QString> names;
        for (const QJsonObject& row : rows) {
            names.insert(row.value(QStringLiteral("name")).toString());
            QCOMPARE(row.value(QStringLiteral("destination")).toString(), QStringLiteral("sensor"));
            QCOMPARE(row.value(QStringLiteral("port")).toInt(), 2);
            QCOMPARE(row.value(QStringLiteral("part")).toString(), QStringLiteral("1F0A33B702"));
        }
        QCOMPARE(names, (QSet<QString>{QStringLiteral("ORVI-1234"), QStringLiteral("ORVI Kaleo [Lab 2]"), QStringLiteral("ORVI-9AF0")}));
    }

    // Two stations writing one record at once, 16 updates at a time each: every row is there, once.
    void two_stations_at_once() {
        QProcess first;
        QProcess second;
        // Both stations are started before either is waited for, so that their writes overlap.
        // They share one data folder and so one record.
        for (QProcess* station : {&first, &second}) {
            station->setProcessEnvironment(environment());
            station->start(QStringLiteral(ORVI_RECORD_STATION), {QStringLiteral("20"), _image});
        }
        for (QProcess* station : {&first, &second}) {
            QVERIFY(station->waitForFinished(90000));
            QVERIFY2(station->exitStatus() == QProcess::NormalExit && station->exitCode() == 0,
                     station->readAllStandardError().right(2000).constData());
        }
        // A limit of 0 lifts the limit, so all 40 rows come back.
        const Ran json = program({QStringLiteral("history"), QStringLiteral("--json"), QStringLiteral("--limit"), QStringLiteral("0")});
        const QList<QJsonObject> rows = json_rows(json.out);
        QCOMPARE(rows.size(), 40);
        QSet<QString> ids;
        QMap<QString, int> per_device;
        for (const QJsonObject& row : rows) {
            ids.insert(row.value(QStringLiteral("id")).toString());
            per_device[row.value(QStringLiteral("address")).toString()] += 1;
            QCOMPARE(row.value(QStringLiteral("result")).toString(), QStringLiteral("done"));
        }
        // Two stations with 20 updates each make 40 rows. A row stored twice or an id given out
        // twice would leave fewer than 40 ids.
        QCOMPARE(ids.size(), 40);
        QCOMPARE(per_device.size(), 20);
        for (const int count : per_device) {
            // One update from each station. A lost row of one device could not be hidden by an
            // extra row of another.
            QCOMPARE(count, 2);
        }
    }

    // A record that cannot be written stops the update before anything is sent (status 2, a line
    // that names the file), and the file is left as it was; history cannot read it either.
    void record_that_stops_an_update_data() {
        QTest::addColumn<QString>("content"); // "folder": a file stands where the data folder goes
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("history_status");
        // History ends with 0 here because there is no record to read, which counts as an empty
        // one. In the other two cases a file exists that it cannot read.
        QTest::newRow("data folder that cannot be made") << QStringLiteral("folder") << QStringLiteral("cannot be made") << 0;
        QTest::newRow("not a database") << QStringLiteral("garbage") << QStringLiteral("file is not a database") << 2;
        QTest::newRow("a newer record") << QStringLiteral("newer") << QStringLiteral("a newer version of this program") << 2;
    }
    void record_that_stops_an_update() {
        QFETCH(QString, content);
        QFETCH(QString, reason);
        QFETCH(int, history_status);
        QString data_home;
        QString file = record();
        QVERIFY(QDir().mkpath(QFileInfo(record()).absolutePath()));
        if (content == QLatin1String("folder")) {
            // A plain file stands where the data home should be, so no folder can be created below
            // it.
            data_home = _dir.filePath(QStringLiteral("a-file"));
            QFile blocker(data_home);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            file = data_home + QStringLiteral("/ORVI/ORVI Kaleo Updater/updates.sqlite");
        } else if (content == QLatin1String("garbage")) {
            QFile garbage(file);
            QVERIFY(garbage.open(QIODevice::WriteOnly));
            // 13 bytes repeated 500 times make 6500, well past the 100-byte SQLite header. An
            // empty file would not do, since SQLite takes that for a new database.
            garbage.write(QByteArray("not a record\n").repeated(500));
        } else {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("newer"));
                db.setDatabaseName(file);
                QVERIFY(db.open());
                QSqlQuery query(db);
                QVERIFY(query.exec(QStringLiteral("CREATE TABLE record_schema (version INTEGER NOT NULL)")));
                // A schema version of 99 stands for a record written by a later program. The
                // updates table has other columns too, so any attempt to convert it would show in
                // the digest.
                QVERIFY(query.exec(QStringLiteral("INSERT INTO record_schema VALUES (99)")));
                QVERIFY(query.exec(QStringLiteral("CREATE TABLE updates (id TEXT, later TEXT)")));
            }
            // Done after the block above, where the query and the handle have gone out of scope
            // and the connection is no longer in use.
            QSqlDatabase::removeDatabase(QStringLiteral("newer"));
        }
        // Taken after the test's own connection is closed, so that its writes do not count as a
        // change.
        const QByteArray before = digest(file);
        const Ran update = program({QStringLiteral("update"), A, QStringLiteral("--image"), _image, QStringLiteral("--simulator")},
                                   data_home);
        QCOMPARE(update.status, 2);
        QVERIFY2(update.err.contains(QStringLiteral("Cannot open the update record %1: ").arg(file)) && update.err.contains(reason),
                 qPrintable(update.err));
        // The absence of this word shows that the update stopped before it turned to the device.
        QVERIFY2(!update.err.contains(QStringLiteral("Connecting")), "nothing was sent");
        QCOMPARE(update.out, QString());
        QCOMPARE(digest(file), before);
        const Ran history = program({QStringLiteral("history")}, data_home);
        QCOMPARE(history.status, history_status);
        // Reading must leave the file alone as well, even when it is refused.
        QCOMPARE(digest(file), before);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestHistory)
#include "test_history.moc"
