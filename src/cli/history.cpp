#include "cli/history.h"

#include "cli/runner.h"
#include "record/record_store.h"

#include <QDir>

namespace orvi::cli {

int print_history(const Command& command, Console& console, const QString& path) {
    auto opened = record::RecordStore::open_to_read(path);
    if (const auto* problem = std::get_if<QString>(&opened)) {
        console.refusal(*problem + QLatin1Char('.'));
        return USAGE_STATUS;
    }
    record::RecordStore& store = *std::get<std::unique_ptr<record::RecordStore>>(opened);
    const auto read = store.read({command.addresses, command.since, command.limit});
    if (const auto* problem = std::get_if<QString>(&read)) {
        console.refusal(*problem + QLatin1Char('.'));
        return USAGE_STATUS;
    }
    const auto& rows = std::get<std::vector<record::UpdateRecord>>(read);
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
    if (rows.empty()) {
        console.message(QStringLiteral("No update on record in %1%2.")
                            .arg(QDir::toNativeSeparators(path),
                                 command.addresses.isEmpty() && !command.since ? QString()
                                                                               : QStringLiteral(" that matches")));
    }
    return OK_STATUS;
}

} // namespace orvi::cli
