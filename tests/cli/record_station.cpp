// A station of N simulated devices (argv[1]), updated with the image argv[2] as orvi-kaleo-update
// updates them, 16 at once, each device's row going to the update record at the program's own
// place. test_history starts two of these at once against one record.
#include "cli/console.h"
#include "cli/runner.h"
#include "main/startup.h"
#include "record/record_store.h"
#include "simulator/simulated_central.h"

#include <QCoreApplication>

#include <QCoro/QCoroTask>

#include <cstdio>

int main(int argc, char* argv[]) {
    using namespace orvi;
    QCoreApplication application(argc, argv);
    startup::name_application();
    const QStringList arguments = application.arguments();
    if (arguments.size() != 3) {
        std::fputs("usage: record_station COUNT IMAGE\n", stderr);
        return 2;
    }
    QList<simulator::SimulatedDeviceInfo> devices;
    QStringList command{QStringLiteral("orvi-kaleo-update"), QStringLiteral("update")};
    for (int i = 0; i < arguments[1].toInt(); ++i) {
        const QString address = QStringLiteral("C0:FF:EE:01:00:%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
        devices.append({QStringLiteral("ORVI-%1").arg(i), address, -60, true});
        command.append(address);
    }
    command << QStringLiteral("--image") << arguments[2] << QStringLiteral("--parallel") << QStringLiteral("16");

    cli::Console console(stdout, stderr, false);
    auto opened = record::RecordStore::open(record::RecordStore::default_path());
    if (const auto* problem = std::get_if<QString>(&opened)) {
        console.refusal(*problem);
        return 2;
    }
    simulator::SimulatedCentral central(devices);
    cli::Runner runner(central, console);
    runner.simulated = true;
    runner.record.store = std::get<std::unique_ptr<record::RecordStore>>(opened).get();
    runner.record.program = QStringLiteral("record_station");
    const auto prepared = cli::prepare(command, console, QStringLiteral("0"));
    const int status = QCoro::waitFor(runner.run(std::get<cli::Command>(prepared)));
    console.finish();
    return status;
}
