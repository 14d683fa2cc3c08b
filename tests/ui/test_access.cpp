// The window with the keyboard alone and through Qt's accessibility interfaces, as a screen
// reader sees it.
#include "simulator/simulated_central.h"
#include "support/keyboard.h"
#include "support/window_fixture.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/port_spin_box.h"
#include "ui/simple_prompt.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using orvi::simulator::SimulatedCentral;
using orvi::ui::App;

namespace {

// Upper bound, in milliseconds, for one whole update. The waits that take it return as soon as
// their condition holds, so a generous figure costs time only when something fails.
constexpr int FLOW_TIMEOUT_MS = 15000;

// A window over a simulated central, with its dialogs answered by the test.
struct Fixture : orvi::test::WindowFixture {
    // Usable while `app` exists: the window destroys the central, and with it the record that the
    // tests read through this pointer.
    SimulatedCentral* central; // owned by the window

    // Delegates so that the plain pointer has a name before ownership goes to the base class; the
    // private constructor then uses it twice.
    Fixture() : Fixture(new SimulatedCentral) {}

private:
    // The base is built before the members, so the unique_ptr has already been given away when
    // `central` is set. Copying `raw` still works then, while reading the unique_ptr would not.
    explicit Fixture(SimulatedCentral* raw)
        : WindowFixture(std::unique_ptr<orvi::ble::Central>(raw), orvi::test::quick_limits(),
                        std::chrono::milliseconds(30)),
          central(raw) {}
};

// Shows `window` and makes it the active one, so that keys go where the focus is.
bool show_active(QWidget* window) {
    // The order matters: a window must be shown before it can become active, and QApplication has
    // no focus widget until one is active. False means the window system did not activate it in
    // time.
    window->show();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

// Null both for a widget without an accessible interface and for one whose interface carries no
// value. Qt keeps the interface object itself, so callers test the pointer but do not delete it.
QAccessibleValueInterface* value_of(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface != nullptr ? iface->valueInterface() : nullptr;
}

using orvi::test::focused_control;
using orvi::test::press;

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot with the same name and
// `_data` adds rows. Tests build their own window, so focus, text and port from one row do not
// reach the next.
class TestAccess : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private Q_SLOTS:
    // Runs before the tests; when it fails, Qt Test does not go on to them, so they can rely on
    // the folder.
    void initTestCase() {
        QVERIFY(_dir.isValid());
    }

    // The value a screen reader reads is the number the field shows, also outside the arrows' range.
    void port_accessible_value_data() {
        QTest::addColumn<QString>("typed"); // "<start>": nothing typed; "<up>": the Up arrow key
        // A QVariant rather than an int, so that a row can expect "no number": the row "x" holds
        // an invalid variant, which differs from the valid 0 of the row "typed 0".
        QTest::addColumn<QVariant>("value");
        QTest::newRow("at start") << QStringLiteral("<start>") << QVariant(1);
        QTest::newRow("typed 7") << QStringLiteral("7") << QVariant(7);
        QTest::newRow("typed 42, outside the arrows") << QStringLiteral("42") << QVariant(42);
        QTest::newRow("typed 0") << QStringLiteral("0") << QVariant(0);
        QTest::newRow("Up arrow") << QStringLiteral("<up>") << QVariant(2);
        QTest::newRow("not a number") << QStringLiteral("x") << QVariant();
    }
    void port_accessible_value() {
        QFETCH(QString, typed);
        QFETCH(QVariant, value);
        Fixture f;
        auto* spin = f.app->port_spin;
        // The port field is disabled while the device is the destination, and a disabled widget
        // takes no keys.
        QTest::mouseClick(f.app->sensor_radio, Qt::LeftButton);
        if (typed == QLatin1String("<up>")) {
            // Keys go to the inner line edit, as they do for a user, and not to the spin box
            // around it. From the starting 1, one step up gives 2.
            QTest::keyClick(spin->entry(), Qt::Key_Up);
        } else if (typed != QLatin1String("<start>")) {
            // Selects the starting "1" so that typing replaces it; otherwise the new digits would
            // join it and "7" would no longer read as 7.
            spin->entry()->selectAll();
            QTest::keyClicks(spin->entry(), typed);
        }
        QAccessibleValueInterface* iface = value_of(spin);
        QVERIFY(iface != nullptr);
        QCOMPARE(iface->currentValue(), value);
        // The range stays 1 to 10 in every row, also in the one whose current value is 42: it
        // describes the arrows and does not limit what can be typed.
        QCOMPARE(iface->minimumValue(), QVariant(1));
        QCOMPARE(iface->maximumValue(), QVariant(10));
        // What is announced has to agree with what the window itself would use: "x" gives an
        // invalid variant on one side and nullopt on the other, while "0" is a number on both.
        QCOMPARE(spin->port(), value.isValid() ? std::optional<int>(value.toInt()) : std::nullopt);
    }

    // A value set through the accessibility interface is what the field shows and what is sent.
    void port_set_through_accessibility_is_sent_data() {
        QTest::addColumn<QVariant>("set");
        QTest::addColumn<int>("sent");
        QTest::newRow("3") << QVariant(3) << 3;
        QTest::newRow("42, outside the arrows") << QVariant(42) << 42;
        QTest::newRow("as text") << QVariant(QStringLiteral("5")) << 5;
        // The refused text leaves the starting port, so 1 is both shown and sent.
        QTest::newRow("not a number changes nothing") << QVariant(QStringLiteral("x")) << 1;
    }
    void port_set_through_accessibility_is_sent() {
        QFETCH(QVariant, set);
        QFETCH(int, sent);
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("fw.enc"));
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Filler: the update needs an image that is not empty, and this test compares the port
        // alone.
        file.write(QByteArray(700, 'x'));
        // Closing writes out what QFile still buffers; the updater opens the same path later and
        // must find all 700 bytes.
        file.close();

        Fixture f;
        QTest::mouseClick(f.app->sensor_radio, Qt::LeftButton);
        QAccessibleValueInterface* iface = value_of(f.app->port_spin);
        QVERIFY(iface != nullptr);
        iface->setCurrentValue(set);
        // The number is followed through three places: the interface reads it back, the field
        // shows it as text and, after the update below, the simulated device has received it.
        QCOMPARE(iface->currentValue(), QVariant(sent));
        QCOMPARE(f.app->port_spin->entry()->text(), QString::number(sent));

        const QString address = f.central->first_address();
        // No scan has run, so no device is selected and the window asks for an address; this is
        // the answer it gets.
        f.dialogs->text_answers = {address};
        f.app->fw_entry->setText(image);
        QVERIFY(f.update_and_wait(FLOW_TIMEOUT_MS));
        QCOMPARE(f.dialogs->shown.back().title, QStringLiteral("Done"));
        QCOMPARE(f.central->device(address).start_port, sent);
    }

