/*
 * Gives Qt the application names behind the data folder, then sends the log to day files there, so
 * name_application has to run before keep_day_logs.
 */
#include "main/startup.h"

#include "main/program_info.h"
#include "runtime/log.h"
#include "runtime/log_file.h"

#include <QCoreApplication>

namespace orvi::startup {

void name_application() {
    QCoreApplication::setOrganizationName(QStringLiteral("ORVI"));
    QCoreApplication::setApplicationName(QStringLiteral("ORVI Kaleo Updater"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(program::VERSION));
}

void keep_day_logs() {
    set_log_file(LogFile::day_files(LogFile::default_folder()));
}

} // namespace orvi::startup
