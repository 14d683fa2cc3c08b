// The command line's entry: parse, check, then scan or update over the chosen radio, with the log on
// standard error and the results on standard output. No window, no display needed.
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/runner.h"
#include "main/backend.h"
#include "main/program_info.h"
#include "main/startup.h"
#include "runtime/log.h"
#include "runtime/log_file.h"

#include <QCoreApplication>

#include <QCoro/QCoroTask>

#include <cstdio>
#ifdef Q_OS_WIN
#include <io.h>
#define ORVI_STDERR_IS_TERMINAL (_isatty(_fileno(stderr)) != 0)
#else
#include <unistd.h>
#define ORVI_STDERR_IS_TERMINAL (::isatty(STDERR_FILENO) == 1)
#endif

namespace {

using namespace orvi;

QString text(const char* s) { return QString::fromUtf8(s); }

} // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    // The log goes to standard error through the console, which keeps the progress line below it.
    cli::Console console(stdout, stderr, ORVI_STDERR_IS_TERMINAL);
    const auto prepared = cli::prepare(arguments, console, text(program::VERSION));
    if (const int* status = std::get_if<int>(&prepared)) {
        return *status;
    }
    const cli::Command& command = std::get<cli::Command>(prepared);

    QCoreApplication application(argc, argv);
    startup::name_application(); // the window's data folder, and so its day logs

    // The log also goes to the day files the window keeps, or to the one file asked for.
    set_log_console(nullptr);
    set_log_sink([&console](const QString& line) { console.message(line); });
    if (command.log_file.isEmpty()) {
        startup::keep_day_logs();
    } else {
        set_log_file(LogFile::single_file(command.log_file));
    }

    int status = cli::OK_STATUS;
    {
        const bool simulated = command.simulator || backend::simulator_requested();
        std::unique_ptr<ble::Central> central = backend::make_central(command.simulator);
        if (simulated) {
            log(backend::simulator_notice(command.simulator ? QStringLiteral("--simulator") : QString()));
        }
        cli::Runner runner(*central, console);
        if (const auto problem = update::apply_environment(runner.limits)) {
            log(*problem);
        }
        if (command.reply_poll) {
            runner.limits.reply_poll = *command.reply_poll;
        }
        cli::SignalInterrupt interrupt;
        QObject::connect(&interrupt, &cli::SignalInterrupt::triggered, &interrupt, [&runner] { runner.interrupt(); });
        status = QCoro::waitFor(runner.run(command));
    } // the central and its Bluetooth objects go before the application object
    set_log_sink({});
    set_log_file(nullptr);
    return status;
}
