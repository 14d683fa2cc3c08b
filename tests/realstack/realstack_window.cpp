// The window against the real Linux Bluetooth stack: run by the real-stack lane inside its guest
// (tests/realstack/cases.py), not by CTest. The window, the worker, the update run and QtCentral
// over the system bus, where Debian's bluetoothd drives virtual controller hci0; the ORVI device is
// the lane's peripheral on hci1 (orvi_peripheral.py), which records what it received and takes
// faults through its control interface. Run with --long-day, it is instead one window process through
// a day at a bench: the window's updates alternate with the command line's (LANE_CLI, over the
// adapters in LANE_CLI_ADAPTERS, its logs in LANE_LOGS), with the memory and open files of the
// window and of bluetoothd measured.
#include "ble/qt_central.h"
#include "support/window_fixture.h"
#include "ui/app.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <malloc.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

// Qt's table of hooks for debugging tools (exported by QtCore, declared in a private header).
extern Q_CORE_EXPORT quintptr qtHookData[];

namespace {

using namespace std::chrono_literals;

// Generous bounds: the guest runs under TCG on a machine shared with compilers.
constexpr int SCAN_BOUND_MS = 60000;
constexpr int FLOW_BOUND_MS = 180000;
constexpr int LINK_BOUND_MS = 20000;
constexpr std::chrono::milliseconds SCAN_TIME = 4s;
constexpr int IMAGE_SIZE = 5000; // 3 device frames
constexpr int INIT = 0, START = 1, DATA = 2, REBOOT = 3;

orvi::update::RunLimits lane_limits() {
    orvi::update::RunLimits limits;
    limits.connect = 60s;
    limits.connection_event = 30s;
    limits.reply = 30s;
    limits.reboot_grace = 200ms;
    return limits;
}

// What the peripheral received since its last reset.
struct Received {
    QList<QByteArray> frames;
    QByteArray image;
    int connects = 0;
    int disconnects = 0;
    int link_losses = 0;
    bool connected = false;

    QList<int> subs() const {
        QList<int> out;
        for (const QByteArray& frame : frames)
            out << (frame.size() > 5 ? int(quint8(frame[5])) : -1);
        return out;
    }
};

// The peripheral's control interface (org.orvi.Peripheral1) on the system bus.
class Peripheral {
public:
    QString call(const QString& method, const QVariantList& arguments, QVariantList* out = nullptr) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.orvi.Peripheral"), QStringLiteral("/org/orvi/peripheral"),
            QStringLiteral("org.orvi.Peripheral1"), method);
        message.setArguments(arguments);
        const QDBusMessage reply = QDBusConnection::systemBus().call(message, QDBus::Block, 20000);
        if (reply.type() == QDBusMessage::ErrorMessage)
            return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
        if (out)
            *out = reply.arguments();
        return QString();
    }
    QString address() {
        QVariantList out;
        const QString error = call(QStringLiteral("Address"), {}, &out);
        return error.isEmpty() && !out.isEmpty() ? out.first().toString() : QString();
    }
    QStringList addresses() {
        QVariantList out;
        const QString error = call(QStringLiteral("Addresses"), {}, &out);
        return error.isEmpty() && !out.isEmpty() ? out.first().toStringList() : QStringList();
    }
    // Forgets every device's record, faults and firmware set (the links are left as they are).
    QString reset() { return call(QStringLiteral("Reset"), {}); }
    // The device's revision, the one after an update, and when it is back after the update's link.
    QString set_firmware(const QString& address, const QString& revision, const QString& after, int back_after_ms) {
        return call(QStringLiteral("SetFirmware"), {address, revision, after, back_after_ms});
    }
    // The device is not heard (no advertising) for `ms` from now.
    QString silence(const QString& address, int ms) { return call(QStringLiteral("Silence"), {address, ms}); }
    bool advertising() {
        QVariantList out;
        return call(QStringLiteral("Advertising"), {}, &out).isEmpty() && !out.isEmpty() && out.first().toBool();
    }
    QString add_fault(const QString& address, const QString& step, const QString& fault, int frame) {
        return call(QStringLiteral("AddFault"),
                    {address, step, fault, frame, QVariant::fromValue(uchar(0))});
    }
    Received record(const QString& address) {
        Received r;
        QVariantList out;
        const QString error = call(QStringLiteral("Record"), {address}, &out);
        if (!error.isEmpty() || out.isEmpty()) {
            qWarning("Record failed: %s", qPrintable(error));
            return r;
        }
        QVariantMap map;
        out.first().value<QDBusArgument>() >> map;
        for (const QString& hex : map.value(QStringLiteral("frames")).toStringList())
            r.frames << QByteArray::fromHex(hex.toLatin1());
        r.image = map.value(QStringLiteral("image")).toByteArray();
        r.connects = map.value(QStringLiteral("connects")).toInt();
        r.disconnects = map.value(QStringLiteral("disconnects")).toInt();
        r.link_losses = map.value(QStringLiteral("link_losses")).toInt();
        r.connected = map.value(QStringLiteral("connected")).toBool();
        return r;
    }
    // Waits (bounded) until the device's link is down.
    bool link_down(const QString& address) {
        return QTest::qWaitFor([&] { return !record(address).connected; }, LINK_BOUND_MS);
    }
};

