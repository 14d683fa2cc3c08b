// The shared update record on a real PostgreSQL server: rows written locally reach it, verbatim;
// with the server down they wait, and once it is back they are sent, each once; the URLs it takes
// and refuses (never one with a password); and the command line's update, history --record and
// history --sync against it.
#include "record/record_server.h"
#include "support/postgres_server.h"
#include "support/private_home.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace orvi::record;
using namespace std::chrono_literals;

namespace {

UpdateRecord sample(const QString& address, const QString& name = QStringLiteral("ORVI-1234")) {
    UpdateRecord r;
    r.id = new_record_id();
    r.ended = QDateTime::currentDateTimeUtc();
    r.started = r.ended.addMSecs(-6250);
    r.station = QStringLiteral("bench-3");
    r.program = QStringLiteral("orvi-kaleo-update");
    r.version = QStringLiteral("1.2.0");
    r.address = address;
    r.name = name;
    r.destination = QStringLiteral("device");
    r.image = QStringLiteral("fw-1.5.0.bin");
    r.image_size = 6000;
    r.image_sha256 = QStringLiteral("ab");
    r.firmware_before = QStringLiteral("1.4.2");
    r.result = QString::fromLatin1(DONE);
    r.bytes = 6000;
    r.seconds = 6.25;
    return r;
}

} // namespace

class TestRecordServer : public QObject {
    Q_OBJECT

    orvi::test::PostgresServer _server;
    QTemporaryDir _dir;
    ServerAddress _address;
    int _stores = 0;

    // The rows on the server, by a connection of the test's own.
    std::vector<UpdateRecord> server_rows() {
        auto connected = RecordServer::connect(_address);
        if (!std::holds_alternative<std::unique_ptr<RecordServer>>(connected)) {
            qWarning("%s", qPrintable(std::get<QString>(connected)));
            return {};
        }
        auto read = std::get<std::unique_ptr<RecordServer>>(connected)->read({{}, std::nullopt, 0});
        return std::holds_alternative<std::vector<UpdateRecord>>(read) ? std::get<std::vector<UpdateRecord>>(read)
                                                                        : std::vector<UpdateRecord>{};
    }

    std::unique_ptr<RecordStore> local() {
        auto opened = RecordStore::open(_dir.filePath(QStringLiteral("local-%1.sqlite").arg(++_stores)));
        return std::holds_alternative<QString>(opened) ? nullptr : std::get<std::unique_ptr<RecordStore>>(std::move(opened));
    }

