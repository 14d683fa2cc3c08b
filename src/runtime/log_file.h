#pragma once

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

// Where the log's lines are kept on disk: one UTF-8 file per day ("2026-12-16.log") in a folder,
// or one file a front end chose. The log (runtime/log.h) hands every line to the installed file
// with the line's own time stamp, so a line written just before midnight lands in that day's file.
// Day files are cleaned up (remove_old_day_files) when they are installed and again whenever a
// line comes on another day than the last clean-up's, so a program left running for weeks keeps
// no more than one that starts every day.
//
// Callable from any thread: the file is opened, written and flushed under a mutex, and stays open
// between lines. A failure to write is returned once, so that the log can report it once; the
// lines that follow are tried again (the disk may have room again).
namespace orvi {

class LogFile final {
public:
    // Days older than this are removed by remove_old_day_files, except the newest KEEP_DAYS files.
    static constexpr int KEEP_DAYS = 30;

    // One file per day, named for the day, in `folder` (made when the first line comes). Old
    // files are removed at once, as of the log's clock (log_time()), and again on the first line
    // of each other day.
    static std::shared_ptr<LogFile> day_files(const QString& folder);
    // Every line appended to the one file `path`, whatever the day.
    static std::shared_ptr<LogFile> single_file(const QString& path);

    // The default folder of the day files: "logs" in the user's data folder for this program.
    static QString default_folder();
    // The name of the day file for `day`: "yyyy-MM-dd.log".
    static QString day_file_name(QDate day);
    // Removes the day files of `folder` dated more than KEEP_DAYS before `today`, but never the
    // KEEP_DAYS newest day files, whatever their dates and the clock say: a clock set a year ahead
    // must not wipe the record. Other files are never touched. Returns how many were removed.
    static int remove_old_day_files(const QString& folder, QDate today);

    // Opens `file` (its name set) to add lines at its end: a regular file is appended to; a
    // device or a pipe (/dev/stderr, a FIFO) is written as it is, since it cannot seek.
    static bool open_for_appending(QFile& file);

    // Appends `line` and a line end to the file for `when`, after a clean-up of the day files if
    // `when` falls on another day than the last one. Returns a message the first time
    // writing fails, nothing otherwise (also when it fails again).
    std::optional<QString> append(const QDateTime& when, const QString& line);

    // The folder that holds the file(s).
    QString folder() const;
    // The file a line written at `when` goes to.
    QString path_for(const QDateTime& when) const;

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

private:
    LogFile(QString folder, QString fixed_path);

    const QString _folder;
    const QString _fixed_path; // empty for day files
    std::mutex _mutex;
    QFile _file;               // the file open now, if any
    QDate _cleaned_on;         // the day of the last clean-up of day files
    bool _failure_reported = false;
};

} // namespace orvi
