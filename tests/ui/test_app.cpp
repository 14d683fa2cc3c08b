/*
 * Drives the updater's window against simulated Bluetooth devices, from scan and request checks to
 * the update, its log file, quitting and the check that the device returns. A test builds a
 * Fixture, fills the queues that answer the dialogs, clicks, and then reads the dialogs shown, the
 * log view and the simulated device's record. Where that record is read after the window is
 * destroyed, the test owns the central and lends it through BorrowedCentral. Log file and settings
 * belong to the whole process, so `cleanup` resets them after each row. Log lines reach the view
 * with a delay, hence the repeated checks on its text.
 */
#include "simulator/simulated_central.h"
#include "support/folder_contents.h"
#include "support/borrowed_central.h"
#include "support/private_home.h"
#include "support/window_fixture.h"
#include "support/log_capture.h"
#include "runtime/log_file.h"
#include "ui/app.h"
#include "ui/port_spin_box.h"

#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QHash>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>

#include <QCoro/QCoroTimer>

using namespace std::chrono_literals;
using orvi::simulator::SimFault;
using orvi::simulator::SimStep;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;
using orvi::ui::App;

namespace {

// The widget a drag over `under` goes to: the first one up the parents that takes drops, as Qt
// chooses it.
QWidget* drop_target(QWidget* under) {
    // Climbs until a widget takes drops. The result is null once the climb passes the top-level
    // window, and drag_and_drop needs a real target, so something above `under` has to accept
    // drops.
    while (under != nullptr && !under->acceptDrops()) {
        under = under->parentWidget();
    }
    return under;
}

// Drags `mime` over `under` and drops it there; true when the drag was accepted on entering.
bool drag_and_drop(QWidget* under, QMimeData* mime) {
    // Sends the drop even when the entering drag was refused. A row that expects a refusal thereby
    // also shows that a drop arriving all the same changes nothing. The result reflects the
    // entering event alone.
    QWidget* target = drop_target(under);
    const QPoint at(2, 2);
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    return enter.isAccepted();
}

// Upper bound in milliseconds for one update, long enough for the deliberately slowed ones; a wait
// ends as soon as its condition holds.
constexpr int FLOW_TIMEOUT_MS = 15000;

// A central whose scan cannot run.
class BrokenCentral final : public orvi::ble::Central {
public:
    // The co_await makes this a coroutine, so the exception is stored in the task and reaches
    // whoever awaits it. In a plain function it would be thrown straight at the caller, before any
    // task existed.
    QCoro::Task<std::vector<orvi::ble::DiscoveredDevice>> discover_on(QString, std::chrono::milliseconds) override {
        co_await QCoro::sleepFor(1ms);
        throw orvi::ble::BleError("Bluetooth adapter is powered off");
    }
    QCoro::Task<std::unique_ptr<orvi::ble::Connection>> connect_via(QString, QString, std::chrono::milliseconds) override {
        co_await QCoro::sleepFor(1ms);
        throw orvi::ble::BleError("Bluetooth adapter is powered off");
    }
    // Nothing to end: both operations finish by themselves after their 1 ms sleep.
    void shutdown() override {}
};

using orvi::test::BorrowedCentral;

// A window over a simulated central (or the given one), with its dialogs answered by the test.
struct Fixture : orvi::test::WindowFixture {
    SimulatedCentral* central = nullptr; // owned by the window; null for another kind of central

    // std::move is only a cast here and the private constructor takes a reference, so the pointer
    // is still in `c` whichever argument is evaluated first. With a by-value parameter, `c.get()`
    // could run after the move and give null.
    explicit Fixture(std::unique_ptr<orvi::ble::Central> c = std::make_unique<SimulatedCentral>())
        : Fixture(c.get(), std::move(c)) {}

    // This and the update wait below put this file's time limits on the base's functions; a scan
    // gets 5 s.
    bool scan() { return WindowFixture::scan(5000); }
    // Rows count from 0 in the order the scan listed the devices. Selecting a row is what spares
    // an update the address prompt.
    void select_line(int row) { app->devices_list->setCurrentRow(row); }
    bool update_and_wait() { return WindowFixture::update_and_wait(FLOW_TIMEOUT_MS); }

private:
    // Takes the central by reference so that `raw` is read before the window takes it.
    Fixture(orvi::ble::Central* raw, std::unique_ptr<orvi::ble::Central>&& c)
        : WindowFixture(std::move(c), orvi::test::quick_limits(), 30ms),
          central(dynamic_cast<SimulatedCentral*>(raw)) {}
};

} // namespace

// Qt Test runs each private slot as a test, once per row of its `_data` slot. The tests share the
// image file, which they only read, and the scratch folder; each builds its own window, so no
// selection, text or dialog queue carries over.
class TestApp : public QObject {
    Q_OBJECT

    orvi::test::PrivateHome _home; // the settings' test mode keeps them under HOME

    // Lives as long as the test object, so files made by one row are still there for the next.
    // Tests that reuse a name therefore remove, truncate or accept the old file.
    QTemporaryDir _dir;
    QString _image_path;
    QByteArray _image;

