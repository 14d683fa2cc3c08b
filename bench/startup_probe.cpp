// The product's window, started as main.cpp starts it (ORVI_SIMULATOR set), with measurements:
// the time from process start to the window's first completed paint and the resident memory
// then; optionally, CPU time and thread wake-ups over an idle period, a 64 KiB update to a
// simulated device driven through the window's own handlers, the resident memory after it, and
// another idle period. Run by bench/startup.sh under Xvfb; prints "== key value" lines on stderr.
//
//   bench_startup [--update IMAGE] [--idle SECONDS]
//
// The process start is taken from BENCH_T0_NS (CLOCK_REALTIME in ns, set by the script just
// before exec), else from the kernel's start time of the process (10 ms resolution).

#include "main/backend.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

double realtime_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The process's start, in CLOCK_REALTIME milliseconds.
double process_start_ms() {
    const QByteArray t0 = qgetenv("BENCH_T0_NS");
    if (!t0.isEmpty()) {
        return double(t0.toLongLong()) / 1e6;
    }
    // Field 22 of /proc/self/stat: start time in clock ticks after boot.
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly)) {
        return realtime_ms();
    }
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double start_s = fields.value(19).toDouble() / double(sysconf(_SC_CLK_TCK));
    const double up_s = uptime.readAll().split(' ').value(0).toDouble();
    return realtime_ms() - (up_s - start_s) * 1e3;
}

// A field of /proc/self/status in kB (VmRSS, VmHWM, ...).
long status_kb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Context switches of every thread, by "tid name": each is a wake-up (or a preemption).
std::map<QString, long> switches_by_thread() {
    std::map<QString, long> out;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!comm.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly)) {
            continue;
        }
        long n = 0;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:")) {
                n += line.mid(line.indexOf(':') + 1).trimmed().toLong();
            }
        }
        out[tid + QLatin1Char(' ') + QString::fromUtf8(comm.readAll().trimmed())] = n;
    }
    return out;
}

// Resident memory now: total, and its anonymous (heap, stacks), file-backed (libraries, fonts)
// and shared-memory parts, in kB.
QString rss_now() {
    return QStringLiteral("%1 kB (anon %2, file %3, shmem %4)")
        .arg(status_kb("VmRSS"))
        .arg(status_kb("RssAnon"))
        .arg(status_kb("RssFile"))
        .arg(status_kb("RssShmem"));
}

void report(const char* key, const QString& value) {
    std::fprintf(stderr, "== %s %s\n", key, qPrintable(value));
    std::fflush(stderr);
}

// Catches the first paint of the window and reports once it has been flushed.
class FirstPaint final : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> then) : _window(window), _then(std::move(then)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!_seen && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == _window) {
            _seen = true;
            // Runs after the paint now in progress has been drawn and flushed to the screen.
            QTimer::singleShot(0, this, _then);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* _window;
    std::function<void()> _then;
    bool _seen = false;
};

// Measures CPU time and wake-ups over `seconds` of idling, then calls `then`.
void idle(const char* label, int seconds, const std::function<void()>& then) {
    const double cpu0 = cpu_ms();
    const auto sw0 = switches_by_thread();
    const double t0 = realtime_ms();
    // Precise: a coarse timer of this length may fire up to 5 % early.
    QTimer::singleShot(std::chrono::seconds(seconds), Qt::PreciseTimer, qApp, [=] {
        const double cpu = cpu_ms() - cpu0;
        const double wall = realtime_ms() - t0;
        const auto sw1 = switches_by_thread();
        QStringList per_thread;
        long total = 0;
        for (const auto& [thread, n] : sw1) {
            const auto before = sw0.find(thread);
            const long d = n - (before == sw0.end() ? 0 : before->second);
            total += d;
            if (d > 0) {
                per_thread << QStringLiteral("%1:%2").arg(thread.section(QLatin1Char(' '), 1)).arg(d);
            }
        }
        report(label, QStringLiteral("cpu_ms=%1 wall_s=%2 context_switches=%3 threads=%4 [%5]")
                          .arg(cpu, 0, 'f', 1)
                          .arg(wall / 1e3, 0, 'f', 2)
                          .arg(total)
                          .arg(sw1.size())
                          .arg(per_thread.join(QLatin1Char(' '))));
        then();
    });
}

} // namespace

