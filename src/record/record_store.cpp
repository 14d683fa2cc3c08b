#include "record/record_store.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>

namespace orvi::record {

namespace {

// The statements that bring a record from the version before to `version`, in order.
struct SchemaStep {
    int version;
    QStringList statements;
};

const std::vector<SchemaStep>& schema_steps() {
    static const std::vector<SchemaStep> steps{
        {1,
         {QStringLiteral("CREATE TABLE updates ("
                         "id TEXT PRIMARY KEY NOT NULL, started TEXT NOT NULL, ended TEXT NOT NULL, "
                         "station TEXT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL, operator TEXT NOT NULL, "
                         "adapter TEXT NOT NULL, address TEXT NOT NULL, name TEXT NOT NULL, "
                         "destination TEXT NOT NULL, port INTEGER, part TEXT, "
                         "image TEXT NOT NULL, image_size INTEGER NOT NULL, image_sha256 TEXT NOT NULL, "
                         "firmware_before TEXT, firmware_after TEXT, "
                         "result TEXT NOT NULL, reason TEXT NOT NULL, bytes INTEGER NOT NULL, seconds REAL NOT NULL, "
                         "back_after REAL, attempts INTEGER NOT NULL, simulated BOOLEAN NOT NULL)"),
          QStringLiteral("CREATE INDEX updates_by_end ON updates (ended)"),
          QStringLiteral("CREATE INDEX updates_by_address ON updates (address, ended)")}},
        // The rows a shared record on a server has not taken yet.
        {2,
         {QStringLiteral("ALTER TABLE updates ADD COLUMN unsent INTEGER NOT NULL DEFAULT 0"),
          QStringLiteral("CREATE INDEX updates_unsent ON updates (unsent) WHERE unsent = 1")}},
        // Why a shared record refused a row for good (its data, not the server's state): the row
        // stays here with the server's reason, and is not offered again.
        {3, {QStringLiteral("ALTER TABLE updates ADD COLUMN refused TEXT")}},
        // A row under way names the program run writing it; its end clears it.
        {4,
         {QStringLiteral("ALTER TABLE updates ADD COLUMN run TEXT"),
          QStringLiteral("CREATE INDEX updates_running ON updates (run) WHERE result = 'running'")}},
        // A released job's update names the job, its file's SHA-256 and its signer.
        {5,
         {QStringLiteral("ALTER TABLE updates ADD COLUMN job TEXT"), QStringLiteral("ALTER TABLE updates ADD COLUMN job_sha256 TEXT"),
          QStringLiteral("ALTER TABLE updates ADD COLUMN job_signer TEXT")}},
    };
    return steps;
}


// Names the columns instead of using *, so that values arrive in the order record_from() reads
// them and the unsent column stays out.
QString columns() { return field_names().join(QStringLiteral(", ")); }

// The rows a shared record is still to take: a row whose device is still being updated ("running")
// goes once its job has ended and rewritten it.
QString ready_to_send() { return QStringLiteral("unsent = 1 AND result <> 'running'"); }

} // namespace

QString sql_problem(const QSqlError& error) {
    // The database's own words are preferred to Qt's combined text, and _prepare() relies on it:
    // it recognises a lock by how the message ends.
    const QString said = error.databaseText().trimmed();
    return (said.isEmpty() ? error.text() : said).section(u'\n', 0, 0).trimmed();
}

// One mark is made per column, so the caller must bind the 25 record fields first and then one
// value for each name in `more`. With {"unsent"} that makes 26 marks. Both `more` and `tail`
// become part of the SQL text itself, so values do not belong in them.
QString insert_sql(const QStringList& more, const QString& tail) {
    const QStringList names = field_names() + more;
    QStringList marks;
    for (qsizetype i = 0; i < names.size(); ++i) {
        marks.append(QStringLiteral("?"));
    }
    QString sql = QStringLiteral("INSERT INTO updates (%1) VALUES (%2)").arg(names.join(QStringLiteral(", ")), marks.join(u','));
    if (!tail.isEmpty()) {
        sql += u' ' + tail;
    }
    return sql;
}

// Reads by position, not by name: the query must already be executed and must select the columns
// in field_names() order.
std::vector<UpdateRecord> rows_of(QSqlQuery& query) {
    std::vector<UpdateRecord> rows;
    const qsizetype count = field_names().size();
    while (query.next()) {
        QVariantList values;
        values.reserve(count);
        for (qsizetype i = 0; i < count; ++i) {
            values.append(query.value(int(i)));
        }
        rows.push_back(record_from(values));
    }
    return rows;
}

// A failure comes back as the bare reason; RecordStore::read() adds the file's name to it.
std::variant<std::vector<UpdateRecord>, QString> select_rows(const QSqlDatabase& db, const RecordQuery& request) {
    QVariantList bound;
    const QString sql = select_sql(request, bound);
    QSqlQuery query(db);
    // rows_of() steps through the result once, so Qt need not cache the rows already passed.
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        return sql_problem(query.lastError());
    }
    for (const QVariant& value : std::as_const(bound)) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        return sql_problem(query.lastError());
    }
    return rows_of(query);
}

