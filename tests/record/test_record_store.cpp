// The local update record: rows go in and come back as they were (text from the radio verbatim),
// the queries `history` makes, the formats it prints, and the files it must refuse without
// changing a byte of them.
#include "record/record_store.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using namespace orvi::record;

namespace {

QDateTime at(const char* utc) { return QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODateWithMs).toUTC(); }

UpdateRecord sample(const QString& address, const char* ended) {
    UpdateRecord r;
    r.id = new_record_id();
    r.ended = at(ended);
    r.started = r.ended.addMSecs(-6250);
    r.station = QStringLiteral("bench-3");
    r.program = QStringLiteral("orvi-kaleo-update");
    r.version = QStringLiteral("1.2.0");
    r.adapter = QStringLiteral("hci0");
    r.address = address;
    r.name = QStringLiteral("ORVI-1234");
    r.destination = QStringLiteral("device");
    r.image = QStringLiteral("fw-1.5.0.bin");
    r.image_size = 65536;
    r.image_sha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    r.firmware_before = QStringLiteral("1.4.0");
    r.firmware_after = QStringLiteral("1.5.0");
    r.result = QString::fromLatin1(DONE);
    r.bytes = 65536;
    r.seconds = 6.125;
    r.back_after = 2.5;
    r.attempts = 1;
    return r;
}

QByteArray digest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

std::unique_ptr<RecordStore> opened(const QString& path) {
    auto store = RecordStore::open(path);
    if (auto* problem = std::get_if<QString>(&store)) {
        qWarning("%s", qPrintable(*problem));
        return nullptr;
    }
    return std::get<std::unique_ptr<RecordStore>>(std::move(store));
}

// Makes an SQLite file at `path` with `statements`, through a connection of its own.
void make_database(const QString& path, const QStringList& statements) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("maker"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        for (const QString& statement : statements) {
            QSqlQuery query(db);
            QVERIFY2(query.exec(statement), qPrintable(statement));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("maker"));
}

} // namespace

Q_DECLARE_METATYPE(UpdateRecord)
Q_DECLARE_METATYPE(RecordQuery)

// A write that must succeed, with the store's reason when it did not.
#define WRITTEN(write)                                                              \
    do {                                                                            \
        const std::optional<QString> problem_ = (write);                            \
        QVERIFY2(!problem_, qPrintable(problem_.value_or(QString())));              \
    } while (false)

class TestRecordStore : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString path() const { return _dir.filePath(QStringLiteral("data/updates.sqlite")); }

