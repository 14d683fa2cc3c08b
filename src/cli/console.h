#pragma once

#include <QString>

#include <cstdio>
#include <mutex>

// Where orvi-kaleo-update writes: results on one stream (standard output), messages and the log on
// another (standard error). On a terminal the message stream also shows one progress line, redrawn
// in place and kept below the messages; elsewhere it gets plain lines only, with no carriage
// return or escape code. Callable from any thread.
namespace orvi::cli {

class Console {
public:
    // `terminal`: whether `messages` is a terminal, which alone may show the progress line.
    Console(std::FILE* results, std::FILE* messages, bool terminal);

    void result(const QString& line);
    void message(const QString& line);
    // Shows `text` as the progress line (on a terminal; elsewhere nothing).
    void progress(const QString& text);
    // Removes the progress line.
    void end_progress();

    bool terminal() const { return _terminal; }

private:
    void _write(std::FILE* stream, const QByteArray& bytes);

    std::mutex _mutex;
    std::FILE* _results;
    std::FILE* _messages;
    bool _terminal;
    QString _progress; // shown now; empty when none
};

} // namespace orvi::cli
