#include "ui/station_settings.h"

#include "record/record_server.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace orvi::ui {

namespace {

const QString PER_ADAPTER_KEY = QStringLiteral("station/per_adapter");
const QString ADAPTERS_KEY = QStringLiteral("station/adapters");
const QString CHECK_RETURN_KEY = QStringLiteral("station/check_return");
const QString RETURN_SECONDS_KEY = QStringLiteral("station/return_seconds");
const QString EXPECT_VERSION_KEY = QStringLiteral("station/expect_version");
const QString OPERATOR_KEY = QStringLiteral("station/operator");
const QString RECORD_URL_KEY = QStringLiteral("station/record_url");
const QString FAST_LINK_KEY = QStringLiteral("station/fast_link");
const QString SKIP_CURRENT_KEY = QStringLiteral("station/skip_current");
const QString RETRIES_KEY = QStringLiteral("station/retries");

// The URL without the password it may carry: a secret is never written to the settings (a file
// anyone on the computer may read), nor taken from one an older version wrote.
QString without_password(const QString& url) {
    const QString trimmed = url.trimmed();
    const QUrl parsed(trimmed);
    if (parsed.password().isEmpty()) {
        return trimmed;
    }
    return parsed.toString(parsed.userName().isEmpty() ? QUrl::RemoveUserInfo : QUrl::RemovePassword);
}

constexpr int ID_ROLE = Qt::UserRole; // the name an adapter item stands for in settings()

// A whole number clamped to [low, high]; `fallback` when the value is missing or no whole number.
// Read through its text, so that an INI file's " 8 " counts and "4.5" or "many" does not.
int read_int(const QSettings& settings, const QString& key, int fallback, int low, int high) {
    // A missing key gives an invalid QVariant, whose text is empty; the conversion then fails and
    // leaves `ok` false, so it needs no test of its own.
    bool ok = false;
    // Parsed as 64 bits so that a number too big for int is still clamped: 5000000000 with a range
    // of 1 to 16 gives 16. Text beyond 64 bits fails to parse and gives the fallback.
    const qlonglong value = settings.value(key).toString().trimmed().toLongLong(&ok);
    return ok ? int(std::clamp<qlonglong>(value, low, high)) : fallback;
}

// A yes or no; `fallback` for anything else. QVariant::toBool() would read any other text as true.
bool read_bool(const QSettings& settings, const QString& key, bool fallback) {
    const QVariant value = settings.value(key);
    // Depending on the storage format, a bool comes back typed or as text such as "true"; the
    // typed one is taken as it is and the text is compared below.
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) {
        return true;
    }
    if (text == QLatin1String("false") || text == QLatin1String("0")) {
        return false;
    }
    return fallback;
}

// The name settings() gives an adapter; one without a name goes by its address, which the
// adapter choice accepts as well.
QString adapter_id(const ble::AdapterInfo& adapter) {
    // settings() saves this text and names() later matches it against name and address, so
    // whichever is returned here finds the adapter again.
    return adapter.name.isEmpty() ? adapter.address : adapter.name;
}

// Whether `listed` names `adapter`, by name or address, in any case, as the command line's
// adapter choice reads them.
bool names(const QStringList& listed, const ble::AdapterInfo& adapter) {
    // The isEmpty() tests keep an empty entry from matching an adapter that has no name or no
    // address. An empty list matches nothing, so a caller for whom empty means "every one" has to
    // test for that first.
    return std::any_of(listed.begin(), listed.end(), [&](const QString& id) {
        return (!adapter.name.isEmpty() && id.compare(adapter.name, Qt::CaseInsensitive) == 0) ||
               (!adapter.address.isEmpty() && id.compare(adapter.address, Qt::CaseInsensitive) == 0);
    });
}

} // namespace

StationSettings StationSettings::load(const QSettings& settings) {
    const StationSettings defaults;
    StationSettings loaded;
    loaded.per_adapter =
        read_int(settings, PER_ADAPTER_KEY, defaults.per_adapter, MIN_PER_ADAPTER, MAX_PER_ADAPTER);
    // An INI file gives a one-name list back as plain text; toStringList() takes both.
    for (const QString& name : settings.value(ADAPTERS_KEY).toStringList()) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty() && !loaded.adapters.contains(trimmed)) {
            loaded.adapters << trimmed;
        }
    }
    loaded.check_return = read_bool(settings, CHECK_RETURN_KEY, defaults.check_return);
    loaded.return_seconds = read_int(settings, RETURN_SECONDS_KEY, defaults.return_seconds,
                                     MIN_RETURN_SECONDS, MAX_RETURN_SECONDS);
    loaded.expect_version = settings.value(EXPECT_VERSION_KEY).toString().trimmed();
    // Skipping needs a version to compare with.
    loaded.skip_current =
        !loaded.expect_version.isEmpty() && read_bool(settings, SKIP_CURRENT_KEY, defaults.skip_current);
    loaded.retries = read_int(settings, RETRIES_KEY, defaults.retries, 0, MAX_RETRIES);
    loaded.operator_name = settings.value(OPERATOR_KEY).toString().trimmed();
    loaded.record_url = without_password(settings.value(RECORD_URL_KEY).toString());
    loaded.fast_link = read_bool(settings, FAST_LINK_KEY, defaults.fast_link);
    return loaded;
}

