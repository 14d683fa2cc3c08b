#include "main/backend.h"

#include "ble/qt_central.h"
#include "simulator/simulated_central.h"
#include "update/fw_updater.h"

namespace orvi::backend {

bool simulator_requested() { return qEnvironmentVariableIsSet("ORVI_SIMULATOR"); }

QString simulator_notice() {
    return QStringLiteral("ORVI_SIMULATOR is set: scans list simulated ORVI devices, and updates go to them, "
                          "not to real hardware");
}

std::unique_ptr<ble::Central> make_central() {
    if (simulator_requested()) {
        return std::make_unique<simulator::SimulatedCentral>();
    }
    return std::make_unique<ble::QtCentral>(update::device_gatt_layout());
}

} // namespace orvi::backend
