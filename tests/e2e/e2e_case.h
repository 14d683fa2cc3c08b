#pragma once

// What the end-to-end test executables share: the private bus with the fake BlueZ, the fake's
// records, and a main() that starts the bus before Qt. The window over the product's Qt Bluetooth
// central is in e2e_window.h.

#include "private_bluez.h"

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>

namespace orvi::e2e {

using namespace std::chrono_literals;

// Bounds of waits that should end far sooner: reaching one means a hang.
inline constexpr int SCAN_BOUND_MS = 20000;
inline constexpr int FLOW_BOUND_MS = 30000;
inline constexpr int LINK_BOUND_MS = 10000;

inline constexpr std::chrono::milliseconds SCAN_TIME = 1500ms;   // the fake shows its devices within 0.2 s
inline constexpr std::chrono::milliseconds SHORT_BOUND = 1000ms; // for a device that never answers
inline constexpr int IMAGE_SIZE = 4500; // 3 device frames (2042 image bytes at most), 9 sensor frames (506)

// Sub-commands, as the device receives them.
inline constexpr int INIT = 0, START = 1, DATA = 2, REBOOT = 3;

inline const QString E2E_1 = QStringLiteral("AA:BB:CC:00:00:01");
inline const QString E2E_2 = QStringLiteral("AA:BB:CC:00:00:02");

// A line with its measured times (a result line's duration and speed, a return's "back after")
// written as T, S and B, to compare with a table's.
QString times_hidden(const QString& line);

QByteArray test_image();
// How many data frames carry an image of `image_size` bytes in blocks of `block`.
int data_frames(qsizetype image_size, int block);
// The requests of a whole update: init, start, `data` data frames, reboot.
QList<int> update_subs(int data);
QString spaced(const QByteArray& bytes);

// A test case against the fake BlueZ: checks that the bus is up, writes the test image, resets the
// fake before every test, and shows the BlueZ calls and the fake's log after a failure.
class E2ECase : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<FakeControl> control;
    QTemporaryDir dir;
    QString image_path;
    QByteArray image;

    // The fake device's record, read afresh (empty, with a warning, when the fake cannot be asked).
    DeviceRecord record(const QString& address);
    // Waits (bounded) until the device's link is down, as the fake sees it.
    bool link_down(const QString& address);
    QStringList calls();

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
};

// The main() of an end-to-end test executable: the private bus and the fake service first (Qt
// Bluetooth reads the environment at first use), then `run`, which makes the application and runs
// the tests; its application is gone before the bus and the fake service.
int run_e2e(const std::function<int()>& run);

} // namespace orvi::e2e

// The main() of a test that drives the programs as child processes: no widgets, no display.
#define ORVI_E2E_CORE_MAIN(TestClass)                                                                        \
    int main(int argc, char** argv) {                                                                        \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return orvi::e2e::run_e2e([&] {                                                                      \
            QCoreApplication app(argc, argv);                                                                \
            TestClass test;                                                                                  \
            return QTest::qExec(&test, argc, argv);                                                          \
        });                                                                                                  \
    }
