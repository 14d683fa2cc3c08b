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
// filter quickly, and once typing pauses otherwise.
namespace orvi::ui {

class Dialogs;
class HistoryModel;

class HistoryDialog final : public QDialog {
    Q_OBJECT

public:
    // Rows read from the record at a time.
    static constexpr int PAGE = 200;
    // A filter that took longer than this makes the next keys wait for a pause of TYPING_PAUSE_MS.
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
    bool _slow = false; // the last filter took longer than QUICK_FILTER_MS
};

} // namespace orvi::ui
