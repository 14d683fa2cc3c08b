#include "record/record_server.h"

#include "runtime/log.h"
#include "runtime/text.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>

#if defined(ORVI_HAVE_LIBPQ)
#include <libpq-fe.h>
#if defined(Q_OS_WIN)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif
#endif

namespace orvi::record {

namespace {

// The shared record's tables: those of the local record, with the server's own types (times that
// a factory's own queries can compare), and no mark of what is unsent. docs/shared-record.sql
// makes the same, for an administrator who gives the stations no more than SELECT and INSERT.
const QStringList& server_schema() {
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
                       "back_after DOUBLE PRECISION, attempts INTEGER NOT NULL, simulated BOOLEAN NOT NULL, "
                       "job TEXT, job_sha256 TEXT, job_signer TEXT)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS updates_by_end ON updates (ended)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS updates_by_address ON updates (address, ended)"),
        QStringLiteral("INSERT INTO record_schema (version) SELECT %1 WHERE NOT EXISTS (SELECT 1 FROM record_schema)")
            .arg(RecordServer::SCHEMA_VERSION),
    };
    return statements;
}

// SQLSTATE classes of an error in the row itself: 22 (data exception: a text too long for a
// narrowed column, a number out of range) and 23 (integrity constraint violation). Sending the same
// row again gives the same answer.
bool refuses_the_row(const QSqlError& error) {
    const QString state = error.nativeErrorCode();
    return state.size() == 5 && (state.startsWith(QLatin1String("22")) || state.startsWith(QLatin1String("23")));
}

// The socket of a Qt SQL PostgreSQL connection; -1 when it cannot be known.
qintptr socket_of(const QSqlDatabase& db) {
#if defined(ORVI_HAVE_LIBPQ)
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // The driver's PGconn* (a typedef of struct pg_conn, which is the name its type goes by).
    if (handle.isValid() && (qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0)) {
        if (PGconn* connection = *static_cast<PGconn* const*>(handle.constData())) {
            return PQsocket(connection);
        }
    }
#else
    Q_UNUSED(db)
#endif
    return -1;
}

void shut_down(qintptr socket) {
#if defined(ORVI_HAVE_LIBPQ)
#if defined(Q_OS_WIN)
    ::shutdown(SOCKET(socket), SD_BOTH);
#else
    ::shutdown(int(socket), SHUT_RDWR);
#endif
#else
    Q_UNUSED(socket)
#endif
}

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

CallBound::CallBound() : _thread([this] { _watch(); }) {}

CallBound::~CallBound() {
    {
        const std::lock_guard lock(_mutex);
        _stop = true;
    }
    _changed.notify_all();
    _thread.join(); // never on the network: it only waits for deadlines
}

void CallBound::watch(qintptr socket) {
    const std::lock_guard lock(_mutex);
    _socket = socket;
}

void CallBound::_arm(std::chrono::milliseconds bound) {
    {
        const std::lock_guard lock(_mutex);
        _deadline = std::chrono::steady_clock::now() + bound;
        _fired = false;
    }
    _changed.notify_all();
}

bool CallBound::_disarm() {
    const std::lock_guard lock(_mutex);
    _deadline.reset();
    return _fired;
}

void CallBound::_watch() {
    std::unique_lock lock(_mutex);
    while (!_stop) {
        if (!_deadline) {
            _changed.wait(lock);
            continue;
        }
        const auto deadline = *_deadline;
        _changed.wait_until(lock, deadline);
        if (_deadline == deadline && std::chrono::steady_clock::now() >= deadline) {
            // The call waits on a socket that will not answer: shut it down, and the call ends with
            // an error (the server ends the statement when it reads the end of the connection).
            if (_socket >= 0) {
                shut_down(_socket);
                _socket = -1; // the connection is lost; this one is not shut down twice
            }
            _fired = true;
            _deadline.reset();
        }
    }
}

RecordServer::RecordServer(ServerAddress address, QString name) : _address(std::move(address)), _name(std::move(name)) {}

