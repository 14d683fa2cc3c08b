#pragma once

#include "ble/central.h"

#include <QString>

#include <memory>
#include <optional>

// The choice of the radio a program hands to its front end: Qt Bluetooth, or simulated ORVI
// devices when the environment variable ORVI_SIMULATOR is 1 (demos, trying the tool without
// hardware). Front ends never know which one they hold.
namespace orvi::backend {

// What the environment variable ORVI_SIMULATOR asks for: simulated devices for "1" only; the radio
// when it is unset; any other value is a mistake, with the line that says so (the radio is used).
struct SimulatorChoice {
    bool on = false;
    std::optional<QString> problem;
};
SimulatorChoice simulator_from_environment();

// Whether ORVI_SIMULATOR is 1.
bool simulator_requested();

// The central for this run: simulated devices when `simulator` is true or simulator_requested().
// `fast_link`: whether the radio's connections ask for a fast link (QtCentral::set_fast_link).
std::unique_ptr<ble::Central> make_central(bool simulator = false, bool fast_link = true);

// The central for a program that uses it on a worker thread while the main thread runs its event
// loop (the window): make_central(), with the radio's process-wide parts made on this, the main,
// thread.
std::unique_ptr<ble::Central> make_worker_central(bool simulator = false, bool fast_link = true);

// The line a program logs, once its log is in place, when it runs on simulated devices; `option`
// names the command-line option that asked for them, when it was not the environment.
QString simulator_notice(const QString& option = {});

} // namespace orvi::backend