qint64 bluetoothd_pid() {
    QProcess pidof;
    pidof.start(QStringLiteral("pidof"), {QStringLiteral("bluetoothd")});
    pidof.waitForFinished(10000);
    return QString::fromLatin1(pidof.readAllStandardOutput()).split(u' ', Qt::SkipEmptyParts).value(0).toLongLong();
}

// bluetoothd in the guest, stopped as a service manager stops it (SIGTERM), or started again as the
// guest started it, until it lists every controller powered and the devices advertise again: the
// lane's own script, as its other cases do it. The window's event loop runs meanwhile.
bool guest_bluetoothd(const QStringList& arguments) {
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.start(QStringLiteral(LANE_BLUETOOTHD_SCRIPT), arguments);
    return script.waitForStarted(LINK_BOUND_MS) &&
           QTest::qWaitFor([&] { return script.state() == QProcess::NotRunning; }, 2 * SCAN_BOUND_MS) &&
           script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}

bool stop_bluetoothd() { return guest_bluetoothd({QStringLiteral("stop")}); }

bool start_bluetoothd() {
    const QString logs = qEnvironmentVariable("LANE_LOGS", QStringLiteral("/tmp"));
    return guest_bluetoothd({QStringLiteral("start"), QStringLiteral("--log"), logs + QStringLiteral("/bluetoothd-window.log")});
}

// A process's resident memory (KiB) and open file descriptors, from /proc ("self" for this one).
struct Usage {
    qint64 rss_kib = -1;
    qint64 fds = -1;
};

Usage usage_of(const QString& pid) {
    Usage usage;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                usage.rss_kib = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (fds.exists())
        usage.fds = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
    return usage;
}

// The QObjects alive in this process, on every thread: counted through the hooks Qt calls as each
// is made and destroyed (the ones debugging tools use; slots 3 and 4 of Qt's hook table). Resident
// memory also grows with the log's lines and the allocator's free lists; a link's or an update's
// objects left behind show here, one by one.
std::atomic<qint64> live_objects{0};

void count_objects() {
    qtHookData[3] = reinterpret_cast<quintptr>(+[](QObject*) { ++live_objects; });
    qtHookData[4] = reinterpret_cast<quintptr>(+[](QObject*) { --live_objects; });
}

QByteArray pattern_image(int size, int step) {
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * step + 17) & 0xFF);
    return image;
}

QList<int> update_subs(int data) {
    QList<int> subs{INIT, START};
    for (int i = 0; i < data; ++i)
        subs << DATA;
    return subs << REBOOT;
}

} // namespace

class RealStackWindow : public QObject {
    Q_OBJECT

    Peripheral peripheral;
    QString address;
    QTemporaryDir dir;
    QString image_path;
    QByteArray image;

    bool link_down() { return peripheral.link_down(address); }

    // After a Done the window checks in the background that the device comes back: it connects
    // once more, reads nothing the device lacks, writes nothing and closes. This device does not
    // restart (it stays up as it was), so the check holds its link to its bound and says so.
    static bool back_checked(orvi::test::WindowFixture& w) {
        return QTest::qWaitFor(
            [&] { return w.log_view().contains(QStringLiteral("] The device did not restart after the reboot request")); },
            FLOW_BOUND_MS);
    }

    static std::unique_ptr<orvi::test::WindowFixture> window() {
        auto w = std::make_unique<orvi::test::WindowFixture>(
            std::make_unique<orvi::ble::QtCentral>(orvi::update::device_gatt_layout()), lane_limits(), SCAN_TIME);
        w->app->tuning().return_check_time = std::chrono::milliseconds(3000);
        return w;
    }

private Q_SLOTS:
    void initTestCase() {
        address = peripheral.address();
        QVERIFY2(!address.isEmpty(), "the lane's peripheral does not answer on the system bus");
        QVERIFY(dir.isValid());
        image = pattern_image(IMAGE_SIZE, 131);
        image_path = dir.filePath(QStringLiteral("fw.enc"));
        QFile file(image_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(image), image.size());
    }

