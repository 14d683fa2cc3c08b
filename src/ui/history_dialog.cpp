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
#include <QAbstractTableModel>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

namespace orvi::ui {

namespace {

// The record's columns the table shows, in their order, with their headers; the others (the id,
// the program, the image's digest...) are in the export of `history --csv`.
struct Column {
    const char* field;
    const char* header;
    const char* shows = nullptr; // the only characters its text can hold; nullptr: any
};
constexpr char TIME_CHARS[] = "0123456789-: ";
constexpr char WHOLE_CHARS[] = "0123456789";
constexpr char REAL_CHARS[] = "0123456789.e-+";
constexpr Column COLUMNS[] = {
    {"ended", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Ended"), TIME_CHARS},
    {"address", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Address")},
    {"name", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Name")},
    {"result", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Result")},
    {"firmware_before", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Before")},
    {"firmware_after", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "After")},
    {"image", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Image")},
    {"destination", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Destination")},
    {"port", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Port"), WHOLE_CHARS},
    {"attempts", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Attempts"), WHOLE_CHARS},
    {"seconds", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Seconds"), REAL_CHARS},
    {"adapter", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Adapter")},
    {"station", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Station")},
    {"operator", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Operator")},
    {"reason", QT_TRANSLATE_NOOP("orvi::ui::HistoryDialog", "Reason")},
};

// Whether `column` can show `text` at all: a time or a number cannot hold a letter, so that a
// filter by an address or a name does not read them.
bool may_show(const Column& column, const QString& text) {
    if (column.shows == nullptr) {
        return true;
    }
    const QString chars = QString::fromLatin1(column.shows);
    return std::all_of(text.cbegin(), text.cend(), [&](QChar c) { return chars.contains(c.toLower()); });
}

QString column_list() {
    QStringList fields;
    for (const Column& column : COLUMNS) {
        fields << QString::fromLatin1(column.field);
    }
    return fields.join(QStringLiteral(", "));
}

// The text a column shows, as SQL: the time in local time as the table writes it (SQLite's local
// time is the C library's, as Qt's is), the others as the record keeps them.
QString shown_sql(const Column& column) {
    return qstrcmp(column.field, "ended") == 0 ? QStringLiteral("datetime(ended, 'localtime')")
                                               : QString::fromLatin1(column.field);
}

// `text` as a LIKE pattern that finds it anywhere, its own % and _ taken as they are.
QString contains_pattern(const QString& text) {
    QString escaped = text;
    escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    escaped.replace(QStringLiteral("%"), QStringLiteral("\\%"));
    escaped.replace(QStringLiteral("_"), QStringLiteral("\\_"));
    return u'%' + escaped + u'%';
}

} // namespace

// The record's rows as the table shows them, read a page at a time: times in local time, text from
// the radio with its control characters made visible (the record keeps it as received).
class HistoryModel final : public QAbstractTableModel {
public:
    HistoryModel(record::RecordStore& store, QObject* parent) : QAbstractTableModel(parent), _store(store) {}

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(std::size(COLUMNS)); }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || role != Qt::DisplayRole || std::size_t(index.row()) >= _rows.size()) {
            return {};
        }
        const QVariant& value = _rows[std::size_t(index.row())][index.column()];
        if (value.isNull()) {
            return value;
        }
        if (index.column() == 0) {
            return QDateTime::fromString(value.toString(), Qt::ISODateWithMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        }
        return value.typeId() == QMetaType::QString ? QVariant(escape_control(value.toString())) : value;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columnCount()) {
            return QCoreApplication::translate("orvi::ui::HistoryDialog", COLUMNS[section].header);
        }
        return QAbstractTableModel::headerData(section, orientation, role);
    }

    bool canFetchMore(const QModelIndex& parent) const override { return !parent.isValid() && !_done; }

    void fetchMore(const QModelIndex& parent) override {
        if (parent.isValid() || _done) {
            return;
        }
        std::vector<QVariantList> page;
        _read(HistoryDialog::PAGE, int(_rows.size()), [&page](QVariantList&& row) { page.push_back(std::move(row)); });
        _done = page.size() < std::size_t(HistoryDialog::PAGE);
        if (page.empty()) {
            return;
        }
        beginInsertRows({}, int(_rows.size()), int(_rows.size() + page.size()) - 1);
        std::move(page.begin(), page.end(), std::back_inserter(_rows));
        endInsertRows();
    }

    void sort(int column, Qt::SortOrder order) override {
        if (column < 0 || column >= columnCount()) {
            return;
        }
        _sort_column = column;
        _order = order;
        _reload();
    }

    void set_filter(const QString& text) {
        if (text == _filter) {
            return;
        }
        _filter = text;
        _reload();
    }

    // Every row the filter and the order give, as the record keeps it (times in UTC), or the
    // database's reason it could not be read.
    std::optional<QString> each_row(const std::function<void(QVariantList&&)>& use) const { return _read(0, 0, use); }

    // About how many rows the record holds (rows are never deleted: the highest rowid), at once.
    qint64 size_estimate() const {
        const QSqlDatabase db = _store.connection();
        if (!db.isValid()) {
            return 0;
        }
        QSqlQuery query(db);
        return query.exec(QStringLiteral("SELECT max(rowid) FROM updates")) && query.next() ? query.value(0).toLongLong() : 0;
    }

    void clear() {
        beginResetModel();
        _rows.clear();
        _done = true;
        endResetModel();
    }

private:
    void _reload() {
        beginResetModel();
        _rows.clear();
        _done = false;
        endResetModel();
        fetchMore({}); // the first page; the view asks for more as it scrolls
    }

    // Reads at most `limit` rows (0: all) after `offset`, in order; why not, if the record failed.
    std::optional<QString> _read(int limit, int offset, const std::function<void(QVariantList&&)>& use) const {
        const QSqlDatabase db = _store.connection();
        if (!db.isValid()) {
            return std::nullopt; // no record yet: no rows
        }
        QVariantList bound;
        QString sql = QStringLiteral("SELECT %1 FROM updates").arg(column_list());
        if (!_filter.isEmpty()) {
            // Each column that can show the text, the time last: the first that holds it decides,
            // and the time, the dearest to make, is made only for the rows no other one matches.
            QStringList matches;
            const QString pattern = contains_pattern(_filter);
            for (std::size_t i = std::size(COLUMNS); i-- > 0;) {
                if (may_show(COLUMNS[i], _filter)) {
                    matches << shown_sql(COLUMNS[i]) + QStringLiteral(" LIKE ? ESCAPE '\\'");
                    bound << pattern;
                }
            }
            sql += QStringLiteral(" WHERE ") + (matches.isEmpty() ? QStringLiteral("0") : matches.join(QStringLiteral(" OR ")));
        }
        const QString direction = _order == Qt::AscendingOrder ? QStringLiteral("ASC") : QStringLiteral("DESC");
        sql += QStringLiteral(" ORDER BY %1 %2, id %2").arg(QString::fromLatin1(COLUMNS[_sort_column].field), direction);
        if (limit > 0) {
            sql += QStringLiteral(" LIMIT ? OFFSET ?");
            bound << limit << offset;
        }
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.prepare(sql)) {
            return record::sql_problem(query.lastError());
        }
        for (const QVariant& value : std::as_const(bound)) {
            query.addBindValue(value);
        }
        if (!query.exec()) {
            return record::sql_problem(query.lastError());
        }
        const int columns = int(std::size(COLUMNS));
        while (query.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i) {
                row << query.value(i);
            }
            use(std::move(row));
        }
        return std::nullopt;
    }

    record::RecordStore& _store;
    std::vector<QVariantList> _rows;
    bool _done = true;
    QString _filter;
    int _sort_column = 0;
    Qt::SortOrder _order = Qt::DescendingOrder;
};

HistoryDialog::HistoryDialog(record::RecordStore& store, Dialogs& dialogs, QWidget* parent)
    : QDialog(parent), _dialogs(dialogs) {
    setWindowTitle(tr("Update History"));
    resize(960, 480);

    _model = new HistoryModel(store, this);
    _large = _model->size_estimate() > QUICK_RECORD_ROWS;
    _slow = _large;
    _typing = new QTimer(this);
    _typing->setSingleShot(true);
    _typing->setInterval(TYPING_PAUSE_MS);

    auto* column = new QVBoxLayout(this);
    auto* filter_row = new QHBoxLayout();
    column->addLayout(filter_row);
    filter_entry = new QLineEdit(this);
    filter_entry->setPlaceholderText(tr("address, name, result, version, image…"));
    filter_entry->setClearButtonEnabled(true);
    auto* filter_label = new QLabel(tr("&Filter:"), this);
    filter_label->setBuddy(filter_entry);
    filter_row->addWidget(filter_label);
    filter_row->addWidget(filter_entry, 1);

    table = new QTableView(this);
    table->setModel(_model);
    table->setSortingEnabled(true);
    table->sortByColumn(0, Qt::DescendingOrder); // newest first: the first page is read here
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setTabKeyNavigation(false); // Tab leaves the table for the buttons
    table->setWordWrap(false);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    column->addWidget(table, 1);

    auto* buttons = new QDialogButtonBox(this);
    export_btn = buttons->addButton(tr("&Export CSV\u2026"), QDialogButtonBox::ActionRole);
    close_btn = buttons->addButton(QDialogButtonBox::Close);
    column->addWidget(buttons);

    filter_entry->setAccessibleName(tr("Filter"));
    filter_entry->setAccessibleDescription(tr("Shows only the updates whose row holds this text"));
    table->setAccessibleName(tr("Updates"));
    table->setAccessibleDescription(tr("One row per device's update, newest first"));
    export_btn->setAccessibleName(tr("Export CSV"));
    setTabOrder(filter_entry, table);
    setTabOrder(table, export_btn);
    setTabOrder(export_btn, close_btn);

    connect(filter_entry, &QLineEdit::textChanged, this, [this] {
        if (_slow) {
            _typing->start(); // again from now: the filter runs once the keys pause
        } else {
            _apply_filter();
        }
    });
    connect(_typing, &QTimer::timeout, this, &HistoryDialog::_apply_filter);
    connect(export_btn, &QPushButton::clicked, this, &HistoryDialog::on_export);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void HistoryDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    filter_entry->setFocus(); // typing filters at once (a dialog would give its default button the focus)
}

void HistoryDialog::_apply_filter() {
    _typing->stop();
    QElapsedTimer took;
    took.start();
    _model->set_filter(filter_entry->text());
    _slow = _large || took.elapsed() > QUICK_FILTER_MS;
}

// The model is a child object and would be deleted only in the base class's destructor, so its
// query is ended here by hand.
HistoryDialog::~HistoryDialog() {
    // The rows go before the store may let its connection go.
    _model->clear();
}

QByteArray HistoryDialog::shown_csv() const {
    QStringList header;
    for (const Column& column : COLUMNS) {
        header << QString::fromLatin1(column.field);
    }
    QByteArray csv = header.join(u',').toUtf8() + "\r\n";
    // Every row the filter finds, in the table's order, with the record's own values (UTC times),
    // not only the pages read so far.
    _model->each_row([&csv](QVariantList&& row) {
        QStringList fields;
        for (const QVariant& value : row) {
            fields << record::csv_field(value.toString());
        }
        csv += fields.join(u',').toUtf8() + "\r\n";
    });
    return csv;
}

void HistoryDialog::on_export() {
    const QString name = QStringLiteral("orvi-updates-%1.csv").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss")));
    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(name);
    const auto path = _dialogs.save_file(this, tr("Export CSV"), tr("CSV files (*.csv);;All files (*)"),
                                         suggested);
    if (!path) {
        return;
    }
    QSaveFile file(*path);
    const QByteArray bytes = shown_csv();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        _dialogs.error(this, tr("Export CSV"),
                       tr("Cannot write %1: %2").arg(QDir::toNativeSeparators(*path), file.errorString()));
    }
}

} // namespace orvi::ui
