#pragma once

#include "record/update_record.h"

#include <QDateTime>
#include <QLockFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>
#include <QStringList>

#include <utility>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

// The local update record: an SQLite database in the user's data folder, written through Qt SQL.
// Each row is written in its own transaction as a device's job ends; two programs writing at once
// (WAL, and a wait of up to 10 s for the other's transaction) lose nothing. A file that is not such
// a record, or one a newer version of the program wrote, is refused and never changed.
//
// Threads: each thread that uses a store gets its own connection to the file (Qt SQL's
// connections belong to the thread that opened them), so one store may be written from the
// window's worker and read from its window.
namespace orvi::record {

// What to read back from the record.
struct RecordQuery {
    QStringList addresses;          // rows of these devices (any case); empty: of every device
    std::optional<QDateTime> since; // rows of updates that ended then or later
    int limit = 50;                 // at most this many, the newest; 0: all
};

// The statement that selects the rows `query` asks for, newest first, with the values to bind
// appended to `bound` (the same for the local record and a shared one).
QString select_sql(const RecordQuery& query, QVariantList& bound);
// The statement that inserts a row with every field and the columns `more`, each a bound value, in
// that order, with `tail` after it.
QString insert_sql(const QStringList& more = {}, const QString& tail = {});
// What the database (or its client library) said of `error`, on one line; Qt's words when it said
// nothing.
QString sql_problem(const QSqlError& error);
// The rows a select of every field returns.
std::vector<UpdateRecord> rows_of(QSqlQuery& query);
// The rows `query` asks for from `db`, newest first; or what the database said.
std::variant<std::vector<UpdateRecord>, QString> select_rows(const QSqlDatabase& db, const RecordQuery& query);

class RecordStore final {
public:
    // The version of the record's tables this program writes; it brings an older record up to it.
    // 2: the rows a shared record has not taken yet are marked (unsent).
    // 3: a row the shared record refused for good keeps the server's reason (refused).
    // 4: a row under way names the program run that writes it (run), so that the next start can
    //    tell the rows of a program that died from those of one still running.
    // 5: a released job's update names the job (job, job_sha256, job_signer).
    static constexpr int SCHEMA_VERSION = 5;
    // How long a write waits for another program's transaction to end.
    static constexpr int BUSY_TIMEOUT_MS = 10'000;

    // The local record: "updates.sqlite" in the user's data folder for this program, beside the
    // "logs" folder of the day logs.
    static QString default_path();

    // Opens the record at `path` to write to it: the file and its folder are made when absent,
    // and its tables brought to SCHEMA_VERSION. Or the line that says why it cannot be used,
    // naming the file. The rows a program left running when it died are closed as interrupted
    // (interrupted_at_open() counts them). While the store is open it holds a lock of its own run
    // (runs/ID.lock beside the file, a QLockFile: its owner's process id, and on Unix an flock
    // that ends with the process), which tells another start that its rows under way are alive.
    static std::variant<std::unique_ptr<RecordStore>, QString> open(const QString& path);
    // Opens the record at `path` to read it: nothing is made or changed (a record not there yet
    // reads as empty). Or the line that says why it cannot be read.
    static std::variant<std::unique_ptr<RecordStore>, QString> open_to_read(const QString& path);

    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    QString path() const { return _path; }

    // Writes `record` as one row, in one transaction. Nothing, or why it was not written.
    std::optional<QString> write(const UpdateRecord& record);
    // A device's job as it starts: `record` written as RUNNING, held by this store's run, before
    // anything is sent. Then complete() writes its end over it, by its id, in one transaction (as
    // a new row if the first never got in). Only a completed row is ever sent to a shared record.
    std::optional<QString> begin(const UpdateRecord& record);
    std::optional<QString> complete(const UpdateRecord& record);
    // How many rows of dead programs open() closed as interrupted.
    int interrupted_at_open() const { return _interrupted_at_open; }
    // The rows `query` asks for, newest first; or why they cannot be read.
    std::variant<std::vector<UpdateRecord>, QString> read(const RecordQuery& query);

    // Rows written from now on are marked unsent until mark_sent(): a shared record is to take
    // them. on_written is then called after each row is written, on the writer's thread.
    void set_shared(bool shared) { _shared = shared; }
    std::function<void()> on_written;
    // The oldest rows not sent yet, at most `limit`; how many there are; one marked sent. A row
    // whose result is "running" (its device's job has not ended) is not sent yet.
    std::variant<std::vector<UpdateRecord>, QString> unsent(int limit);
    std::variant<int, QString> unsent_count();
    std::optional<QString> mark_sent(const QString& id);
    // A row the shared record refused for good (its data): kept here with the server's `reason`,
    // and no longer offered. The rows refused so far, oldest first: (id, reason).
    std::optional<QString> mark_refused(const QString& id, const QString& reason);
    std::variant<std::vector<std::pair<QString, QString>>, QString> refused();

    // The calling thread's connection, open (for a view of the rows). Invalid for a record that is
    // not there yet.
    QSqlDatabase connection();
    // The SQL that selects every row with the record's field names as its columns, newest first.
    static QString select_all_sql();

private:
    RecordStore(QString path, bool read_only);
    // The calling thread's connection, made and opened on its first use.
    QSqlDatabase _connection();
    // Makes or brings up the tables; why not, if it fails.
    std::optional<QString> _prepare();
    std::optional<QString> _prepare_once();
    // Checks the schema's version for reading; why the rows cannot be read, if so.
    std::optional<QString> _check_readable();
    // Runs `statements` in one transaction; why not, if they or it failed.
    std::optional<QString> _write(const std::function<bool(QSqlQuery&)>& statements);
    // Inserts `record` with `query`, its unsent mark, and this store's run when it is under way.
    bool _insert(QSqlQuery& query, const UpdateRecord& record, bool under_way);
    // Takes this store's run lock, then closes the rows under way of every run whose lock no
    // living process holds. How many it closed, or why it could not.
    std::variant<int, QString> _close_dead_runs();
    // Whether the run `run` (an id from the run column) is held by a living process; a run that is
    // not, is taken (and its lock file removed) when `take`.
    bool _run_alive(const QString& run);
    QString _run_lock_path(const QString& run) const;
    // The rows RUNNING in `rows` whose program died shown as INTERRUPTED (for a reader that does
    // not change the file).
    void _show_dead_runs(std::vector<UpdateRecord>& rows);
    // "Cannot … the update record FILE: why".
    QString _problem(const QString& doing, const QString& why) const;

    const QString _path;
    const bool _read_only;
    bool _absent = false; // opened to read, and not there
    std::atomic<bool> _shared{false};
    QString _run;                       // this store's run: the id its rows under way carry
    std::unique_ptr<QLockFile> _run_lock; // held while the store is open to write
    int _interrupted_at_open = 0;
    const int _serial;    // names this store's connections apart from another store's
    std::mutex _names_mutex;
    std::vector<QString> _names; // the connections made, one per thread

    static std::atomic<int> _stores;
};

} // namespace orvi::record
