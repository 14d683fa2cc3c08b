/*
 * Keeps a shared PostgreSQL copy of the local update record. parse_server_url turns the user's
 * text into a ServerAddress, and RecordServer::connect opens a connection with it and prepares the
 * tables. RecordSender owns a thread that sleeps until wake, then takes unsent rows from the local
 * store, inserts them on the server and marks each one sent locally. wake, settle and the
 * destructor reach that thread only through the flags and the report guarded by _mutex, with
 * _changed signalling in both directions.
 */
#include "record/record_server.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>

namespace orvi::record {

namespace {

// The shared record's tables: those of the local record, with the server's own types (times that
// a factory's own queries can compare), and no mark of what is unsent.
const QStringList& server_schema() {
    // The whole list runs at every connect, so each statement must do no harm when repeated:
    // tables and indexes are made only if absent, and the version row is inserted only into an
    // empty record_schema. Order matters, since the indexes and that row need their tables.
    static const QStringList statements{
        QStringLiteral("CREATE TABLE IF NOT EXISTS record_schema (version INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS updates ("
                       "id TEXT PRIMARY KEY, started TIMESTAMPTZ NOT NULL, ended TIMESTAMPTZ NOT NULL, "
                       "station TEXT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL, operator TEXT NOT NULL, "
                       "adapter TEXT NOT NULL, address TEXT NOT NULL, name TEXT NOT NULL, "
                       "destination TEXT NOT NULL, port INTEGER, part TEXT, "
                       "image TEXT NOT NULL, image_size BIGINT NOT NULL, image_sha256 TEXT NOT NULL, "
                       "firmware_before TEXT, firmware_after TEXT, "
                       "result TEXT NOT NULL, reason TEXT NOT NULL, bytes BIGINT NOT NULL, seconds DOUBLE PRECISION NOT NULL, "
                       "back_after DOUBLE PRECISION, attempts INTEGER NOT NULL, simulated BOOLEAN NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS updates_by_end ON updates (ended)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS updates_by_address ON updates (address, ended)"),
        QStringLiteral("INSERT INTO record_schema (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM record_schema)"),
    };
    return statements;
}

// The newest schema of the shared record this program knows.
constexpr int SERVER_SCHEMA_VERSION = 1;

// Numbers the connections so that each gets its own Qt name; addDatabase with a name already in
// use would replace the earlier connection.
std::atomic<int> connections{0};

} // namespace

std::variant<ServerAddress, QString> parse_server_url(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    // Said without the URL itself when it may hold a password.
    if (!url.password().isEmpty()) {
        return QStringLiteral("The shared record's URL carries a password: give it in PGPASSWORD or in ~/.pgpass "
                              "(PGPASSFILE) instead, never in the URL");
    }
    const QString shown = url.toDisplayString(QUrl::RemovePassword);
    if (!url.isValid() || (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres"))) {
        return QStringLiteral("'%1' is not a shared record's URL (postgresql://user@host:port/dbname)").arg(shown);
    }
    ServerAddress address;
    address.host = url.host();
    address.port = url.port(5432);
    address.user = url.userName();
    // Drops the leading slash: "/records" gives "records". A path such as "/a/b" gives "a/b",
    // which the next test refuses because of the slash.
    address.database = url.path().mid(1);
    if (address.host.isEmpty() || address.database.isEmpty() || address.database.contains(u'/')) {
        return QStringLiteral("'%1' names no server or no database (postgresql://user@host:port/dbname)").arg(shown);
    }
    const QUrlQuery query(url);
    // An option other than sslmode is refused rather than ignored, so a misspelt one does not go
    // unnoticed. If sslmode is given twice, the last value stays.
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key != QLatin1String("sslmode")) {
            return QStringLiteral("'%1': the option %2 is not one the record takes (sslmode only)").arg(shown, key);
        }
        address.sslmode = value;
    }
    address.shown = shown;
    return address;
}

RecordServer::RecordServer(ServerAddress address, QString name) : _address(std::move(address)), _name(std::move(name)) {}

// Qt expects no QSqlDatabase or QSqlQuery of this connection to be alive when it is removed, so
// the methods look the connection up by name and keep only local handles.
RecordServer::~RecordServer() { QSqlDatabase::removeDatabase(_name); }

QString RecordServer::_problem(const QString& doing, const QString& reason) const {
    return QStringLiteral("Cannot %1 the shared update record %2: %3").arg(doing, _address.shown, reason);
}

