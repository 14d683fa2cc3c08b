#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace orvi::record {
class RecordStore;
}

// "Update History": the update record as a table, newest first, sortable by any column and filtered
// by an address or any text; "Export CSV…" saves the rows and columns the table shows. GUI thread
// only; it reads the record through the store's connection for this thread.
//
// A year of a busy line is a million rows: the table asks the record for a page at a time (more as
// it is scrolled), and the filter and the order are SQL on the record (bound values), on the text
// the table shows (the local times included). Typing applies at once while the record answers a
// filter quickly, and once typing pauses on a large record or after a slow filter.
namespace orvi::ui {

class Dialogs;
class HistoryModel;

class HistoryDialog final : public QDialog {
    Q_OBJECT

public:
    // Rows read from the record at a time.
    static constexpr int PAGE = 200;
    // Typing filters once the keys pause for TYPING_PAUSE_MS on a record of more than
    // QUICK_RECORD_ROWS rows, or after a filter that took longer than QUICK_FILTER_MS; at each key
    // otherwise (a small record answers at once).
    static constexpr qint64 QUICK_RECORD_ROWS = 20'000;
    static constexpr int QUICK_FILTER_MS = 50;
    static constexpr int TYPING_PAUSE_MS = 250;

    HistoryDialog(record::RecordStore& store, Dialogs& dialogs, QWidget* parent = nullptr);
    ~HistoryDialog() override;

    // The rows the table shows, in its order, as CSV (RFC 4180, CR LF), with a header of its columns.
    QByteArray shown_csv() const;
    void on_export();

    // The controls, public for tests:
    QLineEdit* filter_entry = nullptr;
    QTableView* table = nullptr;
    QPushButton* export_btn = nullptr;
    QPushButton* close_btn = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _apply_filter();

    Dialogs& _dialogs;
    HistoryModel* _model = nullptr;
    QTimer* _typing = nullptr;
    bool _large = false; // more than QUICK_RECORD_ROWS rows
    bool _slow = false;  // the keys wait for a pause: a large record, or the last filter was slow
};

} // namespace orvi::ui