void StationSettings::save(QSettings& settings) const {
    settings.setValue(PER_ADAPTER_KEY, per_adapter);
    settings.setValue(ADAPTERS_KEY, adapters);
    settings.setValue(CHECK_RETURN_KEY, check_return);
    settings.setValue(RETURN_SECONDS_KEY, return_seconds);
    settings.setValue(EXPECT_VERSION_KEY, expect_version.trimmed());
    settings.setValue(SKIP_CURRENT_KEY, skip_current);
    settings.setValue(RETRIES_KEY, retries);
    settings.setValue(OPERATOR_KEY, operator_name.trimmed());
    settings.setValue(RECORD_URL_KEY, without_password(record_url));
    settings.setValue(FAST_LINK_KEY, fast_link);
}

StationSettingsDialog::StationSettingsDialog(const StationSettings& current,
                                             const std::vector<ble::AdapterInfo>& present, QWidget* parent)
    : QDialog(parent), _kept_adapters(current.adapters), _choose_adapters(present.size() > 1) {
    setWindowTitle(tr("Station Settings"));

    auto* column = new QVBoxLayout(this);
    column->setSizeConstraint(QLayout::SetFixedSize); // nothing in it gains from more room
    auto* form = new QFormLayout();
    column->addLayout(form);

    // Each label's buddy takes the focus on its Alt+letter; O and C are left to OK and Cancel,
    // which some platforms give those letters.
    per_adapter_spin = new QSpinBox(this);
    per_adapter_spin->setRange(MIN_PER_ADAPTER, MAX_PER_ADAPTER);
    per_adapter_spin->setValue(current.per_adapter);
    auto* per_adapter_label = new QLabel(tr("&Updates at once per adapter:"), this);
    per_adapter_label->setBuddy(per_adapter_spin);
    form->addRow(per_adapter_label, per_adapter_spin);

    adapters_list = new QListWidget(this);
    adapters_list->setSelectionMode(QAbstractItemView::SingleSelection);
    adapters_list->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents); // every adapter in sight
    for (const ble::AdapterInfo& adapter : present) {
        const QString text = adapter.name.isEmpty()
                                 ? adapter.address
                                 : QStringLiteral("%1 (%2)").arg(adapter.name, adapter.address);
        auto* item = new QListWidgetItem(text, adapters_list);
        item->setData(ID_ROLE, adapter_id(adapter));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(current.adapters.isEmpty() || names(current.adapters, adapter) ? Qt::Checked
                                                                                           : Qt::Unchecked);
    }
    auto* adapters_label = new QLabel(tr("&Adapters:"), this);
    adapters_label->setBuddy(adapters_list);
    form->addRow(adapters_label, adapters_list);
    form->setRowVisible(adapters_list, _choose_adapters); // one adapter or none: nothing to choose

    check_box = new QCheckBox(tr("Check that each device comes &back"), this);
    check_box->setChecked(current.check_return);
    form->addRow(check_box);

    return_spin = new QSpinBox(this);
    return_spin->setRange(MIN_RETURN_SECONDS, MAX_RETURN_SECONDS);
    return_spin->setSuffix(tr(" s"));
    return_spin->setValue(current.return_seconds);
    auto* return_label = new QLabel(tr("&Within:"), this);
    return_label->setBuddy(return_spin);
    form->addRow(return_label, return_spin);

    version_entry = new QLineEdit(this);
    version_entry->setPlaceholderText(tr("any"));
    version_entry->setText(current.expect_version);
    auto* version_label = new QLabel(tr("&Expected firmware version:"), this);
    version_label->setBuddy(version_entry);
    form->addRow(version_label, version_entry);

    skip_box = new QCheckBox(tr("&Skip devices that already run the expected version"), this);
    skip_box->setChecked(current.skip_current);
    form->addRow(skip_box);

    retries_spin = new QSpinBox(this);
    retries_spin->setRange(0, MAX_RETRIES);
    retries_spin->setValue(current.retries);
    auto* retries_label = new QLabel(tr("&Retries after a lost link:"), this);
    retries_label->setBuddy(retries_spin);
    form->addRow(retries_label, retries_spin);

    // Off for a device that needs slower links; without the system's helper nothing changes either way.
    fast_link_box = new QCheckBox(tr("Ask for a &fast link while updating"), this);
    fast_link_box->setChecked(current.fast_link);
    form->addRow(fast_link_box);

    operator_entry = new QLineEdit(this);
    operator_entry->setPlaceholderText(tr("none"));
    operator_entry->setText(current.operator_name);
    auto* operator_label = new QLabel(tr("O&perator:"), this);
    operator_label->setBuddy(operator_entry);
    form->addRow(operator_label, operator_entry);

    record_entry = new QLineEdit(this);
    record_entry->setPlaceholderText(tr("none (postgresql://user@host:port/dbname)"));
    record_entry->setText(current.record_url);
    record_entry->setMinimumWidth(record_entry->fontMetrics().horizontalAdvance(record_entry->placeholderText()) + 24);
    auto* record_label = new QLabel(tr("S&hared record:"), this);
    record_label->setBuddy(record_entry);
    form->addRow(record_label, record_entry);
    // Why OK is off while the URL carries a password: it is refused before anything is kept.
    record_problem = new QLabel(this);
    record_problem->setWordWrap(true);
    record_problem->setTextFormat(Qt::PlainText);
    record_problem->setVisible(false);
    form->addRow(record_problem);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true); // Enter accepts; Esc is QDialog's reject
    column->addWidget(buttons);

    // Names for assistive technology, without the labels' colons.
    per_adapter_spin->setAccessibleName(tr("Updates at once per adapter"));
    adapters_list->setAccessibleName(tr("Adapters"));
    adapters_list->setAccessibleDescription(tr("The checked adapters run the updates"));
    check_box->setAccessibleName(tr("Check that each device comes back"));
    return_spin->setAccessibleName(tr("Within"));
    return_spin->setAccessibleDescription(tr("seconds"));
    version_entry->setAccessibleName(tr("Expected firmware version"));
    version_entry->setAccessibleDescription(tr("Empty: any version"));
    skip_box->setAccessibleName(tr("Skip devices that already run the expected version"));
    fast_link_box->setAccessibleName(tr("Ask for a fast link while updating"));
    fast_link_box->setAccessibleDescription(
        tr("A short connection interval asked of the system where its helper can: off for a device that needs slower links"));
    retries_spin->setAccessibleName(tr("Retries after a lost link"));
    operator_entry->setAccessibleName(tr("Operator"));
    operator_entry->setAccessibleDescription(tr("Kept in the update record with each device's row"));
    record_entry->setAccessibleName(tr("Shared record"));
    record_entry->setAccessibleDescription(
        tr("The PostgreSQL server that many stations share, as postgresql://user@host:port/dbname; empty: none"));

    // Tab follows the layout, top to bottom; the buttons come last.
    const QList<QWidget*> tab_chain = {per_adapter_spin, adapters_list, check_box,     return_spin,    version_entry,
                                       skip_box,         retries_spin,  fast_link_box, operator_entry, record_entry};
    for (qsizetype i = 1; i < tab_chain.size(); ++i) {
        setTabOrder(tab_chain[i - 1], tab_chain[i]);
    }
    per_adapter_spin->setFocus();

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(check_box, &QCheckBox::toggled, this, &StationSettingsDialog::_update_enabled);
    connect(version_entry, &QLineEdit::textChanged, this, &StationSettingsDialog::_update_enabled);
    connect(adapters_list, &QListWidget::itemChanged, this, &StationSettingsDialog::_update_enabled);
    connect(record_entry, &QLineEdit::textChanged, this, &StationSettingsDialog::_update_enabled);
    _update_enabled();
}

