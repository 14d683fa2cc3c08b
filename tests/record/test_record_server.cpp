// The shared update record on a real PostgreSQL server: rows written locally reach it, verbatim;
// with the server down they wait, and once it is back they are sent, each once; the URLs it takes
// and refuses (never one with a password); and the command line's update, history --record and
// history --sync against it.
#include "record/record_server.h"
#include "support/postgres_server.h"
#include "support/private_home.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <thread>
#include <sys/types.h>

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

// The problem a result holds, or nothing (for a check's message, which is made whether it fails or not).
template <typename Result> QString problem_of(const Result& result) {
    const QString* problem = std::get_if<QString>(&result);
    return problem ? *problem : QString();
}

// The processes of the server the test started: the postmaster (the parent of a backend) and its
// children, the backends of open connections among them.
std::vector<pid_t> server_processes(pid_t backend) {
    const auto parent_of = [](const QString& pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            return pid_t(-1);
        }
        const QByteArray text = stat.readAll();
        // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 1 ? pid_t(fields[1].toInt()) : pid_t(-1);
    };
    const pid_t postmaster = parent_of(QString::number(backend));
    std::vector<pid_t> found{postmaster};
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() > 0 && parent_of(pid) == postmaster) {
            found.push_back(pid_t(pid.toInt()));
        }
    }
    return found;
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

    // A connection of the test's own, as the server's superuser, to `database`.
    QSqlDatabase admin(const QString& database = QStringLiteral("postgres")) {
        const QString name = QStringLiteral("admin-") + database;
        QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name)
                                                       : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(_server.port());
        db.setUserName(QStringLiteral("postgres"));
        db.setDatabaseName(database);
        db.open();
        return db;
    }
    bool run_sql(const QString& sql, const QString& database = QStringLiteral("postgres")) {
        QSqlQuery query(admin(database));
        if (!query.exec(sql)) {
            qWarning("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
            return false;
        }
        return true;
    }
    ServerAddress address_of(const QString& user, const QString& database) {
        return std::get<ServerAddress>(
            parse_server_url(QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user).arg(_server.port()).arg(database)));
    }

    // Every process of the server stopped (SIGSTOP) or going again (SIGCONT): it keeps its
    // connections and answers nothing, as a paused host does.
    // A backend that ends between the listing and the signal (a connection just closed) needs no
    // stopping: it is left out, and only what was stopped is woken again.
    void freeze(bool frozen) {
        if (!frozen) {
            const std::vector<pid_t> stopped = std::exchange(_frozen, {});
            for (const pid_t pid : stopped) {
                QVERIFY2(::kill(pid, SIGCONT) == 0 || errno == ESRCH, qPrintable(QString::number(pid)));
            }
            return;
        }
        QSqlQuery query(admin());
        QVERIFY(query.exec(QStringLiteral("SELECT pg_backend_pid()")) && query.next());
        const std::vector<pid_t> listed = server_processes(pid_t(query.value(0).toInt()));
        QVERIFY(listed.size() > 1);
        for (const pid_t pid : listed) {
            if (::kill(pid, SIGSTOP) == 0) {
                _frozen.push_back(pid);
            } else {
                QVERIFY2(errno == ESRCH, qPrintable(QString::number(pid)));
            }
        }
        QVERIFY(_frozen.size() > 1);
    }
    std::vector<pid_t> _frozen;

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
    void cleanup() {
        if (!_frozen.empty()) {
            freeze(false); // a failed check leaves no server stopped for the next
        }
    }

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

    // A server that takes the connection, then stops answering (every process of it stopped): the
    // end-of-run wait is a real bound and says why the rows wait; this side's own bound ends the
    // stuck statement; a sender stuck on the server goes at once, its store with it, and the row
    // it held is sent by the next one once the server answers again.
    void a_server_that_stops_answering() {
        auto store = local();
        QVERIFY(store);
        const QString path = store->path();
        store->set_shared(true);
        auto sender = std::make_unique<RecordSender>(*store, _address);
        store->on_written = [s = sender.get()] { s->wake(); };
        QVERIFY(!store->write(sample(QStringLiteral("C0:FF:EE:00:12:34"))));
        QCOMPARE(sender->settle(20s).sent, 1); // connected, and the connection kept

        freeze(true);
        const UpdateRecord held = sample(QStringLiteral("C0:FF:EE:00:56:78"));
        QVERIFY(!store->write(held));
        SendReport report = sender->settle(1s);
        QCOMPARE(report.waiting, 1);
        QVERIFY2(report.problem && report.problem->contains(QStringLiteral("has not answered for 1 s")),
                 qPrintable(report.problem.value_or(QString())));
        report = sender->settle(120s);
        QCOMPARE(report.waiting, 1);
        QVERIFY2(report.problem && report.problem->contains(QStringLiteral("the server did not answer within 8 s")),
                 qPrintable(report.problem.value_or(QString())));
        store->on_written = {};
        sender.reset();

        // Stuck on a new connection's start: the sender and the store go while its thread waits.
        sender = std::make_unique<RecordSender>(*store, _address);
        sender->wake();
        QVERIFY(sender->settle(500ms).problem.has_value());
        sender.reset();
        store.reset();
        freeze(false);

        auto reopened = RecordStore::open(path);
        QVERIFY(std::holds_alternative<std::unique_ptr<RecordStore>>(reopened));
        store = std::get<std::unique_ptr<RecordStore>>(std::move(reopened));
        QCOMPARE(std::get<int>(store->unsent_count()), 1);
        RecordSender next(*store, _address);
        next.wake();
        report = next.settle(30s);
        QCOMPARE(report.sent, 1);
        QCOMPARE(report.waiting, 0);
        const std::vector<UpdateRecord> stored = server_rows();
        QCOMPARE(stored.size(), std::size_t(2));
        QVERIFY(std::any_of(stored.begin(), stored.end(), [&](const UpdateRecord& r) { return r.id == held.id; }));
    }

    // The programs with the server stopped: update ends within its bound with its rows waiting (one
    // line says so), history --sync and --record end too; once the server goes on, --sync sends them.
    void command_line_with_a_server_that_stops_answering() {
        QTemporaryDir home;
        QFile image(home.filePath(QStringLiteral("fw.bin")));
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(QByteArray(5000, 'x'));
        image.close();
        freeze(true);
        Ran ran = program(home, {QStringLiteral("update"), QStringLiteral("C0:FF:EE:00:12:34"), QStringLiteral("C0:FF:EE:00:56:78"),
                                 QStringLiteral("--image"), image.fileName(), QStringLiteral("--simulator"),
                                 QStringLiteral("--record"), _server.url()});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.contains(QStringLiteral("Summary: 2 done, 0 failed")), qPrintable(ran.out));
        QCOMPARE(ran.err.count(QStringLiteral("rows of the update record wait")), 1);
        QVERIFY2(ran.err.contains(QStringLiteral("2 rows of the update record wait for the shared record %1 (").arg(_server.url())),
                 qPrintable(ran.err));
        ran = program(home, {QStringLiteral("history"), QStringLiteral("--sync"), QStringLiteral("--record"), _server.url()});
        QCOMPARE(ran.status, 1);
        QVERIFY2(ran.err.contains(QStringLiteral("2 rows of the update record wait")), qPrintable(ran.err));
        ran = program(home, {QStringLiteral("history"), QStringLiteral("--record"), _server.url()});
        QCOMPARE(ran.status, 2);
        freeze(false);

        ran = program(home, {QStringLiteral("history"), QStringLiteral("--sync"), QStringLiteral("--record"), _server.url()});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.err.contains(QStringLiteral("Sent 2 rows to the shared record %1.").arg(_server.url())), qPrintable(ran.err));
        QCOMPARE(server_rows().size(), std::size_t(2));
    }

    // The administrator's SQL as shipped: a station's login (SELECT and INSERT, USAGE on the
    // schema) sends and reads; a reader's reads, and its rows wait (no right is a row's fault); a
    // station on a database without the tables is told who makes them.
    void station_and_reader_roles() {
        QVERIFY(run_sql(QStringLiteral("CREATE DATABASE factory")));
        QVERIFY(run_sql(QStringLiteral("CREATE DATABASE bare")));
        QTemporaryDir home;
        QString psql;
        for (const QString& version : QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/psql").arg(version))) {
                psql = QStringLiteral("/usr/lib/postgresql/%1/bin/psql").arg(version);
            }
        }
        QVERIFY(!psql.isEmpty());
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(psql, {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                             QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(_server.port()),
                             QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"), QStringLiteral("factory"),
                             QStringLiteral("-f"), QStringLiteral(ORVI_SHARED_RECORD_SQL)});
        QVERIFY(process.waitForFinished(60000));
        QVERIFY2(process.exitCode() == 0, process.readAll().constData());
        QVERIFY(run_sql(QStringLiteral("CREATE ROLE line4 LOGIN IN ROLE orvi_station")));
        QVERIFY(run_sql(QStringLiteral("CREATE ROLE quality LOGIN IN ROLE orvi_reader")));
        const ServerAddress station = address_of(QStringLiteral("line4"), QStringLiteral("factory"));
        const ServerAddress reader = address_of(QStringLiteral("quality"), QStringLiteral("factory"));

        const auto store = local();
        QVERIFY(store);
        store->set_shared(true);
        QVERIFY(!store->write(sample(QStringLiteral("C0:FF:EE:00:12:34"))));
        QVERIFY(!store->write(sample(QStringLiteral("C0:FF:EE:00:56:78"))));
        {
            RecordSender sender(*store, station);
            sender.wake();
            const SendReport report = sender.settle(30s);
            QVERIFY2(!report.problem, qPrintable(report.problem.value_or(QString())));
            QCOMPARE(report.sent, 2);
        }
        for (const ServerAddress& who : {station, reader}) {
            auto connected = RecordServer::connect(who);
            QVERIFY2(std::holds_alternative<std::unique_ptr<RecordServer>>(connected), qPrintable(problem_of(connected)));
            const auto read = std::get<std::unique_ptr<RecordServer>>(connected)->read({{}, std::nullopt, 0});
            QVERIFY2(std::holds_alternative<std::vector<UpdateRecord>>(read), qPrintable(problem_of(read)));
            QCOMPARE(std::get<std::vector<UpdateRecord>>(read).size(), std::size_t(2));
        }
        QVERIFY(!store->write(sample(QStringLiteral("C0:FF:EE:00:99:99"))));
        {
            RecordSender sender(*store, reader);
            sender.wake();
            const SendReport report = sender.settle(30s);
            QCOMPARE(report.sent, 0);
            QCOMPARE(report.refused, 0);
            QCOMPARE(report.waiting, 1);
            QVERIFY2(report.problem && report.problem->contains(QStringLiteral("permission denied")),
                     qPrintable(report.problem.value_or(QString())));
        }

        auto bare = RecordServer::connect(address_of(QStringLiteral("line4"), QStringLiteral("bare")));
        QVERIFY(std::holds_alternative<QString>(bare));
        QVERIFY2(std::get<QString>(bare).contains(QStringLiteral("the role line4 may not make them")) &&
                     std::get<QString>(bare).contains(QStringLiteral("docs/shared-record.sql")),
                 qPrintable(std::get<QString>(bare)));
    }

    // A shared record made at version 1, before a released job's columns: a station whose role
    // owns the tables brings it up to version 2 and its job rows arrive whole; one whose role may
    // only add rows is told the administrator's step, and its rows wait.
    void version_1_record_brought_up() {
        const QString v1 = QStringLiteral(
            "CREATE TABLE updates (id TEXT PRIMARY KEY, started TIMESTAMPTZ NOT NULL, ended TIMESTAMPTZ NOT NULL, "
            "station TEXT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL, operator TEXT NOT NULL, "
            "adapter TEXT NOT NULL, address TEXT NOT NULL, name TEXT NOT NULL, destination TEXT NOT NULL, port INTEGER, "
            "part TEXT, image TEXT NOT NULL, image_size BIGINT NOT NULL, image_sha256 TEXT NOT NULL, firmware_before TEXT, "
            "firmware_after TEXT, result TEXT NOT NULL, reason TEXT NOT NULL, bytes BIGINT NOT NULL, "
            "seconds DOUBLE PRECISION NOT NULL, back_after DOUBLE PRECISION, attempts INTEGER NOT NULL, simulated BOOLEAN NOT NULL)");
        for (const QString& database : {QStringLiteral("old_owned"), QStringLiteral("old_granted")}) {
            QVERIFY(run_sql(QStringLiteral("CREATE DATABASE ") + database));
            QVERIFY(run_sql(QStringLiteral("CREATE TABLE record_schema (version INTEGER NOT NULL)"), database));
            QVERIFY(run_sql(QStringLiteral("INSERT INTO record_schema VALUES (1)"), database));
            QVERIFY(run_sql(v1, database));
        }
        QVERIFY(run_sql(QStringLiteral("CREATE ROLE line9 LOGIN")));
        QVERIFY(run_sql(QStringLiteral("GRANT SELECT, INSERT ON updates TO line9"), QStringLiteral("old_granted")));
        QVERIFY(run_sql(QStringLiteral("GRANT SELECT ON record_schema TO line9"), QStringLiteral("old_granted")));

        auto refused = RecordServer::connect(address_of(QStringLiteral("line9"), QStringLiteral("old_granted")));
        QVERIFY(std::holds_alternative<QString>(refused));
        QVERIFY2(std::get<QString>(refused).contains(QStringLiteral("record version 1")) &&
                     std::get<QString>(refused).contains(QStringLiteral("docs/shared-record.sql")),
                 qPrintable(std::get<QString>(refused)));

        const auto store = local();
        QVERIFY(store);
        store->set_shared(true);
        UpdateRecord row = sample(QStringLiteral("C0:FF:EE:00:12:34"));
        row.job = QStringLiteral("Line 7 main board 1.5.0");
        row.job_sha256 = QString(64, u'a');
        row.job_signer = QStringLiteral("unsigned");
        QVERIFY(!store->write(row));
        {
            RecordSender sender(*store, address_of(QStringLiteral("postgres"), QStringLiteral("old_owned")));
            sender.wake();
            const SendReport report = sender.settle(30s);
            QVERIFY2(!report.problem, qPrintable(report.problem.value_or(QString())));
            QCOMPARE(report.sent, 1);
        }
        auto connected = RecordServer::connect(address_of(QStringLiteral("postgres"), QStringLiteral("old_owned")));
        QVERIFY2(std::holds_alternative<std::unique_ptr<RecordServer>>(connected), qPrintable(problem_of(connected)));
        const auto read = std::get<std::unique_ptr<RecordServer>>(connected)->read({{}, std::nullopt, 0});
        QVERIFY2(std::holds_alternative<std::vector<UpdateRecord>>(read), qPrintable(problem_of(read)));
        QCOMPARE(std::get<std::vector<UpdateRecord>>(read).size(), std::size_t(1));
        QCOMPARE(std::get<std::vector<UpdateRecord>>(read).front(), row);
        QSqlQuery version(admin(QStringLiteral("old_owned")));
        QVERIFY(version.exec(QStringLiteral("SELECT version FROM record_schema")) && version.next());
        QCOMPARE(version.value(0).toInt(), 2);
    }

    // Stations that find no tables at the same moment: each makes them or finds them made.
    void tables_made_by_several_at_once() {
        QVERIFY(run_sql(QStringLiteral("CREATE DATABASE fresh")));
        const ServerAddress fresh = address_of(QStringLiteral("postgres"), QStringLiteral("fresh"));
        std::vector<QString> problems(6);
        std::vector<std::thread> stations;
        for (QString& problem : problems) {
            stations.emplace_back([&fresh, &problem] {
                auto connected = RecordServer::connect(fresh);
                problem = problem_of(connected);
            });
        }
        for (std::thread& station : stations) {
            station.join();
        }
        for (const QString& problem : problems) {
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
        QSqlQuery version(admin(QStringLiteral("fresh")));
        QVERIFY(version.exec(QStringLiteral("SELECT count(*), max(version) FROM record_schema")) && version.next());
        QCOMPARE(version.value(0).toInt(), 1);
        QCOMPARE(version.value(1).toInt(), RecordServer::SCHEMA_VERSION);
    }

    // Rows the server refuses for good (a narrowed column, a check an administrator added) are kept
    // locally with the server's reason and do not hold up the rows after them; history --sync
    // says how many it refused.
    void refused_rows_do_not_block() {
        QVERIFY(run_sql(QStringLiteral("CREATE DATABASE narrow")));
        const ServerAddress narrow = address_of(QStringLiteral("postgres"), QStringLiteral("narrow"));
        QVERIFY(std::holds_alternative<std::unique_ptr<RecordServer>>(RecordServer::connect(narrow))); // makes the tables
        QVERIFY(run_sql(QStringLiteral("ALTER TABLE updates ALTER COLUMN name TYPE varchar(12)"), QStringLiteral("narrow")));
        QVERIFY(run_sql(QStringLiteral("ALTER TABLE updates ADD CONSTRAINT not_b CHECK (address <> 'C0:FF:EE:00:56:78')"),
                        QStringLiteral("narrow")));

        const auto store = local();
        QVERIFY(store);
        store->set_shared(true);
        UpdateRecord checked = sample(QStringLiteral("C0:FF:EE:00:56:78"));
        UpdateRecord too_long = sample(QStringLiteral("C0:FF:EE:00:12:34"), QStringLiteral("ORVI-1234 Lab 2 bench"));
        UpdateRecord fine = sample(QStringLiteral("C0:FF:EE:00:12:34"));
        too_long.ended = checked.ended.addMSecs(1);
        fine.ended = checked.ended.addMSecs(2); // the refused rows are the oldest: sent first
        for (const UpdateRecord& row : {checked, too_long, fine}) {
            QVERIFY(!store->write(row));
        }
        {
            RecordSender sender(*store, narrow);
            sender.wake();
            const SendReport report = sender.settle(30s);
            QVERIFY2(!report.problem, qPrintable(report.problem.value_or(QString())));
            QCOMPARE(report.sent, 1);
            QCOMPARE(report.refused, 2);
            QCOMPARE(report.waiting, 0);
        }
        const auto refused = std::get<std::vector<std::pair<QString, QString>>>(store->refused());
        QCOMPARE(refused.size(), std::size_t(2));
        QCOMPARE(refused[0].first, checked.id);
        QVERIFY2(refused[0].second.contains(QStringLiteral("violates check constraint")), qPrintable(refused[0].second));
        QCOMPARE(refused[1].first, too_long.id);
        QVERIFY2(refused[1].second.contains(QStringLiteral("value too long")), qPrintable(refused[1].second));
        {
            RecordSender again(*store, narrow);
            again.wake();
            const SendReport report = again.settle(30s);
            QCOMPARE(report.sent + report.refused, 0); // not offered again
        }

        // The command line: the rows of a local record that waited, one of them refused.
        QTemporaryDir home;
        {
            auto opened = RecordStore::open(home.filePath(QStringLiteral("data/ORVI/ORVI Kaleo Updater/updates.sqlite")));
            QVERIFY(std::holds_alternative<std::unique_ptr<RecordStore>>(opened));
            auto& waiting = *std::get<std::unique_ptr<RecordStore>>(opened);
            waiting.set_shared(true);
            QVERIFY(!waiting.write(sample(QStringLiteral("C0:FF:EE:00:56:78"))));
            QVERIFY(!waiting.write(sample(QStringLiteral("C0:FF:EE:00:12:34"))));
        }
        const Ran ran = program(home, {QStringLiteral("history"), QStringLiteral("--sync"), QStringLiteral("--record"), narrow.shown});
        QCOMPARE(ran.status, 1);
        QVERIFY2(ran.err.contains(QStringLiteral("Sent 1 row to the shared record")), qPrintable(ran.err));
        QVERIFY2(ran.err.contains(QStringLiteral("The shared record refused 1 row:")), qPrintable(ran.err));
        const QString all = ran.out + ran.err;
        QCOMPARE(all.count(QStringLiteral("refused the row of C0:FF:EE:00:56:78")), 1);
    }

private:
    struct Ran {
        int status = -1;
        QString out;
        QString err;
    };
    // The command-line program with a private HOME and data folder in `home`.
    Ran program(const QTemporaryDir& home, const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("ORVI_SIMULATOR"));
        env.remove(QStringLiteral("ORVI_RECORD_URL"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(ORVI_CLI_PROGRAM), args);
        Ran ran;
        // A program that does not end here is the fault itself (it once waited for ever).
        if (process.waitForFinished(90000) && process.exitStatus() == QProcess::NormalExit) {
            ran.status = process.exitCode();
        } else {
            process.kill();
            process.waitForFinished(5000);
        }
        ran.out = QString::fromUtf8(process.readAllStandardOutput());
        ran.err = QString::fromUtf8(process.readAllStandardError());
        return ran;
    }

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
