#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <variant>

// The command line of orvi-kaleo-update: what the user asked for, checked for form only (which
// options go together, numbers that are numbers). Whether the image exists or the part number
// parses is the update request's check, shared with the window.
namespace orvi::cli {

inline constexpr char PROGRAM[] = "orvi-kaleo-update";
inline constexpr int MAX_PARALLEL = 16; // updates at once on one adapter
inline constexpr int MAX_RETRIES = 5;   // further attempts of one device

enum class Action { Help, Version, Scan, Update, History, JobCheck };

struct Command {
    Action action = Action::Help;
    std::optional<std::chrono::milliseconds> scan_time; // --time: scan, or update --all
    bool json = false;
    bool simulator = false;
    // update
    QStringList addresses;
    bool all = false;
    QString image;
    bool sensor = false;
    std::optional<QString> port; // as typed
    std::optional<QString> part; // as typed
    bool stop_on_error = false;
    bool verify = false;                          // --verify, or implied by --expect-version
    std::chrono::milliseconds verify_time{60000}; // --verify-time
    std::optional<QString> expect_version;
    bool skip_current = false; // --skip-current: leave a device already on expect_version as it is
    int parallel = 1; // updates at once on each adapter
    int retries = 0;  // --retry: further attempts after a lost link
    bool parallel_given = false, retries_given = false, verify_time_given = false; // set on the command line
    bool fast_link = true; // false with --no-fast-link: every link at the system's default interval
    QString operator_name; // --operator: who runs the update, for the record
    // history (its addresses are `addresses`)
    std::optional<QDateTime> since; // --since: rows of updates that ended then or later
    int limit = 50;                 // --limit: at most this many rows, the newest; 0: all
    bool csv = false;               // --csv: the rows as CSV with a header
    bool sync = false;              // --sync: send the rows the shared record has not taken
    // job check, and update --job
    QString job_file;          // as given
    QStringList trusted_keys;  // --trusted-key: minisign public key files trusted beside the key folders
    bool require_signed = false; // --require-signed: an unsigned job is refused
    // update, history: the shared record's URL (--record); empty: none given
    QString record_url;
    // for every command
    QStringList adapters; // --adapter, as given (trimmed, each once); empty: the default adapter
    std::optional<std::chrono::milliseconds> reply_poll;
    QString log_file; // empty: the day files
};

// Why the command line cannot be used: one line, without the program's name.
struct UsageError {
    QString message;
};

// `arguments` as the program received them, its own name first.
std::variant<Command, UsageError> parse_command(const QStringList& arguments);

// The text --help prints: the one source of the usage (synopsis, options, exit statuses,
// environment). The manual page is checked against it (tests/main/test_usage).
QString help_text();

} // namespace orvi::cli