    void accessible_names_data() {
        // Rows name the widget by text because the widgets do not exist yet when the rows are
        // made; the test looks the name up in its own window.
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("name");
        QTest::newRow("image path") << QStringLiteral("fw_entry") << QStringLiteral("Firmware Image");
        QTest::newRow("port") << QStringLiteral("port_spin") << QStringLiteral("Port");
        QTest::newRow("part number") << QStringLiteral("part_entry") << QStringLiteral("Part Number");
        QTest::newRow("device list") << QStringLiteral("devices_list") << QStringLiteral("Devices");
        QTest::newRow("log area") << QStringLiteral("log_text") << QStringLiteral("Logs");
    }
    void accessible_names() {
        QFETCH(QString, widget);
        QFETCH(QString, name);
        Fixture f;
        App& app = *f.app;
        const QHash<QString, QWidget*> widgets = {
            {QStringLiteral("fw_entry"), app.fw_entry},         {QStringLiteral("port_spin"), app.port_spin},
            {QStringLiteral("part_entry"), app.part_entry},     {QStringLiteral("devices_list"), app.devices_list},
            {QStringLiteral("log_text"), app.log_text},
        };
        // An unknown name yields a null widget, for which Qt returns no interface, so a mistyped
        // row fails at the next check.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widgets.value(widget));
        QVERIFY(iface != nullptr);
        QCOMPARE(iface->text(QAccessible::Name), name);
    }

    // Tab visits every control that can take the focus in the order of the layout, leaves the log
    // area and comes round again; Shift+Tab goes the same way back.
    void tab_order_data() {
        QTest::addColumn<bool>("sensor");
        QTest::addColumn<QStringList>("order");
        // The sensor's two fields sit between head and tail, so both rows share one description of
        // the layout: 9 stops for the device, 11 for the sensor.
        const QStringList head = {QStringLiteral("scan_btn"), QStringLiteral("devices_list")};
        const QStringList tail = {QStringLiteral("fw_entry"),   QStringLiteral("browse_btn"),
                                  QStringLiteral("dest_radio"), QStringLiteral("update_btn"),
                                  QStringLiteral("clear_btn"),  QStringLiteral("quit_btn"),
                                  QStringLiteral("log_text")};
        QTest::newRow("device: the sensor fields are skipped") << false << head + tail;
        QTest::newRow("sensor") << true
                                << head + QStringList{QStringLiteral("port_spin"), QStringLiteral("part_entry")} + tail;
    }
    void tab_order() {
        QFETCH(bool, sensor);
        QFETCH(QStringList, order);
        Fixture f;
        App& app = *f.app;
        (sensor ? app.sensor_radio : app.device_radio)->setChecked(true);
        // Both radio buttons carry the name "dest_radio": Tab enters such a group at its checked
        // button, which differs between the two rows.
        const QHash<QWidget*, QString> names = {
            {app.scan_btn, QStringLiteral("scan_btn")},     {app.devices_list, QStringLiteral("devices_list")},
            {app.port_spin, QStringLiteral("port_spin")},   {app.part_entry, QStringLiteral("part_entry")},
            {app.fw_entry, QStringLiteral("fw_entry")},     {app.browse_btn, QStringLiteral("browse_btn")},
            {app.device_radio, QStringLiteral("dest_radio")}, {app.sensor_radio, QStringLiteral("dest_radio")},
            {app.update_btn, QStringLiteral("update_btn")}, {app.clear_btn, QStringLiteral("clear_btn")},
            {app.quit_btn, QStringLiteral("quit_btn")},     {app.log_text, QStringLiteral("log_text")},
        };
        QVERIFY(show_active(&app));
        // Starts at the Scan button and notes the focus before each key press. It takes one more
        // note than there are controls, 10 for the device's 9, so that the last one shows where
        // the round closes.
        const auto walk = [&](Qt::KeyboardModifiers modifiers) {
            app.scan_btn->setFocus(Qt::TabFocusReason);
            QStringList seen;
            for (int i = 0; i <= order.size(); ++i) {
                // A stop at a widget outside the table appears as "?" and so breaks the comparison
                // instead of being passed over.
                seen << names.value(focused_control(), QStringLiteral("?"));
                press(Qt::Key_Tab, modifiers);
            }
            return seen;
        };
        QCOMPARE(walk(Qt::NoModifier), order + QStringList{order.front()});
        QStringList back = order;
        // The first control stays in front, as both walks begin there. For a, b, c, d the way back
        // is a, d, c, b, and then a again.
        std::reverse(back.begin() + 1, back.end());
        QCOMPARE(walk(Qt::ShiftModifier), back + QStringList{order.front()});
        QVERIFY(!app.log_text->toPlainText().contains(QLatin1Char('\t'))); // Tab typed nothing there
    }

