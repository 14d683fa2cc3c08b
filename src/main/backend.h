#pragma once

#include "ble/central.h"

#include <memory>

// The choice of the radio a program hands to its front end: Qt Bluetooth, or simulated ORVI
// devices when the environment variable ORVI_SIMULATOR is set (demos, trying the tool without
// hardware). Front ends never know which one they hold.
namespace orvi::backend {

bool simulator_requested();

// The central for this run: simulated devices when `simulator` is true or simulator_requested().
std::unique_ptr<ble::Central> make_central(bool simulator = false);

// The line a program logs, once its log is in place, when it runs on simulated devices; `option`
// names the command-line option that asked for them, when it was not the environment.
QString simulator_notice(const QString& option = {});

} // namespace orvi::backend