    void init() {
        // What Qt Bluetooth prints when BlueZ refuses a notification setting: a normal update has none.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Cannot initiate writing")));
        QCOMPARE(peripheral.reset(), QString());
        QVERIFY2(link_down(), "a link from an earlier case is still up");
    }

    // Scan, pick the device from the list, update: the device gets the image byte for byte and the
    // link is closed at the end.
    void device_update_from_the_scan_list() {
        auto w = window();
        QVERIFY(w->scan(SCAN_BOUND_MS));
        // btvirt reports no signal strength (127, "not available"); the line may or may not show one.
        const QString listed = QStringLiteral("ORVI-REAL-1 [%1]").arg(address);
        qsizetype row = -1;
        for (qsizetype i = 0; i < w->lines().size(); ++i)
            if (w->lines()[i].startsWith(listed))
                row = i;
        QVERIFY2(row >= 0, qPrintable(w->lines().join(u'\n') + u'\n' + w->log_view()));
        w->app->devices_list->setCurrentRow(int(row));
        w->app->fw_entry->setText(image_path);
        w->app->device_radio->setChecked(true);

        QVERIFY2(w->update_and_wait(FLOW_BOUND_MS), qPrintable(w->log_view()));
        QVERIFY2(w->dialogs->titles() == QStringList{QStringLiteral("Done")}, qPrintable(w->log_view()));
        QCOMPARE(w->dialogs->shown.back().text, QStringLiteral("Firmware update sequence finished. Device may reboot."));
        QCOMPARE(w->app->progress->value(), 100);
        QVERIFY2(back_checked(*w), qPrintable(w->log_view()));
        QVERIFY(link_down());
        const Received got = peripheral.record(address);
        QCOMPARE(got.image, image);
        QCOMPARE(got.subs(), update_subs(3)); // the check wrote nothing
        QCOMPARE(got.connects, 2);            // the update's link, then the check's
        QCOMPARE(got.disconnects, 2);
        QCOMPARE(got.link_losses, 0);
    }

    // The device drops the link mid-transfer; the same window then updates it on the next try.
    // bluetoothd keeps this program's notification session over the lost link and renews it at the
    // reconnection, before the services are resolved: the second update must still see the device's
    // greeting.
    void update_again_after_a_lost_link() {
        QCOMPARE(peripheral.add_fault(address, QStringLiteral("data"), QStringLiteral("link_loss"), 1), QString());
        auto w = window();
        w->dialogs->text_answers = {address, address};
        w->app->fw_entry->setText(image_path);
        w->app->device_radio->setChecked(true);
        QVERIFY2(w->update_and_wait(FLOW_BOUND_MS), qPrintable(w->log_view()));
        QVERIFY2(w->dialogs->titles().endsWith(QStringLiteral("Error")), qPrintable(w->log_view()));
        QVERIFY2(w->log_view().contains(QStringLiteral("Update failed: Device disconnected")), qPrintable(w->log_view()));
        QVERIFY(link_down());

        QVERIFY2(w->update_and_wait(FLOW_BOUND_MS), qPrintable(w->log_view()));
        QVERIFY2(w->dialogs->titles().endsWith(QStringLiteral("Done")), qPrintable(w->log_view()));
        QVERIFY2(back_checked(*w), qPrintable(w->log_view()));
        QVERIFY(link_down());
        const Received got = peripheral.record(address);
        QCOMPARE(got.image, image);
        QCOMPARE(got.connects, 3); // the lost one, the update, the check after its Done
        QCOMPARE(got.link_losses, 1);
        QCOMPARE(got.disconnects, 2);
    }