// Values are appended to `bound` in the order their marks appear in the text: addresses, then the
// time, then the limit. Two addresses, a time and a limit of 50 give "address IN (?,?) AND ended
// >= ?" and "LIMIT ?", with four values.
QString select_sql(const RecordQuery& request, QVariantList& bound) {
    QStringList conditions;
    if (!request.addresses.isEmpty()) {
        QStringList marks;
        for (const QString& address : request.addresses) {
            marks.append(QStringLiteral("?"));
            // Stored addresses are upper case and IN compares exactly, so the wanted ones are
            // brought to that form.
            bound.append(address.trimmed().toUpper());
        }
        conditions.append(QStringLiteral("address IN (%1)").arg(marks.join(u',')));
    }
    if (request.since) {
        conditions.append(QStringLiteral("ended >= ?"));
        // Compares as text, which matches the order in time because time_text() writes UTC in a
        // fixed layout.
        bound.append(time_text(*request.since));
    }
    QString sql = QStringLiteral("SELECT %1 FROM updates").arg(columns());
    if (!conditions.isEmpty()) {
        sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    }
    // The id settles the order of rows that ended in the same millisecond, so repeated reads
    // agree.
    sql += QStringLiteral(" ORDER BY ended DESC, id");
    if (request.limit > 0) {
        sql += QStringLiteral(" LIMIT ?");
        bound.append(request.limit);
    }
    return sql;
}

std::atomic<int> RecordStore::_stores{0};

// Qt builds this folder from the application's and organization's names, so those must be set
// before the call. The folder may not exist yet; open() makes it.
QString RecordStore::default_path() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/updates.sqlite");
}

RecordStore::RecordStore(QString path, bool read_only)
    : _path(std::move(path)), _read_only(read_only), _serial(++_stores) {}

RecordStore::~RecordStore() {
    _run_lock.reset(); // its rows under way, if any, are now a dead run's
    const std::lock_guard lock(_names_mutex);
    for (const QString& name : _names) {
        QSqlDatabase::removeDatabase(name);
    }
}

// The reason stays last because _prepare() tests the end of the line. All three texts go into one
// arg() call, so a "%1" inside a path is not taken for a placeholder.
QString RecordStore::_problem(const QString& doing, const QString& reason) const {
    return QStringLiteral("Cannot %1 the update record %2: %3").arg(doing, QDir::toNativeSeparators(_path), reason);
}

QSqlDatabase RecordStore::_connection() {
    // Named by a number of the thread's own: a thread that ends may leave its id to a new one,
    // which must not be handed the connection of the one before.
    static std::atomic<int> threads{0};
    thread_local const int thread = ++threads;
    // The first store gives "orvi-record-1-1" to the first thread that gets here and
    // "orvi-record-1-2" to the second; another store changes the first number.
    const QString name = QStringLiteral("orvi-record-%1-%2").arg(_serial).arg(thread);
    if (QSqlDatabase::contains(name)) {
        // database() also tries to open a connection that is not open, so a failed first opening
        // is tried again on the next call.
        return QSqlDatabase::database(name);
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    {
        // Several threads may make their first connection at once, and the destructor needs the
        // name of each one.
        const std::lock_guard lock(_names_mutex);
        _names.push_back(name);
    }
    db.setDatabaseName(_path);
    // Connection options take effect when the connection opens, so this has to come before open().
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BUSY_TIMEOUT_MS));
    // The result is not returned from here: callers test isOpen() and take the reason from
    // lastError().
    db.open();
    return db;
}

QSqlDatabase RecordStore::connection() { return _absent ? QSqlDatabase() : _connection(); }

