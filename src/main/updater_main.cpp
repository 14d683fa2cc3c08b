// The updater's entry: one window over the chosen radio, run until it is closed.
// --help and --version are answered before the application object exists, so they need no display.
#include "ble/qt_central.h"
#include "main/backend.h"
#include "main/program_info.h"
#include "main/startup.h"
#include "record/record_store.h"
#include "runtime/log.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/translation.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLocale>
#include <QSettings>
#include <QStringList>
#include <QSysInfo>

#include <cstdio>

namespace {

constexpr char PROGRAM[] = "orvi-kaleo-updater";

QString text(const char* s) { return QString::fromUtf8(s); }

struct Options {
    QCommandLineParser parser;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Print this help and exit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Print the version and exit.")};

    Options() {
        parser.setApplicationDescription(
            QStringLiteral("Installs a firmware image on an ORVI Bluetooth Low Energy device.\n"
                           "Set ORVI_SIMULATOR=1 to use simulated devices instead of the radio, and\n"
                           "ORVI_REPLY_POLL_MS to a number of milliseconds for a device that needs a pause\n"
                           "between its answer and the next frame. ORVI_RECORD_URL names the shared\n"
                           "update record (postgresql://user@host:port/dbname), as the station settings do.\n"
                           "Qt's own options (-platform, -style, ...) are accepted too."));
        // "-platform" is one option of Qt's, not the letters p, l, a, t, f, o, r, m.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(help);
        parser.addOption(version);
    }
};

// Qt's help text, with the synopsis the manual page gives (tests/main/test_usage checks them).
QString help_text(const Options& options) {
    QString help = options.parser.helpText();
    const qsizetype end_of_usage = help.indexOf(QLatin1Char('\n'));
    help.insert(end_of_usage + 1, QStringLiteral("       <executable_name> --help | --version\n"));
    return help.replace(QStringLiteral("<executable_name>"), text(PROGRAM));
}

QStringList arguments_of(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    return arguments;
}

void print(std::FILE* stream, const QString& text) { std::fputs(text.toLocal8Bit().constData(), stream); }

} // namespace

int main(int argc, char* argv[]) {
    {
        // Qt's options are not known yet and may fail this parse; only --help and --version count here.
        Options options;
        options.parser.parse(arguments_of(argc, argv));
        if (options.parser.isSet(options.help)) {
            print(stdout, help_text(options));
            return 0;
        }
        if (options.parser.isSet(options.version)) {
            print(stdout, QStringLiteral("%1 %2\n").arg(text(PROGRAM), text(orvi::program::VERSION)));
            return 0;
        }
    }

    QApplication application(argc, argv);
    orvi::startup::name_application();
    QGuiApplication::setDesktopFileName(text(orvi::program::DESKTOP_ID));
    // The window speaks the system's language where it has a translation (LANGUAGE, LC_ALL, LANG);
    // its log, like the command line's, stays English.
    orvi::ui::install_translators(application, QLocale());

    // The application object has taken Qt's options out; anything left is not ours either.
    Options options;
    if (!options.parser.parse(QApplication::arguments()) || !options.parser.positionalArguments().isEmpty()) {
        const QString error = options.parser.errorText().isEmpty()
                                  ? QStringLiteral("Unexpected argument '%1'.").arg(options.parser.positionalArguments().first())
                                  : options.parser.errorText();
        print(stderr, QStringLiteral("%1: %2\nTry '%1 --help'.\n").arg(text(PROGRAM), error));
        return 2;
    }

    orvi::startup::keep_day_logs();
    // Every device an update tries is recorded; the record outlives the window and its worker.
    std::unique_ptr<orvi::record::RecordStore> record;
    QString record_problem;
    {
        auto opened = orvi::record::RecordStore::open(orvi::record::RecordStore::default_path());
        if (auto* problem = std::get_if<QString>(&opened)) {
            record_problem = *problem;
        } else {
            record = std::get<std::unique_ptr<orvi::record::RecordStore>>(std::move(opened));
        }
    }
    int status = 0;
    {
        const auto simulator = orvi::backend::simulator_from_environment();
        const bool fast_link = orvi::ui::StationSettings::load(QSettings()).fast_link;
        std::unique_ptr<orvi::ble::Central> central = orvi::backend::make_worker_central(simulator.on, fast_link);
        auto* radio = dynamic_cast<orvi::ble::QtCentral*>(central.get());
        orvi::ui::App window(std::move(central), std::make_unique<orvi::ui::WidgetDialogs>());
        if (radio) {
            window.on_fast_link = [radio](bool on) { radio->set_fast_link(on); };
        }
        if (simulator.problem) {
            orvi::log(*simulator.problem + QStringLiteral(": the Bluetooth radio is used"));
        }
        if (simulator.on) {
            window.mark_simulated();
            orvi::log(orvi::backend::simulator_notice());
        }
        if (const auto problem = orvi::update::apply_environment(window.tuning().run_limits)) {
            orvi::log(*problem);
        }
        if (record) {
            orvi::station::RecordContext context;
            context.store = record.get();
            context.station = QSysInfo::machineHostName();
            context.program = text(PROGRAM);
            context.version = text(orvi::program::VERSION);
            window.set_record(context);
            // The environment's shared record, as the command line's, before the settings' one.
            const QString shared = qEnvironmentVariable("ORVI_RECORD_URL").trimmed();
            window.use_shared_record(shared.isEmpty() ? window.station().record_url : shared);
        } else {
            window.record_unavailable(record_problem);
        }
        window.show();
        status = QApplication::exec();
    } // the window, its worker and its Bluetooth objects go before the application object
    orvi::set_log_file(nullptr);
    return status;
}
