#include "e2e_window.h"

#include <QApplication>

namespace orvi::e2e {

namespace {

update::RunLimits e2e_limits() {
    update::RunLimits limits;
    limits.connect = 15s;
    limits.connection_event = 5s;
    limits.reply = 10s;
    limits.reboot_grace = 50ms;
    return limits;
}

} // namespace

Window::Window()
    : WindowFixture(std::make_unique<ble::QtCentral>(update::device_gatt_layout()), e2e_limits(), SCAN_TIME) {
    // The check after a single Done goes on in the background: the fake's devices that do not
    // restart hold its link until its bound, which a test that waits for every link to be down
    // must see pass. A test of the check itself sets its own.
    app->tuning().return_check_time = std::chrono::milliseconds(1500);
}

void Window::shorten_bounds() {
    app->tuning().run_limits.connection_event = SHORT_BOUND;
    app->tuning().run_limits.reply = SHORT_BOUND;
}

int run_window_tests(int argc, char** argv, const std::function<std::unique_ptr<QObject>()>& make_test) {
    // Set before QApplication is constructed, as it chooses its platform then; a value already set
    // wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    const std::unique_ptr<QObject> test = make_test();
    return QTest::qExec(test.get(), argc, argv);
}

} // namespace orvi::e2e