std::variant<std::unique_ptr<RecordStore>, QString> RecordStore::open(const QString& path) {
    std::unique_ptr<RecordStore> store(new RecordStore(path, false));
    const QFileInfo file(path);
    if (!file.dir().exists() && !QDir().mkpath(file.absolutePath())) {
        return store->_problem(QStringLiteral("open"), QStringLiteral("its folder %1 cannot be made")
                                                           .arg(QDir::toNativeSeparators(file.absolutePath())));
    }
    if (file.isDir()) {
        return store->_problem(QStringLiteral("open"), QStringLiteral("it is a folder"));
    }
    if (const auto problem = store->_prepare()) {
        return *problem;
    }
    auto closed = store->_close_dead_runs();
    if (const auto* problem = std::get_if<QString>(&closed)) {
        return *problem;
    }
    store->_interrupted_at_open = std::get<int>(closed);
    return store;
}

QString RecordStore::_run_lock_path(const QString& run) const {
    return QFileInfo(_path).dir().filePath(QStringLiteral("runs/%1.lock").arg(run));
}

bool RecordStore::_run_alive(const QString& run) {
    if (run.isEmpty() || run.contains(u'/') || run.contains(u'\\') || run.contains(u'.')) {
        return false; // no run, or not a name this program gives: nothing holds it
    }
    // A living run made its lock before it wrote its first row, and holds it open.
    if (!QFileInfo::exists(_run_lock_path(run))) {
        return false;
    }
    QLockFile other(_run_lock_path(run));
    other.setStaleLockTime(0); // only a process that is gone leaves its lock stale, however old
    if (other.tryLock(0)) {
        other.unlock(); // removes the file: that run is over
        return false;
    }
    return other.error() != QLockFile::NoError; // held, or not ours to judge: taken as alive
}

std::variant<int, QString> RecordStore::_close_dead_runs() {
    const QString folder = QFileInfo(_run_lock_path(QStringLiteral("x"))).absolutePath();
    if (!QDir().mkpath(folder)) {
        return _problem(QStringLiteral("open"), QStringLiteral("its folder %1 cannot be made").arg(QDir::toNativeSeparators(folder)));
    }
    _run = new_record_id();
    _run_lock = std::make_unique<QLockFile>(_run_lock_path(_run));
    _run_lock->setStaleLockTime(0);
    if (!_run_lock->tryLock(0)) {
        return _problem(QStringLiteral("open"), QStringLiteral("its lock %1 cannot be made").arg(QDir::toNativeSeparators(_run_lock_path(_run))));
    }
    QSqlDatabase db = _connection();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT DISTINCT run FROM updates WHERE result = 'running'"))) {
        return _problem(QStringLiteral("open"), sql_problem(query.lastError()));
    }
    QStringList runs;
    while (query.next()) {
        runs.append(query.value(0).toString());
    }
    query.finish();
    int closed = 0;
    for (const QString& run : std::as_const(runs)) {
        if (run == _run || _run_alive(run)) {
            continue;
        }
        QSqlQuery close(db);
        const bool done = close.prepare(QStringLiteral("UPDATE updates SET result = ?, reason = ?, run = NULL "
                                                       "WHERE result = 'running' AND run IS ?"));
        close.addBindValue(QString::fromLatin1(INTERRUPTED));
        close.addBindValue(QString::fromLatin1(INTERRUPTED_REASON));
        close.addBindValue(run.isEmpty() ? QVariant() : QVariant(run));
        if (!done || !close.exec()) {
            return _problem(QStringLiteral("open"), sql_problem(close.lastError()));
        }
        closed += close.numRowsAffected();
    }
    return closed;
}

void RecordStore::_show_dead_runs(std::vector<UpdateRecord>& rows) {
    QHash<QString, bool> alive; // by run
    for (UpdateRecord& row : rows) {
        if (row.result != QLatin1String(RUNNING)) {
            continue;
        }
        QSqlQuery query(_connection());
        query.prepare(QStringLiteral("SELECT run FROM updates WHERE id = ?"));
        query.addBindValue(row.id);
        const QString run = query.exec() && query.next() ? query.value(0).toString() : QString();
        if (run == _run) {
            continue;
        }
        if (!alive.contains(run)) {
            alive.insert(run, _run_alive(run));
        }
        if (!alive.value(run)) {
            // Shown as the next program that writes will close it; the file is left as it is.
            row.result = QString::fromLatin1(INTERRUPTED);
            row.reason = QString::fromLatin1(INTERRUPTED_REASON);
        }
    }
}

