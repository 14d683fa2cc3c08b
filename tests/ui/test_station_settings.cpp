// The station settings: how they survive in a settings file, hand edits included, and their dialog,
// with the mouse's stand-ins, with the keyboard alone and as a screen reader sees it.
#include "support/keyboard.h"
#include "ui/station_settings.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using orvi::ble::AdapterInfo;
using orvi::ui::StationSettings;
using orvi::ui::StationSettingsDialog;

using Adapters = std::vector<AdapterInfo>;
// The data tables carry these two types as column values, so addColumn() and QFETCH need them
// known to Qt's meta-type system. The macro specialises a Qt template and therefore has to stand
// outside any namespace.
Q_DECLARE_METATYPE(StationSettings)
Q_DECLARE_METATYPE(Adapters)

namespace orvi::ui {
// Read by QCOMPARE, so that a failure shows both settings in full.
char* toString(const StationSettings& s) {
    // QCOMPARE finds this overload through the namespace of its argument, so the function has to
    // stay in orvi::ui, beside StationSettings.
    const QString text = QStringLiteral("{per_adapter %1, adapters [%2], check_return %3, return_seconds %4, "
                                        "expect_version \"%5\", skip_current %6, retries %7}")
                             .arg(s.per_adapter)
                             .arg(s.adapters.join(QLatin1Char(',')))
                             .arg(s.check_return)
                             .arg(s.return_seconds)
                             .arg(s.expect_version)
                             .arg(s.skip_current)
                             .arg(s.retries);
    // Qt Test frees the returned text with delete[], which is why it must be a fresh qstrdup()
    // copy and not a pointer into the temporary byte array.
    return qstrdup(text.toUtf8().constData());
}
} // namespace orvi::ui

namespace {

// The dialog lists adapters in this order, so row 0 is hci0 and row 1 is hci1 wherever a test
// calls item(0) or item(1).
const Adapters TWO_ADAPTERS = {{QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:01"), true},
                               {QStringLiteral("hci1"), QStringLiteral("AA:BB:CC:DD:EE:02"), true}};

// Every field away from its default.
StationSettings changed() {
    StationSettings s;
    s.per_adapter = 7;
    s.adapters = {QStringLiteral("hci1")};
    s.check_return = false;
    s.return_seconds = 240;
    s.expect_version = QStringLiteral("2.4.1");
    s.skip_current = true;
    s.retries = 3;
    s.operator_name = QStringLiteral("Zoë, night shift");
    s.record_url = QStringLiteral("postgresql://line4@db.factory:5432/updates");
    s.fast_link = false;
    return s;
}

// `base` with one change made by `edit`.
template <typename Edit> StationSettings with(Edit edit, StationSettings base = {}) {
    // `base` is taken by value, so the edit touches a copy. Without a second argument the edit
    // starts from the defaults; with changed() it starts from settings that have every field set.
    edit(base);
    return base;
}

using orvi::test::focused_control;
using orvi::test::press;
using orvi::test::show_active;

// The controls in the order the dialog lays them out, top to bottom, the buttons left to right.
QList<QWidget*> controls_in_order(const StationSettingsDialog& d) {
    QList<QWidget*> controls = {d.per_adapter_spin, d.adapters_list, d.check_box,     d.return_spin,    d.version_entry,
                                d.skip_box,         d.retries_spin,  d.fast_link_box, d.operator_entry, d.record_entry};
    QList<QPushButton*> row = d.buttons->findChildren<QPushButton*>();
    std::sort(row.begin(), row.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    for (QPushButton* b : row) {
        controls << b;
    }
    return controls;
}

// Goes by the buddy link, the same link that lets a label's Alt letter focus its control. Null
// when no label has `control` as its buddy.
QLabel* label_of(const StationSettingsDialog& d, const QWidget* control) {
    for (QLabel* label : d.findChildren<QLabel*>()) {
        if (label->buddy() == control) {
            return label;
        }
    }
    return nullptr;
}

} // namespace

class TestStationSettings : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Goes up with each file made, giving settings-1.ini, settings-2.ini and so on, so no row
    // reads what an earlier row stored.
    int _files = 0;

    // A fresh INI file in the test's folder, holding `text`.
    QString ini_file(const QByteArray& text = {}) {
        const QString path = _dir.filePath(QStringLiteral("settings-%1.ini").arg(++_files));
        QFile file(path);
        // QVERIFY cannot be used here: on failure it does a bare return, which does not compile in
        // a function that returns a value. A short write counts as a failure too.
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            qFatal("cannot write %s", qPrintable(path));
        }
        // `file` is closed as the function returns, so the text is on disk before the caller opens
        // the path with QSettings.
        return path;
    }

private Q_SLOTS:
    // Qt Test runs this before the other tests and skips them if it fails, so ini_file() can count
    // on the folder being there.
    void initTestCase() { QVERIFY(_dir.isValid()); }

