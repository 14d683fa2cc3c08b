// The window against the real Linux Bluetooth stack: run by the real-stack lane inside its guest
// (tests/realstack/cases.py), not by CTest. The window, the worker, the update run and QtCentral
// over the system bus, where Debian's bluetoothd drives virtual controller hci0; the ORVI device is
// the lane's peripheral on hci1 (orvi_peripheral.py), which records what it received and takes
// faults through its control interface.
#include "ble/qt_central.h"
#include "support/window_fixture.h"
#include "ui/app.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Generous bounds: the guest runs under TCG on a machine shared with compilers.
constexpr int SCAN_BOUND_MS = 60000;
constexpr int FLOW_BOUND_MS = 180000;
constexpr int LINK_BOUND_MS = 20000;
constexpr std::chrono::milliseconds SCAN_TIME = 8s;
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
};

// bluetoothd in the guest: stopped as a service manager stops it (SIGTERM), or started again as the
// guest started it, until it lists the central's adapter powered and the devices advertise again.
qint64 bluetoothd_pid() {
    QProcess pidof;
    pidof.start(QStringLiteral("pidof"), {QStringLiteral("bluetoothd")});
    pidof.waitForFinished(10000);
    return QString::fromLatin1(pidof.readAllStandardOutput()).split(u' ', Qt::SkipEmptyParts).value(0).toLongLong();
}

bool stop_bluetoothd() {
    const qint64 pid = bluetoothd_pid();
    if (pid <= 0 || ::kill(pid_t(pid), SIGTERM) != 0)
        return false;
    return QTest::qWaitFor([] { return bluetoothd_pid() <= 0; }, LINK_BOUND_MS);
}

bool start_bluetoothd(Peripheral& peripheral) {
    QProcess daemon;
    daemon.setProgram(QStringLiteral("/usr/libexec/bluetooth/bluetoothd"));
    daemon.setArguments({QStringLiteral("-n"), QStringLiteral("-f"), QStringLiteral(LANE_BLUETOOTHD_CONF)});
    daemon.setStandardOutputFile(QStringLiteral("/tmp/bluetoothd-window.log"), QIODevice::Append);
    daemon.setStandardErrorFile(QStringLiteral("/tmp/bluetoothd-window.log"), QIODevice::Append);
    if (!daemon.startDetached())
        return false;
    const auto powered = [] {
        QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), QStringLiteral("/org/bluez/hci0"),
                                                         QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Powered")});
        const QDBusMessage reply = QDBusConnection::systemBus().call(get, QDBus::Block, 2000);
        return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
    };
    return QTest::qWaitFor(powered, SCAN_BOUND_MS) && QTest::qWaitFor([&] { return peripheral.advertising(); }, SCAN_BOUND_MS);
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

    bool link_down() {
        return QTest::qWaitFor([&] { return !peripheral.record(address).connected; }, LINK_BOUND_MS);
    }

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
        w->app->return_check_time = std::chrono::milliseconds(3000);
        return w;
    }

private Q_SLOTS:
    void initTestCase() {
        address = peripheral.address();
        QVERIFY2(!address.isEmpty(), "the lane's peripheral does not answer on the system bus");
        QVERIFY(dir.isValid());
        image.resize(IMAGE_SIZE);
        for (int i = 0; i < image.size(); ++i)
            image[i] = char((i * 131 + 17) & 0xFF);
        image_path = dir.filePath(QStringLiteral("fw.enc"));
        QFile file(image_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(image), image.size());
    }

    void init() {
        // What Qt Bluetooth prints when BlueZ refuses a notification setting: a normal update has none.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Cannot initiate writing")));
        QCOMPARE(peripheral.call(QStringLiteral("Reset"), {}), QString());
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
        QVERIFY2(start_bluetoothd(peripheral), "bluetoothd did not come back");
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
        QVERIFY2(start_bluetoothd(peripheral), "bluetoothd did not come back");
        QVERIFY(scanned);
        QVERIFY2(log.contains(QStringLiteral("Scan failed: The Bluetooth service (bluetoothd) is not running")), qPrintable(log));
        QVERIFY(w->lines().isEmpty());
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    orvi::ble::QtCentral::prepare_process(); // as the window program does
    RealStackWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "realstack_window.moc"
