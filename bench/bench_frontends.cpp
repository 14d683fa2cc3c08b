// Times whole firmware updates through the two front ends over the same simulated link, and sets
// each beside the link's own time (link_model.h):
//
//   window        orvi::ui::App, as orvi-kaleo-updater runs it: the Update button's handler
//                 checks the request and starts the run on the window's worker thread, whose
//                 event loop also drives the simulated central; the GUI thread shows the
//                 progress and the log view and, at the end, the outcome's message box.
//   command line  orvi::cli::Runner, as orvi-kaleo-update runs it: `update ADDRESS --image FILE`
//                 run with QCoro::waitFor on the main thread, whose event loop drives the central,
//                 the results and messages going to a Console.
//
// Each front end runs in a process of its own with its program's application object: a child of
// this program started with `--serve window` (QApplication on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise; the window shown) or `--serve cli` (QCoreApplication). The
// parent asks them for one update at a time, alternating which front end goes first from one
// round to the next, so that a change in the machine's load falls on both alike; each link
// begins with warm-up updates that are not counted. Every update gets a fresh simulated central
// with the same scenario (each write and each reply `interval`) and a fresh window or Runner.
//
// One update's time, on both sides alike:
//   from      the Update button's click | the call of Runner::run
//   to        the outcome's message box being shown | Runner::run returning (result and summary out)
//   includes  the request's check, reading the image, connecting (no latency in the scenario), the
//             whole run with the product's limits (the reboot grace of 1 s in full; reply_poll and
//             ORVI_REPLY_POLL_MS as each program applies them), disabling notifications, closing,
//             and the front end's own presentation: the window's progress bar, speed and log view
//             (the log sink the window installs); the command line's log lines through its Console
//   excludes  the process and application start, building and showing the window, the scan (the
//             window's address prompt is answered at once; the command line names the address),
//             a real message box (answered at once), and log files (neither side writes one)
// Both children send the product's console log nowhere (set_log_console(nullptr)); the command
// line's Console writes to /dev/null, without a progress line unless --terminal.
//
// CPU is the child process's (all its threads: the run, the simulated device, the GUI, Qt's own)
// over the update, and of it the run's thread (the window's worker, read on the worker before and
// after; the command line's main thread) and the window's GUI thread.
//
// Prints figures only; it checks that each update delivered the image with as many writes as the
// link model counts, and asserts no times.
//
// With --batch N (4 unless given; 0: none) the window also updates N devices selected together, as
// one batch with N at once on its one adapter, in every round; the figure is that batch's time
// over the window's time for one device, in the same round. The batch's return check is off, as
// the single update's check runs after its dialog and is not timed either. Its time runs from the
// Update click to the batch's dialog; the scan that lists its devices comes before, untimed.
//
//   bench_frontends [--runs N] [--warmup N] [--size BYTES] [--intervals 7.5,15]
//                   [--targets device,sensor] [--batch N] [--terminal] [--verbose]

#include "bench_support.h"
#include "cli/console.h"
#include "cli/options.h"
#include "cli/runner.h"
#include "link_model.h"
#include "runtime/log.h"
#include "simulator/simulated_central.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/port_spin_box.h"
#include "ui/station_settings.h"
#include "update/fw_updater.h"

#include "support/future_wait.h"

#include <QCoro/QCoroTask>

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using orvi::bench::median;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr int SENSOR_PORT = 3;
constexpr char SENSOR_PART[] = "1F0A33B702";
constexpr auto UPDATE_BOUND = 10min;

double ms(Micros d) { return double(d.count()) / 1000.0; }

// One link: a target (and so its block size) and the latency of each write and each reply.
struct Link {
    bool sensor = false;
    Micros interval{};

    int block() const { return sensor ? orvi::update::SENSOR_BLOCK_SIZE : orvi::update::DEVICE_BLOCK_SIZE; }
    QString label() const {
        return QStringLiteral("%1 %2 B, %3 ms")
            .arg(sensor ? QStringLiteral("sensor") : QStringLiteral("device"))
            .arg(block())
            .arg(QString::number(ms(interval), 'g', 4));
    }
};