    // A whole update without the mouse, through the real dialogs: type the image path, Tab to
    // Update, Space, type the address and Return, Return on the outcome box.
    void keyboard_only_update() {
        const QByteArray image(3000, 'k');
        const QString path = _dir.filePath(QStringLiteral("fw.enc"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();

        // The window takes ownership below; this pointer stays valid as long as `app` does, which
        // is to the end of the test.
        auto* central = new SimulatedCentral;
        const QString address = central->first_address();
        App app(std::unique_ptr<orvi::ble::Central>(central), std::make_unique<orvi::ui::WidgetDialogs>());
        app.tuning().run_limits = orvi::test::quick_limits();
        QVERIFY(show_active(&app));

        // Gives up after 20 presses, more than the 9 stops of a full round for the device, so an
        // unreachable control makes the test fail rather than loop for ever.
        const auto tab_to = [&](QWidget* target) {
            for (int i = 0; i < 20 && focused_control() != target; ++i) {
                press(Qt::Key_Tab);
            }
            return focused_control() == target;
        };
        QVERIFY(tab_to(app.fw_entry));
        // Typed at whatever holds the focus, not at the field by name: had Tab stopped elsewhere,
        // the path would be missing from the field.
        QTest::keyClicks(QApplication::focusWidget(), path);
        QCOMPARE(app.fw_path_var(), path);
        QVERIFY(tab_to(app.update_btn));

        // Answers each modal dialog as a keyboard user does: once it has the focus, keys go there.
        QStringList seen;
        QTimer keyboard_user;
        keyboard_user.setInterval(20);
        int waited = 0;
        connect(&keyboard_user, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            QWidget* focus = QApplication::focusWidget();
            if (modal == nullptr || !modal->isVisible()) {
                return;
            }
            if (focus == nullptr || focus->window() != modal) {
                // The equality holds at one tick only, so a dialog without focus is noted once
                // even if closing it takes further ticks.
                if (++waited == 100) { // 2 s: the dialog never took the focus
                    seen << QStringLiteral("no focus in ") + modal->windowTitle();
                    modal->close(); // so that a failure cannot hang the test
                }
                return;
            }
            // The next dialog gets its own full waiting time.
            waited = 0;
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                // Noted before Return is sent, while the box is still open and its texts can be
                // read.
                seen << box->windowTitle() + QStringLiteral(": ") + box->text();
            } else {
                seen << modal->windowTitle();
                QTest::keyClicks(focus, address);
            }
            QTest::keyClick(focus, Qt::Key_Return);
        });
        // Started before Space: a modal dialog that runs its own event loop inside the key press
        // would otherwise have nobody to answer it, and the press would not return.
        keyboard_user.start();
        press(Qt::Key_Space);
        // Two notes are not enough, since the second is made before its box closes; the test also
        // waits until no modal window is left.
        QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 2 && QApplication::activeModalWidget() == nullptr, FLOW_TIMEOUT_MS);
        keyboard_user.stop();
        // A dialog that never took the focus has left a "no focus in" entry here, so the
        // comparison fails and names it.
        QCOMPARE(seen, (QStringList{QStringLiteral("Device MAC address"),
                                    QStringLiteral("Done: Firmware update sequence finished. Device may reboot.")}));
        QCOMPARE(central->device(address).image, image);
        QCOMPARE(app.progress->value(), 100);
    }
};

QTEST_MAIN(TestAccess)
#include "test_access.moc"
