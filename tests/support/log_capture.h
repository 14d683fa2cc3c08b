/*
 * Keeps the log lines a test causes, so that the test can ask afterwards what was logged. The sink
 * it installs appends to a list under a mutex, and the queries search a copy of that list.
 */
#pragma once

#include "runtime/log.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

// Installs a sink that records every log message (timestamp stripped) for the life of the object.
class LogCapture {
public:
    LogCapture() {
        orvi::set_log_sink([this](const QString& line) {
            // Turns "[2024-01-31 10:20:30] Done" into "Done"; a line without a stamp stays whole.
            static const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "));
            QMutexLocker lock(&_mutex);
            _messages << QString(line).remove(stamp);
        });
    }
    // The sink holds `this`, so it is replaced before the members go.
    ~LogCapture() { orvi::set_log_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList messages() const {
        // Not recursive: callers must not hold the lock.
        QMutexLocker lock(&_mutex);
        return _messages;
    }
    bool contains(const QString& message) const { return messages().contains(message); }
    bool contains_prefix(const QString& prefix) const {
        const QStringList all = messages();
        return std::any_of(all.begin(), all.end(), [&](const QString& m) { return m.startsWith(prefix); });
    }
    void clear() {
        QMutexLocker lock(&_mutex);
        _messages.clear();
    }

private:
    mutable QMutex _mutex;
    QStringList _messages;
};
