#pragma once

// The window over the product's Qt Bluetooth central, for the end-to-end tests that drive it, and
// the main() of such a test.

#include "ble/qt_central.h"
#include "e2e_case.h"
#include "support/window_fixture.h"

#include <QObject>

#include <functional>
#include <memory>

namespace orvi::e2e {

// The window over the product's Qt Bluetooth central, with its dialogs answered by the test and the
// run's waits bounded for a test.
struct Window : test::WindowFixture {
    Window();
    // The run's waits for the device cut to SHORT_BOUND: for a device that never answers.
    void shorten_bounds();
    bool scan() { return WindowFixture::scan(SCAN_BOUND_MS); }
    bool update_and_wait() { return WindowFixture::update_and_wait(FLOW_BOUND_MS); }
};

// Makes the widget application (offscreen unless QT_QPA_PLATFORM says otherwise) and runs the tests.
int run_window_tests(int argc, char** argv, const std::function<std::unique_ptr<QObject>()>& make_test);

} // namespace orvi::e2e

#define ORVI_E2E_MAIN(TestClass)                                                                             \
    int main(int argc, char** argv) {                                                                        \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return orvi::e2e::run_e2e([&] {                                                                      \
            return orvi::e2e::run_window_tests(argc, argv, [] { return std::make_unique<TestClass>(); });     \
        });                                                                                                  \
    }
