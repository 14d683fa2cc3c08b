#include "main/backend.h"

#include "ble/qt_central.h"
#include "simulator/simulated_central.h"
#include "update/fw_updater.h"

namespace orvi::backend {

SimulatorChoice simulator_from_environment() {
    if (!qEnvironmentVariableIsSet("ORVI_SIMULATOR")) {
        return {};
    }
    const QString value = qEnvironmentVariable("ORVI_SIMULATOR");
    if (value == QLatin1String("1")) {
        return {true, std::nullopt};
    }
    // "0", "no", an empty value: none of them may quietly turn the radio into a simulation.
    return {false, QStringLiteral("ORVI_SIMULATOR must be 1 (simulated devices) or unset, not '%1'").arg(value)};
}

bool simulator_requested() { return simulator_from_environment().on; }

QString simulator_notice(const QString& option) {
    const QString cause = option.isEmpty() ? QStringLiteral("ORVI_SIMULATOR is set") : option + QStringLiteral(" is given");
    return cause + QStringLiteral(": scans list simulated ORVI devices, and updates go to them, not to real hardware");
}

std::unique_ptr<ble::Central> make_central(bool simulator, bool fast_link) {
    if (simulator || simulator_requested()) {
        // A link as fast as a good BLE connection (7.5 ms per write and per reply), so that the
        // demo shows an update's progress, speed and time left as a real one would.
        auto central = std::make_unique<simulator::SimulatedCentral>();
        simulator::SimulatedScenario link;
        link.write_latency = std::chrono::microseconds(7500);
        link.reply_latency = std::chrono::microseconds(7500);
        link.connect_latency = std::chrono::milliseconds(300);
        central->set_scenario(link);
        return central;
    }
    auto central = std::make_unique<ble::QtCentral>(update::device_gatt_layout());
    central->set_fast_link(fast_link);
    return central;
}

std::unique_ptr<ble::Central> make_worker_central(bool simulator, bool fast_link) {
    if (!simulator && !simulator_requested()) {
        ble::QtCentral::prepare_process();
    }
    return make_central(simulator, fast_link);
}

} // namespace orvi::backend