    // A sparse file of 40 MiB, above the updater's limit.
    QString _large_image_path() {
        // Resizing sets the length without writing the data: 40 * 1024 * 1024 = 41943040 bytes
        // that take next to no room on file systems with sparse files.
        const QString path = _dir.filePath(QStringLiteral("large.enc"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(40 * 1024 * 1024)) {
            // A helper that returns a value cannot use QVERIFY, which leaves its function with a
            // bare return, so a failure ends the whole program here.
            qFatal("cannot make %s", qPrintable(path));
        }
        return path;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        // The remembered image folder goes to a settings file of the test's own.
        QStandardPaths::setTestModeEnabled(true);
        // `cleanup` builds QSettings without arguments, and that form takes its organization from
        // the application, so the name must be set before the first use.
        QCoreApplication::setOrganizationName(QStringLiteral("ORVI test"));
        // Has to come before any settings object is made, since the path does not change for
        // objects that already exist.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _dir.filePath(QStringLiteral("settings")));
        _image = QByteArray(3000, '\0');
        for (int i = 0; i < _image.size(); ++i) {
            // The bytes begin 3, 10, 17 and wrap after 255 to 6. As 7 is odd, the pattern repeats
            // only every 256 bytes, so a frame that is lost, doubled or out of place shows up when
            // images are compared.
            _image[i] = char((i * 7 + 3) & 0xFF);
        }
        _image_path = _dir.filePath(QStringLiteral("fw.enc"));
        // The file is closed, and its buffer written, when `f` goes out of scope at the end of
        // this function, before the first test reads it.
        QFile f(_image_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(_image);
    }

    // Runs after each row, also a failed one. Without it the next window would go on writing to
    // the previous row's log file, and the Browse dialog would start in a folder remembered from
    // another test.
    void cleanup() {
        orvi::set_log_file(nullptr);
        QSettings().remove(QLatin1String(orvi::ui::IMAGE_FOLDER_KEY));
    }

    void initial_state() {
        Fixture f;
        App& app = *f.app;
        QCOMPARE(app.windowTitle(), QStringLiteral("ORVI Kaleo Updater v1.2"));
        QCOMPARE(app.size(), QSize(980, 640));
        QCOMPARE(app.minimumSize(), QSize(900, 600));
        QCOMPARE(app.dest_var(), QStringLiteral("device"));
        QVERIFY(app.device_radio->isChecked());
        // The sensor's fields start with usable values although they are disabled, so choosing the
        // sensor gives a complete request once an image is set.
        QCOMPARE(app.port_var(), std::optional<int>(1));
        QVERIFY(!app.port_spin->isEnabled());
        QCOMPARE(app.part_entry->text(), QStringLiteral("1F0A33B702"));
        QVERIFY(!app.part_entry->isEnabled());
        QCOMPARE(app.progress->value(), 0);
        QVERIFY(app.fw_path_var().isEmpty());
        QCOMPARE(app.device_frame->title(), QStringLiteral("Device"));
        QCOMPARE(app.sensor_frame->title(), QStringLiteral("Sensor"));
        QCOMPARE(app.browse_btn->text(), QStringLiteral("Browse\u2026"));
        QVERIFY(!app.windowIcon().isNull()); // the built-in icon
        QVERIFY(app.scan_btn->isEnabled());
        QVERIFY(app.update_btn->isEnabled());
    }

    void log_lines_reach_the_log_view() {
        Fixture f;
        orvi::log(QStringLiteral("hello from a test"));
        // Lines travel to the view by way of the event loop, so the text is polled. Looking for "]
        // " and the message at the end leaves the time stamp open.
        QTRY_VERIFY(f.log_view().endsWith(QStringLiteral("] hello from a test")));
    }

    void sensor_inputs_follow_the_destination() {
        Fixture f;
        App& app = *f.app;
        QTest::mouseClick(app.sensor_radio, Qt::LeftButton);
        QCOMPARE(app.dest_var(), QStringLiteral("sensor"));
        QVERIFY(app.port_spin->isEnabled());
        QVERIFY(app.part_entry->isEnabled());
        // A part number that differs from the default, so that the last check can tell keeping the
        // text from restoring the default.
        app.part_entry->setText(QStringLiteral("0102030405"));
        QTest::mouseClick(app.device_radio, Qt::LeftButton);
        QVERIFY(!app.port_spin->isEnabled());
        QVERIFY(!app.part_entry->isEnabled());
        QCOMPARE(app.part_entry->text(), QStringLiteral("0102030405"));
    }

    void port_arrows_stay_within_1_to_10_but_typing_does_not() {
        Fixture f;
        auto* spin = f.app->port_spin;
        QTest::mouseClick(f.app->sensor_radio, Qt::LeftButton);
        // From 1, twenty steps up would be 21 and stop at 10; from 10, thirty down would be -20
        // and stop at 1.
        spin->stepBy(20);
        QCOMPARE(spin->port(), std::optional<int>(10));
        spin->stepBy(-30);
        QCOMPARE(spin->port(), std::optional<int>(1));
        // Typed text is not held to the arrows' range and the blanks around it are ignored: " 200
        // " reads as 200. Whether 200 suits a request is decided when the update is asked for.
        spin->entry()->setText(QStringLiteral(" 200 "));
        QCOMPARE(spin->port(), std::optional<int>(200));
        spin->entry()->setText(QStringLiteral("two"));
        // Text that is no number gives no port at all, rather than 0 or the last good value; the
        // update check turns that into a warning.
        QCOMPARE(spin->port(), std::nullopt);
    }

    void browse_sets_the_path_and_cancel_keeps_it() {
        Fixture f;
        // Answers are used in the order given: the first click gets a path, the second gets
        // nullopt, which stands for a cancelled dialog.
        f.dialogs->file_answers = {QStringLiteral("/images/a.enc"), std::nullopt};
        QTest::mouseClick(f.app->browse_btn, Qt::LeftButton);
        QCOMPARE(f.app->fw_path_var(), QStringLiteral("/images/a.enc"));
        QTest::mouseClick(f.app->browse_btn, Qt::LeftButton);
        QCOMPARE(f.app->fw_path_var(), QStringLiteral("/images/a.enc"));
        QCOMPARE(f.dialogs->shown[0].title, QStringLiteral("Select the firmware image file\u2026"));
        QCOMPARE(f.dialogs->shown[0].text, QStringLiteral("Encrypted FW (*.enc);;All files (*)"));
    }

    void clear_empties_the_log_and_progress_only() {
        Fixture f;
        QVERIFY(f.scan());
        // Together with the scan before it, this gives log, bar and list something to lose;
        // otherwise the checks after Clear would pass on an untouched window.
        f.app->show_progress(0.4);
        QVERIFY(!f.log_view().isEmpty());
        QTest::mouseClick(f.app->clear_btn, Qt::LeftButton);
        QVERIFY(f.log_view().isEmpty());
        QCOMPARE(f.app->progress->value(), 0);
        QCOMPARE(f.app->devices_list->count(), 3);
    }

    void device_lines_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("rssi"); // 1 = none
        QTest::addColumn<QString>("line");
        QTest::newRow("with strength") << QStringLiteral("ORVI-1234") << QStringLiteral("AA:BB:CC:DD:EE:FF") << -60
                                       << QStringLiteral("ORVI-1234 [AA:BB:CC:DD:EE:FF] - RSSI -60 dB");
        // Without a strength the line still ends in the blank that follows the bracket, and the
        // expected text includes it.
        QTest::newRow("without strength") << QStringLiteral("ORVI-1234") << QStringLiteral("AA:BB:CC:DD:EE:FF") << 1
                                          << QStringLiteral("ORVI-1234 [AA:BB:CC:DD:EE:FF] ");
        // Names and addresses come from any radio nearby: a line stays one line, the cursor stays put.
        QTest::newRow("ESC, CR and LF in the name")
            << QStringLiteral("ORVI\x1b[2J\rEvil\nX") << QStringLiteral("AA:BB:CC:DD:EE:FF") << -60
            << QStringLiteral("ORVI\\x1b[2J\\rEvil\\nX [AA:BB:CC:DD:EE:FF] - RSSI -60 dB");
        QTest::newRow("C1 and a paragraph separator in the address")
            << QStringLiteral("ORVI-1") << QStringLiteral("AA\u009b2J\u2029BB") << 1
            << QStringLiteral("ORVI-1 [AA\\u009b2J\\u2029BB] ");
    }
    void device_lines() {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(int, rssi);
        QFETCH(QString, line);
        // Turns the table's 1 into "no strength"; the strengths in the rows are negative, so 1
        // cannot be mistaken for one of them.
        QCOMPARE(orvi::ui::device_line(name, address, rssi == 1 ? std::nullopt : std::optional<int>(rssi)), line);
    }

    void scan_lists_only_orvi_devices() {
        Fixture f;
        // Created before the scan so that it also catches the line with which the scan begins.
        LogCapture capture;
        QVERIFY(f.scan());
        QStringList lines;
        for (int i = 0; i < f.app->devices_list->count(); ++i) {
            lines << f.app->devices_list->item(i)->text();
        }
        // The expected lines cover a plain name, a name with brackets of its own and a device that
        // reports no strength.
        QCOMPARE(lines, (QStringList{QStringLiteral("ORVI-1234 [C0:FF:EE:00:12:34] - RSSI -60 dB"),
                                     QStringLiteral("ORVI Kaleo [Lab 2] [C0:FF:EE:00:56:78] - RSSI -71 dB"),
                                     QStringLiteral("ORVI-9AF0 [C0:FF:EE:00:9A:F0] ")}));
        QVERIFY(capture.contains(QStringLiteral("Scanning for BLE devices\u2026")));
        QVERIFY(capture.contains(QStringLiteral("Scan found 3 device(s)")));
        // The address is the one kept with the line, not the first bracketed text of a name.
        QCOMPARE(f.app->selected_address(), std::nullopt);
        // Picks the name that contains "[Lab 2]": code that read the address back from the text
        // would find "Lab 2" first.
        f.select_line(1);
        QCOMPARE(f.app->selected_address(), std::optional<QString>(QStringLiteral("C0:FF:EE:00:56:78")));
    }

    // A name holding ESC, CR and LF is one line of the list, shown with escapes; the line keeps
    // its device's own address.
    void scan_lists_an_untrusted_name_on_one_line() {
        // U+2028 is Unicode's line separator, which Qt text can break at just as at LF, so it
        // needs escaping as well.
        const QString hostile = QStringLiteral("ORVI\x1b[2J\rEvil\nX\u2028Y");
        Fixture f(std::make_unique<SimulatedCentral>(QList<orvi::simulator::SimulatedDeviceInfo>{
            {hostile, QStringLiteral("C0:FF:EE:00:00:66"), -50, true},
            {QStringLiteral("ORVI-1234"), QStringLiteral("C0:FF:EE:00:12:34"), -60, true}}));
        QVERIFY(f.scan());
        QCOMPARE(f.lines(), (QStringList{QStringLiteral("ORVI\\x1b[2J\\rEvil\\nX\\u2028Y [C0:FF:EE:00:00:66] - RSSI -50 dB"),
                                         QStringLiteral("ORVI-1234 [C0:FF:EE:00:12:34] - RSSI -60 dB")}));
        f.select_line(0);
        // The escaping concerns the text shown; the address of the selected line comes back
        // exactly as the device gave it.
        QCOMPARE(f.app->selected_address(), std::optional<QString>(QStringLiteral("C0:FF:EE:00:00:66")));
    }

    void scan_empties_the_list_at_once_and_disables_scan() {
        Fixture f;
        // A first scan fills the list, since emptying can only be seen on a list that holds
        // something.
        QVERIFY(f.scan());
        // Long enough for the two checks after the click to run while the scan is still going.
        f.app->tuning().scan_time = 300ms;
        QTest::mouseClick(f.app->scan_btn, Qt::LeftButton);
        // Checked without waiting: the click itself must empty the list and disable the button, so
        // that nobody picks a line of the old scan meanwhile.
        QCOMPARE(f.app->devices_list->count(), 0);
        QVERIFY(!f.app->scan_btn->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(f.app->scan_btn->isEnabled(), 5000);
        QCOMPARE(f.app->devices_list->count(), 3);
    }

    void failed_scan_is_logged_and_scan_comes_back() {
        Fixture f(std::make_unique<BrokenCentral>());
        LogCapture capture;
        // True although this scan fails, so the result says that the scan has ended and not that
        // it found anything.
        QVERIFY(f.scan());
        QVERIFY(capture.contains(QStringLiteral("Scan failed: Bluetooth adapter is powered off")));
        // The next line says how to try without hardware.
        const QStringList log = capture.messages();
        const qsizetype failed = log.indexOf(QStringLiteral("Scan failed: Bluetooth adapter is powered off"));
        // The hint has to be the line directly after the failure. The length is tested first, so a
        // log that ends with the failure gives a readable report instead of an index out of range.
        QVERIFY2(failed + 1 < log.size() && log[failed + 1].startsWith(QStringLiteral("To try without Bluetooth hardware, start with ORVI_SIMULATOR=1")),
                 qPrintable(log.join(u'\n')));
        QCOMPARE(f.app->devices_list->count(), 0);
        // A failed scan is told in the log alone, with no box to dismiss.
        QVERIFY(f.dialogs->shown.isEmpty());
    }

    // The request's checks in order: the first that fails shows its warning, and nothing is
    // disabled or started.
    void update_checks_data() {
        // Words in angle brackets are placeholders that the test replaces: the image's path, the
        // folder, the large file, or a cancelled prompt.
        QTest::addColumn<bool>("select");
        QTest::addColumn<QStringList>("answers"); // for the address prompt; "<cancel>" for nothing
        QTest::addColumn<QString>("path");        // "<image>" for the test image
        QTest::addColumn<bool>("sensor");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("part");
        QTest::addColumn<QStringList>("dialogs"); // titles, in order

        const QString image = QStringLiteral("<image>");
        const QString prompt = QStringLiteral("Device MAC address");
        const QString missing_mac = QStringLiteral("Missing MAC");
        const QString missing_file = QStringLiteral("Missing file");
        // Cancelling the prompt and confirming it empty are different answers, nullopt and an
        // empty string, yet both have to end in the same warning.
        QTest::newRow("prompt cancelled") << false << QStringList{QStringLiteral("<cancel>")} << image << false
                                          << QStringLiteral("1") << QString() << QStringList{prompt, missing_mac};
        QTest::newRow("prompt answered empty") << false << QStringList{QString()} << image << false
                                               << QStringLiteral("1") << QString() << QStringList{prompt, missing_mac};
        // Three blanks count as an address at this stage, so the request gets as far as the image
        // check and the second title is "Missing file".
        QTest::newRow("blanks are an address; then no image")
            << false << QStringList{QStringLiteral("   ")} << QString() << false << QStringLiteral("1") << QString()
            << QStringList{prompt, missing_file};
        QTest::newRow("no image") << true << QStringList() << QString() << false << QStringLiteral("1") << QString()
                                  << QStringList{missing_file};
        QTest::newRow("image path is a directory") << true << QStringList() << QStringLiteral("<dir>") << false
                                                   << QStringLiteral("1") << QString() << QStringList{missing_file};
        QTest::newRow("image above the size limit") << true << QStringList() << QStringLiteral("<large>") << false
                                                    << QStringLiteral("1") << QString()
                                                    << QStringList{QStringLiteral("Image too large")};
        QTest::newRow("image does not exist") << true << QStringList() << QStringLiteral("/no/such/file.enc") << false
                                              << QStringLiteral("1") << QString() << QStringList{missing_file};
        // Four values, where a part number has five bytes. The image in this row is valid, since
        // its check comes first and would hide this one.
        QTest::newRow("sensor with four values")
            << true << QStringList() << image << true << QStringLiteral("1") << QStringLiteral("1 2 3 4")
            << QStringList{QStringLiteral("Invalid Part Number")};
        // "2.5" must be refused rather than cut to 2, which would send the image to a port nobody
        // asked for.
        QTest::newRow("port is not a whole number") << true << QStringList() << image << true << QStringLiteral("2.5")
                                                    << QStringLiteral("1F0A33B702")
                                                    << QStringList{QStringLiteral("Invalid Port")};
        // Image and part number are both wrong here; a single title in the expected list shows
        // that checking stops at the first fault.
        QTest::newRow("image checked before the part number")
            << true << QStringList() << QString() << true << QStringLiteral("1") << QStringLiteral("bad")
            << QStringList{missing_file};
    }
    void update_checks() {
        QFETCH(bool, select);
        QFETCH(QStringList, answers);
        QFETCH(QString, path);
        QFETCH(bool, sensor);
        QFETCH(QString, port);
        QFETCH(QString, part);
        QFETCH(QStringList, dialogs);

        Fixture f;
        // The scan fills the list without selecting a line, so rows with `select` false meet the
        // address prompt even though devices are listed.
        QVERIFY(f.scan());
        if (select) {
            f.select_line(0);
        }
        for (const auto& a : answers) {
            // nullopt is the cancelled prompt; any other text, the empty one included, is passed
            // on as typed.
            f.dialogs->text_answers.push_back(a == QLatin1String("<cancel>") ? std::nullopt : std::optional(a));
        }
        // Only the branch that applies is evaluated, so the 40 MiB file is made for its own row
        // and not for the others.
        f.app->fw_entry->setText(path == QLatin1String("<image>")   ? _image_path
                                 : path == QLatin1String("<dir>")   ? _dir.path()
                                 : path == QLatin1String("<large>") ? _large_image_path()
                                                                    : path);
        (sensor ? f.app->sensor_radio : f.app->device_radio)->setChecked(true);
        // Written into the entry as text, because the value "2.5" could not be set as a number.
        f.app->port_spin->entry()->setText(port);
        f.app->part_entry->setText(part);
        // An arbitrary mark: if a refused request reset or moved the bar, the comparison with 37
        // at the end would notice.
        f.app->progress->setValue(37);

        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        // Read straight after the click: the checks and their dialogs are over when the click
        // returns, so there is nothing to wait for.
        QCOMPARE(f.dialogs->titles(), dialogs);
        // The warnings that name a range or a limit say what the updater accepts.
        const QHash<QString, QString> texts = {
            {QStringLiteral("Image too large"),
             QStringLiteral("The image is 40.0 MiB; the updater sends images of up to 32 MiB.")},
            {QStringLiteral("Invalid Port"), QStringLiteral("Enter the sensor port as a whole number (0 to 255).")},
        };
        // Only the two titles in the table have a text to compare; the large file of 40 * 1024 *
        // 1024 bytes has to be reported as 40.0 MiB.
        if (texts.contains(dialogs.back())) {
            QCOMPARE(f.dialogs->shown.back().text, texts.value(dialogs.back()));
        }
        QCOMPARE(f.dialogs->shown.back().kind, dialogs.back() == QLatin1String("Device MAC address")
                                                   ? QStringLiteral("ask_text")
                                                   : QStringLiteral("warning"));
        QVERIFY(f.app->update_btn->isEnabled());
        QVERIFY(f.app->scan_btn->isEnabled());
        QCOMPARE(f.app->progress->value(), 37);
        QVERIFY(!f.app->updating()); // never started
        // The device's own record confirms it: the refusal came before any connection was made.
        QCOMPARE(f.central->device(f.central->first_address()).connections, 0);
    }

    // For the device, neither the part number nor a leftover port text stands in the way (the
    // fields are disabled and nothing of them is sent).
    void device_update_ignores_the_sensor_fields() {
        Fixture f;
        QVERIFY(f.scan());
        f.select_line(0);
        f.app->fw_entry->setText(_image_path);
        // The sensor is chosen just long enough to fill its fields with values that its own checks
        // would refuse, then the destination goes back to the device.
        f.app->sensor_radio->setChecked(true);
        f.app->port_spin->entry()->setText(QStringLiteral("x"));
        f.app->part_entry->setText(QStringLiteral("not a part number"));
        f.app->device_radio->setChecked(true);
        QVERIFY(f.update_and_wait());
        QCOMPARE(f.dialogs->titles(), QStringList{QStringLiteral("Done")});
        // For the device the start request carries five zero bytes in place of a part number, so
        // the text left in the field has not leaked into it.
        QCOMPARE(f.central->device(f.central->first_address()).start_part, QByteArray(5, '\0'));
    }

    // Odd images and addresses: each ends in its warning or its log line and the matching box,
    // and nothing else happens.
    void odd_inputs_data() {
        QTest::addColumn<QString>("image");   // a kind of file, made by the test
        QTest::addColumn<QString>("address"); // typed at the prompt
        QTest::addColumn<QStringList>("dialogs");
        QTest::addColumn<QString>("logged");
        const QString good = QStringLiteral("C0:FF:EE:00:12:34");
        const QStringList prompt_then = {QStringLiteral("Device MAC address")};
        // Opening a pipe for reading can block until something writes to it, which would freeze
        // the window. The path exists but is no regular file, and the expected outcome is the same
        // warning as for a missing one.
        QTest::newRow("a named pipe") << QStringLiteral("fifo") << good
                                      << prompt_then + QStringList{QStringLiteral("Missing file")} << QString();
        QTest::newRow("a non-ASCII path") << QStringLiteral("non-ascii") << good
                                          << prompt_then + QStringList{QStringLiteral("Done")} << QString();
        QTest::newRow("an empty image") << QStringLiteral("empty") << good
                                        << prompt_then + QStringList{QStringLiteral("Empty file")} << QString();
        // The prompt accepts any text that is not empty, so this one passes the checks and fails
        // when the device is looked up. Hence an error box and a log line, not a warning.
        QTest::newRow("an address that is no address")
            << QStringLiteral("image") << QStringLiteral("not an address")
            << prompt_then + QStringList{QStringLiteral("Error")}
            << QStringLiteral("Update failed: Device not an address not found");
    }
    void odd_inputs() {
        QFETCH(QString, image);
        QFETCH(QString, address);
        QFETCH(QStringList, dialogs);
        QFETCH(QString, logged);
        // The row "image" uses this path as it is; the other kinds replace it with a file of their
        // own.
        QString path = _image_path;
        if (image == QLatin1String("fifo")) {
            path = _dir.filePath(QStringLiteral("pipe.enc"));
            // mkfifo fails when the name is taken, for instance by a pipe from an earlier call.
            QFile::remove(path);
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (image == QLatin1String("non-ascii")) {
            path = _dir.filePath(QStringLiteral("Pr\u00fcfger\u00e4t \u65e5\u672c.enc"));
            // QFile::copy does not overwrite, so a copy that is already there counts as success.
            QVERIFY(QFile::copy(_image_path, path) || QFile::exists(path));
        } else if (image == QLatin1String("empty")) {
            path = _dir.filePath(QStringLiteral("empty.enc"));
            QFile f(path);
            // Opening with Truncate is enough to leave a file of 0 bytes; it is closed at the end
            // of this block.
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        }
        Fixture f;
        f.dialogs->text_answers = {address};
        f.app->fw_entry->setText(path);
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        // Both conditions are needed: the button is still enabled when a request was refused, and
        // the number of boxes alone does not show that the run is over and the window ready again.
        QTRY_VERIFY_WITH_TIMEOUT(f.app->update_btn->isEnabled() && f.dialogs->shown.size() == dialogs.size(),
                                 FLOW_TIMEOUT_MS);
        QCOMPARE(f.dialogs->titles(), dialogs);
        if (!logged.isEmpty()) {
            // The line may reach the view after the box has been shown, so the view is polled.
            QTRY_VERIFY(f.log_view().contains(logged));
        }
        if (image == QLatin1String("empty")) {
            // What a failed download leaves is refused before the device is asked anything.
            QCOMPARE(f.dialogs->shown.back().text, QStringLiteral("The firmware image empty.enc is empty."));
            QCOMPARE(f.central->device(QStringLiteral("C0:FF:EE:00:12:34")).connections, 0);
        }
        if (dialogs.back() == QLatin1String("Done")) {
            // Reads the expected bytes through the same odd path, which also proves that the name
            // was encoded correctly on both sides.
            QFile image_file(path);
            QVERIFY(image_file.open(QIODevice::ReadOnly));
            QCOMPARE(f.central->device(address).image, image_file.readAll());
        }
    }

    void warning_texts() {
        Fixture f;
        // With nothing selected, each click shows a prompt and then a warning, so the three clicks
        // fill entries 0 and 1, 2 and 3, 4 and 5 of `shown`. The odd entries are the warnings.
        f.dialogs->text_answers = {std::nullopt};
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        QCOMPARE(f.dialogs->shown[0].text, QStringLiteral("Enter device MAC address (e.g., AA:BB:CC:DD:EE:FF):"));
        QCOMPARE(f.dialogs->shown[1].text, QStringLiteral("Select a device or enter a MAC address."));

        // "AA" is no complete address, but the check only asks for some text, which lets the
        // request reach the image check.
        f.dialogs->text_answers = {QStringLiteral("AA")};
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        QCOMPARE(f.dialogs->shown[3].text, QStringLiteral("Select a valid firmware image file."));

        // With address and image accepted, the part number of four values is the first thing left
        // to refuse.
        f.dialogs->text_answers = {QStringLiteral("AA")};
        f.app->fw_entry->setText(_image_path);
        f.app->sensor_radio->setChecked(true);
        f.app->part_entry->setText(QStringLiteral("1 2 3 4"));
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        QCOMPARE(f.dialogs->shown[5].text,
                 QStringLiteral("Enter a 5\u2011byte part number (hex like 1F0A33B702 or spaced hex/decimal)."));
    }

    void progress_display_data() {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<int>("shown");
        // The percentage is cut off, not rounded: 0.9999 is 99.99 % and shows 99, so the bar
        // cannot claim 100 before the work is complete.
        QTest::newRow("0.9999 shows 99") << 0.9999 << 99;
        QTest::newRow("0.506 shows 50") << 0.506 << 50;
        QTest::newRow("above 1 shows 100") << 1.7 << 100;
        QTest::newRow("below 0 shows 0") << -0.3 << 0;
        // Needs a case of its own: NaN compares false with both bounds, so clamping lets it
        // through, and converting it to an int is undefined in C++.
        QTest::newRow("not a number shows 0") << std::nan("") << 0;
    }
    void progress_display() {
        QFETCH(double, fraction);
        QFETCH(int, shown);
        Fixture f;
        f.app->show_progress(fraction);
        QCOMPARE(f.app->progress->value(), shown);
    }

    // With simulated devices the title and the outcome's dialog say so; Clear cannot remove that,
    // as it removes the log's first line.
    void simulated_mode_says_so_data() {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("text");
        QTest::newRow("Done") << false << QStringLiteral("Firmware update sequence finished. Device may reboot. (simulated)");
        QTest::newRow("Error") << true << QStringLiteral("Firmware update failed. See logs. (simulated)");
    }
    void simulated_mode_says_so() {
        QFETCH(bool, fails);
        QFETCH(QString, text);
        Fixture f;
        // Called by the test, as the simulated central does not mark the window by itself: the
        // other tests use the same central and expect the plain title and texts.
        f.app->mark_simulated();
        QCOMPARE(f.app->windowTitle(), QStringLiteral("ORVI Kaleo Updater v1.2 (simulated)"));
        if (fails) {
            // Makes the simulated device refuse an early step, so this row reaches the error box
            // without a transfer.
            f.central->set_scenario(SimulatedScenario::with_fault(SimStep::Init, SimFault::ErrorStatus, 0, 1));
        }
        QVERIFY(f.scan());
        f.select_line(0);
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.update_and_wait());
        QCOMPARE(f.dialogs->shown.size(), 1);
        QCOMPARE(f.dialogs->shown[0].text, text);
    }

    void scan_select_update_done() {
        Fixture f;
        LogCapture capture;
        QVERIFY(f.scan());
        f.select_line(1); // the device whose name holds brackets
        // The blanks around the path must be dropped before the file is opened, or the check for
        // an existing file would refuse it.
        f.app->fw_entry->setText(QStringLiteral("  ") + _image_path + QStringLiteral(" "));
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        // Checked before the event loop runs again: both buttons must be off when the click
        // returns, so that a second click cannot start another run.
        QVERIFY(!f.app->update_btn->isEnabled());
        QVERIFY(!f.app->scan_btn->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(f.app->update_btn->isEnabled(), FLOW_TIMEOUT_MS);
        QCOMPARE(f.dialogs->shown.size(), 1);
        QCOMPARE(f.dialogs->shown[0].kind, QStringLiteral("information"));
        QCOMPARE(f.dialogs->shown[0].title, QStringLiteral("Done"));
        QCOMPARE(f.dialogs->shown[0].text, QStringLiteral("Firmware update sequence finished. Device may reboot."));
        QCOMPARE(f.app->progress->value(), 100);
        QVERIFY(f.app->scan_btn->isEnabled());
        // Compares what the second device holds byte for byte with the file, which shows both the
        // right target and a complete transfer.
        QCOMPARE(f.central->device(QStringLiteral("C0:FF:EE:00:56:78")).image, _image);
        QVERIFY(capture.contains(QStringLiteral("Connecting to C0:FF:EE:00:56:78\u2026")));
        QVERIFY(capture.contains(QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026")));
    }

    void typed_address_and_sensor_update() {
        Fixture f;
        // Lower case on purpose: the device is known by its upper-case address, under which its
        // record is read below.
        f.dialogs->text_answers = {QStringLiteral("c0:ff:ee:00:9a:f0")};
        f.app->fw_entry->setText(_image_path);
        f.app->sensor_radio->setChecked(true);
        f.app->port_spin->entry()->setText(QStringLiteral("7"));
        // Mixed notation: 31, 10, 51 and 183 are decimal for 1F, 0A, 33 and B7, and 02 is the same
        // in both. The device must receive the five bytes 1F 0A 33 B7 02.
        f.app->part_entry->setText(QStringLiteral("31 10 51 183 02"));
        QVERIFY(f.update_and_wait());
        QCOMPARE(f.dialogs->titles(), (QStringList{QStringLiteral("Device MAC address"), QStringLiteral("Done")}));
        const auto& dev = f.central->device(QStringLiteral("C0:FF:EE:00:9A:F0"));
        QCOMPARE(dev.start_port, 7);
        QCOMPARE(dev.start_part, QByteArray::fromHex("1F0A33B702"));
        QCOMPARE(dev.image, _image);
    }

    void failures_end_in_the_error_box_data() {
        QTest::addColumn<SimulatedScenario>("scenario");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("logged");
        QTest::newRow("start refused") << SimulatedScenario::with_fault(SimStep::Start, SimFault::ErrorStatus, 0, 10)
                                       << QStringLiteral("1") << QStringLiteral("Device did not accept FW UPDATE START");
        QTest::newRow("link lost during the transfer")
            << SimulatedScenario::with_fault(SimStep::Data, SimFault::LinkLoss, 2) << QStringLiteral("1")
            << QStringLiteral("Update failed: Device disconnected");
        // 300 is a whole number, so the request's check lets it pass. The run then refuses it
        // because the port travels in one byte, which is why this ends in the error box and not in
        // "Invalid Port".
        QTest::newRow("port outside a byte") << SimulatedScenario() << QStringLiteral("300")
                                             << QStringLiteral("Update failed: Sensor port 300 does not fit in one "
                                                               "byte (0 to 255)");
        // The device stays silent instead of reporting an error, so the run ends through its own
        // time limits; the fixture's quick limits keep that short.
        QTest::newRow("device never answers")
            << SimulatedScenario::with_fault(SimStep::Data, SimFault::Silence, 1) << QStringLiteral("1")
            << QStringLiteral("Did not reach REBOOT state");
    }
    void failures_end_in_the_error_box() {
        QFETCH(SimulatedScenario, scenario);
        QFETCH(QString, port);
        QFETCH(QString, logged);
        Fixture f;
        f.central->set_scenario(scenario);
        QVERIFY(f.scan());
        f.select_line(0);
        f.app->fw_entry->setText(_image_path);
        // The port is used for the sensor alone, so every row chooses it; for the device the 300
        // would be ignored.
        f.app->sensor_radio->setChecked(true);
        f.app->port_spin->entry()->setText(port);
        QVERIFY(f.update_and_wait());
        QCOMPARE(f.dialogs->shown.size(), 1);
        QCOMPARE(f.dialogs->shown[0].kind, QStringLiteral("error"));
        QCOMPARE(f.dialogs->shown[0].title, QStringLiteral("Error"));
        // The box has the same text for every cause; what went wrong is found in the log, which
        // the next check looks at.
        QCOMPARE(f.dialogs->shown[0].text, QStringLiteral("Firmware update failed. See logs."));
        QTRY_VERIFY(f.log_view().contains(logged));
        // A failed run must not leave a full bar, which would look like a finished update.
        QVERIFY(f.app->progress->value() < 100);
        QVERIFY(f.app->scan_btn->isEnabled());
        // A failure has to close the link too, since a device left connected might not be
        // reachable for the next attempt.
        QVERIFY(!f.central->device(f.central->first_address()).link_up);
    }

    // While frames are acknowledged the bar adds the speed and the time left to its percentage;
    // before and after a run it shows the percentage alone; a good transfer logs what it sent.
    void progress_shows_speed_and_time_left_during_a_run() {
        Fixture f;
        SimulatedScenario slow;
        slow.reply_latency = 20ms; // six sensor frames take long enough to be seen mid-run
        f.central->set_scenario(slow);
        QVERIFY(f.scan());
        f.select_line(0);
        f.app->fw_entry->setText(_image_path);
        f.app->sensor_radio->setChecked(true);
        QCOMPARE(f.app->progress->text(), QStringLiteral("0%"));
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        const QRegularExpression during(
            QStringLiteral("^\\d{1,3}% \u00B7 \\d+\\.\\d KiB/s \u00B7 \\d+:\\d\\d left$"));
        QStringList seen;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         // Keeps each text that was polled, so that a failure prints what the bar
                         // went through.
                         seen << f.app->progress->text();
                         return during.match(seen.back()).hasMatch();
                     },
                     FLOW_TIMEOUT_MS),
                 qPrintable(seen.join(u'|')));
        QVERIFY(QTest::qWaitFor([&] { return f.app->update_btn->isEnabled(); }, FLOW_TIMEOUT_MS));
        QCOMPARE(f.dialogs->titles(), QStringList{QStringLiteral("Done")});
        // The additions must be gone after the run: a speed or a time left would be wrong once
        // nothing is being sent.
        QCOMPARE(f.app->progress->text(), QStringLiteral("100%"));
        const QRegularExpression sent(QStringLiteral("\\] Sent 3000 bytes in \\d+\\.\\d s \\(\\d+\\.\\d KiB/s\\)$"));
        // Keeps the split lines in a list of their own, so that the iterators stay valid while the
        // view may still grow.
        const QStringList lines = f.log_view().split(u'\n');
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const QString& line) { return sent.match(line).hasMatch(); });
        QVERIFY2(at != lines.end(), qPrintable(f.log_view()));
        // Only the check of the device's return, which a Done starts, comes after it.
        for (auto next = at + 1; next != lines.end(); ++next) {
            QVERIFY2(next->contains(QStringLiteral("Waiting for the device to come back")) ||
                         next->contains(QStringLiteral("The device is back after")),
                     qPrintable(f.log_view()));
        }
    }

