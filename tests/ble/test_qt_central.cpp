#include "ble/qt_central.h"

#include <QBluetoothLocalDevice>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

using namespace std::chrono_literals;
using orvi::ble::BleError;
using orvi::ble::QtCentral;
using orvi::ble::qt_detail::Wait;

namespace {
// Any pair of characteristics will do: these tests never reach a device.
const orvi::ble::GattLayout LAYOUT{QStringLiteral("0000aaaa-0000-1000-8000-00805f9b34fb"),
                                   QStringLiteral("0000bbbb-0000-1000-8000-00805f9b34fb")};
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

bool adapter_present() { return !QBluetoothLocalDevice::allDevices().isEmpty(); }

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
    // --- discover() ---

    void discover_ends_with_a_clear_error_or_a_sane_list() {
        QtCentral central(LAYOUT);
        const auto ended = run(central.discover(2s));
        QVERIFY2(ended->done, "discover() did not end");
        QVERIFY2(!ended->unexpected, qPrintable(ended->unexpected.value_or(QString())));
        if (ended->error)
            qInfo("discover() failed: %s", qPrintable(*ended->error));
        if (!adapter_present()) {
            // The user must learn that there is no adapter, not that no device is around.
            QVERIFY2(ended->error, "no adapter, yet no error");
            QVERIFY2(ended->error->contains(QStringLiteral("adapter"), Qt::CaseInsensitive),
                     qPrintable(*ended->error));
            return;
        }
        if (ended->error) {
            QVERIFY(!ended->error->trimmed().isEmpty());
            return;
        }
        QStringList addresses;
        for (const auto& device : *ended->value) {
            QVERIFY(!device.address.isEmpty());
            QVERIFY2(!addresses.contains(device.address), qPrintable(device.address));
            QVERIFY(!device.rssi || *device.rssi != 0);
            addresses << device.address;
        }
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

    void connect_to_unknown_mac_fails_naming_it_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("upper case") << QStringLiteral("C0:FF:EE:00:00:01");
        QTest::newRow("lower case") << QStringLiteral("c0:ff:ee:00:00:02");
    }
    void connect_to_unknown_mac_fails_naming_it() {
        QFETCH(QString, address);
        QtCentral central(LAYOUT);
        const auto ended = run(central.connect(address, 3s));
        QVERIFY2(ended->done, "connect() did not end");
        QVERIFY2(!ended->unexpected, qPrintable(ended->unexpected.value_or(QString())));
        QVERIFY2(ended->error, "connected to a device that does not exist");
        qInfo("connect() failed: %s", qPrintable(*ended->error));
        QVERIFY2(ended->error->contains(address), qPrintable(*ended->error));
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

    // --- Wait: the primitive every Bluetooth wait above rests on ---

    // Qt Bluetooth may complete inside the call that starts an operation, before the co_await.
    void wait_keeps_a_settlement_made_before_the_await() {
        QObject source;
        const auto ended = run([](QObject& from) -> QCoro::Task<Wait::Outcome> {
            Wait wait(HANG);
            QObject::connect(&from, &QObject::objectNameChanged, wait.context(), [&] { wait.succeed(); });
            from.setObjectName(QStringLiteral("done inside the call"));
            co_return co_await wait;
        }(source));
        QVERIFY(ended->done);
        QCOMPARE(*ended->value, Wait::Outcome::succeeded);
    }

    void wait_keeps_the_first_settlement() {
        QObject source;
        const auto ended = run([](QObject& from) -> QCoro::Task<QString> {
            Wait wait(HANG);
            QObject::connect(&from, &QObject::objectNameChanged, wait.context(),
                             [&](const QString& name) { wait.fail(name); });
            QTimer::singleShot(0, &from, [&] {
                from.setObjectName(QStringLiteral("first"));
                wait.succeed();
                from.setObjectName(QStringLiteral("second"));
            });
            co_await wait;
            co_return wait.outcome() == Wait::Outcome::failed ? wait.failure() : QStringLiteral("not failed");
        }(source));
        QVERIFY(ended->done);
        QCOMPARE(*ended->value, QStringLiteral("first"));
    }

    // The awaiting code may delete the object that signalled: it must not run inside the emission.
    void wait_resumes_outside_the_signal_emission() {
        QObject source;
        bool emitting = false;
        const auto ended = run([](QObject& from, bool& in_emission) -> QCoro::Task<bool> {
            Wait wait(HANG);
            QObject::connect(&from, &QObject::objectNameChanged, wait.context(), [&] { wait.succeed(); });
            QTimer::singleShot(0, &from, [&] {
                in_emission = true;
                from.setObjectName(QStringLiteral("settle"));
                in_emission = false;
            });
            co_await wait;
            co_return in_emission;
        }(source, emitting));
        QVERIFY(ended->done);
        QCOMPARE(*ended->value, false);
    }

    // A sender deleted during the wait (a controller torn down) must not strand the waiter.
    void wait_ends_at_its_bound_when_the_sender_is_deleted() {
        auto* source = new QObject;
        const auto ended = run([](QObject* from) -> QCoro::Task<Wait::Outcome> {
            Wait wait(300ms);
            QObject::connect(from, &QObject::objectNameChanged, wait.context(), [&] { wait.succeed(); });
            QTimer::singleShot(0, from, [from] { delete from; });
            co_return co_await wait;
        }(source));
        QVERIFY(ended->done);
        QCOMPARE(*ended->value, Wait::Outcome::timed_out);
    }

    // Its connections end with it: a late signal must not touch a wait that is gone.
    void wait_gone_ignores_later_signals() {
        QObject source;
        {
            Wait wait(HANG);
            QObject::connect(&source, &QObject::objectNameChanged, wait.context(), [&] { wait.succeed(); });
        }
        source.setObjectName(QStringLiteral("late")); // would touch freed memory (ASan) if still connected
        QVERIFY(QObject::disconnect(&source, &QObject::objectNameChanged, nullptr, nullptr) == false);
    }
};

QTEST_GUILESS_MAIN(TestQtCentral)
#include "test_qt_central.moc"
