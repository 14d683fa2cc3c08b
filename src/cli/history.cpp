/*
 * Lists the rows of an update record, or sends waiting rows to the shared one, and turns each
 * outcome into an exit status. Opening, connecting and reading each give either a value or a
 * QString problem; a problem is printed as a refusal and ends the run with USAGE_STATUS before any
 * result line. Listing gathers its rows into one vector whatever the source, so one printing path
 * serves both. Syncing opens the store, gives it to a sender, wakes that and waits for its report.
 */
#include "cli/history.h"

#include "cli/runner.h"
#include "record/record_store.h"

#include <QDir>

namespace orvi::cli {

int print_history(const Command& command, Console& console, const QString& path,
                  const std::optional<record::ServerAddress>& server) {
    const record::RecordQuery query{command.addresses, command.since, command.limit};
    std::variant<std::vector<record::UpdateRecord>, QString> read;
    if (server) {
        auto connected = record::RecordServer::connect(*server);
        if (const auto* problem = std::get_if<QString>(&connected)) {
            console.refusal(*problem + QLatin1Char('.'));
            return USAGE_STATUS;
        }
        // The connection closes at the end of this branch; the rows are held by value in `read`,
        // so they outlive it.
        read = std::get<std::unique_ptr<record::RecordServer>>(connected)->read(query);
    } else {
        auto opened = record::RecordStore::open_to_read(path);
        if (const auto* problem = std::get_if<QString>(&opened)) {
            console.refusal(*problem + QLatin1Char('.'));
            return USAGE_STATUS;
        }
        read = std::get<std::unique_ptr<record::RecordStore>>(opened)->read(query);
    }
    if (const auto* problem = std::get_if<QString>(&read)) {
        console.refusal(*problem + QLatin1Char('.'));
        return USAGE_STATUS;
    }
    const auto& rows = std::get<std::vector<record::UpdateRecord>>(read);
    // The CSV header comes even when no row matches, so the output then is one line; JSON and
    // plain output are then empty.
    if (command.csv) {
        // RFC 4180's line end is CR LF: the console adds the LF.
        console.result(record::csv_header() + QLatin1Char('\r'));
        for (const record::UpdateRecord& row : rows) {
            console.result(record::record_csv(row) + QLatin1Char('\r'));
        }
    } else {
        for (const record::UpdateRecord& row : rows) {
            console.result(command.json ? record::record_json(row) : record::record_line(row));
        }
    }
    // An empty list is no failure. The note goes to the message stream, which keeps JSON and CSV
    // output free of it. A limit alone does not count as a filter in its wording.
    if (rows.empty()) {
        console.message(QStringLiteral("No update on record in %1%2.")
                            .arg(server ? server->shown : QDir::toNativeSeparators(path),
                                 command.addresses.isEmpty() && !command.since ? QString()
                                                                               : QStringLiteral(" that matches")));
    }
    return OK_STATUS;
}

int sync_history(Console& console, const QString& path, const record::ServerAddress& server) {
    auto opened = record::RecordStore::open(path);
    if (const auto* problem = std::get_if<QString>(&opened)) {
        console.refusal(*problem + QLatin1Char('.'));
        return USAGE_STATUS;
    }
    // Declared outside the sender's block, so that the store outlives the sender made from it.
    const auto store = std::get<std::unique_ptr<record::RecordStore>>(std::move(opened));
    record::SendReport report;
    {
        record::RecordSender sender(*store, server);
        sender.wake();
        // Every call to the server is bounded on this side (a connection's try, a statement's
        // answer): this ends, and a server that stops answering ends it as one that is down.
        report = sender.settle(std::chrono::hours(1));
    }
    console.message(QStringLiteral("Sent %1 row%2 to the shared record %3.")
                        .arg(report.sent)
                        .arg(report.sent == 1 ? QString() : QStringLiteral("s"))
                        .arg(server.shown));
    if (report.refused > 0) {
        console.message(QStringLiteral("The shared record refused %1 row%2: kept in the local record, marked with its reason "
                                       "(logged above); they are not sent again.")
                            .arg(report.refused)
                            .arg(report.refused == 1 ? QString() : QStringLiteral("s")));
    }
    // Rows still waiting fail the run first; with none waiting, a refused row fails it too.
    if (const auto line = record::waiting_line(report, server)) {
        console.message(*line);
        return FAILED_STATUS;
    }
    return report.refused > 0 ? FAILED_STATUS : OK_STATUS;
}

} // namespace orvi::cli
