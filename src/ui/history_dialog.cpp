/*
 * Reads the update record once, when the dialog opens, and shows it through two models. The query
 * model holds the values as stored; a proxy on top of it filters, sorts and renders them for the
 * table. The export walks the proxy for the choice and order of rows but takes each value from the
 * query model, so the file holds what the record holds. Rows written to the record while the
 * dialog is open do not appear in it.
 */
#include "ui/history_dialog.h"

#include "record/record_store.h"
#include "runtime/text.h"
#include "ui/dialogs.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSortFilterProxyModel>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QStandardPaths>
#include <QTableView>
#include <QVBoxLayout>

namespace orvi::ui {

namespace {

// The record's columns the table shows, in their order, with their headers; the others (the id,
// the program, the image's digest...) are in the export of `history --csv`.
struct Column {
    const char* field;
    const char* header;
};
// "ended" has to stay first: Shown::data renders column 0 as a time and the table's first sort is
// on column 0. The fields go into the SELECT as they stand, so each must name a column of the
// updates table, and they are also the header of the exported CSV.
constexpr Column COLUMNS[] = {
    {"ended", "Ended"},       {"address", "Address"},       {"name", "Name"},        {"result", "Result"},
    {"firmware_before", "Before"}, {"firmware_after", "After"}, {"image", "Image"}, {"destination", "Destination"},
    {"port", "Port"},         {"attempts", "Attempts"},     {"seconds", "Seconds"},  {"adapter", "Adapter"},
    {"station", "Station"},   {"operator", "Operator"},     {"reason", "Reason"},
};

// The rows as a person reads them: times in local time (sorted by the record's own UTC text), and
// text from the radio with its control characters made visible (the record keeps it as received).
class Shown final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    // Changes only the text that is displayed. The proxy sorts and filters on the source model's
    // data, not through this method, so both work on the stored values.
    QVariant data(const QModelIndex& index, int role) const override {
        const QVariant value = QSortFilterProxyModel::data(index, role);
        // A null stays null and its cell empty, instead of being parsed as a date or turned into
        // text.
        if (role != Qt::DisplayRole || value.isNull()) {
            return value;
        }
        if (index.column() == 0) {
            // On a machine at UTC+2, a stored 2024-05-01T10:00:00.000Z is shown as 2024-05-01
            // 12:00:00. Text that is not an ISO date gives an empty cell.
            return QDateTime::fromString(value.toString(), Qt::ISODateWithMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        }
        return value.typeId() == QMetaType::QString ? QVariant(escape_control(value.toString())) : value;
    }
};

} // namespace

// The store and the dialogs are kept by reference, so both must outlive this dialog.
HistoryDialog::HistoryDialog(record::RecordStore& store, Dialogs& dialogs, QWidget* parent)
    : QDialog(parent), _store(store), _dialogs(dialogs) {
    setWindowTitle(QStringLiteral("Update History"));
    resize(960, 480);

    QStringList fields;
    for (const Column& column : COLUMNS) {
        fields << QString::fromLatin1(column.field);
    }
    _model = new QSqlQueryModel(this);
    const QSqlDatabase db = _store.connection();
    // Without a valid connection the model stays empty and the dialog still opens, with no rows.
    if (db.isValid()) {
        // Only the constant field names are put into the statement, so no text from outside
        // reaches the SQL. The id settles the order of updates that ended at the same time; the
        // proxy's sort is stable and keeps it.
        _model->setQuery(QStringLiteral("SELECT %1 FROM updates ORDER BY ended DESC, id").arg(fields.join(QStringLiteral(", "))), db);
        while (_model->canFetchMore()) {
            _model->fetchMore(); // every row, so that the filter and the export see them all
        }
    }
    for (int i = 0; i < int(std::size(COLUMNS)); ++i) {
        _model->setHeaderData(i, Qt::Horizontal, QString::fromLatin1(COLUMNS[i].header));
    }
    _shown = new Shown(this);
    _shown->setSourceModel(_model);
    _shown->setFilterKeyColumn(-1); // any column
    _shown->setFilterCaseSensitivity(Qt::CaseInsensitive);

    auto* column = new QVBoxLayout(this);
    auto* filter_row = new QHBoxLayout();
    column->addLayout(filter_row);
    filter_entry = new QLineEdit(this);
    filter_entry->setPlaceholderText(QStringLiteral("address, name, result, version, image…"));
    filter_entry->setClearButtonEnabled(true);
    auto* filter_label = new QLabel(QStringLiteral("&Filter:"), this);
    filter_label->setBuddy(filter_entry);
    filter_row->addWidget(filter_label);
    filter_row->addWidget(filter_entry, 1);

    table = new QTableView(this);
    table->setModel(_shown);
    // Turning sorting on sorts at once by the header's current section, so the wanted order is set
    // after it.
    table->setSortingEnabled(true);
    table->sortByColumn(0, Qt::DescendingOrder); // newest first
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setTabKeyNavigation(false); // Tab leaves the table for the buttons
    table->setWordWrap(false);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    column->addWidget(table, 1);

    auto* buttons = new QDialogButtonBox(this);
    export_btn = buttons->addButton(QStringLiteral("&Export CSV\u2026"), QDialogButtonBox::ActionRole);
    close_btn = buttons->addButton(QDialogButtonBox::Close);
    column->addWidget(buttons);

    filter_entry->setAccessibleName(QStringLiteral("Filter"));
    filter_entry->setAccessibleDescription(QStringLiteral("Shows only the updates whose row holds this text"));
    table->setAccessibleName(QStringLiteral("Updates"));
    table->setAccessibleDescription(QStringLiteral("One row per device's update, newest first"));
    export_btn->setAccessibleName(QStringLiteral("Export CSV"));
    setTabOrder(filter_entry, table);
    setTabOrder(table, export_btn);
    setTabOrder(export_btn, close_btn);

    // The typed text is matched literally, not as a pattern: "1.2" finds 1.2 but not 1x2. An empty
    // field shows every row again.
    connect(filter_entry, &QLineEdit::textChanged, _shown, &QSortFilterProxyModel::setFilterFixedString);
    // A button with the action role neither accepts nor rejects the dialog, so the export needs
    // its own connection and leaves the dialog open. Close has the reject role and arrives through
    // the box's rejected signal.
    connect(export_btn, &QPushButton::clicked, this, &HistoryDialog::on_export);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void HistoryDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    filter_entry->setFocus(); // typing filters at once (a dialog would give its default button the focus)
}

// The model is a child object and would be deleted only in the base class's destructor, so its
// query is ended here by hand.
HistoryDialog::~HistoryDialog() {
    // The model's query goes before the store may let its connection go.
    _model->clear();
}

// The header uses the field names, not the table's titles, and needs no quoting because they hold
// no commas or quotes. A null value becomes an empty field. With no rows shown, the result is the
// header line alone.
QByteArray HistoryDialog::shown_csv() const {
    QStringList lines;
    QStringList header;
    for (const Column& column : COLUMNS) {
        header << QString::fromLatin1(column.field);
    }
    lines << header.join(u',');
    for (int row = 0; row < _shown->rowCount(); ++row) {
        QStringList fields;
        for (int col = 0; col < _shown->columnCount(); ++col) {
            // The record's own values (UTC times), not the table's local rendering.
            fields << record::csv_field(_model->data(_shown->mapToSource(_shown->index(row, col))).toString());
        }
        lines << fields.join(u',');
    }
    // The last line is ended too, so two shown rows give three lines, each with its CR LF.
    return (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

void HistoryDialog::on_export() {
    // The time has no colons, which Windows does not allow in file names; a name looks like
    // orvi-updates-2024-05-01-143005.csv.
    const QString name = QStringLiteral("orvi-updates-%1.csv").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss")));
    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(name);
    const auto path = _dialogs.save_file(this, QStringLiteral("Export CSV"), QStringLiteral("CSV files (*.csv);;All files (*)"),
                                         suggested);
    if (!path) {
        return;
    }
    // QSaveFile writes to a temporary file and replaces the chosen one only in commit(), so a
    // failed export leaves an existing file as it was.
    QSaveFile file(*path);
    const QByteArray bytes = shown_csv();
    // The order matters: commit() is reached only after every byte was taken, and a short write
    // counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        _dialogs.error(this, QStringLiteral("Export CSV"),
                       QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(*path), file.errorString()));
    }
}

} // namespace orvi::ui