    // The device goes silent after the scan (out of range, say): the update's connection bound (3 s
    // here) passes while the kernel still looks for the device. The run ends that attempt in
    // bluetoothd as it closes: the device, heard again, is not connected to by an attempt left
    // behind, and the next update connects at once (bluetoothd refuses a new attempt while one
    // is held).
    void update_after_a_connection_timed_out() {
        auto w = window();
        w->app->tuning().run_limits.connect = std::chrono::milliseconds(3000);
        w->dialogs->text_answers = {address, address};
        w->app->fw_entry->setText(image_path);
        w->app->device_radio->setChecked(true);
        QCOMPARE(peripheral.silence(address, 4000), QString());
        QVERIFY2(w->update_and_wait(FLOW_BOUND_MS), qPrintable(w->log_view()));
        QVERIFY2(w->dialogs->titles().endsWith(QStringLiteral("Error")), qPrintable(w->log_view()));
        QVERIFY2(w->log_view().contains(QStringLiteral("Update failed: Timed out connecting to %1").arg(address)),
                 qPrintable(w->log_view()));
        // Heard again, and still not connected: no attempt of the run's was left in bluetoothd.
        QVERIFY(QTest::qWaitFor([&] { return peripheral.advertising(); }, LINK_BOUND_MS));
        QTest::qWait(2000);
        QCOMPARE(peripheral.record(address).connects, 0);

        w->app->tuning().run_limits = lane_limits();
        QVERIFY2(w->update_and_wait(FLOW_BOUND_MS), qPrintable(w->log_view()));
        QVERIFY2(w->dialogs->titles().endsWith(QStringLiteral("Done")), qPrintable(w->log_view()));
        QVERIFY2(back_checked(*w), qPrintable(w->log_view()));
        QVERIFY(link_down());
        const Received got = peripheral.record(address);
        QCOMPARE(got.image, image);
        QCOMPARE(got.connects, 2); // the update, the check after its Done
    }

    // bluetoothd restarted (stopped as a package upgrade stops it, started again 2 s later) while the
    // window's update waits for a reply: the run ends at once with the Error box, saying that the
    // service stopped, and the same window's next Scan lists the device again.
    void bluetoothd_restarted_mid_update() {
        QCOMPARE(peripheral.add_fault(address, QStringLiteral("data"), QStringLiteral("silence"), 1), QString());
        auto w = window();
        w->dialogs->text_answers = {address};
        w->app->fw_entry->setText(image_path);
        w->app->device_radio->setChecked(true);
        QTimer stopper;
        stopper.setInterval(100);
        connect(&stopper, &QTimer::timeout, this, [&] {
            if (peripheral.record(address).subs().count(DATA) == 2) {
                stopper.stop();
                QVERIFY(stop_bluetoothd());
            }
        });
        stopper.start();
        QVERIFY2(w->update_and_wait(FLOW_BOUND_MS), qPrintable(w->log_view()));
        QVERIFY2(w->dialogs->titles().endsWith(QStringLiteral("Error")), qPrintable(w->log_view()));
        QVERIFY2(w->log_view().contains(QStringLiteral("Update failed: The Bluetooth service stopped")), qPrintable(w->log_view()));
        QTest::qWait(2000);
        QVERIFY2(start_bluetoothd(), "bluetoothd did not come back");
        QVERIFY(w->scan(SCAN_BOUND_MS));
        QVERIFY2(w->lines().filter(QStringLiteral("[%1]").arg(address)).size() == 1,
                 qPrintable(w->lines().join(u'\n') + u'\n' + w->log_view()));
    }

    // No bluetoothd: the window's Scan says why it found nothing.
    void scan_without_bluetoothd() {
        auto w = window();
        QVERIFY(stop_bluetoothd());
        const bool scanned = w->scan(SCAN_BOUND_MS);
        const QString log = w->log_view();
        QVERIFY2(start_bluetoothd(), "bluetoothd did not come back");
        QVERIFY(scanned);
        QVERIFY2(log.contains(QStringLiteral("Scan failed: The Bluetooth service (bluetoothd) is not running")), qPrintable(log));
        QVERIFY(w->lines().isEmpty());
    }
};

// A day at a bench through one bluetoothd: ten rounds, each the window updating the lane's device
// (and checking after its Done that it came back) and the command line updating both devices over
// the station's two adapters, 30 updates in all, each byte-exact. The images alternate, so that
// no update can pass on an earlier one's bytes. The window is one process all day, as at a bench.
// The window's resident memory, heap, objects and open files, and bluetoothd's resident memory and
// open files, are taken before the first round, after it (once what is made on first use is there)
// and after the last, printed as FIGURE lines for the lane, and their growth over the nine rounds
// after the first is bounded.
class LongDay : public QObject {
    Q_OBJECT

