#pragma once

#include "record/record_store.h"
#include "record/update_record.h"

#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

// A record that many stations share, on a PostgreSQL server, through Qt SQL's PostgreSQL driver.
// Every row is written to the local record first and sent from there, so a server that is down or
// unreachable never stops an update: its rows wait, marked unsent, for the next run of either
// program or `history --sync`. A row's id is the server table's key, so a row sent twice is stored
// once. The password is never in a URL: libpq reads it from PGPASSWORD or PGPASSFILE (~/.pgpass).
namespace orvi::record {

// Where the shared record is: postgresql://user@host:port/dbname.
struct ServerAddress {
    QString host;
    int port = 5432;
    QString user;     // empty: libpq's default (the login name)
    QString database;
    QString sslmode;  // ?sslmode=…, if given
    QString shown;    // the URL as it may be shown (it never holds a password)
};

// The address `url` names, or the line that says why it cannot be used (one that carries a
// password is refused, and the line does not repeat it).
std::variant<ServerAddress, QString> parse_server_url(const QString& url);

// One connection to the shared record, for the thread that made it.
class RecordServer final {
public:
    // How long a connection is tried, and how long a statement may take, before it counts as lost.
    static constexpr int CONNECT_TIMEOUT_S = 5;
    static constexpr int STATEMENT_TIMEOUT_MS = 5000;

    // Connects, and makes the record's tables when the database has none; or says why not.
    static std::variant<std::unique_ptr<RecordServer>, QString> connect(const ServerAddress& address);
    ~RecordServer();
    RecordServer(const RecordServer&) = delete;
    RecordServer& operator=(const RecordServer&) = delete;

    // Stores `record`, unless a row with its id is there already. Nothing, or why not.
    std::optional<QString> insert(const UpdateRecord& record);
    std::variant<std::vector<UpdateRecord>, QString> read(const RecordQuery& query);

private:
    RecordServer(ServerAddress address, QString name);
    QString _problem(const QString& doing, const QString& why) const;

    const ServerAddress _address;
    const QString _name; // the connection's
};

// What a sender has done so far.
struct SendReport {
    int sent = 0;                  // rows the server took in this run
    int waiting = 0;               // rows of the local record it has not taken
    std::optional<QString> problem; // why the last attempt failed, if it did
};

// The line that says how many rows wait for the shared record, and when they go; nothing when none.
std::optional<QString> waiting_line(const SendReport& report, const ServerAddress& server);

// Sends the local record's unsent rows to the shared one, on a thread of its own, so that no
// update waits for the server: woken at its start and after each row written. After the server
// fails (down, unreachable, a lost connection), the rows wait: it tries again only when woken
// RETRY_AFTER later, so a program left running all day catches up once the server is back.
class RecordSender final {
public:
    static constexpr std::chrono::seconds RETRY_AFTER{60};

    RecordSender(RecordStore& local, ServerAddress server);
    ~RecordSender(); // stops the thread: what is not sent waits
    RecordSender(const RecordSender&) = delete;
    RecordSender& operator=(const RecordSender&) = delete;

    const ServerAddress& server() const { return _server; }
    // Something may be waiting to be sent. Any thread.
    void wake();
    // Waits until every row is sent or the server has failed, or at most `bound`; the report then.
    SendReport settle(std::chrono::milliseconds bound);

private:
    void _run();
    // Sends what waits; false once the server failed.
    bool _send(std::unique_ptr<RecordServer>& server);

    RecordStore& _local;
    const ServerAddress _server;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _woken = false;  // under _mutex
    bool _idle = true;    // under _mutex: nothing asked, nothing left, or the server failed
    bool _stop = false;   // under _mutex
    SendReport _report;   // under _mutex
    std::thread _thread;
};

} // namespace orvi::record
