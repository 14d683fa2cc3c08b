// The command line's entry: parse, check, then scan or update over the chosen radio, with the log on
// standard error and the results on standard output. No window, no display needed.
#include "cli/console.h"
#include "cli/history.h"
#include "cli/interrupt.h"
#include "cli/job_check.h"
#include "cli/options.h"
#include "cli/runner.h"
#include "main/backend.h"
#include "main/program_info.h"
#include "main/startup.h"
#include "record/record_server.h"
#include "record/record_store.h"
#include "runtime/log.h"
#include "runtime/log_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <QCoro/QCoroTask>

#include <cerrno>
#include <csignal>
#include <cstdio>
#ifdef Q_OS_WIN
#include <io.h>
#include <qt_windows.h>
#include <shellapi.h>
#define ORVI_STDERR_IS_TERMINAL (_isatty(_fileno(stderr)) != 0)
#else
#include <unistd.h>
#define ORVI_STDERR_IS_TERMINAL (::isatty(STDERR_FILENO) == 1)
#endif

namespace {

using namespace orvi;

QString text(const char* s) { return QString::fromUtf8(s); }

// How long the end of an update waits for its rows to reach the shared record.
constexpr std::chrono::seconds SHARED_RECORD_BOUND{10};

// The arguments as Qt reads file names, so that an image whose name is not valid UTF-8 is found.
QStringList program_arguments(int argc, char* argv[]) {
    QStringList arguments;
#ifdef Q_OS_WIN
    Q_UNUSED(argv);
    int count = 0;
    if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            arguments.append(QString::fromWCharArray(wide[i]));
        }
        ::LocalFree(wide);
        return arguments;
    }
#endif
    for (int i = 0; i < argc; ++i) {
        arguments.append(QFile::decodeName(argv[i]));
    }
    return arguments;
}

// One line for a request the program refuses before it touches anything.
int refuse(cli::Console& console, const QString& message) {
    console.refusal(message);
    return cli::USAGE_STATUS;
}

// Whether `path` can take the log's lines: opened for appending, as the log opens it.
std::optional<QString> log_file_problem(const QString& path) {
    QFile file(path);
    if (!LogFile::open_for_appending(file)) {
        return QStringLiteral("Cannot write the log file %1: %2").arg(path, file.errorString());
    }
    return std::nullopt;
}

// The exit status once the results are out: writing them must have worked too.
int finish(cli::Console& console, int status) {
    bool written = console.finish();
    errno = 0;
    if (std::fclose(stdout) != 0 && written) {
        written = false;
        console.results_broke(errno);
    }
    return written || status != cli::OK_STATUS ? status : cli::FAILED_STATUS;
}

} // namespace

