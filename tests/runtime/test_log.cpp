#include "runtime/log.h"
#include "runtime/log_file.h"
#include "support/folder_contents.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

using orvi::LogFile;
using orvi::log;
using orvi::set_log_file;
using orvi::set_log_sink;

namespace {

// The sink's lines grouped as the day files should hold them.
FileContents by_day(const QStringList& lines) {
    FileContents out;
    for (const QString& line : lines) {
        const QDate day = QDate::fromString(line.mid(1, 10), QStringLiteral("yyyy-MM-dd"));
        out[LogFile::day_file_name(day)] += line + QLatin1Char('\n');
    }
    return out;
}

// The names of the day files of `count` days from `first` on.
QStringList day_names(QDate first, int count) {
    QStringList names;
    for (int i = 0; i < count; ++i) {
        names << LogFile::day_file_name(first.addDays(i));
    }
    return names;
}

// One time a day, at ten, for `count` days from `first` on.
QList<QDateTime> daily(QDate first, int count) {
    QList<QDateTime> times;
    for (int i = 0; i < count; ++i) {
        times << QDateTime(first.addDays(i), QTime(10, 0, 0));
    }
    return times;
}

// A clock for the log that reads `when`, as long as the test keeps it set.
orvi::LogClock fixed_clock(const QDateTime& when) {
    return [when] { return when; };
}

// A folder that cannot be made: its parent is a regular file (whoever runs the test).
QString blocked_folder(const QTemporaryDir& dir) {
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    if (!file.open(QIODevice::WriteOnly)) {
        qFatal("cannot make %s", qPrintable(blocker));
    }
    return blocker + QStringLiteral("/logs");
}

// Redirects the process's standard output (or standard error) to a temporary file while alive.
class StdoutCapture {
public:
    explicit StdoutCapture(std::FILE* stream = stdout) : _stream(stream), _fd(::fileno(stream)) {
        std::fflush(_stream);
        _file.open();
        _saved = ::dup(_fd);
        ::dup2(_file.handle(), _fd);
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
            std::fflush(_stream);
            ::dup2(_saved, _fd);
            ::close(_saved);
            _saved = -1;
        }
    }
    std::FILE* _stream;
    int _fd;
    QTemporaryFile _file;
    int _saved = -1;
};

} // namespace

class TestLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() {
        set_log_sink({});
        set_log_file(nullptr);
        orvi::set_log_clock({});
    }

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
        // A message may carry a name from the radio: it must not start another line.
        QTest::newRow("line ends escaped")
            << morning << QStringLiteral("a\nb\r\n") << QStringLiteral("[2026-03-04 07:08:09] a\\nb\\r\\n");
        QTest::newRow("a device name with ESC, CR and LF")
            << morning << QStringLiteral("Found ORVI\x1b[2J\rX\nY") << QStringLiteral("[2026-03-04 07:08:09] Found ORVI\\x1b[2J\\rX\\nY");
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
        QVERIFY(seen[0].endsWith(QStringLiteral("] hello\\nworld")));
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

    // The files a sequence of lines leaves: the day files are installed on the day `start` (the
    // log's clock), which cleans up, and each line's own day picks its file and, when that day is
    // another, cleans up again.
    void log_files_data() {
        QTest::addColumn<QStringList>("existing"); // files there before, each holding "old\n"
        QTest::addColumn<QDate>("start");
        QTest::addColumn<QList<QDateTime>>("writes");
        QTest::addColumn<QString>("target");       // "days", "one file" or "blocked"
        QTest::addColumn<FileContents>("expected");
        QTest::addColumn<int>("reports");          // failures returned to the log

        const QDate d16(2026, 12, 16);
        const QDate d17(2026, 12, 17);
        const QDateTime t1(d16, QTime(10, 0, 0));
        const QDateTime t2(d16, QTime(10, 0, 1));
        const QDateTime late(d16, QTime(23, 59, 59));
        const QDateTime midnight(d17, QTime(0, 0, 0));
        const auto line = [](const QDateTime& when, int i) {
            return orvi::format_log_line(when, QStringLiteral("line %1").arg(i)) + QLatin1Char('\n');
        };
        const QString old = QStringLiteral("old\n");
        // Each name holding "old\n", and then the lines of `writes` on or after `from`.
        const auto files = [&](const QStringList& kept, const QList<QDateTime>& writes = {}, QDate from = {}) {
            FileContents out;
            for (const QString& name : kept) {
                out[name] = old;
            }
            for (qsizetype i = 0; i < writes.size(); ++i) {
                if (writes[i].date() >= from) {
                    out[LogFile::day_file_name(writes[i].date())] += line(writes[i], int(i));
                }
            }
            return out;
        };
        const QStringList others{QStringLiteral("notes.txt"), QStringLiteral("2026-01-01.log.bak"),
                                 QStringLiteral("saved-2026-01-01.log"), QStringLiteral("2026-13-45.log")};

        QTest::newRow("written") << QStringList() << d16 << QList<QDateTime>{t1, t2} << QStringLiteral("days")
                                 << FileContents{{QStringLiteral("2026-12-16.log"), line(t1, 0) + line(t2, 1)}} << 0;
        QTest::newRow("appended to the day's file")
            << QStringList{QStringLiteral("2026-12-16.log")} << d16 << QList<QDateTime>{t1}
            << QStringLiteral("days") << FileContents{{QStringLiteral("2026-12-16.log"), old + line(t1, 0)}} << 0;
        QTest::newRow("day rollover") << QStringList() << d16 << QList<QDateTime>{late, midnight, late}
                                      << QStringLiteral("days")
                                      << FileContents{{QStringLiteral("2026-12-16.log"), line(late, 0) + line(late, 2)},
                                                      {QStringLiteral("2026-12-17.log"), line(midnight, 1)}}
                                      << 0;
        // 30 day files up to yesterday; two older ones go, and nothing that is not a day file.
        const QStringList month = day_names(QDate(2026, 11, 16), 30);
        QTest::newRow("old files removed beyond the 30 newest, others kept")
            << month + QStringList{QStringLiteral("2026-11-15.log"), QStringLiteral("2025-01-01.log")} + others << d16
            << QList<QDateTime>{t1} << QStringLiteral("days") << files(month + others, {t1}) << 0;
        QTest::newRow("fewer than 30 day files: none removed, however old")
            << QStringList{QStringLiteral("2026-11-15.log"), QStringLiteral("2025-01-01.log"),
                           QStringLiteral("2026-12-15.log")}
            << d16 << QList<QDateTime>{t1} << QStringLiteral("days")
            << files({QStringLiteral("2026-11-15.log"), QStringLiteral("2025-01-01.log"), QStringLiteral("2026-12-15.log")},
                     {t1})
            << 0;
        // 40 days of files, and the clock a year ahead: every file is "old", the newest 30 stay.
        const QDateTime next_year(QDate(2027, 12, 16), QTime(10, 0, 0));
        QTest::newRow("clock a year ahead: the 30 newest kept")
            << day_names(QDate(2026, 11, 7), 40) << next_year.date() << QList<QDateTime>{next_year}
            << QStringLiteral("days") << files(day_names(QDate(2026, 11, 17), 30), {next_year}) << 0;
        // The same clock turned back: nothing is older than 30 days, nothing goes.
        QTest::newRow("clock a year behind: nothing removed")
            << day_names(QDate(2026, 11, 7), 40) << QDate(2025, 12, 16) << QList<QDateTime>{}
            << QStringLiteral("days") << files(day_names(QDate(2026, 11, 7), 40)) << 0;
        // A program started once and left running, a line a day for 40 days: each new day cleans
        // up, so the folder ends with the last 31 days, as if it had started every morning.
        const QList<QDateTime> forty_days = daily(QDate(2026, 11, 16), 40);
        QTest::newRow("a program left running: each new day cleans up")
            << QStringList() << forty_days.first().date() << forty_days << QStringLiteral("days")
            << files({}, forty_days, forty_days.constLast().date().addDays(-LogFile::KEEP_DAYS)) << 0;
        QTest::newRow("unwritable folder: reported once") << QStringList() << d16 << QList<QDateTime>{t1, t2, midnight}
                                                          << QStringLiteral("blocked") << FileContents() << 1;
        QTest::newRow("one chosen file, whatever the day")
            << day_names(QDate(2025, 1, 1), 40) << d16 << QList<QDateTime>{late, midnight} << QStringLiteral("one file")
            << [&] {
                   FileContents out = files(day_names(QDate(2025, 1, 1), 40)); // no clean-up of day files
                   out[QStringLiteral("chosen.log")] = line(late, 0) + line(midnight, 1);
                   return out;
               }()
            << 0;
    }
    void log_files() {
        QFETCH(QStringList, existing);
        QFETCH(QDate, start);
        QFETCH(QList<QDateTime>, writes);
        QFETCH(QString, target);
        QFETCH(FileContents, expected);
        QFETCH(int, reports);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder =
            target == QLatin1String("blocked") ? blocked_folder(dir) : dir.filePath(QStringLiteral("logs"));
        for (const QString& name : existing) {
            QVERIFY(QDir().mkpath(folder));
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("old\n");
        }
        orvi::set_log_clock(fixed_clock(QDateTime(start, QTime(9, 0, 0))));
        const auto file = target == QLatin1String("one file")
                              ? LogFile::single_file(folder + QStringLiteral("/chosen.log"))
                              : LogFile::day_files(folder);
        QCOMPARE(file->folder(), folder);
        int reported = 0;
        for (qsizetype i = 0; i < writes.size(); ++i) {
            const auto problem = file->append(writes[i], orvi::format_log_line(writes[i], QStringLiteral("line %1").arg(i)));
            if (problem) {
                ++reported;
                QVERIFY2(problem->startsWith(QStringLiteral("Cannot write the log file ")), qPrintable(*problem));
                QVERIFY2(problem->contains(QDir::toNativeSeparators(folder)), qPrintable(*problem));
            }
        }
        QCOMPARE(read_folder(folder), expected);
        QCOMPARE(reported, reports);
    }

    // The log's clock stamps each line and picks its file: a program running across midnight
    // writes each line to the file of its own day, and the window's sink sees the same stamps.
    void lines_across_midnight_go_to_their_own_day() {
        QTemporaryDir dir;
        StdoutCapture out;
        const QString folder = dir.filePath(QStringLiteral("logs"));
        QList<QDateTime> ticks{QDateTime(QDate(2026, 12, 31), QTime(23, 59, 58)),
                               QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)),
                               QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0)),
                               QDateTime(QDate(2027, 1, 1), QTime(0, 0, 1))};
        orvi::set_log_clock(fixed_clock(ticks[0]));
        set_log_file(LogFile::day_files(folder));
        QStringList seen;
        set_log_sink([&](const QString& line) { seen << line; });
        for (qsizetype i = 1; i < ticks.size(); ++i) {
            orvi::set_log_clock(fixed_clock(ticks[i]));
            log(QStringLiteral("line %1").arg(i));
        }
        QCOMPARE(seen, (QStringList{QStringLiteral("[2026-12-31 23:59:59] line 1"),
                                    QStringLiteral("[2027-01-01 00:00:00] line 2"),
                                    QStringLiteral("[2027-01-01 00:00:01] line 3")}));
        QCOMPARE(read_folder(folder), by_day(seen));
        QCOMPARE(read_folder(folder).size(), 2);
    }

    // A device's name carries ESC, CR and LF into a log message: the console, the day file and
    // the sink each get one line, with the characters shown as escapes.
    void untrusted_text_stays_on_one_line() {
        QTemporaryDir dir;
        StdoutCapture out;
        const QString folder = dir.filePath(QStringLiteral("logs"));
        set_log_file(LogFile::day_files(folder));
        QStringList seen;
        set_log_sink([&](const QString& line) { seen << line; });
        log(QStringLiteral("Found ORVI\x1b[2J\rEvil\nX\u0085Y"));
        set_log_file(nullptr);
        QCOMPARE(seen.size(), 1);
        QVERIFY2(seen[0].endsWith(QStringLiteral("] Found ORVI\\x1b[2J\\rEvil\\nX\\u0085Y")), qPrintable(seen[0]));
        const QByteArray written = out.text();
        QCOMPARE(written, seen[0].toUtf8() + '\n');
        QCOMPARE(read_folder(folder), by_day(seen));
    }

    // The file holds exactly the lines the window's sink shows: same text, same time stamp, UTF-8.
    void file_holds_the_lines_the_sink_gets() {
        QTemporaryDir dir;
        StdoutCapture out;
        const QString folder = dir.filePath(QStringLiteral("logs"));
        set_log_file(LogFile::day_files(folder));
        QStringList seen;
        set_log_sink([&](const QString& line) { seen << line; });
        log(QStringLiteral("Image: Pr\u00fcfger\u00e4t.enc"));
        log(QStringLiteral("Connecting to AA:BB\u2026"));
        set_log_file(nullptr);
        log(QStringLiteral("not in the file"));
        QCOMPARE(seen.size(), 3);
        seen.removeLast();
        QCOMPARE(read_folder(folder), by_day(seen));
    }

    // A file that cannot be written costs one message on standard error and one line in the
    // log; every line still reaches standard output and the sink.
    void unwritable_file_is_reported_once() {
        QTemporaryDir dir;
        StdoutCapture err(stderr);
        StdoutCapture out;
        set_log_file(LogFile::day_files(blocked_folder(dir)));
        QStringList seen;
        set_log_sink([&](const QString& line) { seen << line; });
        log(QStringLiteral("one"));
        log(QStringLiteral("two"));
        log(QStringLiteral("three"));
        const QByteArray written = out.text();
        const QList<QByteArray> errors = err.text().split('\n');
        QCOMPARE(errors.size(), 2); // one line and its end
        QVERIFY2(errors[0].startsWith("Cannot write the log file "), errors[0].constData());
        QCOMPARE(seen.size(), 4);
        QVERIFY(seen[0].endsWith(QStringLiteral("] one")));
        QVERIFY(seen[1].endsWith(QStringLiteral("] ") + QString::fromUtf8(errors[0])));
        QVERIFY(seen[2].endsWith(QStringLiteral("] two")));
        QVERIFY(seen[3].endsWith(QStringLiteral("] three")));
        QCOMPARE(written, (seen.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }

    // Under ThreadSanitizer this shows that writing and replacing the file do not race; every
    // line lands whole in one of the two files.
    void files_written_from_two_threads() {
        QTemporaryDir dir;
        StdoutCapture out;
        const QString first = dir.filePath(QStringLiteral("first"));
        const QString second = dir.filePath(QStringLiteral("second"));
        std::atomic<int> running{2};
        const auto write_lines = [&](int thread) {
            for (int i = 0; i < 200; ++i) {
                log(QStringLiteral("thread %1 line %2").arg(thread).arg(i));
            }
            --running;
        };
        set_log_file(LogFile::day_files(first));
        std::thread a(write_lines, 1);
        std::thread b(write_lines, 2);
        while (running > 0) {
            set_log_file(LogFile::day_files(second));
            set_log_file(LogFile::day_files(first));
        }
        a.join();
        b.join();
        set_log_file(nullptr);
        QStringList lines;
        for (const QString& folder : {first, second}) {
            for (const QString& text : read_folder(folder)) {
                lines += text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            }
        }
        QCOMPARE(lines.size(), 400);
        static const QRegularExpression whole(QStringLiteral("^\\[[-0-9 :]{19}\\] thread [12] line \\d+$"));
        for (const QString& line : lines) {
            QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
        }
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "test_log.moc"
