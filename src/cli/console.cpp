#include "cli/console.h"

#include "cli/options.h"

#include <cerrno>
#include <cstring>

namespace orvi::cli {

namespace {

// Back to the start of the line, and clear it.
constexpr char CLEAR_LINE[] = "\r\033[K";
// Up one line, and clear it.
constexpr char UP_AND_CLEAR[] = "\033[A\033[K";

} // namespace

bool progress_allowed(bool messages_is_terminal, const QByteArray& term) {
    return messages_is_terminal && term != "dumb";
}

Console::Console(std::FILE* results, std::FILE* messages, bool terminal)
    : _results(results), _messages(messages), _terminal(terminal) {}

bool Console::_write(std::FILE* stream, const QByteArray& bytes) {
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size());
    return std::fflush(stream) == 0 && written && std::ferror(stream) == 0;
}

void Console::result(const QString& line) {
    std::lock_guard lock(_mutex);
    if (_results == nullptr || _results_failed) {
        return;
    }
    errno = 0;
    if (!_write(_results, line.toUtf8() + '\n')) {
        _results_broke(errno);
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

void Console::message(const QString& line) {
    std::lock_guard lock(_mutex);
    if (_messages == nullptr) {
        return;
    }
    // The message goes where the block was, and the block is drawn again below it.
    QByteArray bytes = _clear_progress();
    bytes += line.toUtf8() + '\n';
    bytes += _progress.join(QLatin1Char('\n')).toUtf8();
    if (!_write(_messages, bytes)) {
        _messages = nullptr; // its reader is gone: carry on without it
    }
}

void Console::progress(const QStringList& lines) {
    std::lock_guard lock(_mutex);
    if (!_terminal || _messages == nullptr || lines == _progress) {
        return;
    }
    QByteArray bytes = _clear_progress();
    bytes += lines.join(QLatin1Char('\n')).toUtf8();
    _progress = lines;
    if (!_write(_messages, bytes)) {
        _messages = nullptr;
    }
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