    static constexpr int ROUNDS = 10;
    // What the nine rounds after the first may add. The window's objects and open files may not
    // grow at all. Its heap grows with its log, which keeps every line until Clear (some 30 KiB a
    // round measured here, with the test's own calls in the same process). Resident memory swings
    // with what the allocator keeps of freed memory (0 to 1.8 MiB in nine rounds measured here), so
    // its bound only catches a gross leak; bluetoothd's grew by 0 to 260 KiB.
    static constexpr qint64 WINDOW_HEAP_BOUND_KIB = 1024;
    static constexpr qint64 WINDOW_RSS_BOUND_KIB = 4096;
    static constexpr qint64 BLUETOOTHD_RSS_BOUND_KIB = 1024;
    static constexpr int BACK_AFTER_MS = 300; // the device's reboot after the window's update

    Peripheral peripheral;
    QStringList addresses;
    QTemporaryDir dir;
    QStringList image_paths;
    QList<QByteArray> images;

    struct Taken {
        Usage window;
        qint64 objects = 0;
        qint64 heap_kib = 0; // what the window's allocations hold, freed pieces the allocator keeps left out
        Usage bluetoothd;
    };
    QMap<QString, Taken> taken;

    // Takes the figures, and prints them for the lane as "FIGURE name value" lines.
    void figures(const QString& when, qint64 daemon) {
        QTest::qWait(200); // what the round's end left to be deleted later, deleted
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const struct mallinfo2 heap = mallinfo2();
        const Taken now{usage_of(QStringLiteral("self")), live_objects.load(), qint64((heap.uordblks + heap.hblkhd) / 1024),
                        usage_of(QString::number(daemon))};
        const auto print = [&](const char* what, qint64 value) {
            std::printf("FIGURE long_day_%s_%s %lld\n", what, qPrintable(when), value);
        };
        print("window_rss_kib", now.window.rss_kib);
        print("window_fds", now.window.fds);
        print("window_qobjects", now.objects);
        print("window_heap_kib", now.heap_kib);
        print("bluetoothd_rss_kib", now.bluetoothd.rss_kib);
        print("bluetoothd_fds", now.bluetoothd.fds);
        std::fflush(stdout);
        taken[when] = now;
    }

    // The window's update of the first device with image `n`, from its address (no scan), then
    // its check that the device came back; `done` counts the window's Done results so far.
    void window_update(orvi::test::WindowFixture& w, int n, int done) {
        const QString& address = addresses.first();
        QCOMPARE(peripheral.reset(), QString());
        QCOMPARE(peripheral.set_firmware(address, QStringLiteral("1.4.2"), QStringLiteral("1.5.0"), BACK_AFTER_MS),
                 QString());
        w.dialogs->text_answers = {address};
        w.app->fw_entry->setText(image_paths[n]);
        QVERIFY2(w.update_and_wait(FLOW_BOUND_MS), qPrintable(w.log_view()));
        QVERIFY2(w.dialogs->titles().count(QStringLiteral("Done")) == done + 1, qPrintable(w.log_view()));
        QVERIFY2(QTest::qWaitFor([&] { return w.log_view().count(QStringLiteral("The device is back after")) == done + 1; },
                                 FLOW_BOUND_MS),
                 qPrintable(w.log_view()));
        QVERIFY(peripheral.link_down(address));
        const Received got = peripheral.record(address);
        QCOMPARE(got.image, images[n]);
        QCOMPARE(got.subs(), update_subs(3)); // the check after the Done wrote nothing
        QCOMPARE(got.connects, 2);
        QCOMPARE(got.disconnects, 2);
    }