int main(int argc, char* argv[]) {
    const double t_start = process_start_ms();
    const double t_main = realtime_ms();
    if (!qEnvironmentVariableIsSet("ORVI_SIMULATOR")) {
        qputenv("ORVI_SIMULATOR", "1");
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ORVI Kaleo Updater"));
    const double t_application = realtime_ms();

    QCommandLineParser parser;
    const QCommandLineOption update_opt(QStringLiteral("update"), QStringLiteral("Image to send after start-up."),
                                        QStringLiteral("IMAGE"));
    const QCommandLineOption idle_opt(QStringLiteral("idle"), QStringLiteral("Seconds of idling to measure."),
                                      QStringLiteral("SECONDS"), QStringLiteral("0"));
    parser.addOptions({update_opt, idle_opt});
    parser.process(application);
    const int idle_s = parser.value(idle_opt).toInt();
    const QString image = parser.value(update_opt);

    int status = 0;
    {
        orvi::ui::App window(orvi::backend::make_central(), std::make_unique<orvi::ui::WidgetDialogs>());
        const double t_built = realtime_ms();
        QTimer poller; // only while an update is driven; stopped before every idle period
        poller.setInterval(20ms);

        auto finish = [] { QApplication::quit(); };

        auto after_update = [&] {
            poller.stop();
            report("rss_after_update_kb", rss_now());
            report("peak_rss_kb", QString::number(status_kb("VmHWM")));
            if (idle_s > 0) {
                idle("idle_after_update", idle_s, finish);
            } else {
                finish();
            }
        };

        double t_update = 0;
        double t_shown = 0;
        auto start_update = [&] {
            // The image, to the first simulated device, through the window's own handlers.
            window.tuning().scan_time = 500ms; // the product scans 5 s; the list is the same
            window.scan_btn->click();
            QObject::connect(&poller, &QTimer::timeout, &window, [&] {
                if (window.devices_list->count() > 0 && window.scan_btn->isEnabled() && t_update == 0) {
                    window.devices_list->setCurrentRow(0);
                    window.fw_entry->setText(image);
                    window.device_radio->setChecked(true);
                    t_update = realtime_ms();
                    window.update_btn->click();
                    return;
                }
                // The outcome arrives as a modal message box: note it and dismiss it.
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    report("update", QStringLiteral("\"%1\" after %2 s")
                                         .arg(box->text())
                                         .arg((realtime_ms() - t_update) / 1e3, 0, 'f', 2));
                    box->accept();
                    QTimer::singleShot(200ms, &window, after_update); // let the dialog go
                    poller.stop();
                }
            });
            poller.start();
        };

        FirstPaint first_paint(&window, [&] {
            const double painted = realtime_ms();
            report("to_main_ms", QString::number(t_main - t_start, 'f', 1));
            report("to_application_ms", QString::number(t_application - t_start, 'f', 1));
            report("to_window_built_ms", QString::number(t_built - t_start, 'f', 1));
            report("to_show_returned_ms", QString::number(t_shown - t_start, 'f', 1));
            report("to_painted_ms", QString::number(painted - t_start, 'f', 1));
            report("rss_painted_kb", rss_now());
            report("threads", QString::number(switches_by_thread().size()));
            auto next = [&] {
                if (!image.isEmpty()) {
                    start_update();
                } else {
                    finish();
                }
            };
            if (idle_s > 0) {
                idle("idle_after_start", idle_s, next);
            } else {
                next();
            }
        });
        application.installEventFilter(&first_paint);
        window.show();
        t_shown = realtime_ms();
        status = QApplication::exec();
        application.removeEventFilter(&first_paint);
    }
    return status;
}
