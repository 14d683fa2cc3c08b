// The updater's entry: one window over the chosen radio, run until it is closed.
#include "main/backend.h"
#include "runtime/log.h"
#include "runtime/log_file.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QDate>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("ORVI")); // names the settings and data folders
    QApplication::setApplicationName(QStringLiteral("ORVI Kaleo Updater"));
    // Every log line is also kept in a file per day; a month of them is kept.
    const QString log_folder = orvi::LogFile::default_folder();
    orvi::LogFile::remove_old_day_files(log_folder, QDate::currentDate());
    orvi::set_log_file(orvi::LogFile::day_files(log_folder));
    int status = 0;
    {
        orvi::ui::App window(orvi::backend::make_central(), std::make_unique<orvi::ui::WidgetDialogs>());
        if (orvi::backend::simulator_requested()) {
            orvi::log(orvi::backend::simulator_notice());
        }
        if (const auto problem = orvi::update::apply_environment(window.run_limits)) {
            orvi::log(*problem);
        }
        window.show();
        status = QApplication::exec();
    } // the window, its worker and its Bluetooth objects go before the application object
    orvi::set_log_file(nullptr);
    return status;
}
