#include "runtime/log.h"

#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

using orvi::log;
using orvi::set_log_sink;

namespace {

// Redirects the process's standard output to a temporary file while alive.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        _file.open();
        _saved = ::dup(STDOUT_FILENO);
        ::dup2(_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    QByteArray text() {
        restore();
        _file.seek(0);
        return _file.readAll();
    }

private:
    void restore() {
        if (_saved >= 0) {
            std::fflush(stdout);
            ::dup2(_saved, STDOUT_FILENO);
            ::close(_saved);
            _saved = -1;
        }
    }
    QTemporaryFile _file;
    int _saved = -1;
};

} // namespace

class TestLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { set_log_sink({}); }

    void line_format_data() {
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<QString>("msg");
        QTest::addColumn<QString>("line");
        const QDateTime morning(QDate(2026, 3, 4), QTime(7, 8, 9));
        QTest::newRow("leading zeros") << morning << QStringLiteral("Connected")
                                       << QStringLiteral("[2026-03-04 07:08:09] Connected");
        QTest::newRow("24-hour clock") << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 58))
                                       << QStringLiteral("Start Update")
                                       << QStringLiteral("[2026-12-31 23:59:58] Start Update");
        QTest::newRow("empty message keeps one blank")
            << morning << QString() << QStringLiteral("[2026-03-04 07:08:09] ");
        QTest::newRow("line ends pass through")
            << morning << QStringLiteral("a\nb\r\n") << QStringLiteral("[2026-03-04 07:08:09] a\nb\r\n");
        QTest::newRow("ellipsis kept") << morning << QStringLiteral("Connecting to AA:BB\u2026")
                                       << QStringLiteral("[2026-03-04 07:08:09] Connecting to AA:BB\u2026");
    }
    void line_format() {
        QFETCH(QDateTime, when);
        QFETCH(QString, msg);
        QFETCH(QString, line);
        QCOMPARE(orvi::format_log_line(when, msg), line);
    }

    void stdout_first_then_sink() {
        StdoutCapture out;
        QStringList seen;
        QByteArray stdout_when_sink_ran;
        set_log_sink([&](const QString& line) {
            std::fflush(stdout);
            seen << line;
            stdout_when_sink_ran = QByteArray::number(::lseek(STDOUT_FILENO, 0, SEEK_CUR));
        });
        log(QStringLiteral("hello\nworld"));
        const QByteArray written = out.text();
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen[0].endsWith(QStringLiteral("] hello\nworld")));
        QVERIFY(!seen[0].endsWith(QLatin1Char('\n'))); // the sink gets no line end
        QCOMPARE(written, seen[0].toUtf8() + '\n');
        QCOMPARE(stdout_when_sink_ran.toLongLong(), written.size()); // already on stdout when the sink ran
    }

    void without_sink_only_stdout() {
        StdoutCapture out;
        log(QStringLiteral("alone"));
        QVERIFY(out.text().endsWith("] alone\n"));
    }

    void throwing_sink_is_dropped_per_line() {
        StdoutCapture out;
        int calls = 0;
        set_log_sink([&](const QString&) {
            ++calls;
            throw std::runtime_error("window gone");
        });
        log(QStringLiteral("one"));
        log(QStringLiteral("two"));
        QCOMPARE(calls, 2); // called again for the next line, not removed
        const QList<QByteArray> lines = out.text().split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith("] one"));
        QVERIFY(lines[1].endsWith("] two"));
    }

    void replacing_and_removing_the_sink() {
        StdoutCapture out;
        QStringList first, second;
        set_log_sink([&](const QString& l) { first << l; });
        log(QStringLiteral("a"));
        set_log_sink([&](const QString& l) { second << l; });
        log(QStringLiteral("b"));
        set_log_sink({});
        log(QStringLiteral("c"));
        QCOMPARE(first.size(), 1);
        QCOMPARE(second.size(), 1);
        QVERIFY(second[0].endsWith(QStringLiteral("] b")));
        QCOMPARE(out.text().count('\n'), 3);
    }

    // Under ThreadSanitizer this shows that reading and replacing the sink do not race.
    void sink_replaced_while_another_thread_logs() {
        StdoutCapture out;
        std::atomic<int> delivered{0};
        std::atomic<bool> stop{false};
        std::thread logger([&] {
            for (int i = 0; i < 500; ++i) {
                log(QStringLiteral("line %1").arg(i));
            }
            stop = true;
        });
        while (!stop) {
            set_log_sink([&](const QString&) { ++delivered; });
            set_log_sink({});
        }
        logger.join();
        QCOMPARE(out.text().count('\n'), 500);
        QVERIFY(delivered <= 500);
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "test_log.moc"