// Qt expects no QSqlDatabase or QSqlQuery of this connection to be alive when it is removed, so
// the methods look the connection up by name and keep only local handles.
RecordServer::~RecordServer() { QSqlDatabase::removeDatabase(_name); }

QString RecordServer::_problem(const QString& doing, const QString& reason) const {
    return QStringLiteral("Cannot %1 the shared update record %2: %3").arg(doing, _address.shown, reason);
}

template <typename Call> bool RecordServer::_bounded(Call&& call, QString& why) {
    if (_bound.run(ANSWER_TIMEOUT, std::forward<Call>(call))) {
        why = QStringLiteral("the server did not answer within %1 s").arg(ANSWER_TIMEOUT.count() / 1000);
        return false;
    }
    return true;
}

std::variant<std::unique_ptr<RecordServer>, QString> RecordServer::connect(const ServerAddress& address) {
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
    // A bounded attempt (libpq's connect_timeout covers the whole start-up, the server's answer
    // included), and a connection that goes quiet is found out within seconds: keepalives for an
    // idle one, tcp_user_timeout for data the server's host no longer acknowledges.
    QString options = QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=5;keepalives_interval=2;"
                                     "keepalives_count=2;tcp_user_timeout=%2")
                          .arg(CONNECT_TIMEOUT_S)
                          .arg(ANSWER_TIMEOUT.count());
    if (!address.sslmode.isEmpty()) {
        options += QStringLiteral(";sslmode=") + address.sslmode;
    }
    db.setConnectOptions(options);
    if (!db.open()) {
        return server->_problem(QStringLiteral("reach"), sql_problem(db.lastError()));
    }
    server->_bound.watch(socket_of(db));
    QSqlQuery query(db);
    QString why;
    bool done = false;
    // The server's notices ("already exists, skipping") are not for the station's log.
    if (!server->_bounded([&] { done = query.exec(QStringLiteral("SET statement_timeout = %1").arg(STATEMENT_TIMEOUT_MS)) &&
                                       query.exec(QStringLiteral("SET client_min_messages = warning")); },
                          why)) {
        return server->_problem(QStringLiteral("reach"), why);
    }
    if (!done) {
        return server->_problem(QStringLiteral("reach"), sql_problem(query.lastError()));
    }
    if (const auto problem = server->_check_tables()) {
        return *problem;
    }
    return server;
}