orvi::bench::LinkCounts counts(const Link& link, qsizetype image_size) {
    return orvi::bench::count_link(link.sensor, image_size, link.block(), SENSOR_PORT,
                                   QByteArray::fromHex(SENSOR_PART));
}

SimulatedScenario scenario(const Link& link) {
    SimulatedScenario s;
    s.write_latency = link.interval;
    s.reply_latency = link.interval;
    return s;
}

// ---- a child: one front end, one update per request -------------------------------------------
//
// Requests on standard input, one a line: "update device|sensor INTERVAL_US IMAGE_PATH", or
// "quit". Answers on the original standard output: "ready REPLY_POLL_MS GRACE_MS" once, then per
// update "ok WALL_US CPU_US MAIN_THREAD_CPU_US" or "fail WHY". The product's log never reaches
// that stream.

struct Outcome {
    bool ok = false;
    QString problem;
    Micros wall{};
    double cpu_ms = 0;
    double main_cpu_ms = 0; // the main thread: the window's GUI thread, or the command line's whole run
    double run_cpu_ms = 0;  // the thread of the run and the simulated device: the window's worker, or the main thread
};

// Whether the device at `address` received `image`, rebooted, and took as many writes as the model counts.
std::optional<QString> check_delivery(SimulatedCentral& central, const QString& address, const QByteArray& image,
                                      const Link& link) {
    const auto& record = central.device(address);
    if (record.image != image || !record.rebooted) {
        return QStringLiteral("the device did not receive the image");
    }
    const int writes = counts(link, image.size()).writes;
    if (record.write_sizes.size() != writes) {
        return QStringLiteral("%1 writes, the model counts %2").arg(record.write_sizes.size()).arg(writes);
    }
    return std::nullopt;
}

// The window's dialogs, answered at once: the address prompt with the device's address; the
// outcome's message box ends the update's time.
class BenchDialogs final : public orvi::ui::Dialogs {
public:
    QString address;
    std::function<void(bool ok, const QString& text)> outcome;

