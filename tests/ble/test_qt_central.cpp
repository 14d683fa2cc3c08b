#include "ble/qt_central.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

using namespace std::chrono_literals;
using orvi::ble::BleError;
using orvi::ble::QtCentral;
using Agent = QBluetoothDeviceDiscoveryAgent;

namespace {
// Any pair of characteristics will do: these tests never reach a device.
const orvi::ble::GattLayout LAYOUT{QStringLiteral("0000aaaa-0000-1000-8000-00805f9b34fb"),
                                   QStringLiteral("0000bbbb-0000-1000-8000-00805f9b34fb")};
const QString NO_ADAPTER = QStringLiteral("No Bluetooth adapter found on this computer");
// What every operation meets here, with no system bus at all.
const QString NO_SERVICE = QStringLiteral("The Bluetooth service (bluetoothd) is not running");
} // namespace

namespace {

// Far beyond any bound the code under test sets itself: reaching it means a hang.
constexpr std::chrono::milliseconds HANG = 20s;

template <typename T>
struct Ended {
    bool done = false;
    std::optional<T> value;
    std::optional<QString> error;      // BleError's message
    std::optional<QString> unexpected; // any other exception
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<Ended<T>> ended) {
    try {
        ended->value.emplace(co_await task);
    } catch (const BleError& error) {
        ended->error = QString::fromUtf8(error.what());
    } catch (const std::exception& error) {
        ended->unexpected = QString::fromUtf8(error.what());
    }
    ended->done = true;
    if (ended->loop)
        ended->loop->quit();
}

// Runs the event loop until `task` ends or `bound` passes. The record is shared, so a task that
// outlives the bound does not write into a dead stack frame.
template <typename T>
std::shared_ptr<Ended<T>> run(QCoro::Task<T> task, std::chrono::milliseconds bound = HANG) {
    auto ended = std::make_shared<Ended<T>>();
    settle(std::move(task), ended);
    if (!ended->done) {
        QEventLoop loop;
        ended->loop = &loop;
        QTimer::singleShot(bound, &loop, &QEventLoop::quit);
        loop.exec();
        ended->loop = nullptr;
    }
    return ended;
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// Qt Bluetooth reaches BlueZ through Qt's own D-Bus thread. Qt starts it and, at exit, frees what it
// allocated there, under futex-based locks and a detached-thread join that ThreadSanitizer cannot
// see; it then reports races between Qt's (uninstrumented) allocations and frees, with no frame of
// ours in either access. This binary starts no thread of its own, so ignoring memory accesses made
// by uninstrumented libraries loses nothing here; our own code stays fully checked.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

class TestQtCentral : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every test here runs with no Bluetooth stack to reach (see main()).

    // --- discover() ---

    // The user must learn that Bluetooth cannot work here, not that no device is around.
    void discover_without_bluetoothd_says_so() {
        QtCentral central(LAYOUT);
        const auto ended = run(central.discover(2s));
        QVERIFY2(ended->done, "discover() did not end");
        QVERIFY2(!ended->unexpected, qPrintable(ended->unexpected.value_or(QString())));
        QVERIFY2(ended->error, "no Bluetooth service, yet no error");
        QCOMPARE(*ended->error, NO_SERVICE);
    }

    // Plain words for the adapter's state; Qt's own text for anything else.
    void scan_failure_text_data() {
        QTest::addColumn<int>("error"); // QBluetoothDeviceDiscoveryAgent::Error
        QTest::addColumn<QString>("qt_text");
        QTest::addColumn<bool>("adapter_found");
        QTest::addColumn<QString>("text");

        const QString no_valid_adapter = QStringLiteral("Cannot find valid Bluetooth adapter.");
        QTest::newRow("switched off")
            << int(Agent::PoweredOffError) << QStringLiteral("Device is powered off") << true
            << QStringLiteral("Bluetooth is switched off on this computer");
        QTest::newRow("no adapter, as Windows reports it")
            << int(Agent::InvalidBluetoothAdapterError) << no_valid_adapter << false << NO_ADAPTER;
        QTest::newRow("no adapter, as BlueZ reports it")
            << int(Agent::InputOutputError) << no_valid_adapter << false << NO_ADAPTER;
        QTest::newRow("input/output error of an adapter that is there")
            << int(Agent::InputOutputError) << QStringLiteral("Bluetooth adapter error") << true
            << QStringLiteral("Bluetooth adapter error");
        QTest::newRow("missing permission, no adapter listed")
            << int(Agent::MissingPermissionsError) << QStringLiteral("Missing permission") << false
            << QStringLiteral("Missing permission");
        QTest::newRow("no text from Qt")
            << int(Agent::UnknownError) << QString() << true << QStringLiteral("Bluetooth scan failed");
    }
    void scan_failure_text() {
        QFETCH(int, error);
        QFETCH(QString, qt_text);
        QFETCH(bool, adapter_found);
        QFETCH(QString, text);
        QCOMPARE(orvi::ble::qt_detail::scan_failure_text(Agent::Error(error), qt_text, adapter_found), text);
    }

    void discover_after_shutdown_is_refused() {
        QtCentral central(LAYOUT);
        central.shutdown();
        const auto ended = run(central.discover(2s));
        QVERIFY(ended->done);
        QVERIFY(ended->error);
        QVERIFY2(ended->error->contains(QStringLiteral("shut down")), qPrintable(*ended->error));
    }

    // --- connect() ---

    void connect_without_bluetoothd_says_so_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("upper case") << QStringLiteral("C0:FF:EE:00:00:01");
        QTest::newRow("lower case") << QStringLiteral("c0:ff:ee:00:00:02");
    }
    void connect_without_bluetoothd_says_so() {
        QFETCH(QString, address);
        QtCentral central(LAYOUT);
        const auto ended = run(central.connect(address, 3s));
        QVERIFY2(ended->done, "connect() did not end");
        QVERIFY2(!ended->unexpected, qPrintable(ended->unexpected.value_or(QString())));
        QVERIFY2(ended->error, "connected to a device that does not exist");
        // Nothing is looked for: the service that would look is not there.
        QCOMPARE(*ended->error, NO_SERVICE);
    }

