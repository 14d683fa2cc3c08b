#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// The process-wide log. Every message becomes one line "[YYYY-MM-DD hh:mm:ss] message"
// that goes to standard output first and then to the one sink, if any.
// Callable from any thread; a sink must be callable from any thread too.
namespace orvi {

using LogSink = std::function<void(const QString& line)>;

// Writes `msg` as a timestamped line. Never throws: a failing sink is dropped for that line.
void log(const QString& msg);

// Installs `sink` as the one sink, replacing any earlier one; an empty sink removes it.
void set_log_sink(LogSink sink);

// The line for `msg` at local time `when`, without a line end.
QString format_log_line(const QDateTime& when, const QString& msg);

} // namespace orvi