    void information(QWidget*, const QString&, const QString& text) override { report(true, text); }
    void warning(QWidget*, const QString&, const QString& text) override { report(false, text); }
    void error(QWidget*, const QString&, const QString& text) override { report(false, text); }
    std::optional<QString> ask_text(QWidget*, const QString&, const QString&) override { return address; }
    std::optional<QString> open_file(QWidget*, const QString&, const QString&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> save_file(QWidget*, const QString&, const QString&, const QString&) override {
        return std::nullopt;
    }
    bool confirm(QWidget*, const QString&, const QString&, const QString&, const QString&) override { return false; }
    bool open_folder(const QString&) override { return false; }

private:
    void report(bool ok, const QString& text) {
        if (outcome) {
            outcome(ok, text);
        }
    }
};

// Lets the event loop run for `d` (the window's show and first paint before an update).
void settle(std::chrono::milliseconds d) {
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
}

// Clicks the window's Update and waits for the outcome's message box: the time between, the
// process's and the GUI thread's CPU over it, in `r`. True when it showed a success.
bool click_update(orvi::ui::App& window, BenchDialogs& dialogs, Outcome& r) {
    QEventLoop loop;
    std::optional<bool> shown;
    QString text;
    Clock::time_point end;
    dialogs.outcome = [&](bool ok, const QString& message) {
        end = Clock::now();
        shown = ok;
        text = message;
        loop.quit();
    };
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(UPDATE_BOUND);
    const double cpu_begin = orvi::bench::process_cpu_ms();
    const double main_begin = orvi::bench::thread_cpu_ms();
    const auto begin = Clock::now();
    window.update_btn->click();
    if (!shown) {
        loop.exec();
    }
    r.cpu_ms = orvi::bench::process_cpu_ms() - cpu_begin;
    r.main_cpu_ms = orvi::bench::thread_cpu_ms() - main_begin;
    dialogs.outcome = {};
    if (!shown) {
        r.problem = QStringLiteral("no outcome shown within the bound");
        return false;
    }
    r.wall = std::chrono::duration_cast<Micros>(end - begin);
    if (!*shown) {
        r.problem = QStringLiteral("the window showed: ") + text;
        return false;
    }
    return true;
}

// The request as the window's fields hold it, the window shown and painted.
void prepare_window(orvi::ui::App& window, const Link& link, const QString& path) {
    (void)orvi::update::apply_environment(window.tuning().run_limits); // as orvi-kaleo-updater does
    window.fw_entry->setText(path);
    (link.sensor ? window.sensor_radio : window.device_radio)->setChecked(true);
    window.port_spin->set_port(SENSOR_PORT);
    window.part_entry->setText(QString::fromLatin1(SENSOR_PART));
    window.show();
    settle(200ms);
}

Outcome window_update(const Link& link, const QString& path, const QByteArray& image) {
    auto owned_central = std::make_unique<SimulatedCentral>();
    owned_central->set_scenario(scenario(link));
    SimulatedCentral* central = owned_central.get();
    const QString address = central->first_address();
    auto owned_dialogs = std::make_unique<BenchDialogs>();
    BenchDialogs* dialogs = owned_dialogs.get();
    dialogs->address = address;

    Outcome r;
    orvi::ui::App window(std::move(owned_central), std::move(owned_dialogs));
    prepare_window(window, link, path);

    // The worker's own CPU time, read on the worker before and after (outside the time measured).
    const auto worker_cpu = [&window]() -> std::optional<double> {
        auto future = window.worker().submit([]() -> QCoro::Task<double> { co_return orvi::bench::thread_cpu_ms(); });
        return wait_for(future, 10s) ? std::optional<double>(future.result()) : std::nullopt;
    };
    const auto worker_begin = worker_cpu();
    const bool shown_ok = click_update(window, *dialogs, r);
    const auto worker_end = worker_cpu();
    r.run_cpu_ms = worker_begin && worker_end ? *worker_end - *worker_begin : -1;
    if (!shown_ok) {
        return r;
    }
    // The run has finished on the worker (its end was posted to this thread): the record is settled.
    if (const auto problem = check_delivery(*central, address, image, link)) {
        r.problem = *problem;
        return r;
    }
    r.ok = true;
    return r;
}

// `count` devices selected in the window's list and updated as one batch, all at once.
Outcome window_batch(const Link& link, const QString& path, const QByteArray& image, int count) {
    QList<orvi::simulator::SimulatedDeviceInfo> devices;
    for (int i = 0; i < count; ++i) {
        devices.append({QStringLiteral("ORVI-B%1").arg(i), QStringLiteral("C0:FF:EE:00:B0:%1").arg(i, 2, 16, QLatin1Char('0')).toUpper(),
                        -60, true});
    }
    auto owned_central = std::make_unique<SimulatedCentral>(devices);
    owned_central->set_scenario(scenario(link));
    SimulatedCentral* central = owned_central.get();
    auto owned_dialogs = std::make_unique<BenchDialogs>();
    BenchDialogs* dialogs = owned_dialogs.get();

    Outcome r;
    orvi::ui::App window(std::move(owned_central), std::move(owned_dialogs));
    window.station() = orvi::ui::StationSettings{};
    window.station().per_adapter = std::clamp(count, orvi::ui::MIN_PER_ADAPTER, orvi::ui::MAX_PER_ADAPTER);
    window.station().check_return = false;
    window.tuning().scan_time = 50ms;
    prepare_window(window, link, path);
    window.scan_btn->click();
    if (!wait_for(window.scan_task(), 10s)) {
        r.problem = QStringLiteral("the scan did not end");
        return r;
    }
    settle(50ms); // the list, posted from the worker
    window.devices_list->selectAll();
    if (window.devices_list->selectedItems().size() != count) {
        r.problem = QStringLiteral("%1 of %2 devices listed").arg(window.devices_list->selectedItems().size()).arg(count);
        return r;
    }

    r.run_cpu_ms = -1; // the batch's tasks share the worker: not read apart
    if (!click_update(window, *dialogs, r)) {
        return r;
    }
    for (const auto& device : devices) {
        if (const auto problem = check_delivery(*central, device.address, image, link)) {
            r.problem = device.address + QStringLiteral(": ") + *problem;
            return r;
        }
    }
    r.ok = true;
    return r;
}

Outcome cli_update(const Link& link, const QString& path, const QByteArray& image, std::FILE* out, bool terminal) {
    SimulatedCentral central;
    central.set_scenario(scenario(link));
    const QString address = central.first_address();
    QStringList arguments{QString::fromLatin1(orvi::cli::PROGRAM), QStringLiteral("update"), address,
                          QStringLiteral("--image"), path};
    if (link.sensor) {
        arguments << QStringLiteral("--sensor") << QStringLiteral("--port") << QString::number(SENSOR_PORT)
                  << QStringLiteral("--part") << QString::fromLatin1(SENSOR_PART);
    }
    Outcome r;
    const auto parsed = orvi::cli::parse_command(arguments);
    if (const auto* error = std::get_if<orvi::cli::UsageError>(&parsed)) {
        r.problem = error->message;
        return r;
    }
    const orvi::cli::Command& command = std::get<orvi::cli::Command>(parsed);

    // As orvi-kaleo-update: the log through the console, the limits from the environment.
    orvi::cli::Console console(out, out, terminal);
    orvi::set_log_sink([&console](const QString& line) { console.message(line); });
    orvi::cli::Runner runner(central, console);
    (void)orvi::update::apply_environment(runner.limits);

    const double cpu_begin = orvi::bench::process_cpu_ms();
    const double main_begin = orvi::bench::thread_cpu_ms();
    const auto begin = Clock::now();
    const int status = QCoro::waitFor(runner.run(command));
    const auto end = Clock::now();
    r.cpu_ms = orvi::bench::process_cpu_ms() - cpu_begin;
    r.main_cpu_ms = orvi::bench::thread_cpu_ms() - main_begin;
    r.run_cpu_ms = r.main_cpu_ms;
    orvi::set_log_sink({});

    r.wall = std::chrono::duration_cast<Micros>(end - begin);
    if (status != orvi::cli::OK_STATUS) {
        r.problem = QStringLiteral("exit status %1").arg(status);
        return r;
    }
    if (const auto problem = check_delivery(central, address, image, link)) {
        r.problem = *problem;
        return r;
    }
    r.ok = true;
    return r;
}

int serve(const QString& frontend, bool terminal, bool verbose) {
    // The answers go to the original standard output; the product's log to standard error with
    // --verbose, otherwise nowhere.
    std::FILE* answers = orvi::bench::report_apart_from_log();
    // The command line's log reaches standard error through its Console, as in orvi-kaleo-update.
    orvi::set_log_console(verbose && frontend == QLatin1String("window") ? stderr : nullptr);
    std::FILE* discard = std::fopen("/dev/null", "w");
    std::FILE* cli_out = verbose ? stderr : discard;

    orvi::update::RunLimits limits;
    (void)orvi::update::apply_environment(limits);
    std::fprintf(answers, "ready %lld %lld\n", static_cast<long long>(limits.reply_poll.count()),
                 static_cast<long long>(limits.reboot_grace.count()));

    QByteArray image;
    QString image_path;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        const QStringList words = QString::fromLocal8Bit(buffer).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.value(0) == QLatin1String("quit")) {
            break;
        }
        // "update TARGET INTERVAL_US PATH", or for the window "batch TARGET INTERVAL_US PATH COUNT".
        const bool batch = words.size() == 5 && words[0] == QLatin1String("batch") && frontend == QLatin1String("window");
        if (!batch && (words.size() != 4 || words[0] != QLatin1String("update"))) {
            std::fprintf(answers, "fail unknown request\n");
            continue;
        }
        Link link;
        link.sensor = words[1] == QLatin1String("sensor");
        link.interval = Micros(words[2].toLongLong());
        if (words[3] != image_path) {
            image_path = words[3];
            QFile f(image_path);
            image = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }
        const Outcome r = batch                                  ? window_batch(link, image_path, image, words[4].toInt())
                          : frontend == QLatin1String("window") ? window_update(link, image_path, image)
                                                                : cli_update(link, image_path, image, cli_out, terminal);
        if (r.ok) {
            std::fprintf(answers, "ok %lld %lld %lld %lld\n", static_cast<long long>(r.wall.count()),
                         std::llround(r.cpu_ms * 1000.0), std::llround(r.main_cpu_ms * 1000.0),
                         std::llround(r.run_cpu_ms * 1000.0));
        } else {
            std::fprintf(answers, "fail %s\n", qPrintable(r.problem.simplified()));
        }
    }
    orvi::set_log_sink({});
    if (discard != nullptr) {
        std::fclose(discard);
    }
    return 0;
}

