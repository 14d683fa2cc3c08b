#include "runtime/log.h"

#include "runtime/log_file.h"
#include "runtime/text.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace orvi {

namespace {

// The sink is swapped as a whole under the mutex and called outside it, so a slow or
// re-entrant sink never blocks set_log_sink and a line goes to either the old or the new sink.
// The log file is held the same way.
std::mutex sink_mutex;
std::shared_ptr<const LogSink> log_sink;
std::shared_ptr<LogFile> current_log_file;
std::atomic<std::FILE*> console{stdout};
std::shared_ptr<const LogClock> log_clock; // null: the system's clock

std::shared_ptr<const LogSink> current_sink() {
    std::lock_guard lock(sink_mutex);
    return log_sink;
}

void write_console(const QString& line) {
    std::FILE* stream = console.load();
    if (stream == nullptr) {
        return; // no console chosen, or a windowed build without one
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void write_stderr(const QString& text) {
    if (stderr == nullptr) {
        return;
    }
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void to_sink(const QString& line) {
    if (const auto sink = current_sink(); sink && *sink) {
        try {
            (*sink)(line);
        } catch (...) { // NOLINT(bugprone-empty-catch): a failing sink must never reach the caller
        }
    }
}

} // namespace

QString format_log_line(const QDateTime& when, const QString& msg) {
    return QLatin1Char('[') + when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1String("] ") +
           escape_control(msg);
}

void set_log_clock(LogClock clock) {
    auto replacement = clock ? std::make_shared<const LogClock>(std::move(clock)) : nullptr;
    std::lock_guard lock(sink_mutex);
    log_clock = std::move(replacement);
}

QDateTime log_time() {
    std::shared_ptr<const LogClock> clock;
    {
        std::lock_guard lock(sink_mutex);
        clock = log_clock;
    }
    return clock ? (*clock)() : QDateTime::currentDateTime();
}

void log(const QString& msg) {
    const QDateTime now = log_time();
    const QString line = format_log_line(now, msg);
    write_console(line);
    std::optional<QString> file_problem;
    if (const auto file = log_file()) {
        file_problem = file->append(now, line);
    }
    to_sink(line);
    if (file_problem) {
        // Once, and not to the file that just failed; a program whose console is standard error,
        // or that shows its lines itself, gets it there with the other lines.
        if (std::FILE* stream = console.load(); stream != nullptr && stream != stderr) {
            write_stderr(escape_control(*file_problem));
        }
        const QString report = format_log_line(log_time(), *file_problem);
        write_console(report);
        to_sink(report);
    }
}

void set_log_console(std::FILE* stream) { console.store(stream); }

void set_log_sink(LogSink sink) {
    auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex);
    log_sink = std::move(replacement);
}

void set_log_file(std::shared_ptr<LogFile> file) {
    std::lock_guard lock(sink_mutex);
    current_log_file = std::move(file);
}

std::shared_ptr<LogFile> log_file() {
    std::lock_guard lock(sink_mutex);
    return current_log_file;
}

} // namespace orvi
