#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QSqlQueryModel;
class QTableView;

namespace orvi::record {
class RecordStore;
}

// "Update History": the update record as a table, newest first, sortable by any column and filtered
// by an address or any text; "Export CSV…" saves the rows and columns the table shows. GUI thread
// only; it reads the record through the store's connection for this thread.
namespace orvi::ui {

class Dialogs;

class HistoryDialog final : public QDialog {
    Q_OBJECT

public:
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
    record::RecordStore& _store;
    Dialogs& _dialogs;
    QSqlQueryModel* _model = nullptr;
    QSortFilterProxyModel* _shown = nullptr;
};

} // namespace orvi::ui