    // The command line's update of both devices with image `n`, over the station's adapters.
    void cli_update(int round, int n) {
        QCOMPARE(peripheral.reset(), QString());
        // Kept with the lane's other logs (LANE_LOGS), which outlive this process.
        const QString log = QDir(qEnvironmentVariable("LANE_LOGS", dir.path())).filePath(QStringLiteral("long_day_cli_%1.log").arg(round));
        QStringList arguments{QStringLiteral("update")};
        arguments << addresses << QStringLiteral("--image") << image_paths[n] << QStringLiteral("--log-file") << log;
        for (const QString& adapter : qEnvironmentVariable("LANE_CLI_ADAPTERS").split(u' ', Qt::SkipEmptyParts))
            arguments << QStringLiteral("--adapter") << adapter;
        QProcess cli;
        cli.start(qEnvironmentVariable("LANE_CLI"), arguments);
        QVERIFY2(cli.waitForStarted(LINK_BOUND_MS), qPrintable(cli.errorString()));
        // The window's event loop runs meanwhile, as it does on a bench.
        QVERIFY(QTest::qWaitFor([&] { return cli.state() == QProcess::NotRunning; }, FLOW_BOUND_MS));
        const QString out = QString::fromUtf8(cli.readAllStandardOutput());
        const QString err = QString::fromUtf8(cli.readAllStandardError());
        QVERIFY2(cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0, qPrintable(out + err));
        QVERIFY2(out.endsWith(QStringLiteral("Summary: 2 done, 0 failed\n")), qPrintable(out + err));
        for (const QString& address : addresses) {
            QVERIFY(peripheral.link_down(address));
            const Received got = peripheral.record(address);
            QVERIFY2(got.image == images[n], qPrintable(address + QStringLiteral(": the image differs")));
            QCOMPARE(got.connects, 1);
            QCOMPARE(got.disconnects, 1);
        }
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("LANE_CLI"), "LANE_CLI names the command-line program");
        addresses = peripheral.addresses();
        QCOMPARE(addresses.size(), 2);
        QVERIFY(dir.isValid());
        for (int step : {131, 71}) {
            images << pattern_image(IMAGE_SIZE, step);
            image_paths << dir.filePath(QStringLiteral("fw-%1.enc").arg(step));
            QFile file(image_paths.back());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(images.back()), images.back().size());
        }
    }

    void thirty_updates() {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Cannot initiate writing")));
        const qint64 daemon = bluetoothd_pid();
        QVERIFY2(daemon > 0, "bluetoothd is not running");
        auto w = std::make_unique<orvi::test::WindowFixture>(
            std::make_unique<orvi::ble::QtCentral>(orvi::update::device_gatt_layout()), lane_limits(), SCAN_TIME);
        w->app->tuning().return_check_time = std::chrono::milliseconds(FLOW_BOUND_MS);
        w->app->device_radio->setChecked(true);
        figures(QStringLiteral("start"), daemon);
        for (int round = 0; round < ROUNDS; ++round) {
            window_update(*w, round % 2, round);
            if (QTest::currentTestFailed())
                return;
            cli_update(round, (round + 1) % 2);
            if (QTest::currentTestFailed())
                return;
            if (round == 0)
                figures(QStringLiteral("after_first_round"), daemon);
        }
        figures(QStringLiteral("end"), daemon);
        QCOMPARE(bluetoothd_pid(), daemon); // one bluetoothd all day

        const Taken& first = taken[QStringLiteral("after_first_round")];
        const Taken& end = taken[QStringLiteral("end")];
        QVERIFY(first.window.rss_kib > 0 && first.window.fds > 0 && first.bluetoothd.rss_kib > 0 && first.bluetoothd.fds > 0);
        const auto grew = [](const char* what, qint64 from, qint64 to) {
            return QStringLiteral("%1 grew from %2 to %3").arg(QLatin1String(what)).arg(from).arg(to);
        };
        QVERIFY2(end.window.rss_kib - first.window.rss_kib <= WINDOW_RSS_BOUND_KIB,
                 qPrintable(grew("the window's memory (KiB)", first.window.rss_kib, end.window.rss_kib)));
        QVERIFY2(end.heap_kib - first.heap_kib <= WINDOW_HEAP_BOUND_KIB,
                 qPrintable(grew("the window's heap (KiB)", first.heap_kib, end.heap_kib)));
        QVERIFY2(end.objects == first.objects, qPrintable(grew("the window's QObjects", first.objects, end.objects)));
        QVERIFY2(end.window.fds == first.window.fds, qPrintable(grew("the window's open files", first.window.fds, end.window.fds)));
        QVERIFY2(end.bluetoothd.rss_kib - first.bluetoothd.rss_kib <= BLUETOOTHD_RSS_BOUND_KIB,
                 qPrintable(grew("bluetoothd's memory (KiB)", first.bluetoothd.rss_kib, end.bluetoothd.rss_kib)));
        QVERIFY2(end.bluetoothd.fds == first.bluetoothd.fds,
                 qPrintable(grew("bluetoothd's open files", first.bluetoothd.fds, end.bluetoothd.fds)));
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // --long-day (first) chooses the day at a bench; the other arguments are Qt Test's.
    const bool long_day = argc > 1 && qstrcmp(argv[1], "--long-day") == 0;
    if (long_day) {
        count_objects();
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    QApplication app(argc, argv);
    orvi::ble::QtCentral::prepare_process(); // as the window program does
    if (long_day) {
        LongDay test;
        return QTest::qExec(&test, argc, argv);
    }
    RealStackWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "realstack_window.moc"