std::variant<std::unique_ptr<RecordStore>, QString> RecordStore::open_to_read(const QString& path) {
    std::unique_ptr<RecordStore> store(new RecordStore(path, true));
    const QFileInfo file(path);
    if (!file.exists()) {
        // The flag stays set for the life of this store, so rows written later are seen only after
        // another open_to_read().
        store->_absent = true; // nothing written yet: no rows, and no file made by reading
        return store;
    }
    if (file.isDir()) {
        return store->_problem(QStringLiteral("read"), QStringLiteral("it is a folder"));
    }
    if (const auto problem = store->_check_readable()) {
        return *problem;
    }
    return store;
}

namespace {

// What a file holds, as far as the record cares: no tables (a new record), the record at a version,
// or the reason it is not one this program can use.
struct Inspection {
    bool empty = false;
    int version = 0;
};

// Runs twice in _prepare_once(), before and inside the transaction, and once in _check_readable().
// It only selects, so a refused file keeps its contents.
std::variant<Inspection, QString> inspect(QSqlDatabase& db) {
    QSqlQuery query(db);
    // The first statement reads the file: one that is not SQLite fails here, unchanged.
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        return sql_problem(query.lastError());
    }
    QStringList tables;
    while (query.next()) {
        tables.append(query.value(0).toString());
    }
    // Ends the listing so that its statement no longer holds the file while the next one runs.
    query.finish();
    if (tables.isEmpty()) {
        return Inspection{true, 0};
    }
    if (!tables.contains(QStringLiteral("record_schema")) || !tables.contains(QStringLiteral("updates"))) {
        return QStringLiteral("it is a database, but not an update record"); // none of ours to change
    }
    if (!query.exec(QStringLiteral("SELECT max(version) FROM record_schema")) || !query.next()) {
        return sql_problem(query.lastError());
    }
    const int version = query.value(0).toInt();
    if (version > RecordStore::SCHEMA_VERSION) {
        return QStringLiteral("a newer version of this program wrote it (record version %1; this one knows up to %2). "
                              "Use a newer program")
            .arg(version)
            .arg(RecordStore::SCHEMA_VERSION);
    }
    return Inspection{false, version};
}

} // namespace

std::optional<QString> RecordStore::_prepare() {
    // A program making or converting the same new record holds it for a moment, and SQLite does
    // not wait out every lock (a change of journal mode among them): try again within the bound.
    const QDeadlineTimer deadline(BUSY_TIMEOUT_MS);
    while (true) {
        const auto problem = _prepare_once();
        // Only a lock is worth another try; other problems return at once. A single try can itself
        // wait out the busy timeout, so the whole call may last longer than BUSY_TIMEOUT_MS.
        if (!problem || !problem->endsWith(QLatin1String("database is locked")) || deadline.hasExpired()) {
            return problem;
        }
        QThread::msleep(20);
    }
}

std::optional<QString> RecordStore::_prepare_once() {
    QSqlDatabase db = _connection();
    if (!db.isOpen()) {
        return _problem(QStringLiteral("open"), sql_problem(db.lastError()));
    }
    // Nothing is written to a file before it is known to be a record this program may use.
    if (const auto first = inspect(db); const auto* problem = std::get_if<QString>(&first)) {
        return _problem(QStringLiteral("open"), *problem);
    }
    QSqlQuery query(db);
    // SQLite cannot switch to WAL inside a transaction, so this comes before BEGIN. The mode is
    // stored in the file and lets readers go on while one program writes.
    if (!query.exec(QStringLiteral("PRAGMA journal_mode = WAL"))) {
        return _problem(QStringLiteral("open"), sql_problem(query.lastError()));
    }
    query.finish();
    // One program at a time makes or migrates the tables; another waits for it, then finds them.
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        return _problem(QStringLiteral("open"), sql_problem(query.lastError()));
    }
    // SQLite rolls back table changes too, so a failed migration leaves the old tables and
    // version. The reason is taken as an argument, before the ROLLBACK runs.
    const auto fail = [&](const QString& reason) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return _problem(QStringLiteral("open"), reason);
    };
    const auto inspected = inspect(db); // again, now that no other program can change it
    if (const auto* problem = std::get_if<QString>(&inspected)) {
        return fail(*problem);
    }
    const Inspection found = std::get<Inspection>(inspected);
    if (found.empty && !query.exec(QStringLiteral("CREATE TABLE record_schema (version INTEGER NOT NULL)"))) {
        return fail(sql_problem(query.lastError()));
    }
    for (const SchemaStep& step : schema_steps()) {
        // At version 1 the first step is skipped, as its CREATE TABLE would fail on the table
        // already there.
        if (step.version <= found.version) {
            continue;
        }
        for (const QString& statement : step.statements) {
            if (!query.exec(statement)) {
                return fail(sql_problem(query.lastError()));
            }
        }
    }
    // The old row is replaced, so the table holds a single version. It changes in the same
    // transaction as the tables, so the two cannot disagree after a crash.
    if (found.version < SCHEMA_VERSION) {
        if (!query.exec(QStringLiteral("DELETE FROM record_schema")) ||
            !query.prepare(QStringLiteral("INSERT INTO record_schema (version) VALUES (?)"))) {
            return fail(sql_problem(query.lastError()));
        }
        query.addBindValue(SCHEMA_VERSION);
        if (!query.exec()) {
            return fail(sql_problem(query.lastError()));
        }
    }
    if (!query.exec(QStringLiteral("COMMIT"))) {
        return fail(sql_problem(query.lastError()));
    }
    return std::nullopt;
}

