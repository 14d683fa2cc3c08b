#pragma once

#include <QDateTime>
#include <QString>

#include <cstdio>
#include <functional>
#include <memory>

// The process-wide log. Every message becomes one line "[YYYY-MM-DD hh:mm:ss] message", its
// control characters escaped (runtime/text.h) so that no message, whatever text from outside it
// holds, starts another line or moves a terminal's cursor. The line goes to the console stream
// first (standard output unless a program chooses another), then to the log file, if any, and
// then to the one sink, if any. A log file that cannot be written is reported once, as a line of
// the log and, unless that already reaches standard error, on standard error too; the log goes on
// without it.
// Callable from any thread; a sink must be callable from any thread too.
namespace orvi {

class LogFile;

using LogSink = std::function<void(const QString& line)>;
// The local time a line is stamped with.
using LogClock = std::function<QDateTime()>;

// Writes `msg` as a timestamped line. Never throws: a failing sink is dropped for that line.
void log(const QString& msg);

// Chooses the stream every line is written to first: stdout by default; nullptr writes none (a
// program that shows the lines itself through its sink). Set it before anything logs.
void set_log_console(std::FILE* stream);

// Installs `sink` as the one sink, replacing any earlier one; an empty sink removes it.
void set_log_sink(LogSink sink);

// Installs `file` as the file every line is also appended to; nullptr stops writing to a file.
void set_log_file(std::shared_ptr<LogFile> file);
// The file installed now, if any.
std::shared_ptr<LogFile> log_file();

// Replaces the clock that stamps the lines (and so picks their day file); an empty clock restores
// the system's. For tests that cross midnight or move the date.
void set_log_clock(LogClock clock);
// The time a line logged now is stamped with.
QDateTime log_time();

// The line for `msg` at local time `when`, without a line end; control characters in `msg` are
// escaped.
QString format_log_line(const QDateTime& when, const QString& msg);

} // namespace orvi