    // What is saved is what a later start loads, from the file itself.
    void round_trip_data() {
        QTest::addColumn<StationSettings>("saved");
        // An INI file keeps an empty list as no value and a one-name list as plain text.
        QTest::newRow("defaults") << StationSettings{};
        // The operator's name holds both a comma and a letter outside ASCII, so this row also
        // covers quoting and encoding in the file.
        QTest::newRow("every field changed") << changed();
        QTest::newRow("two adapters") << with([](StationSettings& s) {
            s.adapters = {QStringLiteral("hci0"), QStringLiteral("hci2")};
        });
        // An unquoted comma separates list items in an INI file. The version has to come back as
        // the one text "1,2", not as a list of two.
        QTest::newRow("version with a comma")
            << with([](StationSettings& s) { s.expect_version = QStringLiteral("1,2"); }, changed());
        // Loading pulls numbers into their ranges, so values exactly on an end must pass through
        // unchanged: the upper end for per_adapter and retries, the lower one for return_seconds.
        QTest::newRow("range ends") << with([](StationSettings& s) {
            s.per_adapter = 16;
            s.return_seconds = 1;
            s.retries = 5;
        });
    }
    void round_trip() {
        QFETCH(StationSettings, saved);
        const QString path = ini_file();
        {
            QSettings file(path, QSettings::IniFormat);
            saved.save(file);
        } // written out here
        // A second object opened after the first is destroyed, so the comparison covers what
        // save() left behind and not values still held by the writer.
        const QSettings file(path, QSettings::IniFormat);
        QCOMPARE(StationSettings::load(file), saved);
    }

