#pragma once

#include "ble/central.h"
#include "cli/console.h"
#include "cli/options.h"
#include "cli/results.h"
#include "station/job_load.h"
#include "station/session.h"
#include "update/request.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

// What orvi-kaleo-update does with a parsed command: a scan, or a batch of updates, as a request
// to the station session over the central it is given, with the session's events on the console
// and its summary as the exit status. The checks, the plan and the verdicts are the session's, as
// in the window.
// Runs on the thread of the central and of the event loop that drives it.
namespace orvi::cli {

// Exit statuses.
inline constexpr int OK_STATUS = 0;
inline constexpr int FAILED_STATUS = 1;
inline constexpr int USAGE_STATUS = 2;
inline constexpr int NO_ADAPTER_STATUS = 3;

// Parses `arguments` (the program's name first) and answers what needs no radio: --help and
// --version on the results stream, a usage error as one line on the message stream. Returns the
// exit status when that is all, or the command to run.
std::variant<int, Command> prepare(const QStringList& arguments, Console& console, const QString& version);

class Runner {
public:
    Runner(ble::Central& central, Console& console);

    // Runs `command` (Scan or Update) and returns the exit status.
    QCoro::Task<int> run(const Command& command);

    // Ctrl-C: every update in progress stops at its next suspension point and sends nothing more,
    // every link is closed, no further device is tried, and run() returns INTERRUPTED_STATUS once
    // the summary is out. A scan ends with what it has found.
    void interrupt();
    bool interrupted() const { return _stop.stop_requested(); }

    // The session every command runs through; it keeps the update record and the shared record's
    // sender for as long as the runner lives.
    station::Session& session() { return _session; }

    // The bounds of every run (tests shorten them), and the pause before a device's next attempt:
    // the session's.
    update::RunLimits& limits;
    std::chrono::milliseconds& retry_pause;
    // The central holds simulated devices: every result says so.
    bool& simulated;
    // Where each device's row goes (its store set: the update record is open), and who runs it;
    // handed to the session as a command starts.
    station::RecordContext record;
    // Where an update --job finds its trusted keys, beside those --trusted-key names.
    station::KeyPlaces key_places;

private:
    QCoro::Task<int> _scan(const Command& command);
    QCoro::Task<int> _update(const Command& command);
    // The request of update --job: everything the job fixes taken from it; or the exit status of a
    // job refused (its lines on the message stream), with nothing sent.
    std::variant<station::Request, int> _job_request(const Command& command);
    // The events of an update: each device's progress line while it sends, its result line as
    // it ends, the summary.
    station::Events _events(const Command& command);
    // The exit status of a run that ended with `summary`.
    int _status(const station::Summary& summary) const;
    // A request that cannot be sent: one line on the message stream, and the status.
    int _refuse(const station::Problem& problem, const Command& command);
    // The progress of the run labelled `label`; nothing: its line goes.
    void _show_progress(const QString& label, const std::optional<QString>& text);

    ble::Central& _central;
    Console& _console;
    station::Session _session;
    std::vector<std::pair<QString, QString>> _progress; // the progress lines shown, by label, oldest first
    std::stop_source _stop; // Ctrl-C
};

} // namespace orvi::cli