    void empty_server() {
        auto connected = RecordServer::connect(_address);
        QVERIFY(std::holds_alternative<std::unique_ptr<RecordServer>>(connected));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("cleaner"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(_server.port());
        db.setUserName(QStringLiteral("postgres"));
        db.setDatabaseName(QStringLiteral("postgres"));
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("DELETE FROM updates")));
        db.close();
        db = {};
        QSqlDatabase::removeDatabase(QStringLiteral("cleaner"));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        const QString problem = _server.make();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        _address = std::get<ServerAddress>(parse_server_url(_server.url()));
    }
    void init() { empty_server(); }

    void urls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("problem"); // empty: taken
        QTest::newRow("user, host, port, database") << QStringLiteral("postgresql://line4@db.factory:5433/updates") << QString();
        QTest::newRow("the short scheme, the default port") << QStringLiteral("postgres://line4@db.factory/updates") << QString();
        QTest::newRow("sslmode") << QStringLiteral("postgresql://line4@db.factory/updates?sslmode=verify-full") << QString();
        QTest::newRow("a password") << QStringLiteral("postgresql://line4:s3cret@db.factory/updates")
                                    << QStringLiteral("carries a password");
        QTest::newRow("another scheme") << QStringLiteral("mysql://line4@db.factory/updates") << QStringLiteral("is not a shared record's URL");
        QTest::newRow("no database") << QStringLiteral("postgresql://line4@db.factory") << QStringLiteral("names no server or no database");
        QTest::newRow("an option of libpq's") << QStringLiteral("postgresql://line4@db.factory/updates?host=/tmp")
                                              << QStringLiteral("the option host is not one the record takes");
    }
    void urls() {
        QFETCH(QString, url);
        QFETCH(QString, problem);
        const auto parsed = parse_server_url(url);
        if (problem.isEmpty()) {
            QVERIFY(std::holds_alternative<ServerAddress>(parsed));
            QCOMPARE(std::get<ServerAddress>(parsed).shown, url);
            return;
        }
        QVERIFY(std::holds_alternative<QString>(parsed));
        QVERIFY2(std::get<QString>(parsed).contains(problem), qPrintable(std::get<QString>(parsed)));
        QVERIFY2(!std::get<QString>(parsed).contains(QStringLiteral("s3cret")), "the password is never repeated");
    }

    // Rows written locally reach the server, as they were; a name from the radio with quotes and a
    // semicolon is stored verbatim.
    void rows_reach_the_server() {
        const auto store = local();
        QVERIFY(store);
        store->set_shared(true);
        RecordSender sender(*store, _address);
        store->on_written = [&sender] { sender.wake(); };
        std::vector<UpdateRecord> written{sample(QStringLiteral("C0:FF:EE:00:12:34")),
                                          sample(QStringLiteral("C0:FF:EE:00:56:78"),
                                                 QStringLiteral("ORVI \"x'); DROP TABLE updates;--"))};
        for (const UpdateRecord& row : written) {
            QVERIFY(!store->write(row));
        }
        const SendReport report = sender.settle(20s);
        QCOMPARE(report.sent, 2);
        QCOMPARE(report.waiting, 0);
        QVERIFY(!report.problem);
        store->on_written = {};
        std::vector<UpdateRecord> stored = server_rows();
        QCOMPARE(stored.size(), std::size_t(2));
        for (const UpdateRecord& row : written) {
            const auto it = std::find_if(stored.begin(), stored.end(), [&](const UpdateRecord& s) { return s.id == row.id; });
            QVERIFY(it != stored.end());
            QCOMPARE(*it, record_from(values_of(row))); // as the local record keeps it: times to the millisecond
        }
    }

    // The server down: the rows wait, marked; back: they go, each once, even one whose mark of
    // being sent was lost.
    void rows_wait_for_a_server_that_is_down() {
        const auto store = local();
        QVERIFY(store);
        store->set_shared(true);
        QCOMPARE(_server.stop(), QString());
        {
            RecordSender sender(*store, _address);
            QVERIFY(!store->write(sample(QStringLiteral("C0:FF:EE:00:12:34"))));
            QVERIFY(!store->write(sample(QStringLiteral("C0:FF:EE:00:56:78"))));
            sender.wake();
            const SendReport report = sender.settle(20s);
            QCOMPARE(report.sent, 0);
            QCOMPARE(report.waiting, 2);
            QVERIFY(report.problem.has_value());
            QVERIFY2(report.problem->startsWith(QStringLiteral("Cannot reach the shared update record ") + _server.url()),
                     qPrintable(*report.problem));
        }
        QCOMPARE(std::get<int>(store->unsent_count()), 2);
        QCOMPARE(_server.start(), QString());
        for (int round = 0; round < 2; ++round) {
            RecordSender sender(*store, _address);
            sender.wake();
            const SendReport report = sender.settle(20s);
            QCOMPARE(report.waiting, 0);
            QCOMPARE(report.sent, round == 0 ? 2 : 1);
            QCOMPARE(server_rows().size(), std::size_t(2));
            // As if the mark had been lost after the server took the row.
            const auto rows = store->read({});
            make_unsent(std::get<std::vector<UpdateRecord>>(rows).front().id, *store);
        }
    }

    // The command line against the shared record: updates reach it; with the server down they are
    // Done and their rows wait, said in one line; history --sync sends them, once; history --record
    // lists every row; a URL with a password is refused before anything is sent, unrepeated.
    void command_line() {
        QTemporaryDir home;
        QFile image(home.filePath(QStringLiteral("fw.bin")));
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(QByteArray(5000, 'x'));
        image.close();
        const auto program = [&](const QStringList& args, const QString& url = {}) {
            QProcess process;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove(QStringLiteral("ORVI_SIMULATOR"));
            env = orvi::test::with_home(env, home.path());
            if (!url.isEmpty()) {
                env.insert(QStringLiteral("ORVI_RECORD_URL"), url);
            }
            process.setProcessEnvironment(env);
            process.start(QStringLiteral(ORVI_CLI_PROGRAM), args);
            process.waitForFinished(60000);
            return std::make_tuple(process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                                   QString::fromUtf8(process.readAllStandardError()));
        };
        const QStringList update{QStringLiteral("update"), QStringLiteral("C0:FF:EE:00:12:34"), QStringLiteral("C0:FF:EE:00:56:78"),
                                 QStringLiteral("--image"), image.fileName(), QStringLiteral("--simulator")};
        auto [status, out, err] = program(update + QStringList{QStringLiteral("--record"), _server.url()});
        QCOMPARE(status, 0);
        QCOMPARE(server_rows().size(), std::size_t(2));

        QCOMPARE(_server.stop(), QString());
        std::tie(status, out, err) = program(update, _server.url()); // from ORVI_RECORD_URL
        QCOMPARE(status, 0);
        QVERIFY2(out.contains(QStringLiteral("Summary: 2 done, 0 failed")), qPrintable(out));
        QVERIFY2(err.contains(QStringLiteral("2 rows of the update record wait for the shared record %1 (").arg(_server.url())), qPrintable(err));
        QCOMPARE(_server.start(), QString());

        std::tie(status, out, err) = program({QStringLiteral("history"), QStringLiteral("--sync"), QStringLiteral("--record"), _server.url()});
        QCOMPARE(status, 0);
        QVERIFY2(err.contains(QStringLiteral("Sent 2 rows to the shared record %1.").arg(_server.url())), qPrintable(err));
        std::tie(status, out, err) = program({QStringLiteral("history"), QStringLiteral("--sync")}, _server.url());
        QCOMPARE(status, 0);
        QVERIFY2(err.contains(QStringLiteral("Sent 0 rows")), qPrintable(err));
        std::tie(status, out, err) = program({QStringLiteral("history"), QStringLiteral("--json"), QStringLiteral("--record"), _server.url()});
        QCOMPARE(status, 0);
        QCOMPARE(out.count(u'\n'), 4);
        QCOMPARE(server_rows().size(), std::size_t(4));

        const QString with_password = QStringLiteral("postgresql://postgres:s3cret@127.0.0.1:%1/postgres").arg(_server.port());
        std::tie(status, out, err) = program(update, with_password);
        QCOMPARE(status, 2);
        QVERIFY2(err.contains(QStringLiteral("carries a password")) && !err.contains(QStringLiteral("s3cret")), qPrintable(err));
        QVERIFY(!err.contains(QStringLiteral("Connecting")));
    }

private:
    void make_unsent(const QString& id, RecordStore& store) {
        QSqlDatabase db = store.connection();
        QSqlQuery query(db);
        QVERIFY(query.prepare(QStringLiteral("UPDATE updates SET unsent = 1 WHERE id = ?")));
        query.addBindValue(id);
        QVERIFY(query.exec());
    }
};

QTEST_GUILESS_MAIN(TestRecordServer)
#include "test_record_server.moc"