std::optional<QString> RecordServer::_check_tables(bool first) {
    QSqlDatabase db = QSqlDatabase::database(_name, false);
    QSqlQuery query(db);
    QString why;
    bool done = false;
    const auto run = [&](const QString& sql) {
        done = false;
        return _bounded([&] { done = query.exec(sql); }, why) && done;
    };
    const auto failed = [&](const QString& doing) {
        return _problem(doing, why.isEmpty() ? sql_problem(query.lastError()) : why);
    };
    // Found by the role's search path, as the statements that follow find them.
    const QString tables_there = QStringLiteral("SELECT to_regclass('record_schema') IS NOT NULL, to_regclass('updates') IS NOT NULL");
    if (!run(tables_there) || !query.next()) {
        return failed(QStringLiteral("read"));
    }
    bool schema = query.value(0).toBool();
    bool updates = query.value(1).toBool();
    query.finish();
    if (!schema && !updates) {
        // A new record: made by a role that may, in one transaction (another station making it
        // at the same moment waits, then finds it).
        bool made = run(QStringLiteral("BEGIN"));
        for (const QString& statement : server_schema()) {
            made = made && run(statement);
        }
        made = made && run(QStringLiteral("COMMIT"));
        if (!made) {
            const QSqlError error = query.lastError();
            const QString problem = failed(QStringLiteral("make the tables of"));
            if (!why.isEmpty() || !run(QStringLiteral("ROLLBACK"))) {
                return problem;
            }
            // Another station made them at the same moment: they are there now.
            const QString state = error.nativeErrorCode();
            if (first && (state == QLatin1String("23505") || state == QLatin1String("42P07") || state == QLatin1String("42710"))) {
                return _check_tables(false);
            }
            if (state == QLatin1String("42501")) { // insufficient_privilege
                return _problem(QStringLiteral("use"),
                                QStringLiteral("its tables are not there, and the role %1 may not make them "
                                               "(the database's administrator makes them with docs/shared-record.sql)")
                                    .arg(db.userName().isEmpty() ? QStringLiteral("of this login") : db.userName()));
            }
            return problem;
        }
        schema = updates = true;
    }
    if (!schema || !updates) {
        return _problem(QStringLiteral("use"), QStringLiteral("the database has a table %1 but no %2: it is not a shared update record")
                                                   .arg(schema ? QStringLiteral("record_schema") : QStringLiteral("updates"),
                                                        schema ? QStringLiteral("updates") : QStringLiteral("record_schema")));
    }
    if (!run(QStringLiteral("SELECT max(version) FROM record_schema")) || !query.next()) {
        return failed(QStringLiteral("read"));
    }
    const QVariant version = query.value(0);
    query.finish();
    if (version.isNull()) {
        return _problem(QStringLiteral("use"), QStringLiteral("its table record_schema holds no version "
                                                              "(docs/shared-record.sql writes version %1)")
                                                   .arg(SCHEMA_VERSION));
    }
    if (version.toInt() > SCHEMA_VERSION) {
        return _problem(QStringLiteral("use"), QStringLiteral("a newer version of this program made it (record "
                                                              "version %1; this one knows up to %2)")
                                                   .arg(version.toInt())
                                                   .arg(SCHEMA_VERSION));
    }
    if (version.toInt() == 1) {
        // Version 2 adds a released job's columns: brought up by a role that may, in one
        // transaction; for one that may not, the administrator runs the upgrade in docs/shared-record.sql.
        const bool upgraded = run(QStringLiteral("BEGIN")) &&
                              run(QStringLiteral("ALTER TABLE updates ADD COLUMN IF NOT EXISTS job TEXT, "
                                                 "ADD COLUMN IF NOT EXISTS job_sha256 TEXT, ADD COLUMN IF NOT EXISTS job_signer TEXT")) &&
                              run(QStringLiteral("UPDATE record_schema SET version = 2 WHERE version = 1")) && run(QStringLiteral("COMMIT"));
        if (!upgraded) {
            const QString state = query.lastError().nativeErrorCode();
            const QString problem = failed(QStringLiteral("bring up"));
            if (!why.isEmpty()) {
                return problem;
            }
            run(QStringLiteral("ROLLBACK"));
            if (state == QLatin1String("42501") || state == QLatin1String("42809")) { // insufficient privilege, or not the owner
                return _problem(QStringLiteral("use"),
                                QStringLiteral("its record version 1 lacks a released job's columns, and this role may not add "
                                               "them (the database's administrator runs the upgrade in docs/shared-record.sql)"));
            }
            return problem;
        }
        return std::nullopt;
    }
    if (version.toInt() < SCHEMA_VERSION) {
        return _problem(QStringLiteral("use"), QStringLiteral("its record version %1 is not one this program knows (it writes %2)")
                                                   .arg(version.toInt())
                                                   .arg(SCHEMA_VERSION));
    }
    return std::nullopt;
}

std::optional<SendProblem> RecordServer::insert(const UpdateRecord& record) {
    QSqlDatabase db = QSqlDatabase::database(_name, false);
    QSqlQuery query(db);
    QString why;
    bool done = false;
    // The id is the key: a row sent again (its mark of sent lost) is stored once.
    const bool answered = _bounded(
        [&] {
            if (!query.prepare(insert_sql({}, QStringLiteral("ON CONFLICT (id) DO NOTHING")))) {
                return;
            }
            for (const QVariant& value : values_of(record)) {
                query.addBindValue(value);
            }
            done = query.exec();
        },
        why);
    if (!answered) {
        return SendProblem{_problem(QStringLiteral("write to"), why), why, false};
    }
    if (!done) {
        const QString reason = sql_problem(query.lastError());
        return SendProblem{_problem(QStringLiteral("write to"), reason), reason, refuses_the_row(query.lastError())};
    }
    return std::nullopt;
}

