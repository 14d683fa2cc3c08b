#include "cli/console.h"

namespace orvi::cli {

namespace {

// Back to the start of the line, and clear it.
constexpr char CLEAR_LINE[] = "\r\033[K";

} // namespace

Console::Console(std::FILE* results, std::FILE* messages, bool terminal)
    : _results(results), _messages(messages), _terminal(terminal) {}

void Console::_write(std::FILE* stream, const QByteArray& bytes) {
    if (stream == nullptr) {
        return;
    }
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

void Console::result(const QString& line) {
    std::lock_guard lock(_mutex);
    _write(_results, line.toUtf8() + '\n');
}

void Console::message(const QString& line) {
    std::lock_guard lock(_mutex);
    QByteArray bytes;
    if (!_progress.isEmpty()) {
        bytes += CLEAR_LINE;
    }
    bytes += line.toUtf8() + '\n';
    if (!_progress.isEmpty()) {
        bytes += _progress.toUtf8();
    }
    _write(_messages, bytes);
}

void Console::progress(const QString& text) {
    std::lock_guard lock(_mutex);
    if (!_terminal || text == _progress) {
        return;
    }
    _progress = text;
    _write(_messages, CLEAR_LINE + text.toUtf8());
}

void Console::end_progress() {
    std::lock_guard lock(_mutex);
    if (_progress.isEmpty()) {
        return;
    }
    _progress.clear();
    _write(_messages, CLEAR_LINE);
}

} // namespace orvi::cli