// Migrates nothing. A version 1 file can still be read(), because columns() does not name the
// unsent column that version 2 adds.
std::optional<QString> RecordStore::_check_readable() {
    QSqlDatabase db = _connection();
    if (!db.isOpen()) {
        return _problem(QStringLiteral("read"), sql_problem(db.lastError()));
    }
    const auto inspected = inspect(db);
    if (const auto* problem = std::get_if<QString>(&inspected)) {
        return _problem(QStringLiteral("read"), *problem);
    }
    _absent = std::get<Inspection>(inspected).empty; // an empty file: no rows yet
    return std::nullopt;
}

bool RecordStore::_insert(QSqlQuery& query, const UpdateRecord& record, bool under_way) {
    // Every value is bound, never written into the statement: names and versions come from the radio.
    // The mark of a row a shared record has yet to take comes last (a row under way is marked as
    // its end will be; the sender leaves it until it has ended), then the run of one under way.
    QStringList more{QStringLiteral("unsent")};
    if (under_way) {
        more.append(QStringLiteral("run"));
    }
    if (!query.prepare(insert_sql(more))) {
        return false;
    }
    for (const QVariant& value : values_of(record)) {
        query.addBindValue(value);
    }
    query.addBindValue(_shared.load() ? 1 : 0);
    if (under_way) {
        query.addBindValue(_run);
    }
    return query.exec();
}

std::optional<QString> RecordStore::_write(const std::function<bool(QSqlQuery&)>& statements) {
    QSqlDatabase db = _connection();
    if (!db.isOpen()) {
        return _problem(QStringLiteral("write to"), sql_problem(db.lastError()));
    }
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        return _problem(QStringLiteral("write to"), sql_problem(query.lastError()));
    }
    if (!statements(query) || !query.exec(QStringLiteral("COMMIT"))) {
        const QString reason = sql_problem(query.lastError());
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return _problem(QStringLiteral("write to"), reason);
    }
    return std::nullopt;
}

std::optional<QString> RecordStore::write(const UpdateRecord& record) {
    const auto problem = _write([&](QSqlQuery& query) { return _insert(query, record, false); });
    if (!problem && _shared.load() && on_written) {
        on_written();
    }
    return problem;
}

std::optional<QString> RecordStore::begin(const UpdateRecord& record) {
    UpdateRecord running = record;
    running.result = QString::fromLatin1(RUNNING);
    return _write([&](QSqlQuery& query) { return _insert(query, running, true); });
}

std::optional<QString> RecordStore::complete(const UpdateRecord& record) {
    const auto problem = _write([&](QSqlQuery& query) {
        QStringList assignments;
        for (const QString& name : field_names()) {
            if (name != QLatin1String("id")) {
                assignments.append(name + QStringLiteral(" = ?"));
            }
        }
        if (!query.prepare(QStringLiteral("UPDATE updates SET %1, unsent = ?, run = NULL WHERE id = ?")
                               .arg(assignments.join(QStringLiteral(", "))))) {
            return false;
        }
        const QVariantList values = values_of(record);
        for (qsizetype i = 1; i < values.size(); ++i) { // the id is the first field
            query.addBindValue(values[i]);
        }
        query.addBindValue(_shared.load() ? 1 : 0);
        query.addBindValue(record.id);
        // Its start never got in: the whole row now.
        return query.exec() && (query.numRowsAffected() > 0 || _insert(query, record, false));
    });
    if (!problem && _shared.load() && on_written) {
        on_written();
    }
    return problem;
}