std::variant<std::vector<UpdateRecord>, QString> RecordServer::read(const RecordQuery& request) {
    std::variant<std::vector<UpdateRecord>, QString> rows;
    QString why;
    if (!_bounded([&] { rows = select_rows(QSqlDatabase::database(_name, false), request); }, why)) {
        return _problem(QStringLiteral("read"), why);
    }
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

// What the thread and the sender share. The thread holds it too, so that a thread left on the
// server at the sender's end finds it still there.
struct RecordSender::State {
    State(QString local_path, ServerAddress shared) : path(std::move(local_path)), address(std::move(shared)) {}

    const QString path;           // of the local record; the thread opens a store of its own on it
    const ServerAddress address;
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;     // under mutex
    bool idle = true;       // under mutex: nothing asked, nothing left, or the server failed
    bool stop = false;      // under mutex
    bool on_server = false; // under mutex: in a call to the server
    bool left = false;      // under mutex: the sender has gone without waiting for the thread
    bool ended = false;     // under mutex: the thread has let go of its connections
    SendReport report;      // under mutex

    void run();
    // Sends what waits; false once the server failed.
    bool send(RecordStore& local, std::unique_ptr<RecordServer>& server);
    bool stopping() {
        const std::lock_guard lock(mutex);
        return stop;
    }
};

RecordSender::RecordSender(RecordStore& local, ServerAddress server)
    : _local(local), _server(std::move(server)), _state(std::make_shared<State>(local.path(), _server)) {
    std::thread([state = _state] { state->run(); }).detach();
}

RecordSender::~RecordSender() {
    std::unique_lock lock(_state->mutex);
    _state->stop = true;
    _state->changed.notify_all();
    // A thread that is not on the server ends at once; one that is, is left to end on its own.
    _state->changed.wait_for(lock, END_WAIT, [this] { return _state->ended || _state->on_server; });
    if (!_state->ended) {
        _state->left = true;
    }
}

void RecordSender::wake() {
    {
        const std::lock_guard lock(_state->mutex);
        _state->woken = true;
        _state->idle = false;
    }
    _state->changed.notify_all();
}

SendReport RecordSender::settle(std::chrono::milliseconds bound) {
    std::unique_lock lock(_state->mutex);
    const bool idle = _state->changed.wait_for(lock, bound, [this] { return _state->idle; });
    SendReport report = _state->report;
    if (idle || bound <= std::chrono::milliseconds(0)) {
        return report; // a look without a wait: a row on its way is not waiting
    }
    lock.unlock();
    // Still on the server: what waits is counted here, and the line says why it waits.
    if (const auto waiting = _local.unsent_count(); const int* count = std::get_if<int>(&waiting)) {
        report.waiting = *count;
    }
    if (!report.problem) {
        report.problem = QStringLiteral("the server has not answered for %1 s")
                             .arg(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    }
    return report;
}

void RecordSender::State::run() {
    std::unique_ptr<RecordStore> local;
    std::unique_ptr<RecordServer> server;
    bool failed = false;
    std::chrono::steady_clock::time_point failed_at{};
    while (true) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return woken || stop; });
            if (stop) {
                break;
            }
            woken = false;
        }
        if (!local) {
            auto opened = RecordStore::open(path);
            if (const auto* problem = std::get_if<QString>(&opened)) {
                const std::lock_guard lock(mutex);
                report.problem = *problem;
                idle = !woken;
                changed.notify_all();
                continue;
            }
            local = std::get<std::unique_ptr<RecordStore>>(std::move(opened));
        }
        const auto now = std::chrono::steady_clock::now();
        if (!failed || now - failed_at >= RETRY_AFTER) {
            failed = false;
            const bool sent = send(*local, server);
            if (stopping()) {
                break;
            }
            if (!sent) {
                failed = true;
                failed_at = now;
            } else {
                const std::lock_guard lock(mutex);
                report.problem.reset();
            }
        }
        const auto waiting = local->unsent_count();
        {
            const std::lock_guard lock(mutex);
            if (const int* count = std::get_if<int>(&waiting)) {
                report.waiting = *count;
            }
            idle = !woken; // a row written meanwhile is sent first
        }
        changed.notify_all();
    }
    const std::lock_guard lock(mutex);
    if (left) {
        // The sender did not wait: the program may be ending, and Qt's registry of connections
        // with it. The connections are kept as they are, where nothing ends them (the server's is
        // shut down already, or answered).
        static auto* const kept_mutex = new std::mutex;
        static auto* const kept = new std::vector<std::pair<std::unique_ptr<RecordServer>, std::unique_ptr<RecordStore>>>;
        const std::lock_guard keep(*kept_mutex);
        kept->emplace_back(std::move(server), std::move(local));
    } else {
        server.reset(); // its connection goes on the thread that made it
        local.reset();
    }
    ended = true;
    changed.notify_all();
}