    void progress_keeps_its_value_after_a_failure() {
        Fixture f;
        // The fault comes at the fourth data frame, index 3, so three frames have been
        // acknowledged when the run fails.
        f.central->set_scenario(SimulatedScenario::with_fault(SimStep::Data, SimFault::ErrorStatus, 3, 40));
        QVERIFY(f.scan());
        f.select_line(0);
        f.app->fw_entry->setText(_image_path);
        f.app->sensor_radio->setChecked(true);
        QVERIFY(f.update_and_wait());
        QCOMPARE(f.dialogs->titles(), QStringList{QStringLiteral("Error")});
        // 3 * 506 = 1518 bytes, and 1518 / 3000 = 0.506, shown as 50 since fractions are cut off.
        // The figure depends on the sensor's frame size, so the sensor has to stay selected above.
        QCOMPARE(f.app->progress->value(), 50); // 3 of 6 frames of 506 bytes of 3000 acknowledged
    }

    void update_during_a_scan_asks_for_the_address() {
        Fixture f;
        // Keeps the scan running while Update is clicked; the list was emptied when it began, so
        // nothing can be selected.
        f.app->tuning().scan_time = 400ms;
        QTest::mouseClick(f.app->scan_btn, Qt::LeftButton);
        f.dialogs->text_answers = {std::nullopt};
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        QCOMPARE(f.dialogs->titles(), (QStringList{QStringLiteral("Device MAC address"), QStringLiteral("Missing MAC")}));
        // Waits for the scan to finish normally, which shows that the refused request did not
        // disturb it.
        QTRY_VERIFY_WITH_TIMEOUT(f.app->scan_btn->isEnabled(), 5000);
    }

