#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

// Where orvi-kaleo-update writes: results on one stream (standard output), messages and the log on
// another (standard error). On a terminal the message stream also shows a block of progress lines
// (one per update running), redrawn in place and kept below the messages; elsewhere it gets plain
// lines only, with no carriage return or escape code. Callable from any thread.
//
// The block costs a few lines per change, whatever its height: a change of a line's text alone is
// drawn at most every PROGRESS_INTERVAL (the latest text kept meanwhile, and shown by the next
// draw), and only the lines that changed are rewritten. A line that comes or goes, a message and
// a result draw the block at once, with the latest texts.
//
// Every write is checked. A message stream that breaks (its reader gone) is no longer written to,
// and the program carries on. A results stream that breaks is reported once, as one message, and
// results_failed() tells the caller, which stops starting new work: the results are what a script
// relies on.
namespace orvi::cli {

// Whether the progress line may be drawn: on a terminal that understands it (not TERM=dumb).
bool progress_allowed(bool messages_is_terminal, const QByteArray& term);

// The height in rows of the terminal `stream` writes to; 0 when it is none or does not say.
int terminal_rows(std::FILE* stream);

class Console {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

    // `terminal`: whether `messages` is a terminal that may show the progress line. `rows` gives
    // the terminal's height as each block is drawn (0: unknown); unset, it is asked of the terminal
    // `messages` writes to. `now` is the clock the block's rate is kept by (unset: Clock::now).
    Console(std::FILE* results, std::FILE* messages, bool terminal, std::function<int()> rows = {},
            std::function<Clock::time_point()> now = {});

    void result(const QString& line);
    void message(const QString& line);
    // The line for a request the program refuses: "orvi-kaleo-update: {text}".
    void refusal(const QString& text);
    // Shows `lines` as the progress block (on a terminal; elsewhere nothing), in place of the one
    // shown; none removes it. A block taller than the terminal leaves a row free above it: its last
    // row then reads "+N more", for the N lines not shown.
    void progress(const QStringList& lines);

    bool terminal() const { return _terminal; }

    // Whether a result could not be written. finish() checks the last of them.
    bool results_failed() const;
    // Flushes the results, and reports a failure to write them (once). True when all were written.
    bool finish();
    // The results could not be written after all (closing their stream failed, with `error`, an
    // errno value or 0): reported as finish() reports it, unless that was done already.
    void results_broke(int error);

private:
    // False when `bytes` did not all reach the stream.
    static bool _write(std::FILE* stream, const QByteArray& bytes);
    void _results_broke(int error);
    static QString _own(const QString& text);
    // Writes `bytes` to the message stream, if it still works; one that breaks is dropped.
    void _to_messages(const QByteArray& bytes);

    mutable std::mutex _mutex;
    std::FILE* _results;
    std::FILE* _messages; // null once it broke
    bool _terminal;
    std::function<int()> _rows;
    std::function<Clock::time_point()> _now;
    // The bytes that take the cursor from the end of the progress block shown to the start of its
    // first line, with that block cleared.
    QByteArray _clear_progress() const;
    // The bytes that rewrite the lines of `_latest` that differ from `_progress`, of the same number,
    // from the end of the block shown; the cursor ends on its last line.
    QByteArray _changed_lines() const;

    QStringList _progress; // the lines shown now, as drawn; empty when none
    QStringList _latest;   // the lines to show, as fitted: _progress, or newer texts not drawn yet
    Clock::time_point _drawn_at{};
    bool _results_failed = false;
};

} // namespace orvi::cli