    // A second attempt after a failed one starts afresh (nothing left half-open blocks it).
    void connect_can_be_retried_after_a_failure() {
        QtCentral central(LAYOUT);
        const QString address = QStringLiteral("C0:FF:EE:00:00:03");
        const auto first = run(central.connect(address, 2s));
        const auto second = run(central.connect(address, 2s));
        QVERIFY(first->done && second->done);
        QVERIFY(first->error && second->error);
        QCOMPARE(*second->error, *first->error);
    }

    void connect_to_text_that_is_not_an_address_fails_at_once_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << QString();
        QTest::newRow("words") << QStringLiteral("not-a-mac");
        QTest::newRow("five octets") << QStringLiteral("C0:FF:EE:00:00");
        QTest::newRow("seven octets") << QStringLiteral("C0:FF:EE:00:00:01:02");
        QTest::newRow("not hex") << QStringLiteral("C0:FF:EE:00:00:0G");
        QTest::newRow("dashes") << QStringLiteral("C0-FF-EE-00-00-01");
        QTest::newRow("no separators") << QStringLiteral("C0FFEE000001");
        QTest::newRow("blanks around") << QStringLiteral(" C0:FF:EE:00:00:01 ");
        QTest::newRow("null address") << QStringLiteral("00:00:00:00:00:00");
    }
    void connect_to_text_that_is_not_an_address_fails_at_once() {
        QFETCH(QString, address);
        QtCentral central(LAYOUT);
        auto task = central.connect(address, 10s);
        // Rejected before any radio work: the task has ended before the event loop ran.
        QVERIFY(task.isReady());
        const auto ended = run(std::move(task));
        QVERIFY(ended->error);
        QCOMPARE(*ended->error, QStringLiteral("Invalid device address: \"%1\"").arg(address));
    }

    void connect_after_shutdown_is_refused() {
        QtCentral central(LAYOUT);
        central.shutdown();
        const auto ended = run(central.connect(QStringLiteral("C0:FF:EE:00:00:04"), 2s));
        QVERIFY(ended->done);
        QVERIFY(ended->error);
        QVERIFY2(ended->error->contains(QStringLiteral("shut down")), qPrintable(*ended->error));
    }
};

// Qt Bluetooth reaches BlueZ over the system bus, which is pointed, before Qt reads it, at a socket
// nobody serves: every test then sees a machine without Bluetooth, whatever this one has.
int main(int argc, char** argv) {
    const QTemporaryDir dir;
    if (!dir.isValid()) {
        qCritical("Cannot create a temporary directory: %s", qPrintable(dir.errorString()));
        return 1;
    }
    const QByteArray nowhere = "unix:path=" + QFile::encodeName(dir.filePath(QStringLiteral("no-bus")));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere);
    qputenv("DBUS_SESSION_BUS_ADDRESS", nowhere); // nor may Qt start a session bus of its own
    QCoreApplication app(argc, argv);
    TestQtCentral test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_qt_central.moc"