std::variant<std::unique_ptr<RecordServer>, QString> RecordServer::connect(const ServerAddress& address) {
    // Declared before db and query so that it is destroyed after them: on an early return the
    // handles go first, and then the destructor removes the connection name.
    std::unique_ptr<RecordServer> server(
        new RecordServer(address, QStringLiteral("orvi-record-server-%1").arg(++connections)));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), server->_name);
    if (!db.isValid()) {
        return server->_problem(QStringLiteral("reach"), QStringLiteral("Qt SQL's PostgreSQL driver is not installed "
                                                                       "(on Debian: libqt6sql6-psql)"));
    }
    db.setHostName(address.host);
    db.setPort(address.port);
    db.setDatabaseName(address.database);
    if (!address.user.isEmpty()) {
        db.setUserName(address.user);
    }
    // A bounded attempt, and a connection that goes quiet is found out within seconds.
    QString options = QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=5;keepalives_interval=2;"
                                     "keepalives_count=2")
                          .arg(CONNECT_TIMEOUT_S);
    if (!address.sslmode.isEmpty()) {
        options += QStringLiteral(";sslmode=") + address.sslmode;
    }
    // Options take effect only when the connection is opened, so they are set before open. With
    // these values a silent peer is probed after 5 seconds and given up after two unanswered
    // probes 2 seconds apart, about 5 + 2 * 2 = 9 seconds in all.
    db.setConnectOptions(options);
    if (!db.open()) {
        return server->_problem(QStringLiteral("reach"), sql_problem(db.lastError()));
    }
    // The timeout is set before the schema statements so that it bounds them as well; PostgreSQL
    // reads the bare number as milliseconds.
    QSqlQuery query(db);
    // The server's notices ("already exists, skipping") are not for the station's log.
    if (!query.exec(QStringLiteral("SET statement_timeout = %1").arg(STATEMENT_TIMEOUT_MS)) ||
        !query.exec(QStringLiteral("SET client_min_messages = warning"))) {
        return server->_problem(QStringLiteral("reach"), sql_problem(query.lastError()));
    }
    for (const QString& statement : server_schema()) {
        if (!query.exec(statement)) {
            return server->_problem(QStringLiteral("make the tables of"), sql_problem(query.lastError()));
        }
    }
    if (!query.exec(QStringLiteral("SELECT max(version) FROM record_schema")) || !query.next()) {
        return server->_problem(QStringLiteral("read"), sql_problem(query.lastError()));
    }
    // Only a newer schema is refused: 1 > 1 passes, while a record at version 2 is turned away
    // before any update row is read or written.
    if (const int version = query.value(0).toInt(); version > SERVER_SCHEMA_VERSION) {
        return server->_problem(QStringLiteral("use"), QStringLiteral("a newer version of this program made it (record "
                                                                     "version %1; this one knows up to %2)")
                                                          .arg(version)
                                                          .arg(SERVER_SCHEMA_VERSION));
    }
    return server;
}

std::optional<QString> RecordServer::insert(const UpdateRecord& record) {
    // The false keeps Qt from reopening a closed connection here; the failure shows up in prepare
    // or exec and goes back to the caller.
    QSqlDatabase db = QSqlDatabase::database(_name, false);
    QSqlQuery query(db);
    // The id is the key: a row sent again (its mark of sent lost) is stored once.
    if (!query.prepare(insert_sql({}, QStringLiteral("ON CONFLICT (id) DO NOTHING")))) {
        return _problem(QStringLiteral("write to"), sql_problem(query.lastError()));
    }
    // Values are bound by position, so values_of has to give them in the column order that
    // insert_sql writes.
    for (const QVariant& value : values_of(record)) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        return _problem(QStringLiteral("write to"), sql_problem(query.lastError()));
    }
    return std::nullopt;
}

std::variant<std::vector<UpdateRecord>, QString> RecordServer::read(const RecordQuery& request) {
    auto rows = select_rows(QSqlDatabase::database(_name, false), request);
    if (const auto* problem = std::get_if<QString>(&rows)) {
        return _problem(QStringLiteral("read"), *problem);
    }
    return rows;
}

// The two plural endings move in opposite directions: "1 row of the update record waits", but "3
// rows of the update record wait".
std::optional<QString> waiting_line(const record::SendReport& report, const record::ServerAddress& server) {
    if (report.waiting == 0) {
        return std::nullopt;
    }
    QString line = QStringLiteral("%1 row%2 of the update record wait%3 for the shared record %4")
                       .arg(report.waiting)
                       .arg(report.waiting == 1 ? QString() : QStringLiteral("s"))
                       .arg(report.waiting == 1 ? QStringLiteral("s") : QString())
                       .arg(server.shown);
    if (report.problem) {
        line += QStringLiteral(" (") + *report.problem + QLatin1Char(')');
    }
    return line + QStringLiteral(": sent at the next update, or by 'orvi-kaleo-update history --sync'");
}