    void closing_during_an_update_ends_it() {
        SimulatedCentral sim; // outlives the window, so that its record can be read afterwards
        SimulatedScenario slow;
        // Slows the transfer so that it is still under way when the window goes.
        slow.write_latency = 20ms;
        sim.set_scenario(slow);
        // The window owns a wrapper and not `sim`, and `sim` is declared first, so it is destroyed
        // last.
        Fixture f(std::make_unique<BorrowedCentral>(sim));
        f.app->fw_entry->setText(_image_path);
        f.dialogs->text_answers = {sim.first_address()};
        QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(f.log_view().contains(QStringLiteral("Uploading firmware")), 5000);
        // Destroys the window without clicking Quit, so no question is asked; the checks below
        // need the run to have ended by the time this returns.
        f.app.reset(); // the window closes while the transfer runs
        const auto& dev = sim.device(sim.first_address());
        QVERIFY(!dev.link_up);
        // Each connection that was opened has been closed exactly once, counting any besides the
        // one for the transfer.
        QCOMPARE(dev.closes, dev.connections);
        QVERIFY(dev.image.size() < _image.size()); // cut short, not waited out
    }

    // Closing the window tells the central to shut down, which ends a scan of a minute: the scan
    // has finished when the window is gone, rather than being abandoned at the window's bound.
    void closing_during_a_scan() {
        // Lends `sim` to the window, as BorrowedCentral does, and counts the window's calls; the
        // counts live in the test, since the window destroys this wrapper on the worker thread.
        class RecordingCentral final : public orvi::ble::Central {
        public:
            // Keeps references, so the central and both counters must outlive the window. They are
            // atomic because the worker thread counts while the test thread reads.
            RecordingCentral(orvi::ble::Central& central, std::atomic<int>& scans, std::atomic<int>& shutdowns)
                : _central(central), _scans(scans), _shutdowns(shutdowns) {}
            QCoro::Task<std::vector<orvi::ble::DiscoveredDevice>> discover_on(QString adapter,
                                                                               std::chrono::milliseconds d) override {
                // Counted before the call is passed on, so the test learns of the scan when it
                // begins and not when it ends.
                _scans += 1;
                return _central.discover_on(std::move(adapter), d);
            }
            QCoro::Task<std::unique_ptr<orvi::ble::Connection>> connect_via(QString adapter, QString a,
                                                                            std::chrono::milliseconds t) override {
                return _central.connect_via(std::move(adapter), std::move(a), t);
            }
            void shutdown() override {
                // Counts, then forwards: without the forwarding the simulated scan would go on for
                // its full minute.
                _shutdowns += 1;
                _central.shutdown();
            }

        private:
            orvi::ble::Central& _central;
            std::atomic<int>& _scans;
            std::atomic<int>& _shutdowns;
        };

        std::atomic<int> scans_begun{0};
        std::atomic<int> shutdowns_seen{0};
        SimulatedCentral sim;
        Fixture f(std::make_unique<RecordingCentral>(sim, scans_begun, shutdowns_seen));
        // Far longer than the test waits, so the scan cannot end by itself and only the shutdown
        // can explain a finished one.
        f.app->tuning().scan_time = 60s;
        QTest::mouseClick(f.app->scan_btn, Qt::LeftButton);
        QTRY_COMPARE(scans_begun.load(), 1); // the scan runs on the worker
        // A copy of a QFuture shares its state with the original, so this one can still be asked
        // after the window is destroyed.
        const QFuture<void> scan = f.app->scan_task();
        f.app.reset();
        QCOMPARE(shutdowns_seen.load(), 1);
        // Finished and not cancelled together mean that the scan's task ran to its end; one that
        // was given up would fail one of the two checks.
        QVERIFY(scan.isFinished());
        QVERIFY(!scan.isCanceled());
    }