StationSettings StationSettingsDialog::settings() const {
    StationSettings chosen;
    chosen.per_adapter = per_adapter_spin->value();
    if (_choose_adapters) {
        QStringList checked;
        for (int row = 0; row < adapters_list->count(); ++row) {
            const QListWidgetItem* item = adapters_list->item(row);
            if (item->checkState() == Qt::Checked) {
                checked << item->data(ID_ROLE).toString();
            }
        }
        // Every one present is kept as "every one", so that an adapter added later is used too.
        chosen.adapters = checked.size() == adapters_list->count() ? QStringList() : checked;
    } else {
        chosen.adapters = _kept_adapters;
    }
    chosen.check_return = check_box->isChecked();
    chosen.return_seconds = return_spin->value();
    chosen.expect_version = version_entry->text().trimmed();
    chosen.skip_current = !chosen.expect_version.isEmpty() && skip_box->isChecked();
    chosen.retries = retries_spin->value();
    chosen.operator_name = operator_entry->text().trimmed();
    chosen.record_url = without_password(record_entry->text());
    chosen.fast_link = fast_link_box->isChecked();
    return chosen;
}

void StationSettingsDialog::_update_enabled() {
    return_spin->setEnabled(check_box->isChecked());
    skip_box->setEnabled(!version_entry->text().trimmed().isEmpty());
    bool any_adapter = !_choose_adapters;
    for (int row = 0; row < adapters_list->count() && !any_adapter; ++row) {
        any_adapter = adapters_list->item(row)->checkState() == Qt::Checked;
    }
    // A URL with a password: the reason, and nothing to accept, so that it never reaches the settings.
    const QString url = record_entry->text().trimmed();
    const bool secret = !url.isEmpty() && !QUrl(url).password().isEmpty();
    if (secret) {
        const auto parsed = record::parse_server_url(url);
        const QString* why = std::get_if<QString>(&parsed);
        record_problem->setText((why ? *why : tr("The shared record's URL carries a password")) + QLatin1Char('.'));
    }
    record_problem->setVisible(secret);
    // No adapter checked would read as "every one" in settings(): not a choice to accept.
    buttons->button(QDialogButtonBox::Ok)->setEnabled(any_adapter && !secret);
}

} // namespace orvi::ui