    // A password in the shared record's URL never reaches the settings file: not when saved, not
    // from a file an older version wrote (it is dropped on loading and on the next save).
    void settings_never_hold_a_password_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("kept");
        QTest::newRow("user and password") << QStringLiteral("postgresql://st:hunter2@db.factory:5432/updates")
                                           << QStringLiteral("postgresql://st@db.factory:5432/updates");
        QTest::newRow("password, no user") << QStringLiteral(" postgres://:hunter2@db.factory/updates?sslmode=require ")
                                           << QStringLiteral("postgres://db.factory/updates?sslmode=require");
    }
    void settings_never_hold_a_password() {
        QFETCH(QString, url);
        QFETCH(QString, kept);
        StationSettings typed = changed();
        typed.record_url = url;
        const QString path = ini_file();
        {
            QSettings file(path, QSettings::IniFormat);
            typed.save(file);
        }
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray text = saved.readAll();
        QVERIFY2(!text.contains("hunter2"), text.constData());
        QCOMPARE(StationSettings::load(QSettings(path, QSettings::IniFormat)).record_url, kept);

        const QString older = ini_file("[station]\nrecord_url=" + url.trimmed().toUtf8() + "\n");
        QCOMPARE(StationSettings::load(QSettings(older, QSettings::IniFormat)).record_url, kept);
    }

    // The dialog refuses a URL with a password before anything can be kept: OK is off and says why,
    // Enter leaves it open; without the password it accepts again.
    void dialog_refuses_a_password() {
        StationSettingsDialog dialog(changed(), TWO_ADAPTERS);
        QVERIFY(show_active(&dialog));
        QPushButton* ok = dialog.buttons->button(QDialogButtonBox::Ok);
        QVERIFY(ok->isEnabled());
        QVERIFY(!dialog.record_problem->isVisible());
        dialog.record_entry->setFocus(Qt::TabFocusReason);
        dialog.record_entry->selectAll();
        QTest::keyClicks(dialog.record_entry, QStringLiteral("postgresql://st:hunter2@db.factory/updates"));
        QVERIFY(!ok->isEnabled());
        QVERIFY(dialog.record_problem->isVisible());
        QVERIFY2(dialog.record_problem->text().contains(QStringLiteral("PGPASSWORD")), qPrintable(dialog.record_problem->text()));
        QVERIFY(!dialog.record_problem->text().contains(QStringLiteral("hunter2")));
        press(Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.settings().record_url.contains(QStringLiteral("hunter2")));

        dialog.record_entry->setText(QStringLiteral("postgresql://st@db.factory/updates"));
        QVERIFY(ok->isEnabled());
        QVERIFY(!dialog.record_problem->isVisible());
        press(Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.settings().record_url, QStringLiteral("postgresql://st@db.factory/updates"));
    }

    // A hand-edited or damaged file: what cannot be read gives the default, a number out of range
    // its nearest end.
    void load_of_stored_values_data() {
        QTest::addColumn<QByteArray>("station"); // the [station] group's lines
        QTest::addColumn<StationSettings>("loaded");
        // These helpers build the expected settings: defaults with just the named fields changed,
        // so a row also fails if a stray line disturbs some other field.
        const auto per_adapter = [](int n) { return with([n](StationSettings& s) { s.per_adapter = n; }); };
        const auto return_seconds = [](int n) {
            return with([n](StationSettings& s) { s.return_seconds = n; });
        };
        const auto retries = [](int n) { return with([n](StationSettings& s) { s.retries = n; }); };
        const auto version = [](const char* v, bool skip) {
            return with([=](StationSettings& s) {
                s.expect_version = QString::fromLatin1(v);
                s.skip_current = skip;
            });
        };
        QTest::newRow("nothing stored") << QByteArray() << StationSettings{};
        // None of the three texts converts to a number, so all three fields fall back to their
        // defaults together.
        QTest::newRow("text for a number")
            << QByteArray("per_adapter=many\nreturn_seconds=soon\nretries=x\n") << StationSettings{};
        // 2.5 is neither rounded nor cut to 2. It counts as unreadable, so the default is
        // expected.
        QTest::newRow("fraction") << QByteArray("per_adapter=2.5\n") << StationSettings{};
        QTest::newRow("blank number") << QByteArray("per_adapter=\n") << StationSettings{};
        // The quotes keep the blanks in the value, so loading itself has to cope with them: " 8 "
        // gives 8.
        QTest::newRow("number with blanks") << QByteArray("per_adapter=\" 8 \"\n") << per_adapter(8);
        QTest::newRow("per_adapter too high") << QByteArray("per_adapter=17\n") << per_adapter(16);
        QTest::newRow("per_adapter too low") << QByteArray("per_adapter=0\n") << per_adapter(1);
        QTest::newRow("per_adapter negative") << QByteArray("per_adapter=-3\n") << per_adapter(1);
        // Too big for a 32-bit int, yet still a number: it must end at 16 like any other value
        // that is too high. Treating the failed conversion to int as unreadable text would give
        // the default instead.
        QTest::newRow("per_adapter beyond int") << QByteArray("per_adapter=99999999999\n") << per_adapter(16);
        QTest::newRow("return_seconds too high") << QByteArray("return_seconds=601\n") << return_seconds(600);
        QTest::newRow("return_seconds too low") << QByteArray("return_seconds=0\n") << return_seconds(1);
        QTest::newRow("retries too high") << QByteArray("retries=6\n") << retries(5);
        // Zero retries is a valid setting, so the lower end here is 0, while the other two numbers
        // stop at 1.
        QTest::newRow("retries negative") << QByteArray("retries=-1\n") << retries(0);
        QTest::newRow("check_return off")
            << QByteArray("check_return=false\n") << with([](StationSettings& s) { s.check_return = false; });
        QTest::newRow("check_return as 0")
            << QByteArray("check_return=0\n") << with([](StationSettings& s) { s.check_return = false; });
        // A version is given so that skipping would be allowed. The false can then only come from
        // "maybe" not being understood.
        QTest::newRow("skip not a yes or no")
            << QByteArray("expect_version=1.0\nskip_current=maybe\n") << version("1.0", false);
        QTest::newRow("skip as 1") << QByteArray("expect_version=1.0\nskip_current=1\n")
                                   << version("1.0", true);
        // Skipping needs a version to compare with, so a stored true is dropped when there is
        // none. The next row shows that a version of blanks counts as none.
        QTest::newRow("skip without version") << QByteArray("skip_current=true\n") << StationSettings{};
        QTest::newRow("skip with blank version")
            << QByteArray("expect_version=\"   \"\nskip_current=true\n") << StationSettings{};
        // Blanks around the version are trimmed, and what remains is enough for skipping to stay
        // on.
        QTest::newRow("version with spaces")
            << QByteArray("expect_version=\"  3.0.1 \"\nskip_current=true\n") << version("3.0.1", true);
        // Four entries come down to two: the blank one is dropped, the second hci0 is a repeat,
        // and the order of first appearance is kept.
        QTest::newRow("adapters with blanks and repeats")
            << QByteArray("adapters=hci0, \" \", hci0, hci1\n") << with([](StationSettings& s) {
                   s.adapters = {QStringLiteral("hci0"), QStringLiteral("hci1")};
               });
        QTest::newRow("one adapter") << QByteArray("adapters=hci3\n") << with([](StationSettings& s) {
            s.adapters = {QStringLiteral("hci3")};
        });
    }
    void load_of_stored_values() {
        QFETCH(QByteArray, station);
        QFETCH(StationSettings, loaded);
        const QSettings file(ini_file("[station]\n" + station), QSettings::IniFormat);
        // Guards the rows that expect defaults: a file that QSettings could not parse would also
        // load as defaults, and those rows would pass for the wrong reason.
        QCOMPARE(file.status(), QSettings::NoError);
        QCOMPARE(StationSettings::load(file), loaded);
    }

    // Left untouched, the dialog gives back what it was given, brought within the ranges.
    void shows_current_values_data() {
        QTest::addColumn<StationSettings>("current");
        QTest::addColumn<Adapters>("present");
        QTest::addColumn<StationSettings>("shown");
        // Both adapters start out checked, and settings() reports that as an empty list, the same
        // as the default it was given.
        QTest::newRow("defaults") << StationSettings{} << TWO_ADAPTERS << StationSettings{};
        QTest::newRow("every field changed") << changed() << TWO_ADAPTERS << changed();
        // The chosen hci1 is not present here. With a single adapter there is no list to choose
        // from, so the stored choice has to come back untouched.
        QTest::newRow("every field changed, one adapter")
            << changed() << Adapters{TWO_ADAPTERS[0]} << changed();
        // These values reach the dialog directly and not through load(), so the dialog must apply
        // the ranges itself: 40 becomes 16, 0 becomes 1 and 9 becomes 5.
        QTest::newRow("out of range") << with([](StationSettings& s) {
            s.per_adapter = 40;
            s.return_seconds = 0;
            s.retries = 9;
        }) << TWO_ADAPTERS << with([](StationSettings& s) {
            s.per_adapter = 16;
            s.return_seconds = 1;
            s.retries = 5;
        });
    }
    void shows_current_values() {
        QFETCH(StationSettings, current);
        QFETCH(Adapters, present);
        QFETCH(StationSettings, shown);
        const StationSettingsDialog dialog(current, present);
        QCOMPARE(dialog.settings(), shown);
        // The widgets are checked as well, because a dialog that merely handed back its input
        // would pass the comparison above.
        QCOMPARE(dialog.version_entry->text(), shown.expect_version);
        QCOMPARE(dialog.skip_box->isChecked(), shown.skip_current);
    }

    void edits_reach_settings() {
        StationSettingsDialog dialog(StationSettings{}, TWO_ADAPTERS);
        dialog.per_adapter_spin->setValue(2);
        dialog.check_box->setChecked(false);
        dialog.return_spin->setValue(90);
        // The blanks around this text and around the operator's name below are typed on purpose;
        // settings() is expected to trim both.
        dialog.version_entry->setText(QStringLiteral("  5.0  "));
        dialog.skip_box->setChecked(true);
        dialog.retries_spin->setValue(1);
        dialog.operator_entry->setText(QStringLiteral(" Line 4 "));
        // Both rows start checked because the default names no adapter. Unchecking row 1 leaves
        // hci0 as the only name in the result.
        dialog.adapters_list->item(1)->setCheckState(Qt::Unchecked);
        StationSettings expected;
        expected.per_adapter = 2;
        expected.adapters = {QStringLiteral("hci0")};
        expected.check_return = false;
        expected.return_seconds = 90;
        expected.expect_version = QStringLiteral("5.0");
        expected.skip_current = true;
        expected.retries = 1;
        expected.operator_name = QStringLiteral("Line 4");
        QCOMPARE(dialog.settings(), expected);
    }

    // Skipping is offered only with a version to compare against, and counts only then.
    void skip_follows_version_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("skip_enabled");
        QTest::addColumn<bool>("skip_current");
        QTest::newRow("a version") << QStringLiteral("1.2") << true << true;
        QTest::newRow("cleared") << QString() << false << false;
        QTest::newRow("blanks only") << QStringLiteral("   ") << false << false;
    }
    void skip_follows_version() {
        QFETCH(QString, typed);
        QFETCH(bool, skip_enabled);
        QFETCH(bool, skip_current);
        // changed() has a version and skipping switched on, so the box starts enabled and checked
        // and each row shows what the new text alone does.
        StationSettingsDialog dialog(changed(), {});
        QVERIFY(dialog.skip_box->isEnabled());
        // A text of blanks is trimmed to nothing, so it has to act like a cleared entry and not
        // like a version.
        dialog.version_entry->setText(typed);
        QCOMPARE(dialog.skip_box->isEnabled(), skip_enabled);
        QCOMPARE(dialog.settings().skip_current, skip_current);
        QVERIFY(dialog.skip_box->isChecked()); // kept for when a version is typed again
    }
    void skip_disabled_from_the_start_without_version() {
        const StationSettingsDialog dialog(StationSettings{}, {});
        // No text has been edited at this point, so the state must be set while the dialog is
        // built and not only in answer to a change of the version.
        QVERIFY(!dialog.skip_box->isEnabled());
    }

    // The time allowed matters only while the return is checked; it is kept while unchecked.
    void return_time_follows_check_data() {
        QTest::addColumn<bool>("checked");
        QTest::newRow("checked at first") << true;
        QTest::newRow("unchecked at first") << false;
    }
    void return_time_follows_check() {
        QFETCH(bool, checked);
        StationSettingsDialog dialog(with([&](StationSettings& s) {
                                         s.check_return = checked;
                                         s.return_seconds = 30;
                                     }),
                                     {});
        QCOMPARE(dialog.return_spin->isEnabled(), checked);
        // Each row flips the box once, so the two rows together cover switching the time off and
        // switching it on.
        dialog.check_box->toggle();
        QCOMPARE(dialog.return_spin->isEnabled(), !checked);
        QCOMPARE(dialog.settings().check_return, !checked);
        // Read after the flip, so in the row that starts checked the 30 comes from a disabled spin
        // box.
        QCOMPARE(dialog.settings().return_seconds, 30);
    }

    // The adapter list is there only when there is a choice; all checked means "every adapter".
    void adapter_choice_data() {
        QTest::addColumn<Adapters>("present");
        QTest::addColumn<QStringList>("current");
        QTest::addColumn<QList<int>>("unchecked"); // rows the user unchecks
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QStringList>("chosen");
        QTest::addColumn<bool>("ok_enabled");
        const AdapterInfo nameless{QString(), QStringLiteral("AA:BB:CC:DD:EE:09"), true};
        const QStringList none;
        // With no adapter present nothing can be picked, and the stored hci3 must survive: opening
        // and accepting the dialog with the hardware unplugged must not lose the choice.
        QTest::newRow("no adapter: kept") << Adapters{} << QStringList{QStringLiteral("hci3")} << QList<int>{}
                                          << false << QStringList{QStringLiteral("hci3")} << true;
        QTest::newRow("one adapter: kept")
            << Adapters{TWO_ADAPTERS[0]} << QStringList{QStringLiteral("hci1")} << QList<int>{} << false
            << QStringList{QStringLiteral("hci1")} << true;
        // An empty list stands for every adapter, so having all rows checked gives no names, not
        // both of them.
        QTest::newRow("two, all checked") << TWO_ADAPTERS << none << QList<int>{} << true << none << true;
        QTest::newRow("two, one unchecked")
            << TWO_ADAPTERS << none << QList<int>{0} << true << QStringList{QStringLiteral("hci1")} << true;
        // Nothing checked also gives an empty list, which would read as "every adapter". Disabling
        // OK is what keeps that opposite meaning from being accepted.
        QTest::newRow("two, none checked")
            << TWO_ADAPTERS << none << QList<int>{0, 1} << true << none << false;
        QTest::newRow("current names one")
            << TWO_ADAPTERS << QStringList{QStringLiteral("hci1")} << QList<int>{} << true
            << QStringList{QStringLiteral("hci1")} << true;
        // Matching by address ignores case: the stored lower-case address checks row 0. The result
        // then uses the adapter's name, hci0, in place of the address.
        QTest::newRow("current names one by its address")
            << TWO_ADAPTERS << QStringList{QStringLiteral("aa:bb:cc:dd:ee:01")} << QList<int>{} << true
            << QStringList{QStringLiteral("hci0")} << true;
        // hci7 has no row, so it drops out once the list is in use, while hci0 stays checked.
        // Compare the first two rows, where no list is shown and absent names are kept.
        QTest::newRow("current names one gone")
            << TWO_ADAPTERS << QStringList{QStringLiteral("hci7"), QStringLiteral("hci0")} << QList<int>{}
            << true << QStringList{QStringLiteral("hci0")} << true;
        // Unchecking row 1 leaves the adapter without a name as the single choice, and its address
        // has to stand in for the name in the settings.
        QTest::newRow("nameless adapter goes by its address")
            << Adapters{nameless, TWO_ADAPTERS[1]} << none << QList<int>{1} << true
            << QStringList{QStringLiteral("AA:BB:CC:DD:EE:09")} << true;
    }
    void adapter_choice() {
        QFETCH(Adapters, present);
        QFETCH(QStringList, current);
        QFETCH(QList<int>, unchecked);
        QFETCH(bool, shown);
        QFETCH(QStringList, chosen);
        QFETCH(bool, ok_enabled);
        StationSettingsDialog dialog(with([&](StationSettings& s) { s.adapters = current; }), present);
        // Applied on top of the checks that `current` produced, just as a user would change them.
        // Rows without a list to show leave `unchecked` empty.
        for (int row : unchecked) {
            dialog.adapters_list->item(row)->setCheckState(Qt::Unchecked);
        }
        // The label must disappear along with the list; otherwise a caption with nothing beside it
        // would remain.
        QLabel* label = label_of(dialog, dialog.adapters_list);
        QVERIFY(label != nullptr);
        // The dialog is never shown in this test, so isVisible() would be false in every row.
        // isVisibleTo() tells whether the list would appear if the dialog were shown.
        QCOMPARE(dialog.adapters_list->isVisibleTo(&dialog), shown);
        QCOMPARE(label->isVisibleTo(&dialog), shown);
        QCOMPARE(dialog.settings().adapters, chosen);
        QCOMPARE(dialog.buttons->button(QDialogButtonBox::Ok)->isEnabled(), ok_enabled);
    }
    void adapter_items_show_name_and_address() {
        const AdapterInfo nameless{QString(), QStringLiteral("AA:BB:CC:DD:EE:09"), true};
        // The second adapter has no name, so its line is the bare address, without an empty name
        // or brackets around it.
        const StationSettingsDialog dialog(StationSettings{}, {TWO_ADAPTERS[0], nameless});
        QCOMPARE(dialog.adapters_list->count(), 2);
        QCOMPARE(dialog.adapters_list->item(0)->text(), QStringLiteral("hci0 (AA:BB:CC:DD:EE:01)"));
        QCOMPARE(dialog.adapters_list->item(1)->text(), QStringLiteral("AA:BB:CC:DD:EE:09"));
    }

    // Tab visits every control in the order of the layout and comes round again; Shift+Tab goes
    // the same way back. A control that is off (the time without the return check) is passed over.
    void tab_order_data() {
        QTest::addColumn<bool>("backwards");
        QTest::addColumn<bool>("check_return");
        QTest::newRow("Tab") << false << true;
        QTest::newRow("Shift+Tab") << true << true;
        QTest::newRow("Tab, no return check") << false << false;
    }
    void tab_order() {
        QFETCH(bool, backwards);
        QFETCH(bool, check_return);
        StationSettingsDialog dialog(
            with([&](StationSettings& s) { s.check_return = check_return; }, changed()), TWO_ADAPTERS);
        QVERIFY(show_active(&dialog));
        QList<QWidget*> expected = controls_in_order(dialog);
        QCOMPARE(expected.size(), 12);
        if (!check_return) {
            expected.removeOne(dialog.return_spin);
        }
        if (backwards) {
            std::reverse(expected.begin() + 1, expected.end()); // from the first control, back to the buttons
        }
        expected << expected.first();                         // and round again
        QCOMPARE(focused_control(), dialog.per_adapter_spin); // where the dialog opens
        QList<QWidget*> seen{focused_control()};
        for (qsizetype i = 1; i < expected.size(); ++i) {
            press(Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
            seen << focused_control();
        }
        QCOMPARE(seen, expected);
    }

    // Each label's (and check box's) Alt+letter reaches its control, and no letter is used twice,
    // OK and Cancel included where the platform gives them one.
    void alt_letters_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("control"); // the accessible name
        QTest::newRow("U") << int(Qt::Key_U) << QStringLiteral("Updates at once per adapter");
        QTest::newRow("A") << int(Qt::Key_A) << QStringLiteral("Adapters");
        QTest::newRow("B") << int(Qt::Key_B) << QStringLiteral("Check that each device comes back");
        QTest::newRow("W") << int(Qt::Key_W) << QStringLiteral("Within");
        QTest::newRow("E") << int(Qt::Key_E) << QStringLiteral("Expected firmware version");
        QTest::newRow("S") << int(Qt::Key_S)
                           << QStringLiteral("Skip devices that already run the expected version");
        QTest::newRow("R") << int(Qt::Key_R) << QStringLiteral("Retries after a lost link");
        QTest::newRow("P") << int(Qt::Key_P) << QStringLiteral("Operator");
        QTest::newRow("H") << int(Qt::Key_H) << QStringLiteral("Shared record");
        QTest::newRow("F") << int(Qt::Key_F) << QStringLiteral("Ask for a fast link while updating");
    }
    void alt_letters() {
        QFETCH(int, key);
        QFETCH(QString, control);
        // The time and skipping are on, so that their letters can reach them.
        StationSettingsDialog dialog(with([](StationSettings& s) { s.check_return = true; }, changed()),
                                     TWO_ADAPTERS);
        QVERIFY(show_active(&dialog));
        // Starting elsewhere than the control sought.
        QWidget* start =
            key == Qt::Key_R ? static_cast<QWidget*>(dialog.per_adapter_spin) : dialog.retries_spin;
        start->setFocus(Qt::TabFocusReason);
        press(key, Qt::AltModifier);
        QWidget* reached = focused_control();
        QVERIFY(reached != nullptr);
        QCOMPARE(reached->accessibleName(), control);
    }
    void alt_letters_do_not_clash() {
        const StationSettingsDialog dialog(changed(), TWO_ADAPTERS);
        QStringList texts;
        for (const QLabel* label : dialog.findChildren<QLabel*>()) {
            texts << label->text();
        }
        for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
            texts << button->text();
        }
        QMap<QChar, QString> used;
        for (const QString& text : texts) {
            const QKeySequence letter = QKeySequence::mnemonic(text);
            if (letter.isEmpty()) {
                continue;
            }
            const QChar key = QChar(letter[0].key()).toUpper();
            QVERIFY2(!used.contains(key), qPrintable(text + QStringLiteral(" and ") + used.value(key)));
            used.insert(key, text);
        }
        QVERIFY(used.size() >= 7); // every label and check box has one
    }

    // A whole edit without the mouse: arrows, Space and typing, then Enter.
    void keyboard_alone() {
        StationSettingsDialog dialog(StationSettings{}, TWO_ADAPTERS);
        QVERIFY(show_active(&dialog));
        // No control is clicked or focused by hand first: the dialog is relied on to open with the
        // focus in its first spin box.
        press(Qt::Key_Up); // updates at once: 4 -> 5
        press(Qt::Key_Tab);
        // Space acts on the list's current row, which is the first one when the focus arrives.
        // That leaves hci1 as the only adapter checked.
        press(Qt::Key_Space); // unchecks the first adapter
        press(Qt::Key_Tab);
        press(Qt::Key_Space); // no return check, so the time is passed over
        press(Qt::Key_Tab);
        // A single Tab from the check box lands here because the time was disabled just before.
        // The check also makes sure that the typing below goes into the version entry.
        QCOMPARE(focused_control(), dialog.version_entry);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("2.1.0"));
        press(Qt::Key_Tab);
        // The box was disabled when the dialog opened. Had typing not enabled it, Tab would have
        // gone past it and the Space below would have landed on another control.
        QCOMPARE(focused_control(), dialog.skip_box); // on once a version is typed
        press(Qt::Key_Space);
        press(Qt::Key_Tab);
        press(Qt::Key_Up);
        press(Qt::Key_Up); // retries: 0 -> 2
        // Pressed in the retries spin box, so Enter has to reach the OK button from there rather
        // than stay with the spin box.
        press(Qt::Key_Return);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        StationSettings expected;
        expected.per_adapter = 5;
        expected.adapters = {QStringLiteral("hci1")};
        expected.check_return = false;
        expected.expect_version = QStringLiteral("2.1.0");
        expected.skip_current = true;
        expected.retries = 2;
        // The dialog is only hidden by now, not destroyed, so its controls can still be read.
        // Fields not named above must still hold their defaults.
        QCOMPARE(dialog.settings(), expected);
    }

    // Enter accepts and Esc cancels from wherever the focus is; Enter does nothing while no
    // adapter is checked.
    void keys_that_close_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("focus"); // the focused control's accessible name
        QTest::addColumn<bool>("no_adapter");
        QTest::addColumn<int>("result"); // -1: still open
        // QDialog uses 1 for Accepted and 0 for Rejected, which leaves -1 free to mean "still
        // open" in the table.
        const int accepted = QDialog::Accepted;
        const int rejected = QDialog::Rejected;
        const QString spin = QStringLiteral("Updates at once per adapter");
        const QString list = QStringLiteral("Adapters");
        const QString entry = QStringLiteral("Expected firmware version");
        const QString box = QStringLiteral("Skip devices that already run the expected version");
        QTest::newRow("Return in a spin box") << int(Qt::Key_Return) << spin << false << accepted;
        QTest::newRow("Return in the adapter list") << int(Qt::Key_Return) << list << false << accepted;
        QTest::newRow("Return in the version") << int(Qt::Key_Return) << entry << false << accepted;
        QTest::newRow("keypad Enter on a check box") << int(Qt::Key_Enter) << box << false << accepted;
        QTest::newRow("Esc in the version") << int(Qt::Key_Escape) << entry << false << rejected;
        QTest::newRow("Esc in the adapter list") << int(Qt::Key_Escape) << list << false << rejected;
        // The same focus and key as in "Return in the version", so the missing adapter alone
        // accounts for the different outcome. The next row shows that Esc still works in that
        // state.
        QTest::newRow("Return, no adapter checked") << int(Qt::Key_Return) << entry << true << -1;
        QTest::newRow("Esc, no adapter checked") << int(Qt::Key_Escape) << entry << true << rejected;
    }
    void keys_that_close() {
        QFETCH(int, key);
        QFETCH(QString, focus);
        QFETCH(bool, no_adapter);
        QFETCH(int, result);
        StationSettingsDialog dialog(changed(), TWO_ADAPTERS);
        if (no_adapter) {
            dialog.adapters_list->item(1)->setCheckState(Qt::Unchecked); // hci1, the one checked
        }
        QVERIFY(show_active(&dialog));
        for (QWidget* control : controls_in_order(dialog)) {
            // Finds the control by the name a screen reader would use, which keeps pointers out of
            // the table, whose rows are made before any dialog exists.
            if (control->accessibleName() == focus) {
                control->setFocus(Qt::TabFocusReason);
            }
        }
        // If no control had that name, the loop would leave the focus where it was; this stops the
        // row from testing the key in the wrong place.
        QCOMPARE(focused_control()->accessibleName(), focus);
        press(key);
        QCOMPARE(dialog.isVisible(), result == -1);
        // The result code says something only once the dialog has closed, so it is left alone when
        // the dialog should still be open.
        if (result != -1) {
            QCOMPARE(dialog.result(), result);
        }
    }

    // What a screen reader announces for each control.
    void accessible_names_data() {
        QTest::addColumn<int>("index"); // in controls_in_order()
        QTest::addColumn<QString>("name");
        // The position here is the index into controls_in_order(), so these names must follow the
        // dialog's layout from the top. A control inserted among them shifts every name after it.
        const QStringList names = {QStringLiteral("Updates at once per adapter"),
                                   QStringLiteral("Adapters"),
                                   QStringLiteral("Check that each device comes back"),
                                   QStringLiteral("Within"),
                                   QStringLiteral("Expected firmware version"),
                                   QStringLiteral("Skip devices that already run the expected version"),
                                   QStringLiteral("Retries after a lost link")};
        for (int i = 0; i < names.size(); ++i) {
            QTest::newRow(qPrintable(names[i])) << i << names[i];
        }
    }
    void accessible_names() {
        QFETCH(int, index);
        QFETCH(QString, name);
        StationSettingsDialog dialog(changed(), TWO_ADAPTERS);
        // Shown before controls_in_order() is called, because that function sorts the buttons by
        // their laid-out positions.
        QVERIFY(show_active(&dialog));
        // Qt keeps ownership of the interface, so it is not deleted here. The pointer is null for
        // an object that offers none.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(controls_in_order(dialog)[index]);
        QVERIFY(iface != nullptr);
        QCOMPARE(iface->text(QAccessible::Name), name);
    }
    void accessible_extras() {
        StationSettingsDialog dialog(changed(), TWO_ADAPTERS);
        QVERIFY(show_active(&dialog));
        // The unit of the return time, which the suffix alone shows only to the eye.
        QAccessibleInterface* time = QAccessible::queryAccessibleInterface(dialog.return_spin);
        QVERIFY(time != nullptr);
        // Looks for "second" alone, so the wording around it can change, and the plural fits as
        // well.
        QVERIFY(time->text(QAccessible::Description).contains(QStringLiteral("second")));
        // Each adapter reads as its line, with whether it is checked.
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(dialog.adapters_list);
        QVERIFY(list != nullptr);
        QStringList read;
        // A list's accessible children need not all be rows, so anything that is missing or has
        // another role is passed over.
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface* item = list->child(i);
            if (item != nullptr && item->role() == QAccessible::ListItem) {
                // The check state is added to the text as " +", so a single comparison covers the
                // names, their order and which rows are checked.
                read << item->text(QAccessible::Name) +
                            (item->state().checked ? QStringLiteral(" +") : QString());
            }
        }
        // changed() picks hci1 alone, so the first line comes without the mark and the second with
        // it.
        QCOMPARE(read, (QStringList{QStringLiteral("hci0 (AA:BB:CC:DD:EE:01)"),
                                    QStringLiteral("hci1 (AA:BB:CC:DD:EE:02) +")}));
    }
};

QTEST_MAIN(TestStationSettings)
#include "test_station_settings.moc"