    // ---- the log file during an update ----------------------------------------------------------

    // The day file holds the window's lines, stamps and all; a folder that cannot be written is
    // reported once in the window's log and the update still ends in "Done".
    void log_file_during_an_update_data() {
        QTest::addColumn<bool>("writable");
        QTest::newRow("written") << true;
        QTest::newRow("unwritable folder") << false;
    }
    void log_file_during_an_update() {
        QFETCH(bool, writable);
        QTemporaryDir dir;
        QString folder = dir.filePath(QStringLiteral("logs"));
        if (!writable) {
            // A regular file stands where the log folder's parent should be, so no folder can be
            // made below it. Taking away write permission would not stop a test run as root.
            QFile blocker(dir.filePath(QStringLiteral("blocker")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            folder = blocker.fileName() + QStringLiteral("/logs");
        }
        // Set before the window is built so that the file gets its first lines too; the comparison
        // below needs the same lines in both places. `cleanup` removes it again.
        orvi::set_log_file(orvi::LogFile::day_files(folder));
        Fixture f;
        QVERIFY(f.scan());
        f.select_line(0);
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.update_and_wait());
        QCOMPARE(f.dialogs->titles(), QStringList{QStringLiteral("Done")});
        // Checked in both rows: trouble with the log file must not touch the transfer.
        QCOMPARE(f.central->device(f.central->first_address()).image, _image);
        const QString view = f.log_view();
        QVERIFY(view.contains(QStringLiteral("] Image: fw.enc, 3000 bytes, SHA-256 ")));
        const FileContents files = read_folder(folder);
        // When the folder is writable, file and view are compared as a whole, with one line end
        // added because the view's text lacks the last one. The comparison repeats and reads both
        // anew each time, as either may still grow.
        if (writable) {
            QCOMPARE(view.count(QStringLiteral("Cannot write the log file")), 0);
            // Every line reaches the file at once and the view through the GUI's mailbox: the same
            // lines, once the view has caught up (the check after the Done goes on logging).
            QTRY_COMPARE(QStringList(read_folder(folder).values()).join(QString()), f.log_view() + QLatin1Char('\n'));
        } else {
            QVERIFY(files.isEmpty());
            // Each line of the run fails to be written, yet the complaint appears once, so it does
            // not bury the update's own lines.
            QCOMPARE(view.count(QStringLiteral("Cannot write the log file")), 1);
        }
    }

    // ---- the log area's context menu --------------------------------------------------------------

    void log_menu_entries() {
        Fixture f;
        // A fixed text, so that the clipboard can be compared exactly at the end.
        f.app->log_text->setPlainText(QStringLiteral("[2026-12-16 10:00:00] Connected"));
        const auto menu = f.app->log_menu();
        QStringList entries;
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator()) {
                // Copy and Select All are known by their object names, which do not depend on the
                // language of Qt's own texts; the window's own entries have none and are known by
                // their text.
                entries << (action->objectName().isEmpty() ? action->text() : action->objectName());
            }
        }
        QCOMPARE(entries, (QStringList{QStringLiteral("edit-copy"), QStringLiteral("select-all"),
                                       QStringLiteral("Save Log\u2026"), QStringLiteral("Open Log Folder"),
                                       QStringLiteral("Update History\u2026")}));
        QVERIFY(!menu->actions().constLast()->isEnabled()); // no record set
        QVERIFY(!menu->actions().at(0)->isEnabled()); // nothing selected to copy
        menu->actions().at(1)->trigger();              // Select All
        // The first menu still shows the state from when it was built, with Copy disabled, so the
        // effect of Select All can only be seen in a new one.
        const auto after = f.app->log_menu();          // the menu is built each time it opens
        QAction* copy = after->actions().at(0);
        QVERIFY(copy->isEnabled());
        copy->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("[2026-12-16 10:00:00] Connected"));
    }

    void save_log_data() {
        QTest::addColumn<QString>("answer"); // "<cancel>", or a file name in a scratch folder
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("warning");
        QTest::newRow("saved") << QStringLiteral("saved.log") << true << QString();
        QTest::newRow("an earlier file replaced") << QStringLiteral("earlier.log") << true << QString();
        QTest::newRow("cancelled") << QStringLiteral("<cancel>") << false << QString();
        // "blocker" is an ordinary file, so nothing can be created beneath it, whoever runs the
        // test.
        QTest::newRow("unwritable place") << QStringLiteral("blocker/saved.log") << false
                                          << QStringLiteral("Could not save the log to ");
    }
    void save_log() {
        QFETCH(QString, answer);
        QFETCH(bool, saved);
        QFETCH(QString, warning);
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        QFile earlier(dir.filePath(QStringLiteral("earlier.log")));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        // Old content that must vanish completely: had the log been added to it, the comparison of
        // the whole file would fail.
        earlier.write("an earlier, longer text that must go\n");
        earlier.close();

        Fixture f;
        // Contains umlauts and an ellipsis, so the comparison also shows that the file is written
        // as UTF-8.
        const QString view = QStringLiteral("[2026-12-16 10:00:00] Image: Pr\u00fcfger\u00e4t.enc\n"
                                            "[2026-12-16 10:00:01] Connecting to AA:BB\u2026");
        f.app->log_text->setPlainText(view);
        const QString path = dir.filePath(answer);
        f.dialogs->save_answers = {answer == QLatin1String("<cancel>") ? std::nullopt : std::optional(path)};
        const auto menu = f.app->log_menu();
        // Positions count the separator as well: Copy is 0, Select All 1, the separator 2, Save
        // Log 3 and Open Log Folder 4.
        menu->actions().at(3)->trigger(); // Save Log…
        QCOMPARE(f.dialogs->shown.front().kind, QStringLiteral("save_file"));
        QCOMPARE(f.dialogs->shown.front().title, QStringLiteral("Save Log"));
        QVERIFY(f.dialogs->save_suggestions.front().endsWith(QStringLiteral(".log")));
        if (saved) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // The saved file ends in a line end, which the text of the view lacks.
            QCOMPARE(QString::fromUtf8(file.readAll()), view + QLatin1Char('\n'));
        }
        // One entry for the save dialog itself, which is recorded even when cancelled, and a
        // second for the warning where one is due.
        QCOMPARE(f.dialogs->shown.size(), warning.isEmpty() ? 1 : 2);
        if (!warning.isEmpty()) {
            QCOMPARE(f.dialogs->shown.back().kind, QStringLiteral("warning"));
            QVERIFY(f.dialogs->shown.back().text.startsWith(warning));
        }
        QCOMPARE(f.log_view(), view); // the view itself is left alone
    }

    void open_log_folder() {
        Fixture f;
        // Position 4 is Open Log Folder, with the separator counted.
        QVERIFY(!f.app->log_menu()->actions().at(4)->isEnabled()); // no log file: nothing to open

        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("logs")); // not made before the first line
        // Setting the log file after the window was built is enough, as the next menu is made
        // afresh and asks again.
        orvi::set_log_file(orvi::LogFile::day_files(folder));
        f.app->log_menu()->actions().at(4)->trigger();
        QCOMPARE(f.dialogs->shown.size(), 1);
        QCOMPARE(f.dialogs->shown[0].kind, QStringLiteral("open_folder"));
        QCOMPARE(f.dialogs->shown[0].text, folder);
        // The entry creates the folder when needed; otherwise it would fail for a user who opens
        // it before anything has been logged.
        QVERIFY(QFileInfo(folder).isDir());

        // Makes the desktop refuse to open the folder. The failure is told by a line in the log,
        // which arrives with a delay.
        f.dialogs->open_folder_result = false;
        f.app->log_menu()->actions().at(4)->trigger();
        QTRY_VERIFY(f.log_view().endsWith(QStringLiteral("] Cannot open the log folder ") + folder));
    }

    // ---- quitting -------------------------------------------------------------------------------------

    void quit_asks_while_an_update_runs_data() {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("by_button"); // the Quit button, or the window's close control
        QTest::addColumn<bool>("answer");    // "Stop and Quit"
        // The idle rows must not ask anything, so their `answer` goes unused.
        QTest::newRow("idle: Quit closes at once") << false << true << false;
        QTest::newRow("idle: the close control closes at once") << false << false << false;
        QTest::newRow("running: Stop and Quit") << true << true << true;
        QTest::newRow("running: close control, Stop and Quit") << true << false << true;
        QTest::newRow("running: Keep Updating") << true << true << false;
    }
    void quit_asks_while_an_update_runs() {
        QFETCH(bool, running);
        QFETCH(bool, by_button);
        QFETCH(bool, answer);
        SimulatedCentral sim; // outlives the window, so that its record can be read afterwards
        SimulatedScenario slow;
        // Gives the test time to quit in the middle of the transfer.
        slow.write_latency = 20ms;
        sim.set_scenario(slow);
        Fixture f(std::make_unique<BorrowedCentral>(sim));
        // Visibility is what the test measures, so the window must really be on screen before
        // anything is closed.
        f.app->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.app.get()));
        if (running) {
            f.app->fw_entry->setText(_image_path);
            f.dialogs->text_answers = {sim.first_address()};
            QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(f.log_view().contains(QStringLiteral("Uploading firmware")), 5000);
        }
        f.dialogs->confirm_answers = {answer};
        // The running rows have already shown the address prompt, so the question is counted from
        // here.
        const qsizetype before = f.dialogs->shown.size();
        if (by_button) {
            QTest::mouseClick(f.app->quit_btn, Qt::LeftButton);
        } else {
            // QWidget::close returns whether the window accepted: true when idle or after "Stop
            // and Quit", false when the user keeps updating.
            QVERIFY(f.app->close() == (!running || answer));
        }
        const bool closes = !running || answer;
        QCOMPARE(f.app->isVisible(), !closes);
        if (!running) {
            QCOMPARE(f.dialogs->shown.size(), before); // nothing asked
            return;
        }
        // Exactly one more box: closing through the Quit button must not ask a second time.
        QCOMPARE(f.dialogs->shown.size(), before + 1);
        QCOMPARE(f.dialogs->shown.back().kind, QStringLiteral("confirm"));
        QCOMPARE(f.dialogs->shown.back().text, QStringLiteral("An update is running. Stop it and quit?"));
        QCOMPARE(f.dialogs->confirm_buttons.back(),
                 (QStringList{QStringLiteral("Stop and Quit"), QStringLiteral("Keep Updating")}));
        // Refers to the record inside `sim`, so it stays valid after the window is destroyed and
        // shows later changes.
        const auto& dev = sim.device(sim.first_address());
        if (closes) {
            f.app.reset(); // what follows a closed window: the program ends and the window goes
            QVERIFY(!dev.link_up);
            QCOMPARE(dev.closes, dev.connections);
            QVERIFY(dev.image.size() < _image.size()); // stopped, not waited out
        } else {
            // "Keep Updating" must leave the run untouched, so it is followed to its end and the
            // full image compared.
            QTRY_VERIFY_WITH_TIMEOUT(f.app->update_btn->isEnabled(), FLOW_TIMEOUT_MS);
            QCOMPARE(f.dialogs->shown.back().title, QStringLiteral("Done"));
            QCOMPARE(dev.image, _image);
        }
    }

    // Stop and Quit in the grace after the reboot request. Before the device's verdict, the record
    // must not say that the device rebooted, nor that the image was sent. After its success answer
    // the device has taken the update: the stop only cuts the grace short.
    void stop_and_quit_in_the_reboot_grace_data() {
        QTest::addColumn<bool>("answered"); // the device answered the reboot request with success
        QTest::newRow("no verdict yet") << false;
        QTest::newRow("answered with success") << true;
    }
    void stop_and_quit_in_the_reboot_grace() {
        QFETCH(bool, answered);
        const QString record = _dir.filePath(QStringLiteral("grace.log"));
        // Both rows use the same file name, and lines left by the first would be found in the
        // second.
        QFile::remove(record);
        orvi::set_log_file(orvi::LogFile::single_file(record));
        SimulatedCentral sim;
        if (!answered) {
            // The device takes the reboot request but sends no verdict, which leaves the updater
            // waiting when Quit comes.
            sim.set_scenario(SimulatedScenario::with_fault(SimStep::Reboot, SimFault::Silence));
        }
        {
            Fixture f(std::make_unique<BorrowedCentral>(sim));
            // Must be set before the update starts, and well above the 200 ms wait below, so that
            // Quit falls inside the grace.
            f.app->tuning().run_limits.reboot_grace = 30s; // the simulated device keeps its link: the grace runs
            f.app->show();
            f.app->fw_entry->setText(_image_path);
            f.dialogs->text_answers = {sim.first_address()};
            QTest::mouseClick(f.app->update_btn, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(f.log_view().contains(QStringLiteral("Rebooting device")), FLOW_TIMEOUT_MS);
            QTest::qWait(200); // the request is written and, in one row, answered
            // Queued before the click, because the question is asked, and answered from this
            // queue, while the click is being handled.
            f.dialogs->confirm_answers = {true};
            QTest::mouseClick(f.app->quit_btn, Qt::LeftButton);
            QVERIFY(!f.app->isVisible());
            f.app.reset();
        }
        // Ends the logging before the file is read, so that the text is complete and does not
        // change during the checks.
        orvi::set_log_file(nullptr);
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(file.readAll());
        QVERIFY2(written.contains(QStringLiteral("Rebooting device")), qPrintable(written));
        // Holds for both rows: the simulated link stayed open until the stop, so a line saying
        // that the device closed it would be false.
        QVERIFY2(!written.contains(QStringLiteral("The device closed the link to reboot")), qPrintable(written));
        // "Sent" belongs to a confirmed transfer, so it appears exactly in the row where the
        // device answered with success.
        QCOMPARE(written.contains(QStringLiteral("] Sent ")), answered);
        // The opposite case: the stop is recorded as an interruption only while the verdict was
        // still open. The two lines exclude each other.
        QVERIFY2(written.contains(QStringLiteral("Update stopped: Interrupted after the reboot request, before the device's answer")) ==
                     !answered,
                 qPrintable(written));
        // The request did reach the device in both rows, which is why the log has to be careful
        // about what it claims.
        QVERIFY(sim.device(sim.first_address()).rebooted);
        QVERIFY(!sim.device(sim.first_address()).link_up);
    }

    // ---- the check after a Done that the device comes back ------------------------------------------

    void return_check_after_a_done_data() {
        QTest::addColumn<QString>("device");  // "back", "unchanged", "stays" (never restarts), "never", "fails" (the update fails)
        QTest::addColumn<QString>("then");    // "wait", "scan", "close"
        QTest::addColumn<QString>("logged");  // the check's last line; empty: none after "Waiting…"
        QTest::newRow("back with its new version") << QStringLiteral("back") << QStringLiteral("wait")
                                                   << QStringLiteral("The device is back after \\d+\\.\\d s \\(firmware 1\\.5\\.0\\)");
        QTest::newRow("never back") << QStringLiteral("never") << QStringLiteral("wait")
                                    << QStringLiteral("The device has not come back within 1 s");
        // The version after the update equals the one before, and the line has to say so, since a
        // plain "is back" would suggest that the new firmware runs.
        QTest::newRow("back with the version it had") << QStringLiteral("unchanged") << QStringLiteral("wait")
                                                       << QStringLiteral("The device is back after \\d+\\.\\d s \\(firmware 1\\.4\\.2, unchanged\\)");
        QTest::newRow("up on its old version to the end") << QStringLiteral("stays") << QStringLiteral("wait")
                                                          << QStringLiteral("The device did not restart after the reboot request");
        // A check ended from outside leaves no closing line, hence the empty text in this row and
        // the next.
        QTest::newRow("a scan ends it") << QStringLiteral("never") << QStringLiteral("scan") << QString();
        QTest::newRow("closing the window ends it, with no question") << QStringLiteral("never") << QStringLiteral("close") << QString();
        QTest::newRow("no check after an Error") << QStringLiteral("fails") << QStringLiteral("wait") << QString();
    }
    void return_check_after_a_done() {
        QFETCH(QString, device);
        QFETCH(QString, then);
        QFETCH(QString, logged);
        // The log's lines, read from a file that outlives the window.
        const QString record = _dir.filePath(QStringLiteral("return-check.log"));
        QFile::remove(record);
        orvi::set_log_file(orvi::LogFile::single_file(record));
        // Runs on each way out, also when a failed check returns early. Being declared before the
        // central and the window, it is destroyed after them, so their last lines still reach the
        // file.
        const auto cleanup = qScopeGuard([] { orvi::set_log_file(nullptr); });
        // Reads the file anew at each call and cuts the time stamp off: "[2026-12-16 10:00:00]
        // Connected" becomes "Connected". Later "] " in a line are kept. A file that does not
        // exist yet gives an empty list.
        const auto messages = [&record] {
            QFile file(record);
            QStringList lines;
            if (file.open(QIODevice::ReadOnly)) {
                for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
                    lines << line.section(QStringLiteral("] "), 1);
                }
            }
            return lines;
        };
        SimulatedCentral sim;
        orvi::simulator::SimulatedFirmware firmware;
        // The default for the rows in which the device returns, well within the 1 s set for the
        // check below.
        firmware.back_after = 200ms;
        if (device == QLatin1String("never")) {
            // An empty time means that the device stays away for good.
            firmware.back_after.reset();
        } else if (device == QLatin1String("unchanged")) {
            // Without a version for after the update the device comes back with the one it had.
            firmware.after_update.reset();
        } else if (device == QLatin1String("stays")) {
            firmware.restarts = false;
        }
        sim.set_firmware(firmware);
        if (device == QLatin1String("fails")) {
            sim.set_scenario(SimulatedScenario::with_fault(SimStep::Init, SimFault::ErrorStatus, 0, 7));
        }
        Fixture f(std::make_unique<BorrowedCentral>(sim));
        // Short enough to wait out, and the source of the "1 s" in the expected "has not come
        // back" line.
        f.app->tuning().return_check_time = 1s;
        f.app->show();
        f.app->fw_entry->setText(_image_path);
        f.dialogs->text_answers = {sim.first_address()};
        QVERIFY(f.update_and_wait());
        const QString waiting = QStringLiteral("Waiting for the device to come back\u2026");
        if (device == QLatin1String("fails")) {
            // No event marks the absence of a check, so the test gives it a moment to appear
            // before looking for its line.
            QTest::qWait(300);
            QVERIFY(!messages().contains(waiting));
            return;
        }
        // The outcome is shown as ever, and the check disables nothing.
        QCOMPARE(f.dialogs->titles(), (QStringList{QStringLiteral("Device MAC address"), QStringLiteral("Done")}));
        QTRY_VERIFY_WITH_TIMEOUT(messages().contains(waiting), 5000);
        QVERIFY(f.app->update_btn->isEnabled() && f.app->scan_btn->isEnabled());
        // Covers the three ways in which the check can close, whichever a row expects, so an
        // unexpected ending is noticed too.
        const QRegularExpression end(QStringLiteral("^The device (is back after|has not come back within|did not restart)"));
        if (then == QLatin1String("scan")) {
            QTest::mouseClick(f.app->scan_btn, Qt::LeftButton);
        } else if (then == QLatin1String("close")) {
            const qsizetype shown = f.dialogs->shown.size();
            QVERIFY(f.app->close());
            QCOMPARE(f.dialogs->shown.size(), shown); // no question: the check is not an update
            f.app.reset();
        }
        if (logged.isEmpty()) {
            // 1500 ms against a bound of 1 s: a check that had not really been ended would have
            // written its closing line by now.
            QTest::qWait(1500); // past the check's bound: it would have ended by now
            QCOMPARE(messages().filter(end), QStringList());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!messages().filter(end).isEmpty(), 5000);
        const QStringList ends = messages().filter(end);
        // One closing line per check; a second would mean that it went on after reporting.
        QCOMPARE(ends.size(), 1);
        // The row's text is a pattern, with the seconds left open, and it has to fit the whole
        // line, so a missing "unchanged" or an extra word fails.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(logged)).match(ends.first()).hasMatch(), qPrintable(ends.first()));
    }

    // Another update while the check is connecting to the device waits until the check has closed
    // its link: closing it must not take the new update's link with it.
    void an_update_waits_for_the_check_to_close_its_link() {
        SimulatedCentral sim;
        auto firmware = orvi::simulator::SimulatedFirmware::back_at_once();
        // The read gets no answer, so the check holds its link for the whole time allowed for
        // reading, which leaves room to start an update meanwhile.
        firmware.read_silent = true; // the check keeps its link open while it reads
        sim.set_firmware(firmware);
        SimulatedScenario slow_connect;
        slow_connect.connect_latency = 400ms;
        sim.set_scenario(slow_connect);
        Fixture f(std::make_unique<BorrowedCentral>(sim));
        // The read then lasts from about 400 ms to 1400 ms after the check starts connecting.
        f.app->tuning().run_limits.firmware_read = 1s;
        f.app->fw_entry->setText(_image_path);
        // Two answers, one for each update: no scan has run, so both ask for the address.
        f.dialogs->text_answers = {sim.first_address(), sim.first_address()};
        QVERIFY(f.update_and_wait());
        QTRY_VERIFY_WITH_TIMEOUT(f.log_view().contains(QStringLiteral("Waiting for the device to come back")), 5000);
        // 600 ms lies between the two limits, after the link is open and before the read gives up,
        // so the second update meets an open link.
        QTest::qWait(600); // the check is connected now (400 ms), and reading (1 s)
        QVERIFY(f.update_and_wait());
        QCOMPARE(f.dialogs->titles().count(QStringLiteral("Done")), 2);
        const auto& dev = sim.device(sim.first_address());
        // A maximum of one open link shows that the update waited; connecting beside the check
        // would have made it two.
        QVERIFY2(dev.most_open_links == 1, qPrintable(f.log_view()));
        // The record gathers the bytes of both runs, so two complete images in a row prove that
        // the second transfer was not cut off.
        QCOMPARE(dev.image, _image + _image);
        QVERIFY(!f.log_view().contains(QStringLiteral("The device is back after"))); // ended by the update, silently
    }

    // ---- where the image comes from -----------------------------------------------------------------

    void dropping_files_data() {
        QTest::addColumn<QString>("dropped"); // "file", "folder", "two files", "web", "missing"
        QTest::addColumn<QString>("onto");    // "window", "image entry", "log area"
        QTest::addColumn<bool>("taken");
        QTest::newRow("one file on the window") << QStringLiteral("file") << QStringLiteral("window") << true;
        QTest::newRow("one file on the image entry") << QStringLiteral("file") << QStringLiteral("image entry") << true;
        QTest::newRow("one file on the log area") << QStringLiteral("file") << QStringLiteral("log area") << true;
        QTest::newRow("a folder") << QStringLiteral("folder") << QStringLiteral("window") << false;
        QTest::newRow("a folder on the image entry") << QStringLiteral("folder") << QStringLiteral("image entry")
                                                      << false;
        QTest::newRow("two files") << QStringLiteral("two files") << QStringLiteral("window") << false;
        QTest::newRow("two files on the log area") << QStringLiteral("two files") << QStringLiteral("log area")
                                                    << false;
        // An address on the web is a URL as well, but not a local file, so it has to be refused
        // although it ends in ".enc".
        QTest::newRow("a web address") << QStringLiteral("web") << QStringLiteral("image entry") << false;
        QTest::newRow("a file that is gone") << QStringLiteral("missing") << QStringLiteral("window") << false;
    }
    void dropping_files() {
        QFETCH(QString, dropped);
        QFETCH(QString, onto);
        QFETCH(bool, taken);
        Fixture f;
        // A path already in the field, so that a refused drop can be told from one that empties
        // it.
        const QString earlier = QStringLiteral("/images/earlier.enc");
        f.app->fw_entry->setText(earlier);
        // The log area holds a text too, which must survive a drop onto it.
        f.app->log_text->setPlainText(QStringLiteral("a line"));
        QMimeData mime;
        const QString other = _dir.filePath(QStringLiteral("other.enc"));
        // Opening creates the file, and the temporary object closes it at the end of the
        // statement; the row needs two files that both exist, so that their number is the reason
        // for refusal.
        QFile(other).open(QIODevice::WriteOnly);
        const QHash<QString, QList<QUrl>> urls = {
            {QStringLiteral("file"), {QUrl::fromLocalFile(_image_path)}},
            {QStringLiteral("folder"), {QUrl::fromLocalFile(_dir.path())}},
            {QStringLiteral("two files"), {QUrl::fromLocalFile(_image_path), QUrl::fromLocalFile(other)}},
            {QStringLiteral("web"), {QUrl(QStringLiteral("https://example.com/fw.enc"))}},
            {QStringLiteral("missing"), {QUrl::fromLocalFile(_dir.filePath(QStringLiteral("gone.enc")))}},
        };
        // The row's kind selects the list of addresses; the mime data has to live until the drop
        // has been handled.
        mime.setUrls(urls.value(dropped));
        // File managers offer the addresses as text too, which a text field would insert.
        mime.setText(_image_path);
        // Drags over a text area arrive at its viewport and not at the widget around it, so the
        // search for the drop's target starts there. The cast gives the three branches one common
        // type.
        QWidget* under = onto == QLatin1String("window")        ? static_cast<QWidget*>(f.app.get())
                         : onto == QLatin1String("image entry") ? f.app->fw_entry
                                                                : f.app->log_text->viewport();
        QCOMPARE(drag_and_drop(under, &mime), taken);
        // Both outcomes are exact: the dropped file's path, or the earlier one unchanged, without
        // any text inserted into it.
        QCOMPARE(f.app->fw_path_var(), taken ? _image_path : earlier);
        QCOMPARE(f.log_view(), QStringLiteral("a line"));
    }

    // The dialog opens where the last image was chosen, in this window or an earlier one; the
    // window still starts with an empty path.
    void image_folder_is_remembered() {
        // The folder is not created: what is remembered is the path of the chosen file's parent,
        // so the test does not need it on disk.
        const QString images = _dir.filePath(QStringLiteral("images"));
        {
            Fixture f;
            f.dialogs->file_answers = {images + QStringLiteral("/a.enc")};
            QTest::mouseClick(f.app->browse_btn, Qt::LeftButton);
            // The empty string leaves the choice of folder to the dialog. It also relies on
            // `cleanup` having removed what earlier tests left behind.
            QCOMPARE(f.dialogs->open_file_folders, QStringList{QString()}); // nothing remembered yet
        }
        {
            // A second window in the same process takes the folder from the settings, since the
            // first has been destroyed with everything it held.
            Fixture f;
            QVERIFY(f.app->fw_path_var().isEmpty());
            QCOMPARE(f.app->dest_var(), QStringLiteral("device"));
            QCOMPARE(f.app->port_var(), std::optional<int>(1));
            QCOMPARE(f.app->part_entry->text(), QStringLiteral("1F0A33B702"));
            // Cancelled, so neither the path nor the remembered folder may change through this
            // click.
            f.dialogs->file_answers = {std::nullopt};
            QTest::mouseClick(f.app->browse_btn, Qt::LeftButton);
            QCOMPARE(f.dialogs->open_file_folders, QStringList{images});
            QVERIFY(f.app->fw_path_var().isEmpty()); // cancelled

            QMimeData mime; // a dropped image counts as chosen
            mime.setUrls({QUrl::fromLocalFile(_image_path)});
            // Dropping an image from the scratch folder replaces the remembered "images".
            QVERIFY(drag_and_drop(f.app.get(), &mime));
        }
        Fixture f;
        QTest::mouseClick(f.app->browse_btn, Qt::LeftButton);
        // The third window starts where the dropped image lies, which shows that the later choice
        // won.
        QCOMPARE(f.dialogs->open_file_folders, QStringList{_dir.path()});
    }
};

// Supplies main() with an application object and runs the slots of TestApp. The generated .moc is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestApp)
#include "test_app.moc"