// The thread starts inside the initializer list and uses the other members at once, which works
// because _thread is declared last in the class. The local store is held by reference and must
// outlive the sender.
RecordSender::RecordSender(RecordStore& local, ServerAddress server)
    : _local(local), _server(std::move(server)), _thread([this] { _run(); }) {}

// The flag is set under the mutex so that the thread cannot miss it between testing its condition
// and going to sleep. The join waits for work in hand: _send looks at _stop only between batches,
// so a batch already begun runs to its end or to a failure.
RecordSender::~RecordSender() {
    {
        const std::lock_guard lock(_mutex);
        _stop = true;
    }
    _changed.notify_all();
    _thread.join();
}

// Clearing _idle here, and not in the thread, makes a settle called right after wait for this
// work. Several calls before the thread gets going merge into one pass.
void RecordSender::wake() {
    {
        const std::lock_guard lock(_mutex);
        _woken = true;
        _idle = false;
    }
    _changed.notify_all();
}

// Returns at once if nothing was ever asked, since _idle starts true. When the bound runs out
// first, the report is a snapshot of a pass still under way.
SendReport RecordSender::settle(std::chrono::milliseconds bound) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, bound, [this] { return _idle; });
    return _report;
}

// Each pass clears _woken before it sends, so a wake that arrives during the work starts another
// pass instead of being lost. The server connection lives in this function and is kept from one
// pass to the next.
void RecordSender::_run() {
    std::unique_ptr<RecordServer> server;
    std::optional<std::chrono::steady_clock::time_point> failed_at;
    while (true) {
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [this] { return _woken || _stop; });
            if (_stop) {
                break;
            }
            _woken = false;
        }
        const auto now = std::chrono::steady_clock::now();
        // The time is taken before the attempt, so the pause counts from its start: after a
        // failure in a pass begun at second 0, a wake at second 30 sends nothing and one at second
        // 60 tries again. A skipped pass still refreshes the waiting count and keeps the earlier
        // problem in the report.
        if (!failed_at || now - *failed_at >= RETRY_AFTER) {
            failed_at.reset();
            if (!_send(server)) {
                failed_at = now;
            } else {
                const std::lock_guard lock(_mutex);
                _report.problem.reset();
            }
        }
        // Counted without holding _mutex, so wake and settle are not held up by the local store.
        // If counting fails, the previous number stays.
        const auto waiting = _local.unsent_count();
        {
            const std::lock_guard lock(_mutex);
            if (const int* count = std::get_if<int>(&waiting)) {
                _report.waiting = *count;
            }
            _idle = !_woken; // a row written meanwhile is sent first
        }
        _changed.notify_all();
    }
    server.reset(); // its connection goes on the thread that made it
}

// True means nothing is left or a stop was asked for; false means a problem was put in the report,
// which may come from the local store as well as from the server.
bool RecordSender::_send(std::unique_ptr<RecordServer>& server) {
    // Takes _mutex itself, so it must not be called with the mutex held: std::mutex cannot be
    // locked twice by one thread.
    const auto fail = [this](const QString& problem) {
        const std::lock_guard lock(_mutex);
        _report.problem = problem;
        return false;
    };
    while (true) {
        {
            const std::lock_guard lock(_mutex);
            if (_stop) {
                return true;
            }
        }
        auto rows = _local.unsent(50);
        if (const auto* problem = std::get_if<QString>(&rows)) {
            return fail(*problem);
        }
        const auto& batch = std::get<std::vector<UpdateRecord>>(rows);
        if (batch.empty()) {
            return true;
        }
        // Connects only once there is a row to send, so an empty record never touches the server.
        if (!server) {
            auto connected = RecordServer::connect(_server);
            if (const auto* problem = std::get_if<QString>(&connected)) {
                return fail(*problem);
            }
            server = std::get<std::unique_ptr<RecordServer>>(std::move(connected));
        }
        for (const UpdateRecord& row : batch) {
            // The row is stored first and marked afterwards. If the program stops between the two,
            // the row is sent again and the server's key drops the duplicate; the other order
            // could lose it. A failed insert also discards the connection, so the next attempt
            // starts with a new one.
            if (const auto problem = server->insert(row)) {
                server.reset();
                return fail(*problem);
            }
            if (const auto problem = _local.mark_sent(row.id)) {
                return fail(*problem);
            }
            const std::lock_guard lock(_mutex);
            // Also counts a row the server already had, because insert reports that case as
            // success.
            ++_report.sent;
        }
    }
}

} // namespace orvi::record
