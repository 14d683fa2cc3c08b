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

// A client-side bound on one call to the server: `call` runs, and if it has not returned within the
// bound, the connection's socket is shut down, so that a server that took the connection and then
// stopped answering (a paused host, a network that drops packets) ends the call with an error
// instead of holding it for ever. One per connection.
class CallBound final {
public:
    CallBound();
    ~CallBound();
    CallBound(const CallBound&) = delete;
    CallBound& operator=(const CallBound&) = delete;

    // The connection's socket (-1: none known, and no call is cut short).
    void watch(qintptr socket);
    // Runs `call`; true when the bound ran out and the connection was shut down.
    template <typename Call> bool run(std::chrono::milliseconds bound, Call&& call) {
        _arm(bound);
        call();
        return _disarm();
    }

private:
    void _arm(std::chrono::milliseconds bound);
    bool _disarm();
    void _watch();

    std::mutex _mutex;
    std::condition_variable _changed;
    qintptr _socket = -1;                                         // under _mutex
    std::optional<std::chrono::steady_clock::time_point> _deadline; // under _mutex
    bool _fired = false;                                          // under _mutex
    bool _stop = false;                                           // under _mutex
    std::thread _thread;
};

// Why a row did not reach the server: the text, and whether the server refused the row itself for
// good (its data: SQLSTATE class 22 or 23), rather than being away or failing.
struct SendProblem {
    QString text;   // "Cannot write to the shared update record …: reason"
    QString reason; // what the server said
    bool refused = false;
};

// One connection to the shared record, for the thread that made it. Every call is bounded on this
// side: a connection is tried for at most CONNECT_TIMEOUT_S, and any statement that has no answer
// within ANSWER_TIMEOUT_MS ends the connection.
class RecordServer final {
public:
    // How long a connection is tried, and how long a statement may take, before it counts as lost.
    static constexpr int CONNECT_TIMEOUT_S = 5;
    static constexpr int STATEMENT_TIMEOUT_MS = 5000;
    // How long this side waits for the server's answer to a statement (the server's own limit, and
    // a margin for the network).
    static constexpr std::chrono::milliseconds ANSWER_TIMEOUT{STATEMENT_TIMEOUT_MS + 3000};
    // The version of the shared record's tables this program uses (record_schema).
    // 2: a released job's update names the job (job, job_sha256, job_signer); a version 1 record is
    //    brought up by a role that may.
    static constexpr int SCHEMA_VERSION = 2;

    // Connects and checks that the record's tables are there, in SCHEMA_VERSION; when there are
    // none, makes them if the role may (otherwise says that an administrator makes them with
    // docs/shared-record.sql). Or says why not.
    static std::variant<std::unique_ptr<RecordServer>, QString> connect(const ServerAddress& address);
    ~RecordServer();
    RecordServer(const RecordServer&) = delete;
    RecordServer& operator=(const RecordServer&) = delete;

    // Stores `record`, unless a row with its id is there already. Nothing, or why not.
    std::optional<SendProblem> insert(const UpdateRecord& record);
    std::variant<std::vector<UpdateRecord>, QString> read(const RecordQuery& query);

private:
    RecordServer(ServerAddress address, QString name);
    QString _problem(const QString& doing, const QString& why) const;
    // Runs `call` within ANSWER_TIMEOUT; false, with `why` set, when the server did not answer.
    template <typename Call> bool _bounded(Call&& call, QString& why);
    // The tables there, or made; why not. `first`: not yet tried again after another station made
    // them at the same moment.
    std::optional<QString> _check_tables(bool first = true);

    const ServerAddress _address;
    const QString _name; // the connection's
    CallBound _bound;
};

// What a sender has done so far.
struct SendReport {
    int sent = 0;                  // rows the server took in this run
    int waiting = 0;               // rows of the local record it has not taken
    int refused = 0;               // rows the server refused for good in this run (kept here, marked)
    std::optional<QString> problem; // why the last attempt failed, if it did
};

// The line that says how many rows wait for the shared record, and when they go; nothing when none.
std::optional<QString> waiting_line(const SendReport& report, const ServerAddress& server);

// Sends the local record's unsent rows to the shared one, on a thread of its own, so that no
// update waits for the server: woken at its start and after each row written. After the server
// fails (down, unreachable, a lost connection), the rows wait: it tries again only when woken
// RETRY_AFTER later, so a program left running all day catches up once the server is back. A row
// the server refuses for good (its data) is kept locally, marked with the server's reason, logged
// once, and the rows after it go on.
//
// The thread works on a store of its own over the same file, and owns everything it uses: when it
// is stuck on the server at the sender's end, it is left to end on its own (its rows stay unsent
// locally), and touches nothing of the sender's or its caller's.
class RecordSender final {
public:
    static constexpr std::chrono::seconds RETRY_AFTER{60};
    // How long the destructor waits for the thread to end before it leaves it: never a wait on the
    // network (a thread that is not on the server ends at once).
    static constexpr std::chrono::milliseconds END_WAIT{200};

    RecordSender(RecordStore& local, ServerAddress server);
    ~RecordSender(); // stops the thread, or leaves it when it is on the server: what is not sent waits
    RecordSender(const RecordSender&) = delete;
    RecordSender& operator=(const RecordSender&) = delete;

    const ServerAddress& server() const { return _server; }
    // Something may be waiting to be sent. Any thread.
    void wake();
    // Waits until every row is sent or the server has failed, or at most `bound`; the report then.
    // When a bound above zero runs out with the sender still on the server, the report counts the
    // rows that wait and says that the server has not answered (a bound of zero only looks). Call it
    // on a thread that may use `local`.
    SendReport settle(std::chrono::milliseconds bound);

    struct State; // what the thread shares with the sender

private:
    RecordStore& _local;
    const ServerAddress _server;
    std::shared_ptr<State> _state;
};

} // namespace orvi::record
