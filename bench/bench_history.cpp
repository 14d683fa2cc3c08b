// Update History over a busy line's year: a record of its own filled with ROWS rows (1,000,000
// unless given: `bench_history [ROWS]`), then the dialog opened on it and filtered as an operator
// does. Prints the time to open it, the time each filter takes to answer, and the resident memory
// the dialog adds to the process's own. Needs no display (offscreen unless QT_QPA_PLATFORM says
// otherwise).
#include "bench_support.h"
#include "record/record_store.h"
#include "support/fake_dialogs.h"
#include "ui/history_dialog.h"

#include <QApplication>
#include <QLineEdit>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

using namespace orvi;
using Clock = std::chrono::steady_clock;

namespace {

// Resident memory of this process, in MB.
double resident_mb() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

QString address_of(int device) {
    return QStringLiteral("C0:FF:EE:%1:%2:%3")
        .arg((device >> 16) & 0xff, 2, 16, QLatin1Char('0'))
        .arg((device >> 8) & 0xff, 2, 16, QLatin1Char('0'))
        .arg(device & 0xff, 2, 16, QLatin1Char('0'))
        .toUpper();
}

// `rows` rows over a year, 5,000 devices in turn, one in 20 failed; in one transaction.
bool fill(record::RecordStore& store, int rows) {
    QSqlDatabase db = store.connection();
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("BEGIN")) || !query.prepare(record::insert_sql({QStringLiteral("unsent")}))) {
        std::fprintf(stderr, "cannot fill the record: %s\n", qPrintable(query.lastError().text()));
        return false;
    }
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-365);
    const qint64 step_ms = 365LL * 24 * 3600 * 1000 / rows;
    for (int i = 0; i < rows; ++i) {
        record::UpdateRecord r;
        r.id = record::new_record_id();
        r.ended = start.addMSecs(step_ms * i);
        r.started = r.ended.addMSecs(-6250);
        r.station = QStringLiteral("bench-%1").arg(i % 4);
        r.program = QStringLiteral("orvi-kaleo-update");
        r.version = QStringLiteral("1.2.0");
        r.operator_name = QStringLiteral("Line 4");
        r.adapter = QStringLiteral("hci0");
        r.address = address_of(i % 5000);
        r.name = QStringLiteral("ORVI-%1").arg(i % 5000);
        r.destination = QStringLiteral("device");
        r.image = QStringLiteral("fw-1.5.0.bin");
        r.image_size = 65536;
        r.image_sha256 = QStringLiteral("5f1d");
        r.firmware_before = QStringLiteral("1.4.2");
        r.firmware_after = QStringLiteral("1.5.0");
        const bool failed = i % 20 == 0;
        r.result = QString::fromLatin1(failed ? record::FAILED : record::DONE);
        r.reason = failed ? QStringLiteral("Device disconnected") : QString();
        r.bytes = failed ? 1024 : 65536;
        r.seconds = 6.25;
        for (const QVariant& value : record::values_of(r)) {
            query.addBindValue(value);
        }
        query.addBindValue(0);
        if (!query.exec()) {
            std::fprintf(stderr, "cannot fill the record: %s\n", qPrintable(query.lastError().text()));
            return false;
        }
    }
    return QSqlQuery(db).exec(QStringLiteral("COMMIT"));
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    FILE* report = bench::report_apart_from_log();
    const int rows = argc > 1 ? QByteArray(argv[1]).toInt() : 1'000'000;
    QTemporaryDir dir;
    auto opened = record::RecordStore::open(dir.filePath(QStringLiteral("updates.sqlite")));
    if (rows <= 0 || !std::holds_alternative<std::unique_ptr<record::RecordStore>>(opened)) {
        std::fprintf(stderr, "usage: bench_history [ROWS]; or the record cannot be made\n");
        return 2;
    }
    auto& store = *std::get<std::unique_ptr<record::RecordStore>>(opened);
    const auto filled_at = Clock::now();
    if (!fill(store, rows)) {
        return 1;
    }
    std::fprintf(report, "bench_history: %d rows written in %.1f s; load %s\n", rows,
                 bench::ms_between(filled_at, Clock::now()) / 1e3, bench::load_average().constData());

    FakeDialogs dialogs;
    const double before_mb = resident_mb();
    const auto opening = Clock::now();
    ui::HistoryDialog dialog(store, dialogs);
    dialog.show();
    QApplication::processEvents();
    const double open_ms = bench::ms_between(opening, Clock::now());
    std::fprintf(report, "  open: %.1f ms, %d rows read, resident +%.1f MB\n", open_ms, dialog.table->model()->rowCount(),
                 resident_mb() - before_mb);

    // What an operator types: a device's address (its 1 in 5,000 rows), a row's "Ended" as the table
    // shows it, a result, and text no row holds (the whole record read to find nothing).
    const QString ended = dialog.table->model()->index(0, 0).data().toString();
    const struct {
        const char* what;
        QString text;
    } filters[] = {
        {"address", address_of(1234)},
        {"address, lower case, in part", address_of(1234).toLower().mid(9)},
        {"shown local time", ended},
        {"result", QStringLiteral("failed")},
        {"nothing matches", QStringLiteral("no such text")},
        {"cleared", QString()},
    };
    int resets = 0;
    QObject::connect(dialog.table->model(), &QAbstractItemModel::modelReset, &dialog, [&resets] { ++resets; });
    for (const auto& filter : filters) {
        const int before = resets;
        const auto typed = Clock::now();
        dialog.filter_entry->setText(filter.text);
        // A filter that answered slowly before waits for a pause of the keys: the figure is from
        // the end of that pause, when the record is asked, to the rows shown.
        bool waited = false;
        while (resets == before) {
            waited = true;
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        const double ms = bench::ms_between(typed, Clock::now()) - (waited ? ui::HistoryDialog::TYPING_PAUSE_MS : 0);
        std::fprintf(report, "  filter by %s ('%s'): %.1f ms%s, %d rows shown\n", filter.what, qPrintable(filter.text), ms,
                     waited ? " after the pause of the keys" : "", dialog.table->model()->rowCount());
    }
    std::fprintf(report, "  resident with the dialog open after filtering: +%.1f MB over %.1f MB before it\n",
                 resident_mb() - before_mb, before_mb);
    return 0;
}
