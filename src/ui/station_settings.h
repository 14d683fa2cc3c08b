#pragma once

#include "ble/central.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <vector>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSettings;
class QSpinBox;

namespace orvi::ui {

// The ranges the settings keep to; the dialog's fields offer the same.
inline constexpr int MIN_PER_ADAPTER = 1;
inline constexpr int MAX_PER_ADAPTER = 16;
inline constexpr int MIN_RETURN_SECONDS = 1;
inline constexpr int MAX_RETURN_SECONDS = 600;
inline constexpr int MAX_RETRIES = 5;

// How the window runs a batch of several selected devices; kept between starts (QSettings).
struct StationSettings {
    int per_adapter = 4;          // updates at once per adapter, 1 to 16
    QStringList adapters;         // the names of the adapters to use (like "hci0"); empty: every one present
    bool check_return = true;     // check that each device comes back after its update
    int return_seconds = 60;      // for at most this long, 1 to 600
    QString expect_version;       // the firmware each must come back with; empty: any
    bool skip_current = false;    // a device that already runs expect_version is not updated; only with expect_version
    int retries = 0;              // further attempts after a lost link, 0 to 5
    QString operator_name;        // who runs the station, kept in the update record; may be empty
    QString record_url;           // the shared update record (postgresql://…); empty: none
    bool fast_link = true;        // ask the system for a short connection interval while updating, where it can. Never a
                                  // password: load() and save() drop one, the dialog refuses one

    // Missing or invalid values give the defaults; numbers are clamped to their ranges, so a
    // hand-edited or older file never yields settings the window cannot run with.
    static StationSettings load(const QSettings& settings);
    void save(QSettings& settings) const;
    bool operator==(const StationSettings&) const = default;
};

// Edits StationSettings. Nothing is stored here: the caller reads settings() after exec()
// returns Accepted. GUI thread only.
class StationSettingsDialog final : public QDialog {
    Q_OBJECT

public:
    // `present`: the adapters the computer has now. The adapter list is offered only when there
    // is a choice (more than one); an adapter is named by its name, or by its address when it
    // has none.
    StationSettingsDialog(const StationSettings& current, const std::vector<ble::AdapterInfo>& present,
                          QWidget* parent = nullptr);

    // What the controls hold now.
    StationSettings settings() const;

    // The controls, public for tests:
    QSpinBox* per_adapter_spin = nullptr;
    QListWidget* adapters_list = nullptr; // hidden with fewer than two adapters present
    QCheckBox* check_box = nullptr;
    QSpinBox* return_spin = nullptr;
    QLineEdit* version_entry = nullptr;
    QCheckBox* skip_box = nullptr;
    QCheckBox* fast_link_box = nullptr;
    QSpinBox* retries_spin = nullptr;
    QLineEdit* operator_entry = nullptr;
    QLineEdit* record_entry = nullptr;
    QLabel* record_problem = nullptr; // shown, with OK off, while record_entry carries a password
    QDialogButtonBox* buttons = nullptr;

private:
    void _update_enabled();

    QStringList _kept_adapters;    // current.adapters, given back while the list is hidden
    bool _choose_adapters = false; // more than one adapter present: the list is shown
};

} // namespace orvi::ui