private Q_SLOTS:
    void init() {
        QFile::remove(path());
        QFile::remove(path() + QStringLiteral("-wal"));
        QFile::remove(path() + QStringLiteral("-shm"));
    }

    // Every field comes back as written: a sensor's port and part, absent versions, and a name from
    // the radio with quotes, a semicolon, SQL and control characters, kept verbatim.
    void rows_come_back_as_written_data() {
        QTest::addColumn<UpdateRecord>("record");
        QTest::newRow("a device, done") << sample(QStringLiteral("C0:FF:EE:00:12:34"), "2026-12-18T07:12:33.120Z");
        UpdateRecord sensor = sample(QStringLiteral("C0:FF:EE:00:56:78"), "2026-12-18T07:13:00.000Z");
        sensor.destination = QStringLiteral("sensor");
        sensor.port = 3;
        sensor.part = QStringLiteral("1F0A33B702");
        sensor.firmware_before.reset();
        sensor.firmware_after.reset();
        sensor.back_after.reset();
        sensor.result = QString::fromLatin1(FAILED);
        sensor.reason = QStringLiteral("Device error: Invalid part number");
        sensor.attempts = 3;
        sensor.simulated = true;
        QTest::newRow("a sensor, failed, nothing read") << sensor;
        UpdateRecord hostile = sample(QStringLiteral("C0:FF:EE:00:9A:F0"), "2026-12-18T07:14:00.000Z");
        hostile.name = QStringLiteral("ORVI \"x'); DROP TABLE updates;--\t\x1b[2J\u2028");
        hostile.firmware_before = QStringLiteral("1.0'; --");
        hostile.operator_name = QStringLiteral("Zoë, night shift");
        QTest::newRow("text from the radio, verbatim") << hostile;
    }
    void rows_come_back_as_written() {
        QFETCH(UpdateRecord, record);
        auto store = opened(path());
        QVERIFY(store);
        WRITTEN(store->write(record));
        auto read = store->read({});
        QVERIFY(std::holds_alternative<std::vector<UpdateRecord>>(read));
        const auto& rows = std::get<std::vector<UpdateRecord>>(read);
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows.front(), record);
        QVERIFY2(QFile::exists(path() + QStringLiteral("-wal")), "written in WAL mode");
        // The same id twice is one update recorded twice: refused, the first row kept.
        QVERIFY(store->write(record).has_value());
    }

    // history's questions: some devices (any case), since a time, the newest first, at most N.
    void queries_data() {
        QTest::addColumn<RecordQuery>("query");
        QTest::addColumn<QStringList>("expected"); // addresses, in order
        const QString a = QStringLiteral("C0:FF:EE:00:00:0A");
        const QString b = QStringLiteral("C0:FF:EE:00:00:0B");
        QTest::newRow("all, newest first") << RecordQuery{} << QStringList{b, a, b, a};
        QTest::newRow("one device, in lower case") << RecordQuery{{a.toLower()}, std::nullopt, 50} << QStringList{a, a};
        QTest::newRow("two devices") << RecordQuery{{a, b}, std::nullopt, 50} << QStringList{b, a, b, a};
        QTest::newRow("since, inclusive") << RecordQuery{{}, at("2026-12-18T09:00:00.000Z"), 50} << QStringList{b, a};
        QTest::newRow("since, in another zone")
            << RecordQuery{{}, QDateTime::fromString(QStringLiteral("2026-12-18T10:00:00+01:00"), Qt::ISODate), 50}
            << QStringList{b, a};
        QTest::newRow("limit") << RecordQuery{{}, std::nullopt, 3} << QStringList{b, a, b};
        QTest::newRow("no such device") << RecordQuery{{QStringLiteral("C0:FF:EE:00:00:0C")}, std::nullopt, 50} << QStringList{};
    }
    void queries() {
        QFETCH(RecordQuery, query);
        QFETCH(QStringList, expected);
        auto store = opened(path());
        QVERIFY(store);
        for (const char* ended : {"2026-12-18T08:00:00.000Z", "2026-12-18T09:00:00.000Z"}) {
            WRITTEN(store->write(sample(QStringLiteral("C0:FF:EE:00:00:0A"), ended)));
            UpdateRecord later = sample(QStringLiteral("C0:FF:EE:00:00:0B"), ended);
            later.ended = later.ended.addSecs(60);
            WRITTEN(store->write(later));
        }
        const auto read = store->read(query);
        QVERIFY(std::holds_alternative<std::vector<UpdateRecord>>(read));
        QStringList got;
        for (const UpdateRecord& row : std::get<std::vector<UpdateRecord>>(read)) {
            got.append(row.address);
        }
        QCOMPARE(got, expected);
    }

    // A file that is not an update record, or one from a newer program, is refused with a line
    // naming it, and not a byte of it changes.
    void refused_and_unchanged_data() {
        QTest::addColumn<QByteArray>("content"); // written as the file, or
        QTest::addColumn<QStringList>("sql");    // the statements that make it
        QTest::addColumn<QString>("reason");
        QTest::newRow("not a database") << QByteArray("firmware log\n").repeated(400) << QStringList{}
                                        << QStringLiteral("file is not a database");
        QTest::newRow("another program's database")
            << QByteArray() << QStringList{QStringLiteral("CREATE TABLE notes (text TEXT)")}
            << QStringLiteral("it is a database, but not an update record");
        QTest::newRow("a newer record")
            << QByteArray()
            << QStringList{QStringLiteral("CREATE TABLE record_schema (version INTEGER NOT NULL)"),
                           QStringLiteral("INSERT INTO record_schema VALUES (%1)").arg(RecordStore::SCHEMA_VERSION + 1),
                           QStringLiteral("CREATE TABLE updates (id TEXT)")}
            << QStringLiteral("a newer version of this program wrote it (record version %1").arg(RecordStore::SCHEMA_VERSION + 1);
    }
    void refused_and_unchanged() {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, sql);
        QFETCH(QString, reason);
        QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
        if (sql.isEmpty()) {
            QFile file(path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        } else {
            make_database(path(), sql);
        }
        const QByteArray before = digest(path());
        for (const bool to_read : {false, true}) {
            auto store = to_read ? RecordStore::open_to_read(path()) : RecordStore::open(path());
            QVERIFY(std::holds_alternative<QString>(store));
            const QString line = std::get<QString>(store);
            QVERIFY2(line.contains(path()) && line.contains(reason), qPrintable(line));
        }
        QCOMPARE(digest(path()), before);
    }

    // A record an older program made (version 1, before the shared record's marks) is brought up
    // to this version, its rows kept and none of them waiting for a server.
    void older_record_migrated() {
        QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
        const UpdateRecord old = sample(QStringLiteral("C0:FF:EE:00:12:34"), "2026-12-01T07:00:00.000Z");
        QStringList values;
        for (const QVariant& value : values_of(old).mid(0, 25)) { // the columns of the first version
            values << (value.isNull() ? QStringLiteral("NULL")
                                      : QStringLiteral("'%1'").arg(value.typeId() == QMetaType::Bool ? QString::number(value.toInt())
                                                                                                     : value.toString()));
        }
        make_database(path(), {QStringLiteral("CREATE TABLE record_schema (version INTEGER NOT NULL)"),
                               QStringLiteral("INSERT INTO record_schema VALUES (1)"),
                               QStringLiteral("CREATE TABLE updates ("
                                              "id TEXT PRIMARY KEY NOT NULL, started TEXT NOT NULL, ended TEXT NOT NULL, "
                                              "station TEXT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL, operator TEXT NOT NULL, "
                                              "adapter TEXT NOT NULL, address TEXT NOT NULL, name TEXT NOT NULL, "
                                              "destination TEXT NOT NULL, port INTEGER, part TEXT, "
                                              "image TEXT NOT NULL, image_size INTEGER NOT NULL, image_sha256 TEXT NOT NULL, "
                                              "firmware_before TEXT, firmware_after TEXT, "
                                              "result TEXT NOT NULL, reason TEXT NOT NULL, bytes INTEGER NOT NULL, seconds REAL NOT NULL, "
                                              "back_after REAL, attempts INTEGER NOT NULL, simulated BOOLEAN NOT NULL)"),
                               QStringLiteral("INSERT INTO updates VALUES (%1)").arg(values.join(u','))});
        auto store = opened(path());
        QVERIFY(store);
        const auto rows = store->read({});
        QVERIFY(std::holds_alternative<std::vector<UpdateRecord>>(rows));
        QCOMPARE(std::get<std::vector<UpdateRecord>>(rows).size(), std::size_t(1));
        QCOMPARE(std::get<std::vector<UpdateRecord>>(rows).front(), record_from(values_of(old)));
        QCOMPARE(std::get<int>(store->unsent_count()), 0);
        QSqlQuery version(store->connection());
        QVERIFY(version.exec(QStringLiteral("SELECT version FROM record_schema")) && version.next());
        QCOMPARE(version.value(0).toInt(), RecordStore::SCHEMA_VERSION);
        // A row written now, with a shared record in use, waits for it.
        store->set_shared(true);
        WRITTEN(store->write(sample(QStringLiteral("C0:FF:EE:00:56:78"), "2026-12-18T07:00:00.000Z")));
        QCOMPARE(std::get<int>(store->unsent_count()), 1);
    }

    // What a shared record is offered: the unsent rows, oldest first, but not one whose job is still
    // running, nor one the server refused (kept with its reason).
    void rows_offered_to_a_shared_record() {
        auto store = opened(path());
        QVERIFY(store);
        store->set_shared(true);
        UpdateRecord running = sample(QStringLiteral("C0:FF:EE:00:12:34"), "2026-12-18T07:00:00.000Z");
        running.result = QStringLiteral("running");
        const UpdateRecord refused = sample(QStringLiteral("C0:FF:EE:00:56:78"), "2026-12-18T07:01:00.000Z");
        const UpdateRecord waiting = sample(QStringLiteral("C0:FF:EE:00:99:99"), "2026-12-18T07:02:00.000Z");
        for (const UpdateRecord& row : {running, refused, waiting}) {
            WRITTEN(store->write(row));
        }
        QCOMPARE(std::get<int>(store->unsent_count()), 2);
        QVERIFY(!store->mark_refused(refused.id, QStringLiteral("ERROR:  value too long for type character varying(8)")));
        const auto offered = std::get<std::vector<UpdateRecord>>(store->unsent(10));
        QCOMPARE(offered.size(), std::size_t(1));
        QCOMPARE(offered.front().id, waiting.id);
        QCOMPARE(std::get<int>(store->unsent_count()), 1);
        const auto kept = std::get<std::vector<std::pair<QString, QString>>>(store->refused());
        QCOMPARE(kept.size(), std::size_t(1));
        QCOMPARE(kept.front(), std::make_pair(refused.id, QStringLiteral("ERROR:  value too long for type character varying(8)")));
        QCOMPARE(store->read({}).index(), std::size_t(0)); // every row still reads back
        QCOMPARE(std::get<std::vector<UpdateRecord>>(store->read({})).size(), std::size_t(3));
    }

    // A record whose folder cannot be made (a file stands where it would go): the line says so.
    void folder_that_cannot_be_made() {
        const QString blocker = _dir.filePath(QStringLiteral("blocker"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const auto store = RecordStore::open(blocker + QStringLiteral("/data/updates.sqlite"));
        QVERIFY(std::holds_alternative<QString>(store));
        QVERIFY2(std::get<QString>(store).contains(QStringLiteral("cannot be made")), qPrintable(std::get<QString>(store)));
    }

    // Reading a record not written yet gives no rows and makes no file.
    void reading_makes_nothing() {
        auto store = RecordStore::open_to_read(path());
        QVERIFY(std::holds_alternative<std::unique_ptr<RecordStore>>(store));
        const auto read = std::get<std::unique_ptr<RecordStore>>(store)->read({});
        QVERIFY(std::holds_alternative<std::vector<UpdateRecord>>(read));
        QVERIFY(std::get<std::vector<UpdateRecord>>(read).empty());
        QVERIFY(!QFile::exists(path()));
    }

    // A row that cannot be written says why, and the store goes on with the next.
    void write_that_fails() {
        auto store = opened(path());
        QVERIFY(store);
        make_database(path(), {QStringLiteral("ALTER TABLE updates RENAME TO gone")});
        const auto problem = store->write(sample(QStringLiteral("C0:FF:EE:00:12:34"), "2026-12-18T07:12:33.120Z"));
        QVERIFY(problem.has_value());
        QVERIFY2(problem->startsWith(QStringLiteral("Cannot write to the update record ") + path()) &&
                     problem->contains(QStringLiteral("no such table")),
                 qPrintable(*problem));
        make_database(path(), {QStringLiteral("ALTER TABLE gone RENAME TO updates")});
        WRITTEN(store->write(sample(QStringLiteral("C0:FF:EE:00:12:34"), "2026-12-18T07:12:33.120Z")));
    }

    // The window writes from its worker thread and reads from its own: each thread has its own
    // connection to one store.
    void written_on_one_thread_read_on_another() {
        auto store = opened(path());
        QVERIFY(store);
        std::optional<QString> problem = QStringLiteral("not run");
        std::unique_ptr<QThread> writer(QThread::create([&] {
            problem = store->write(sample(QStringLiteral("C0:FF:EE:00:12:34"), "2026-12-18T07:12:33.120Z"));
        }));
        writer->start();
        QVERIFY(writer->wait(10000));
        QVERIFY2(!problem, qPrintable(problem.value_or(QString())));
        const auto read = store->read({});
        QVERIFY(std::holds_alternative<std::vector<UpdateRecord>>(read));
        QCOMPARE(std::get<std::vector<UpdateRecord>>(read).size(), std::size_t(1));
    }

    // The JSON object and the CSV row carry every field under the same names; CSV quotes by RFC 4180.
    void formats() {
        UpdateRecord r = sample(QStringLiteral("C0:FF:EE:00:12:34"), "2026-12-18T07:12:33.120Z");
        r.name = QStringLiteral("Lab \"2\", bench\nA");
        r.back_after.reset();
        const QJsonObject json = QJsonDocument::fromJson(record_json(r).toUtf8()).object();
        QCOMPARE(json.keys().size(), field_names().size());
        for (const QString& field : field_names()) {
            QVERIFY2(json.contains(field), qPrintable(field));
        }
        QCOMPARE(json.value(QStringLiteral("name")).toString(), r.name);
        QCOMPARE(json.value(QStringLiteral("ended")).toString(), QStringLiteral("2026-12-18T07:12:33.120Z"));
        QVERIFY(json.value(QStringLiteral("back_after")).isNull());
        QCOMPARE(json.value(QStringLiteral("simulated")), QJsonValue(false));
        QCOMPARE(json.value(QStringLiteral("image_size")).toInteger(), 65536);
        QVERIFY(!record_json(r).contains(u'\n'));
        QVERIFY2(record_json(r).startsWith(QStringLiteral("{\"id\":\"%1\",\"started\":").arg(r.id)), "in the record's order");

        QCOMPARE(csv_header(), field_names().join(u','));
        const QString row = record_csv(r);
        QVERIFY2(row.contains(QStringLiteral(",\"Lab \"\"2\"\", bench\nA\",")), qPrintable(row));
        QVERIFY2(row.startsWith(r.id + QStringLiteral(",2026-12-18T07:12:26.870Z,2026-12-18T07:12:33.120Z,bench-3,")),
                 qPrintable(row));
        QVERIFY2(row.endsWith(QStringLiteral(",,1,false,,,")), qPrintable(row)); // no job

        // For a person: the result, the versions and a line end from the radio made visible.
        r.firmware_after = QStringLiteral("1.5.0\n");
        const QString line = record_line(r);
        QVERIFY2(line.contains(QStringLiteral("C0:FF:EE:00:12:34  done     firmware 1.4.0 \u2192 1.5.0\\n  fw-1.5.0.bin  bench-3")),
                 qPrintable(line));
        QVERIFY(!line.contains(u'\n'));
    }

    // A cell a spreadsheet would run as a formula is kept as text; the others as RFC 4180 writes them.
    void csv_cells_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cell");
        QTest::newRow("equals") << QStringLiteral("=HYPERLINK(\"http://x\")") << QStringLiteral("\"'=HYPERLINK(\"\"http://x\"\")\"");
        QTest::newRow("plus") << QStringLiteral("+1+cmd|' /C calc'!A0") << QStringLiteral("'+1+cmd|' /C calc'!A0");
        QTest::newRow("at") << QStringLiteral("@SUM(1+1)") << QStringLiteral("'@SUM(1+1)");
        QTest::newRow("minus") << QStringLiteral("-2+3") << QStringLiteral("'-2+3");
        QTest::newRow("tab") << QStringLiteral("\t=1") << QStringLiteral("'\t=1");
        QTest::newRow("carriage return, quoted too") << QStringLiteral("\r=1") << QStringLiteral("\"'\r=1\"");
        QTest::newRow("formula after a space is not one") << QStringLiteral(" =1") << QStringLiteral(" =1");
        QTest::newRow("formula sign inside kept") << QStringLiteral("1.5.0-rc=2") << QStringLiteral("1.5.0-rc=2");
        QTest::newRow("plain") << QStringLiteral("1.5.0") << QStringLiteral("1.5.0");
        QTest::newRow("empty") << QString() << QString();
    }
    void csv_cells() {
        QFETCH(QString, text);
        QFETCH(QString, cell);
        QCOMPARE(csv_field(text), cell);

        // In a whole row, too; JSON keeps the radio's text as it came.
        UpdateRecord r = sample(QStringLiteral("C0:FF:EE:00:12:34"), "2026-12-18T07:12:33.120Z");
        r.firmware_before = text;
        QVERIFY2(record_csv(r).contains(u',' + cell + QStringLiteral(",1.5.0,")), qPrintable(record_csv(r)));
        QCOMPARE(QJsonDocument::fromJson(record_json(r).toUtf8()).object().value(QStringLiteral("firmware_before")).toString(),
                 text);
    }

    // A shared record's row may hold anything in any field: the line for a person escapes them all.
    void line_escapes_every_field() {
        UpdateRecord r = sample(QStringLiteral("C0:FF:EE:00:12:34\x1b[2J\x07"), "2026-12-18T07:12:33.120Z");
        r.result = QStringLiteral("done\r\u202e");
        r.station = QStringLiteral("bench-\u202e3");
        const QString line = record_line(r);
        QVERIFY2(line.contains(QStringLiteral("C0:FF:EE:00:12:34\\x1b[2J\\x07  done\\r\\u202e  firmware")), qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral("bench-\\u202e3")), qPrintable(line));
        for (const QChar c : line) {
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x202e, qPrintable(line));
        }
    }
};

QTEST_GUILESS_MAIN(TestRecordStore)
#include "test_record_store.moc"