bool RecordSender::State::send(RecordStore& local, std::unique_ptr<RecordServer>& server) {
    const auto fail = [this](const QString& problem) {
        const std::lock_guard lock(mutex);
        report.problem = problem;
        return false;
    };
    // Going onto the server, or back from it; false when the sender is ending (nothing more is
    // done then, on the server or in the local record).
    const auto on_the_server = [this](bool on) {
        const std::lock_guard lock(mutex);
        on_server = on && !stop;
        changed.notify_all();
        return !stop;
    };
    std::vector<QString> refused_here; // not offered again in this run, whatever the mark's fate
    while (!stopping()) {
        auto rows = local.unsent(50 + int(refused_here.size()));
        if (const auto* problem = std::get_if<QString>(&rows)) {
            return fail(*problem);
        }
        auto& batch = std::get<std::vector<UpdateRecord>>(rows);
        std::erase_if(batch, [&](const UpdateRecord& row) {
            return std::find(refused_here.begin(), refused_here.end(), row.id) != refused_here.end();
        });
        if (batch.empty()) {
            return true;
        }
        if (!server) {
            if (!on_the_server(true)) {
                return true;
            }
            auto connected = RecordServer::connect(address);
            if (!on_the_server(false)) {
                if (auto* made = std::get_if<std::unique_ptr<RecordServer>>(&connected)) {
                    server = std::move(*made);
                }
                return true;
            }
            if (const auto* problem = std::get_if<QString>(&connected)) {
                return fail(*problem);
            }
            server = std::get<std::unique_ptr<RecordServer>>(std::move(connected));
        }
        for (const UpdateRecord& row : batch) {
            if (!on_the_server(true)) {
                return true;
            }
            const auto problem = server->insert(row);
            if (!on_the_server(false)) {
                return true; // the sender has gone: what is not marked sent waits
            }
            if (problem && problem->refused) {
                // The same row would be refused again: it stays here with the server's reason, and
                // the next one goes.
                refused_here.push_back(row.id);
                log(QStringLiteral("The shared record %1 refused the row of %2 (update %3, ended %4): %5. The row stays in "
                                   "the local record, marked with that reason")
                        .arg(address.shown, escape_control(row.address), row.id, time_text(row.ended), problem->reason));
                if (const auto marked = local.mark_refused(row.id, problem->reason)) {
                    return fail(*marked);
                }
                const std::lock_guard lock(mutex);
                ++report.refused;
                continue;
            }
            if (problem) {
                server.reset();
                return fail(problem->text);
            }
            if (const auto marked = local.mark_sent(row.id)) {
                return fail(*marked);
            }
            const std::lock_guard lock(mutex);
            ++report.sent;
        }
    }
    return true;
}

} // namespace orvi::record