int main(int argc, char* argv[]) {
#ifdef Q_OS_UNIX
    // A reader that goes away (a closed pipe) is a failed write, not the end of the program in
    // the middle of an update with the link still up.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // The log goes to standard error through the console, which keeps the progress line below it.
    cli::Console console(stdout, stderr, cli::progress_allowed(ORVI_STDERR_IS_TERMINAL, qgetenv("TERM")));
    const auto prepared = cli::prepare(program_arguments(argc, argv), console, text(program::VERSION));
    if (const int* status = std::get_if<int>(&prepared)) {
        return finish(console, *status);
    }
    const cli::Command& command = std::get<cli::Command>(prepared);
    const auto simulator = backend::simulator_from_environment();
    if (simulator.problem) {
        return finish(console, refuse(console, *simulator.problem + QLatin1Char('.')));
    }
    if (!command.log_file.isEmpty()) {
        if (const auto problem = log_file_problem(command.log_file)) {
            return finish(console, refuse(console, *problem + QLatin1Char('.')));
        }
    }

    QCoreApplication application(argc, argv);
    startup::name_application(); // the window's data folder, and so its day logs
    if (command.action == cli::Action::JobCheck) {
        // A check of files only: no radio, no record, nothing logged.
        return finish(console, cli::check_job(command, console));
    }

    // The log also goes to the day files the window keeps, or to the one file asked for.
    set_log_console(nullptr);
    set_log_sink([&console](const QString& line) { console.message(line); });
    if (command.log_file.isEmpty()) {
        startup::keep_day_logs();
    } else {
        set_log_file(LogFile::single_file(command.log_file));
    }

    const auto stop_logging = [] {
        set_log_sink({});
        set_log_file(nullptr);
    };
    // The shared record: --record, or for an update and history --sync the environment's.
    std::optional<record::ServerAddress> server;
    QString url = command.record_url;
    const bool from_environment = url.isEmpty() && (command.action == cli::Action::Update || command.sync);
    if (from_environment) {
        url = qEnvironmentVariable("ORVI_RECORD_URL").trimmed();
    }
    if (!url.isEmpty()) {
        auto parsed = record::parse_server_url(url);
        if (const auto* problem = std::get_if<QString>(&parsed)) {
            stop_logging();
            return finish(console, refuse(console, (from_environment ? QStringLiteral("ORVI_RECORD_URL: ") : QString()) +
                                                       *problem + QLatin1Char('.')));
        }
        server = std::get<record::ServerAddress>(std::move(parsed));
    }
    if (command.action == cli::Action::History) {
        int status = cli::OK_STATUS;
        if (command.sync) {
            if (!server) {
                stop_logging();
                return finish(console, refuse(console, QStringLiteral("--sync needs the shared record: --record URL or "
                                                                      "ORVI_RECORD_URL.")));
            }
            status = cli::sync_history(console, record::RecordStore::default_path(), *server);
        } else {
            status = cli::print_history(command, console, record::RecordStore::default_path(), server);
        }
        stop_logging();
        return finish(console, status);
    }
    // Every device an update tries is recorded: a record that cannot be written stops the update
    // before anything is sent.
    std::unique_ptr<record::RecordStore> record;
    if (command.action == cli::Action::Update) {
        auto opened = record::RecordStore::open(record::RecordStore::default_path());
        if (const auto* problem = std::get_if<QString>(&opened)) {
            stop_logging();
            return finish(console, refuse(console, *problem + QLatin1Char('.')));
        }
        record = std::get<std::unique_ptr<record::RecordStore>>(std::move(opened));
    }

    int status = cli::OK_STATUS;
    {
        const bool simulated = command.simulator || simulator.on;
        std::unique_ptr<ble::Central> central = backend::make_central(simulated, command.fast_link);
        if (simulated) {
            log(backend::simulator_notice(command.simulator ? QStringLiteral("--simulator") : QString()));
        }
        cli::Runner runner(*central, console);
        runner.simulated = simulated;
        runner.record.store = record.get();
        runner.record.station = QSysInfo::machineHostName();
        runner.record.program = QString::fromLatin1(cli::PROGRAM);
        runner.record.version = text(program::VERSION);
        if (const auto problem = update::apply_environment(runner.limits)) {
            log(*problem);
        }
        if (command.reply_poll) {
            runner.limits.reply_poll = *command.reply_poll;
        }
        runner.session().keep_record(runner.record);
        if (server && record) {
            // Each row is written here first, then sent on the sender's own thread, with any that
            // an earlier run left waiting: the server never holds up an update. (The URL was
            // checked above.)
            (void)runner.session().share_record(url);
        }
        cli::SignalInterrupt interrupt;
        QObject::connect(&interrupt, &cli::SignalInterrupt::triggered, &interrupt, [&runner] { runner.interrupt(); });
        status = QCoro::waitFor(runner.run(command));
        // What is still on its way gets at most this long; what the server did not take waits.
        if (const auto line = runner.session().settle_shared(SHARED_RECORD_BOUND)) {
            log(*line);
        }
    } // the session, the central and its Bluetooth objects go before the application object
    set_log_sink({});
    set_log_file(nullptr);
    return finish(console, status);
}