std::variant<std::vector<UpdateRecord>, QString> RecordStore::unsent(int limit) {
    std::vector<UpdateRecord> rows;
    if (_absent) {
        return rows;
    }
    QSqlDatabase db = _connection();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!db.isOpen() ||
        !query.prepare(QStringLiteral("SELECT %1 FROM updates WHERE %2 ORDER BY ended LIMIT ?").arg(columns(), ready_to_send()))) {
        return _problem(QStringLiteral("read"), sql_problem(db.isOpen() ? query.lastError() : db.lastError()));
    }
    query.addBindValue(limit);
    if (!query.exec()) {
        return _problem(QStringLiteral("read"), sql_problem(query.lastError()));
    }
    return rows_of(query);
}

std::variant<int, QString> RecordStore::unsent_count() {
    if (_absent) {
        return 0;
    }
    QSqlDatabase db = _connection();
    QSqlQuery query(db);
    if (!db.isOpen() || !query.exec(QStringLiteral("SELECT count(*) FROM updates WHERE ") + ready_to_send()) || !query.next()) {
        return _problem(QStringLiteral("read"), sql_problem(db.isOpen() ? query.lastError() : db.lastError()));
    }
    return query.value(0).toInt();
}

// A single statement commits by itself, so no BEGIN is needed. An unknown id or a row already sent
// changes nothing and still counts as success, so the call can be repeated.
std::optional<QString> RecordStore::mark_sent(const QString& id) {
    QSqlDatabase db = _connection();
    QSqlQuery query(db);
    if (!db.isOpen() || !query.prepare(QStringLiteral("UPDATE updates SET unsent = 0 WHERE id = ?"))) {
        return _problem(QStringLiteral("write to"), sql_problem(db.isOpen() ? query.lastError() : db.lastError()));
    }
    query.addBindValue(id);
    if (!query.exec()) {
        return _problem(QStringLiteral("write to"), sql_problem(query.lastError()));
    }
    return std::nullopt;
}

std::optional<QString> RecordStore::mark_refused(const QString& id, const QString& reason) {
    QSqlDatabase db = _connection();
    QSqlQuery query(db);
    if (!db.isOpen() || !query.prepare(QStringLiteral("UPDATE updates SET unsent = 0, refused = ? WHERE id = ?"))) {
        return _problem(QStringLiteral("write to"), sql_problem(db.isOpen() ? query.lastError() : db.lastError()));
    }
    query.addBindValue(reason);
    query.addBindValue(id);
    if (!query.exec()) {
        return _problem(QStringLiteral("write to"), sql_problem(query.lastError()));
    }
    return std::nullopt;
}

std::variant<std::vector<std::pair<QString, QString>>, QString> RecordStore::refused() {
    std::vector<std::pair<QString, QString>> rows;
    if (_absent) {
        return rows;
    }
    QSqlDatabase db = _connection();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!db.isOpen() || !query.exec(QStringLiteral("SELECT id, refused FROM updates WHERE refused IS NOT NULL ORDER BY ended"))) {
        return _problem(QStringLiteral("read"), sql_problem(db.isOpen() ? query.lastError() : db.lastError()));
    }
    while (query.next()) {
        rows.emplace_back(query.value(0).toString(), query.value(1).toString());
    }
    return rows;
}

QString RecordStore::select_all_sql() {
    return QStringLiteral("SELECT %1 FROM updates ORDER BY ended DESC, id").arg(columns());
}

std::variant<std::vector<UpdateRecord>, QString> RecordStore::read(const RecordQuery& request) {
    if (_absent) {
        return std::vector<UpdateRecord>{};
    }
    QSqlDatabase db = _connection();
    if (!db.isOpen()) {
        return _problem(QStringLiteral("read"), sql_problem(db.lastError()));
    }
    auto rows = select_rows(db, request);
    if (const auto* problem = std::get_if<QString>(&rows)) {
        return _problem(QStringLiteral("read"), *problem);
    }
    _show_dead_runs(std::get<std::vector<UpdateRecord>>(rows));
    return rows;
}

} // namespace orvi::record