// ---- the parent: asks both children, alternating ----------------------------------------------

class Child {
public:
    Child(QString frontend, QStringList arguments, const QProcessEnvironment& environment)
        : _frontend(std::move(frontend)) {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setProcessEnvironment(environment);
        _process.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--serve"), _frontend} + arguments);
    }
    ~Child() {
        if (_process.state() != QProcess::NotRunning) {
            _process.write("quit\n");
            if (!_process.waitForFinished(30000)) {
                _process.kill();
                _process.waitForFinished(5000);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The child's next line, or nothing when it ended or said nothing within `bound`.
    std::optional<QString> read_line(std::chrono::milliseconds bound) {
        const QDeadlineTimer deadline(bound);
        while (!_process.canReadLine()) {
            if (_process.state() == QProcess::NotRunning || deadline.hasExpired() ||
                !_process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
                if (_process.canReadLine()) {
                    break;
                }
                return std::nullopt;
            }
        }
        return QString::fromLocal8Bit(_process.readLine()).trimmed();
    }

    // One update, or with `batch` that many devices as one batch (the window only).
    Outcome update(const Link& link, const QString& path, int batch = 0) {
        Outcome r;
        QString request = QStringLiteral("%1 %2 %3 %4")
                              .arg(batch > 0 ? QStringLiteral("batch") : QStringLiteral("update"))
                              .arg(link.sensor ? QStringLiteral("sensor") : QStringLiteral("device"))
                              .arg(link.interval.count())
                              .arg(path);
        if (batch > 0) {
            request += QStringLiteral(" %1").arg(batch);
        }
        _process.write((request + QLatin1Char('\n')).toLocal8Bit());
        const auto line = read_line(UPDATE_BOUND + 1min);
        if (!line) {
            r.problem = _frontend + QStringLiteral(": no answer");
            return r;
        }
        const QStringList words = line->split(QLatin1Char(' '));
        if (words.value(0) != QLatin1String("ok") || words.size() != 5) {
            r.problem = _frontend + QStringLiteral(": ") + line->mid(5);
            return r;
        }
        r.ok = true;
        r.wall = Micros(words[1].toLongLong());
        r.cpu_ms = double(words[2].toLongLong()) / 1000.0;
        r.main_cpu_ms = double(words[3].toLongLong()) / 1000.0;
        r.run_cpu_ms = double(words[4].toLongLong()) / 1000.0;
        return r;
    }

    const QString& frontend() const { return _frontend; }

private:
    QString _frontend;
    QProcess _process;
};

struct Series {
    std::vector<double> wall_ms;
    std::vector<double> cpu_ms;
    std::vector<double> main_cpu_ms;
    std::vector<double> run_cpu_ms;
    int failures = 0;
    QString problem;

    void add(const Outcome& r) {
        if (!r.ok) {
            failures += 1;
            problem = r.problem;
            return;
        }
        wall_ms.push_back(ms(r.wall));
        cpu_ms.push_back(r.cpu_ms);
        main_cpu_ms.push_back(r.main_cpu_ms);
        run_cpu_ms.push_back(r.run_cpu_ms);
    }
};

struct Row {
    Link link;
    orvi::bench::LinkCounts counts;
    double link_ms = 0;
    Series window;
    Series cli;
    Series batch;                  // the window's batch
    std::vector<double> paired_ms; // command line minus window, round by round
    std::vector<double> batch_ratios; // the batch's time over the window's single update, round by round
};

double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

int run_parent(const QCommandLineParser& parser, const QCommandLineOption& runs_opt, const QCommandLineOption& warmup_opt,
               const QCommandLineOption& size_opt, const QCommandLineOption& intervals_opt,
               const QCommandLineOption& targets_opt, const QCommandLineOption& batch_opt,
               const QCommandLineOption& terminal_opt, const QCommandLineOption& verbose_opt) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::FILE* report = stdout;
    const int runs = std::max(1, parser.value(runs_opt).toInt());
    const int warmups = std::max(0, parser.value(warmup_opt).toInt());
    const qsizetype size = std::max<qsizetype>(1, parser.value(size_opt).toLongLong());
    const int batch_size = std::max(0, parser.value(batch_opt).toInt());
    std::vector<Link> links;
    for (const auto& v : parser.value(intervals_opt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (const auto& target : parser.value(targets_opt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            Link link;
            link.sensor = target.trimmed() == QLatin1String("sensor");
            link.interval = Micros(std::llround(v.toDouble() * 1000.0));
            links.push_back(link);
        }
    }

    QTemporaryDir dir;
    const QByteArray image = orvi::bench::random_image(size);
    const QString path = dir.filePath(QStringLiteral("fw.enc"));
    if (!dir.isValid() || !orvi::bench::write_image(path, image)) {
        std::fprintf(report, "cannot write the image to %s\n", qPrintable(path));
        return 1;
    }

    QStringList child_arguments;
    if (parser.isSet(terminal_opt)) {
        child_arguments << QStringLiteral("--terminal");
    }
    if (parser.isSet(verbose_opt)) {
        child_arguments << QStringLiteral("--verbose");
    }
    QProcessEnvironment window_environment = QProcessEnvironment::systemEnvironment();
    if (!window_environment.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
        window_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    if (!window_environment.contains(QStringLiteral("XDG_RUNTIME_DIR"))) {
        window_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path()); // private (0700), as Qt wants it
    }
    Child window(QStringLiteral("window"), child_arguments, window_environment);
    Child cli(QStringLiteral("cli"), child_arguments, QProcessEnvironment::systemEnvironment());
    // Both children read the same environment, so they run with the same limits.
    QString limits_text;
    std::chrono::milliseconds grace{};
    for (Child* child : {&window, &cli}) {
        const auto ready = child->read_line(1min);
        if (!ready || !ready->startsWith(QLatin1String("ready "))) {
            std::fprintf(report, "the %s child did not start\n", qPrintable(child->frontend()));
            return 1;
        }
        const QStringList words = ready->split(QLatin1Char(' '));
        limits_text = QStringLiteral("reply_poll %1 ms, reboot grace %2 ms").arg(words.value(1), words.value(2));
        grace = std::chrono::milliseconds(words.value(2).toLongLong());
    }

    std::fprintf(report, "load average before: %s", orvi::bench::load_average().constData());
    std::fprintf(report,
                 "bench_frontends: %lld-byte image, %d update(s) per front end and link after %d warm-up(s), "
                 "median shown; %s%s\n",
                 static_cast<long long>(size), runs, warmups, qPrintable(limits_text),
                 parser.isSet(terminal_opt) ? "; command line as on a terminal (progress line)" : "");
    std::fprintf(report, "window: QT_QPA_PLATFORM=%s\n",
                 qPrintable(window_environment.value(QStringLiteral("QT_QPA_PLATFORM"))));

    std::vector<Row> rows;
    bool all_ok = true;
    for (const Link& link : links) {
        Row row;
        row.link = link;
        row.counts = counts(link, size);
        row.link_ms = ms(orvi::bench::simulated_link_time(row.counts, link.interval, grace));
        for (int i = 0; i < warmups; ++i) {
            for (Child* child : {&window, &cli}) {
                const Outcome r = child->update(link, path);
                if (!r.ok) {
                    std::fprintf(report, "  warm-up failed: %s\n", qPrintable(r.problem));
                    all_ok = false;
                }
            }
            if (batch_size > 0) {
                if (const Outcome r = window.update(link, path, batch_size); !r.ok) {
                    std::fprintf(report, "  warm-up failed: %s\n", qPrintable(r.problem));
                    all_ok = false;
                }
            }
        }
        for (int i = 0; i < runs; ++i) {
            // Round by round, the other front end first.
            const bool window_first = i % 2 == 0;
            Outcome w;
            Outcome c;
            if (window_first) {
                w = window.update(link, path);
                c = cli.update(link, path);
            } else {
                c = cli.update(link, path);
                w = window.update(link, path);
            }
            row.window.add(w);
            row.cli.add(c);
            if (w.ok && c.ok) {
                row.paired_ms.push_back(ms(c.wall) - ms(w.wall));
            }
            if (batch_size > 0) {
                const Outcome b = window.update(link, path, batch_size);
                row.batch.add(b);
                if (b.ok && w.ok) {
                    row.batch_ratios.push_back(ms(b.wall) / ms(w.wall));
                }
            }
        }
        all_ok = all_ok && row.window.failures == 0 && row.cli.failures == 0 && row.batch.failures == 0;
        std::fprintf(report, "  %s: window %.3f s, command line %.3f s (link %.3f s)\n", qPrintable(link.label()),
                     median(row.window.wall_ms) / 1000.0, median(row.cli.wall_ms) / 1000.0, row.link_ms / 1000.0);
        rows.push_back(row);
    }

    std::fprintf(report,
                 "\n| target | block | interval ms | frames | writes | link s | front end | median s | min-max s | "
                 "median/link | CPU ms/update (min-max) | run's thread ms | GUI thread ms |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        for (const auto& [name, series] : {std::pair<const char*, const Series*>{"window", &row.window},
                                           std::pair<const char*, const Series*>{"command line", &row.cli}}) {
            std::fprintf(report, "| %s | %d | %s | %d | %d | %.3f | %s |", row.link.sensor ? "sensor" : "device",
                         row.link.block(), qPrintable(QString::number(ms(row.link.interval), 'g', 4)),
                         row.counts.frames, row.counts.writes, row.link_ms / 1000.0, name);
            if (series->wall_ms.empty()) {
                std::fprintf(report, " no update delivered the image: %s |\n", qPrintable(series->problem));
                continue;
            }
            const double m = median(series->wall_ms);
            const bool gui = series == &row.window;
            std::fprintf(report, " %.3f | %.3f-%.3f | %.3f | %.0f (%.0f-%.0f) | %.0f | %s |", m / 1000.0,
                         min_of(series->wall_ms) / 1000.0, max_of(series->wall_ms) / 1000.0, m / row.link_ms,
                         median(series->cpu_ms), min_of(series->cpu_ms), max_of(series->cpu_ms),
                         median(series->run_cpu_ms),
                         gui ? qPrintable(QString::number(median(series->main_cpu_ms), 'f', 0)) : "-");
            if (series->failures > 0) {
                std::fprintf(report, " %d of %d failed: %s", series->failures, runs, qPrintable(series->problem));
            }
            std::fprintf(report, "\n");
        }
    }

    std::fprintf(report, "\nCommand line minus window, round by round (ms), beside each front end's own spread (max - min):\n\n"
                         "| link | rounds | median | min | max | window's spread | command line's spread |\n"
                         "|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::fprintf(report, "| %s | %zu | %+.1f | %+.1f | %+.1f | %.1f | %.1f |\n", qPrintable(row.link.label()),
                     row.paired_ms.size(), median(row.paired_ms), min_of(row.paired_ms), max_of(row.paired_ms),
                     max_of(row.window.wall_ms) - min_of(row.window.wall_ms),
                     max_of(row.cli.wall_ms) - min_of(row.cli.wall_ms));
    }

    std::fprintf(report,
                 "\nlink: (writes + 2) x interval + (3 + frames) x interval + the reboot grace: every operation one\n"
                 "interval, every reply seen as it arrives. Time per update: window from the Update click to the\n"
                 "outcome's message box, command line over Runner::run; both include the request's check, reading\n"
                 "the image, the whole run with its reboot grace and closing. CPU: the child process's, all threads;\n"
                 "run's thread: the one that runs the update and the simulated device (the window's worker, the\n"
                 "command line's main thread); GUI thread: the window's main thread (medians each).\n");
    std::fprintf(report, "load average after: %s", orvi::bench::load_average().constData());
    QStringList ratios;
    for (const Row& row : rows) {
        const double w = median(row.window.wall_ms);
        ratios << QStringLiteral("%1 %2").arg(row.link.label(), QString::number(w > 0 ? median(row.cli.wall_ms) / w : 0.0, 'f', 4));
    }
    std::fprintf(report, "command line / window, median time: %s\n", qPrintable(ratios.join(QStringLiteral(" | "))));
    if (batch_size > 0) {
        std::fprintf(report, "\nThe window, %d devices as one batch (%d at once) beside one device, in the same rounds:\n\n"
                             "| link | batch median s | min-max s | batch CPU ms (median) | batch / one device, median of rounds | min-max |\n"
                             "|---|---|---|---|---|---|\n",
                     batch_size, std::min(batch_size, orvi::ui::MAX_PER_ADAPTER));
        for (const Row& row : rows) {
            if (row.batch.wall_ms.empty()) {
                std::fprintf(report, "| %s | no batch delivered every image: %s |\n", qPrintable(row.link.label()),
                             qPrintable(row.batch.problem));
                continue;
            }
            std::fprintf(report, "| %s | %.3f | %.3f-%.3f | %.0f | %.3f | %.3f-%.3f |\n", qPrintable(row.link.label()),
                         median(row.batch.wall_ms) / 1000.0, min_of(row.batch.wall_ms) / 1000.0,
                         max_of(row.batch.wall_ms) / 1000.0, median(row.batch.cpu_ms), median(row.batch_ratios),
                         min_of(row.batch_ratios), max_of(row.batch_ratios));
        }
    }
    return all_ok ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    // A child needs its application object before the options are read: the window's or the
    // command line's, as its program has.
    QString serving;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--serve") == 0) {
            serving = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    std::unique_ptr<QCoreApplication> app;
    if (serving == QLatin1String("window")) {
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times firmware updates through the window and through the command line over the same "
                       "simulated link."));
    parser.addHelpOption();
    const QCommandLineOption runs_opt(QStringLiteral("runs"), QStringLiteral("Counted updates per front end and link."),
                                      QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption warmup_opt(QStringLiteral("warmup"),
                                        QStringLiteral("Uncounted updates per front end and link, first."),
                                        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption size_opt(QStringLiteral("size"), QStringLiteral("Image size in bytes."),
                                      QStringLiteral("BYTES"), QStringLiteral("65536"));
    const QCommandLineOption intervals_opt(QStringLiteral("intervals"),
                                           QStringLiteral("Milliseconds per write and per reply, comma-separated."),
                                           QStringLiteral("LIST"), QStringLiteral("7.5,15"));
    const QCommandLineOption targets_opt(QStringLiteral("targets"), QStringLiteral("device, sensor or both."),
                                         QStringLiteral("LIST"), QStringLiteral("device,sensor"));
    const QCommandLineOption batch_opt(QStringLiteral("batch"),
                                       QStringLiteral("Devices the window also updates as one batch in each round (0: none)."),
                                       QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption terminal_opt(QStringLiteral("terminal"),
                                          QStringLiteral("The command line's console as on a terminal: with its "
                                                         "progress line (written to /dev/null)."));
    const QCommandLineOption verbose_opt(QStringLiteral("verbose"),
                                         QStringLiteral("The product's log lines on standard error."));
    const QCommandLineOption serve_opt(QStringLiteral("serve"),
                                       QStringLiteral("Internal: run as the child of one front end (window or cli)."),
                                       QStringLiteral("FRONTEND"));
    parser.addOptions({runs_opt, warmup_opt, size_opt, intervals_opt, targets_opt, batch_opt, terminal_opt, verbose_opt, serve_opt});
    parser.process(*app);

    if (parser.isSet(serve_opt)) {
        const QString frontend = parser.value(serve_opt);
        if (frontend != QLatin1String("window") && frontend != QLatin1String("cli")) {
            std::fprintf(stderr, "bench_frontends: --serve takes window or cli\n");
            return 2;
        }
        return serve(frontend, parser.isSet(terminal_opt), parser.isSet(verbose_opt));
    }
    return run_parent(parser, runs_opt, warmup_opt, size_opt, intervals_opt, targets_opt, batch_opt, terminal_opt, verbose_opt);
}
