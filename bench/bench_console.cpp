// The command line's progress block on a terminal as a batch of N devices at once draws it: each
// device's line changes once per acknowledged frame, and each device writes a few log lines, in
// turns, over the time a batch takes. The console's clock is moved on by that time shared out over
// the events, so that its rate bound applies as it does in a run; the terminal is a temporary
// file. Printed per N: the CPU time over all the events, per event, and the bytes written, with
// what the block was asked to show (each call of progress()) for comparison.
//
//   bench_console [--devices 1,4,16,64] [--frames 130] [--messages 10] [--seconds 5] [--rows 0]
//
// --rows is the terminal's height (0: unknown, the block whole). Prints figures only.

#include "bench_support.h"
#include "cli/console.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

QList<int> int_list(const QString& text) {
    QList<int> values;
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts)) {
        values << part.toInt();
    }
    return values;
}

struct Figures {
    double cpu_ms = 0;
    long bytes = 0;
    long events = 0;
};

Figures run(int devices, int frames, int messages, double seconds, int rows) {
    std::FILE* terminal = std::tmpfile();
    if (terminal == nullptr) {
        std::perror("bench_console: tmpfile");
        std::exit(1);
    }
    auto now = orvi::cli::Console::Clock::time_point{} + std::chrono::hours(1);
    Figures f;
    const long total_events = long(devices) * (frames + messages);
    const auto step = std::chrono::nanoseconds(std::llround(seconds * 1e9 / double(total_events)));
    const double cpu_before = orvi::bench::process_cpu_ms();
    {
        orvi::cli::Console console(terminal, terminal, true, [rows] { return rows; }, [&now] { return now; });
        QStringList lines;
        for (int d = 0; d < devices; ++d) {
            lines << QStringLiteral("C0:FF:EE:01:00:%1 0% \u00b7 0:05 left").arg(d + 1, 2, 10, QLatin1Char('0'));
        }
        console.progress(lines);
        const int message_every = messages > 0 ? std::max(1, frames / messages) : frames + 1;
        for (int frame = 1; frame <= frames; ++frame) {
            for (int d = 0; d < devices; ++d) {
                lines[d] = QStringLiteral("C0:FF:EE:01:00:%1 %2% \u00b7 26.0 KiB/s \u00b7 0:%3 left")
                               .arg(d + 1, 2, 10, QLatin1Char('0'))
                               .arg(frame * 100 / frames)
                               .arg(5 - frame * 5 / frames, 2, 10, QLatin1Char('0'));
                console.progress(lines);
                now += step;
                ++f.events;
                if (frame % message_every == 0) {
                    console.message(QStringLiteral("[2027-01-05 10:00:00] C0:FF:EE:01:00:%1: Sent frame %2")
                                        .arg(d + 1, 2, 10, QLatin1Char('0'))
                                        .arg(frame));
                    now += step;
                    ++f.events;
                }
            }
        }
        console.progress({});
    }
    f.cpu_ms = orvi::bench::process_cpu_ms() - cpu_before;
    std::fflush(terminal);
    f.bytes = std::ftell(terminal);
    std::fclose(terminal);
    return f;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times the command line's progress block for N devices at once."));
    parser.addHelpOption();
    const QCommandLineOption devices_opt(QStringLiteral("devices"), QStringLiteral("Devices at once, comma-separated."),
                                         QStringLiteral("LIST"), QStringLiteral("1,4,16,64"));
    const QCommandLineOption frames_opt(QStringLiteral("frames"), QStringLiteral("Frames per device."), QStringLiteral("N"),
                                        QStringLiteral("130"));
    const QCommandLineOption messages_opt(QStringLiteral("messages"), QStringLiteral("Log lines per device."),
                                          QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption seconds_opt(QStringLiteral("seconds"), QStringLiteral("The batch's time, shared out over the events."),
                                         QStringLiteral("S"), QStringLiteral("5"));
    const QCommandLineOption rows_opt(QStringLiteral("rows"), QStringLiteral("The terminal's height (0: unknown)."),
                                      QStringLiteral("N"), QStringLiteral("0"));
    parser.addOptions({devices_opt, frames_opt, messages_opt, seconds_opt, rows_opt});
    parser.process(app);
    const int frames = parser.value(frames_opt).toInt();
    const int messages = parser.value(messages_opt).toInt();
    const double seconds = parser.value(seconds_opt).toDouble();
    const int rows = parser.value(rows_opt).toInt();

    std::printf("bench_console: %d frames and %d log lines per device over %.1f s, terminal rows %d (0: unknown)\n", frames,
                messages, seconds, rows);
    std::printf("| devices | events | CPU ms | CPU us per event | bytes written | bytes per event |\n|---|---|---|---|---|---|\n");
    for (const int n : int_list(parser.value(devices_opt))) {
        const Figures f = run(n, frames, messages, seconds, rows);
        std::printf("| %d | %ld | %.1f | %.2f | %ld | %.1f |\n", n, f.events, f.cpu_ms, 1000.0 * f.cpu_ms / double(f.events), f.bytes,
                    double(f.bytes) / double(f.events));
    }
    return 0;
}
