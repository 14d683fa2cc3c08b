/*
 * Writes log lines to disk, to one file per date or to one fixed path; an empty fixed path selects
 * the per-date mode. append() works under the mutex: it cleans up when the date changes, switches
 * files, opens on demand, writes and flushes. The file stays open between calls until the date
 * changes or a write fails.
 */
#include "runtime/log_file.h"

#include "runtime/log.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <utility>
#include <vector>

namespace orvi {

namespace {

const QString DAY_FORMAT = QStringLiteral("yyyy-MM-dd");

} // namespace

std::shared_ptr<LogFile> LogFile::day_files(const QString& folder) {
    auto file = std::shared_ptr<LogFile>(new LogFile(QDir::cleanPath(folder), QString()));
    const QDate today = log_time().date();
    remove_old_day_files(file->_folder, today);
    // Recorded so that the first append() of the same day does not clean up again.
    file->_cleaned_on = today;
    return file;
}

std::shared_ptr<LogFile> LogFile::single_file(const QString& path) {
    // Made absolute now, so a later change of the working directory does not move the log.
    const QFileInfo info(path);
    return std::shared_ptr<LogFile>(new LogFile(info.absolutePath(), info.absoluteFilePath()));
}

LogFile::LogFile(QString folder, QString fixed_path) : _folder(std::move(folder)), _fixed_path(std::move(fixed_path)) {}

QString LogFile::default_folder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/logs");
}

QString LogFile::day_file_name(QDate day) { return day.toString(DAY_FORMAT) + QStringLiteral(".log"); }

int LogFile::remove_old_day_files(const QString& folder, QDate today) {
    static const QRegularExpression day_name(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})\\.log$"));
    const QDate oldest_kept = today.addDays(-KEEP_DAYS);
    std::vector<std::pair<QDate, QString>> days; // every day file, by its date
    for (const QFileInfo& entry : QDir(folder).entryInfoList({QStringLiteral("*.log")}, QDir::Files)) {
        const auto match = day_name.match(entry.fileName());
        // The pattern checks only the shape; fromString() rejects impossible dates such as
        // 2026-13-40, and that file is left alone.
        const QDate day = match.hasMatch() ? QDate::fromString(match.captured(1), DAY_FORMAT) : QDate();
        if (day.isValid()) {
            days.emplace_back(day, entry.absoluteFilePath());
        }
    }
    std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    int removed = 0;
    // Starts past the 30 newest. With a file for every day up to 2026-12-16, index 30 is
    // 2026-11-16, which equals oldest_kept and stays; index 31, 2026-11-15, is removed.
    for (size_t i = KEEP_DAYS; i < days.size(); ++i) {
        if (days[i].first < oldest_kept && QFile::remove(days[i].second)) {
            ++removed;
        }
    }
    return removed;
}

bool LogFile::open_for_appending(QFile& file) {
    const QFileInfo info(file.fileName());
    const bool seekable = !info.exists() || info.isFile();
    return file.open(seekable ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly);
}

QString LogFile::folder() const { return _folder; }

QString LogFile::path_for(const QDateTime& when) const {
    return _fixed_path.isEmpty() ? _folder + QLatin1Char('/') + day_file_name(when.date()) : _fixed_path;
}

std::optional<QString> LogFile::append(const QDateTime& when, const QString& line) {
    const QString path = path_for(when);
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(_mutex);
    // Any differing date counts, also an earlier one after the clock goes back.
    if (_fixed_path.isEmpty() && when.date() != _cleaned_on) {
        _file.close(); // not open on a file the clean-up may remove
        remove_old_day_files(_folder, when.date());
        _cleaned_on = when.date();
    }
    if (_file.isOpen() && _file.fileName() != path) {
        _file.close(); // a new day
    }
    QString problem;
    if (!_file.isOpen()) {
        _file.setFileName(path);
        if (!QDir().mkpath(_folder)) {
            problem = QStringLiteral("cannot make the folder %1").arg(QDir::toNativeSeparators(_folder));
        } else if (!open_for_appending(_file)) {
            problem = _file.errorString();
        }
    }
    // The flush hands QFile's buffer to the system, so a full disk shows up on this line rather
    // than a later one.
    if (problem.isEmpty() && (_file.write(bytes) != bytes.size() || !_file.flush())) {
        problem = _file.errorString();
        _file.close(); // opened again for the next line
    }
    if (problem.isEmpty() || _failure_reported) {
        return std::nullopt;
    }
    // Stays set even if later writes succeed, so one object reports at most one failure.
    _failure_reported = true;
    return QStringLiteral("Cannot write the log file %1: %2").arg(QDir::toNativeSeparators(path), problem);
}

} // namespace orvi
