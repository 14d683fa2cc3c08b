#include "cli/console.h"

#include "cli/options.h"

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace orvi::cli {

namespace {

// Back to the start of the line, and clear it.
constexpr char CLEAR_LINE[] = "\r\033[K";
// Up one line, and clear it.
constexpr char UP_AND_CLEAR[] = "\033[A\033[K";

// The block as a terminal of `rows` rows shows it (0: a height unknown, the block whole). It takes
// at most one row less than the terminal, so that a message written above it never pushes its
// first row off the screen: each redraw would then leave a stale line behind in the scrollback.
QStringList fit_block(const QStringList& lines, int rows) {
    if (rows <= 0 || lines.size() < rows) {
        return lines;
    }
    const qsizetype room = rows - 1;
    if (room == 0) {
        return {};
    }
    QStringList shown = lines.first(room - 1);
    shown.append(QStringLiteral("+%1 more").arg(lines.size() - shown.size()));
    return shown;
}

} // namespace

bool progress_allowed(bool messages_is_terminal, const QByteArray& term) {
    return messages_is_terminal && term != "dumb";
}

int terminal_rows(std::FILE* stream) {
#if defined(Q_OS_UNIX) && defined(TIOCGWINSZ)
    winsize size{};
    if (stream != nullptr && ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0) {
        return size.ws_row;
    }
#else
    (void)stream;
#endif
    return 0;
}

Console::Console(std::FILE* results, std::FILE* messages, bool terminal, std::function<int()> rows,
                 std::function<Clock::time_point()> now)
    : _results(results), _messages(messages), _terminal(terminal), _rows(std::move(rows)), _now(std::move(now)) {
    if (!_rows) {
        _rows = [messages] { return terminal_rows(messages); };
    }
    if (!_now) {
        _now = [] { return Clock::now(); };
    }
}

bool Console::_write(std::FILE* stream, const QByteArray& bytes) {
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size());
    return std::fflush(stream) == 0 && written && std::ferror(stream) == 0;
}

void Console::_to_messages(const QByteArray& bytes) {
    if (_messages != nullptr && !_write(_messages, bytes)) {
        _messages = nullptr; // its reader is gone: carry on without it
    }
}

void Console::result(const QString& line) {
    std::lock_guard lock(_mutex);
    if (_results == nullptr || _results_failed) {
        return;
    }
    // Both streams may be one terminal: a result written while the block is shown would land on
    // its last line. The block goes first (flushed before the result is written), and is drawn
    // again below the result (once the result is flushed).
    QStringList block;
    if (_messages != nullptr && !_progress.isEmpty()) {
        _to_messages(_clear_progress());
        _progress.clear();
        block = _latest;
    }
    errno = 0;
    if (!_write(_results, line.toUtf8() + '\n')) {
        _results_broke(errno);
        return;
    }
    if (_messages != nullptr && !block.isEmpty()) {
        _progress = block;
        _drawn_at = _now();
        _to_messages(block.join(QLatin1Char('\n')).toUtf8());
    }
}

void Console::_results_broke(int error) {
    _results_failed = true;
    if (_messages == nullptr) {
        return;
    }
    const QString why = error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("write error");
    QByteArray bytes = _clear_progress();
    _progress.clear();
    _latest.clear();
    bytes += _own(QStringLiteral("cannot write the results: ") + why).toUtf8() + '\n';
    if (!_write(_messages, bytes)) {
        _messages = nullptr;
    }
}

QByteArray Console::_clear_progress() const {
    QByteArray bytes;
    for (qsizetype i = 0; i < _progress.size(); ++i) {
        bytes += i == 0 ? CLEAR_LINE : UP_AND_CLEAR;
    }
    return bytes;
}

QByteArray Console::_changed_lines() const {
    qsizetype first = 0;
    while (first < _latest.size() && _latest[first] == _progress[first]) {
        ++first;
    }
    QByteArray bytes;
    for (qsizetype i = first; i < _latest.size() - 1; ++i) {
        bytes += "\033[A";
    }
    // Down the block again by new lines, which move the cursor without changing a line passed.
    for (qsizetype i = first; i < _latest.size(); ++i) {
        if (_latest[i] != _progress[i]) {
            bytes += CLEAR_LINE + _latest[i].toUtf8();
        }
        if (i < _latest.size() - 1) {
            bytes += '\n';
        }
    }
    return bytes;
}

void Console::message(const QString& line) {
    std::lock_guard lock(_mutex);
    if (_messages == nullptr) {
        return;
    }
    // The message goes where the block was, and the block is drawn again below it, with the
    // latest texts.
    QByteArray bytes = _clear_progress();
    bytes += line.toUtf8() + '\n';
    if (!_latest.isEmpty()) {
        bytes += _latest.join(QLatin1Char('\n')).toUtf8();
        _drawn_at = _now();
    }
    _progress = _latest;
    _to_messages(bytes);
}

void Console::progress(const QStringList& lines) {
    std::lock_guard lock(_mutex);
    if (!_terminal || _messages == nullptr) {
        return;
    }
    _latest = fit_block(lines, _rows());
    if (_latest == _progress) {
        return;
    }
    const Clock::time_point now = _now();
    QByteArray bytes;
    if (_latest.size() != _progress.size()) {
        bytes = _clear_progress() + _latest.join(QLatin1Char('\n')).toUtf8();
    } else if (now - _drawn_at >= PROGRESS_INTERVAL) {
        bytes = _changed_lines();
    } else {
        return; // drawn by the next draw
    }
    _progress = _latest;
    _drawn_at = now;
    _to_messages(bytes);
}

bool Console::results_failed() const {
    std::lock_guard lock(_mutex);
    return _results_failed;
}

QString Console::_own(const QString& text) { return QString::fromLatin1(PROGRAM) + QStringLiteral(": ") + text; }

void Console::refusal(const QString& text) { message(_own(text)); }

void Console::results_broke(int error) {
    std::lock_guard lock(_mutex);
    if (!_results_failed) {
        _results_broke(error);
    }
}

bool Console::finish() {
    std::lock_guard lock(_mutex);
    if (_results != nullptr && !_results_failed) {
        errno = 0;
        if (std::fflush(_results) != 0 || std::ferror(_results) != 0) {
            _results_broke(errno);
        }
    }
    return !_results_failed;
}

} // namespace orvi::cli
