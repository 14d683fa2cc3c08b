// The simulated central's shutdown: every scan and connection under way ends at once, also when
// another operation begins right after it.
#include "simulator/simulated_central.h"

#include <QCoro/QCoroTask>
#include <QTest>

#include <optional>

using namespace std::chrono_literals;
using orvi::ble::BleError;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;

namespace {

// Far beyond the hang bound of the checks below: only a shutdown ends these operations in time.
constexpr std::chrono::milliseconds LONG = 60s;

// Connects, and notes how the attempt ended: the error's text, or "connected".
QCoro::Task<> connect_and_note(SimulatedCentral& central, QString address, std::optional<QString>& ended) {
    try {
        auto link = co_await central.connect_via(QString(), address, LONG);
        ended = QStringLiteral("connected");
    } catch (const BleError& error) {
        ended = QString::fromUtf8(error.what());
    }
}

// Scans, and notes how many devices it found.
QCoro::Task<> scan_and_note(SimulatedCentral& central, std::optional<int>& found) {
    const auto devices = co_await central.discover_on(QString(), LONG);
    found = int(devices.size());
}

} // namespace

class TestSimulatedCentral : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shutdown_ends_what_is_under_way() {
        SimulatedCentral central;
        SimulatedScenario slow;
        slow.connect_latency = LONG; // a connection that takes a minute to be made
        central.set_scenario(slow);
        const QString address = central.first_address();

        std::optional<QString> connected;
        std::optional<int> scanned;
        auto connecting = connect_and_note(central, address, connected);
        auto scanning = scan_and_note(central, scanned);
        QTest::qWait(50);
        QVERIFY(!connected && !scanned);

        central.shutdown();
        // A new operation right after: it must not undo the shutdown of those under way.
        std::optional<QString> later;
        auto next = connect_and_note(central, address, later);

        QTRY_VERIFY_WITH_TIMEOUT(connected.has_value() && scanned.has_value(), 5000);
        QCOMPARE(*connected, QStringLiteral("Connection to %1 cancelled").arg(address));
        QVERIFY(*scanned > 0); // a scan ends with what it found
        QVERIFY(!later);       // the new one runs its own course
        central.shutdown();
        QTRY_VERIFY_WITH_TIMEOUT(later.has_value(), 5000);
    }
};

QTEST_GUILESS_MAIN(TestSimulatedCentral)
#include "test_simulated_central.moc"
