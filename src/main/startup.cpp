#include "main/startup.h"

#include "main/program_info.h"
#include "runtime/log.h"
#include "runtime/log_file.h"

#include <QCoreApplication>
#include <QDate>

namespace orvi::startup {

void name_application() {
    QCoreApplication::setOrganizationName(QStringLiteral("ORVI"));
    QCoreApplication::setApplicationName(QStringLiteral("ORVI Kaleo Updater"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(program::VERSION));
}

void keep_day_logs() {
    const QString folder = LogFile::default_folder();
    LogFile::remove_old_day_files(folder, QDate::currentDate());
    set_log_file(LogFile::day_files(folder));
}

} // namespace orvi::startup
