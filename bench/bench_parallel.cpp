// Times batches of updates run at once through the command line's front end, against simulated
// devices, and sets each batch beside one device updated alone in the same process run.
//
// For each link interval, adapter set-up and batch size N, one run is:
//   batch       `update D1 … DN --image FILE --json --parallel N`, and with two adapters also
//               `--adapter hci0 --adapter hci1` (each device goes to the least busy adapter, so
//               each holds about N/2); all N updates run at once.
//   one device  `update D1 --image FILE --json`: the update as it runs without --parallel or
//               --adapter, one device on the default adapter.
// Both run through orvi::cli::Runner with QCoro::waitFor on the main thread, as orvi-kaleo-update
// runs it, with the product's RunLimits (the reboot grace of 1 s in full) and a fresh
// SimulatedCentral of 8 devices. Every simulated device has its own link: each write and each
// reply takes `interval` (write_latency and reply_latency). Connecting takes --connect-ms (1 ms),
// one connection at a time per adapter, as the Qt central makes them (SerialConnectCentral,
// below); with the default, the links of a batch start 1 ms apart. The simulator shares nothing
// between links, neither the radio nor a controller's schedule, so with the default a batch that
// takes longer than one device is the cost of running the updates side by side in one process:
// the event loop, the runs, the console and the log. Which of the two goes first alternates from
// one run to the next, so that a change in the machine's load falls on both alike.
//
// Printed per N: the batch's wall time, one device's, their ratio (batch / one device), the
// updates' own times inside the batch (mean and slowest, from the JSON results), and the
// process's CPU time (all threads: the runs and the simulated devices share the main thread)
// and context switches (how often it was woken) over the batch divided by N, beside one
// device's. Medians over the runs.
//
// Prints figures only and asserts no times. It checks that every device received the whole image
// byte for byte and took its reboot request, that every link was closed, that no adapter held
// more than N links at once, and that each device's result says Done; it exits non-zero when one
// did not.
//
//   bench_parallel [--runs N] [--warmup N] [--size BYTES] [--intervals 7.5,15,30] [--devices 1,2,4,8]
//                  [--adapters 1,2] [--targets device,sensor] [--connect-ms MS] [--terminal] [--log-file]
//                  [--verbose]

#include "bench_support.h"
#include "cli/console.h"
#include "cli/options.h"
#include "cli/runner.h"
#include "link_model.h"
#include "runtime/log.h"
#include "runtime/log_file.h"
#include "simulator/simulated_central.h"
#include "update/fw_updater.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using orvi::bench::median;
using orvi::simulator::SimulatedAdapter;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedDeviceInfo;
using orvi::simulator::SimulatedScenario;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr int MOST_DEVICES = 8;
constexpr int SENSOR_PORT = 3;
constexpr char SENSOR_PART[] = "1F0A33B702";

double ms(Micros d) { return double(d.count()) / 1000.0; }
double ms(Clock::duration d) { return ms(std::chrono::duration_cast<Micros>(d)); }

QString device_address(int n) { return QStringLiteral("C0:FF:EE:00:20:%1").arg(n, 2, 10, QLatin1Char('0')); }

// One case: the link, the target, how many adapters the station has.
struct Case {
    Micros interval{};
    bool sensor = false;
    int adapters = 1;

    int block() const { return sensor ? orvi::update::SENSOR_BLOCK_SIZE : orvi::update::DEVICE_BLOCK_SIZE; }
    QString label() const {
        return QStringLiteral("%1 ms, %2, %3 adapter%4")
            .arg(QString::number(ms(interval), 'g', 4), sensor ? QStringLiteral("sensor") : QStringLiteral("device"))
            .arg(adapters)
            .arg(adapters == 1 ? QString() : QStringLiteral("s"));
    }
};

// The station: MOST_DEVICES ORVI devices, heard alike by one adapter (hci0) or two (hci0, hci1),
// every link `interval` per write and per reply.
std::unique_ptr<SimulatedCentral> make_station(const Case& c) {
    QList<SimulatedDeviceInfo> devices;
    for (int n = 1; n <= MOST_DEVICES; ++n) {
        devices.append({QStringLiteral("ORVI-20%1").arg(n, 2, 10, QLatin1Char('0')), device_address(n), -50 - n, true});
    }
    auto central = std::make_unique<SimulatedCentral>(devices);
    QList<SimulatedAdapter> adapters{SimulatedAdapter()};
    if (c.adapters > 1) {
        SimulatedAdapter second;
        second.name = QStringLiteral("hci1");
        second.address = QStringLiteral("00:1A:7D:DA:71:11");
        adapters.append(second);
    }
    central->set_adapters(adapters);
    SimulatedScenario link;
    link.write_latency = c.interval;
    link.reply_latency = c.interval;
    central->set_scenario(link);
    return central;
}

// Forwards to the simulated central, and makes each connection take `connect_time` on its adapter,
// one connection at a time per adapter, as the Qt central creates LE links (BlueZ and the
// controller make one at a time): the k-th link asked of an adapter (from 0) is up after
// (k + 1) × connect_time. The simulator alone starts every link the moment it is asked, so the N
// links of a batch would run in lockstep: their timers fall due in the same millisecond and one
// wake-up of the process serves them all, which flatters the CPU per device.
class SerialConnectCentral final : public orvi::ble::Central {
public:
    SerialConnectCentral(orvi::ble::Central& inner, std::chrono::milliseconds connect_time)
        : _inner(inner), _connect_time(connect_time) {}

    std::vector<orvi::ble::AdapterInfo> adapters() override { return _inner.adapters(); }
    QCoro::Task<std::vector<orvi::ble::DiscoveredDevice>> discover_on(QString adapter,
                                                                      std::chrono::milliseconds duration) override {
        return _inner.discover_on(std::move(adapter), duration);
    }
    QCoro::Task<std::unique_ptr<orvi::ble::Connection>> connect_via(QString adapter, QString address,
                                                                    std::chrono::milliseconds timeout) override {
        if (_connect_time.count() > 0) {
            const auto now = Clock::now();
            Clock::time_point& free_at = _free_at[adapter];
            free_at = std::max(free_at, now) + _connect_time;
            QTimer timer;
            timer.setSingleShot(true);
            timer.setTimerType(Qt::PreciseTimer);
            timer.start(std::chrono::ceil<std::chrono::milliseconds>(free_at - now));
            co_await timer;
        }
        co_return co_await _inner.connect_via(std::move(adapter), std::move(address), timeout);
    }
    void shutdown() override { _inner.shutdown(); }

private:
    orvi::ble::Central& _inner;
    std::chrono::milliseconds _connect_time;
    std::map<QString, Clock::time_point> _free_at; // by adapter: when its last link asked for is up
};

// What one command did.
struct Ran {
    bool ok = false;
    QString problem;
    double wall_ms = 0;
    double cpu_ms = 0;                 // the process's, all threads
    long switches = 0;                 // the process's context switches
    std::vector<double> device_s;      // each device's own time, from its result
    std::map<QString, int> per_adapter; // devices per adapter, from the results
    std::map<QString, int> most_links; // the most links open at once, per adapter
};

// The settings every command shares.
struct Setup {
    QString image_path;
    QByteArray image;
    bool terminal = false;
    std::chrono::milliseconds connect_time{1};
    std::FILE* messages = nullptr; // the console's message stream: /dev/null, or stderr with --verbose
    std::shared_ptr<orvi::LogFile> log_file;
};

// Runs `update` for the first `n` devices (batch) or for one device as it runs without --parallel.
Ran run_command(const Setup& setup, const Case& c, int n, bool batch) {
    Ran r;
    auto central = make_station(c);
    SerialConnectCentral serial(*central, setup.connect_time);
    QStringList arguments{QString::fromLatin1(orvi::cli::PROGRAM), QStringLiteral("update")};
    for (int i = 1; i <= n; ++i) {
        arguments << device_address(i);
    }
    arguments << QStringLiteral("--image") << setup.image_path << QStringLiteral("--json");
    if (c.sensor) {
        arguments << QStringLiteral("--sensor") << QStringLiteral("--port") << QString::number(SENSOR_PORT)
                  << QStringLiteral("--part") << QString::fromLatin1(SENSOR_PART);
    }
    if (batch) {
        arguments << QStringLiteral("--parallel") << QString::number(n);
        if (c.adapters > 1) {
            arguments << QStringLiteral("--adapter") << QStringLiteral("hci0") << QStringLiteral("--adapter")
                      << QStringLiteral("hci1");
        }
    }
    const auto parsed = orvi::cli::parse_command(arguments);
    if (const auto* error = std::get_if<orvi::cli::UsageError>(&parsed)) {
        r.problem = error->message;
        return r;
    }
    const orvi::cli::Command& command = std::get<orvi::cli::Command>(parsed);

    // The results are read back; the log reaches the message stream through the console, as in
    // orvi-kaleo-update, and the log file when asked.
    char* results_buffer = nullptr;
    size_t results_size = 0;
    std::FILE* results = open_memstream(&results_buffer, &results_size);
    if (results == nullptr) {
        r.problem = QStringLiteral("cannot capture the results");
        return r;
    }
    int status = -1;
    {
        orvi::cli::Console console(results, setup.messages, setup.terminal);
        orvi::set_log_sink([&console](const QString& line) { console.message(line); });
        orvi::set_log_file(setup.log_file);
        orvi::cli::Runner runner(serial, console);
        runner.simulated = true;
        (void)orvi::update::apply_environment(runner.limits); // as orvi-kaleo-update does

        const double cpu_begin = orvi::bench::process_cpu_ms();
        const long switches_begin = orvi::bench::process_context_switches();
        const auto begin = Clock::now();
        status = QCoro::waitFor(runner.run(command));
        const auto end = Clock::now();
        r.cpu_ms = orvi::bench::process_cpu_ms() - cpu_begin;
        r.switches = orvi::bench::process_context_switches() - switches_begin;
        r.wall_ms = ms(end - begin);
        orvi::set_log_sink({});
        orvi::set_log_file(nullptr);
    }
    std::fclose(results);
    const QByteArray printed(results_buffer, qsizetype(results_size));
    std::free(results_buffer);

    // One JSON object per device, then the summary.
    int done = 0;
    for (const QByteArray& line : printed.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (!object.contains(QStringLiteral("address"))) {
            continue;
        }
        if (object.value(QStringLiteral("ok")).toBool()) {
            done += 1;
        }
        r.device_s.push_back(object.value(QStringLiteral("seconds")).toDouble());
        const QJsonValue adapter = object.value(QStringLiteral("adapter"));
        r.per_adapter[adapter.isString() ? adapter.toString() : QStringLiteral("default")] += 1;
    }
    for (const QString& name : {QStringLiteral("hci0"), QStringLiteral("hci1")}) {
        if (name == QLatin1String("hci1") && c.adapters < 2) {
            continue;
        }
        r.most_links[name] = central->adapter(name).most_open_links;
        if (central->adapter(name).open_links != 0) {
            r.problem = QStringLiteral("a link on %1 was left open").arg(name);
            return r;
        }
        if (central->adapter(name).most_open_links > command.parallel) {
            r.problem = QStringLiteral("%1 held %2 links at once, more than --parallel %3")
                            .arg(name)
                            .arg(central->adapter(name).most_open_links)
                            .arg(command.parallel);
            return r;
        }
    }
    if (status != orvi::cli::OK_STATUS || done != n) {
        r.problem = QStringLiteral("exit status %1, %2 of %3 devices Done").arg(status).arg(done).arg(n);
        return r;
    }
    for (int i = 1; i <= n; ++i) {
        const auto& record = central->device(device_address(i));
        if (record.image != setup.image || !record.rebooted) {
            r.problem = QStringLiteral("%1 did not receive the whole image").arg(device_address(i));
            return r;
        }
        if (record.open_links != 0) {
            r.problem = QStringLiteral("%1's link was left open").arg(device_address(i));
            return r;
        }
    }
    r.ok = true;
    return r;
}

struct Series {
    std::vector<double> wall_ms;
    std::vector<double> cpu_ms;
    std::vector<double> switches;
    std::vector<double> device_mean_s;
    std::vector<double> device_max_s;
    std::map<QString, int> most_links; // the most over the runs
    std::map<QString, int> per_adapter; // devices per adapter, the last run's
    int failures = 0;
    QString problem;

    void add(const Ran& r) {
        if (!r.ok) {
            failures += 1;
            problem = r.problem;
            return;
        }
        wall_ms.push_back(r.wall_ms);
        cpu_ms.push_back(r.cpu_ms);
        switches.push_back(double(r.switches));
        double sum = 0;
        double most = 0;
        for (const double s : r.device_s) {
            sum += s;
            most = std::max(most, s);
        }
        device_mean_s.push_back(r.device_s.empty() ? 0 : sum / double(r.device_s.size()));
        device_max_s.push_back(most);
        for (const auto& [name, links] : r.most_links) {
            most_links[name] = std::max(most_links[name], links);
        }
        per_adapter = r.per_adapter;
    }
};

struct Row {
    Case c;
    int n = 0;
    double link_ms = 0; // one device's link time (link_model.h)
    Series batch;
    Series one;
    std::vector<double> ratios; // batch / one device, run by run
};

double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

QString links_text(const std::map<QString, int>& links) {
    QStringList parts;
    for (const auto& [name, count] : links) {
        parts << QString::number(count);
    }
    return parts.join(QLatin1Char('+'));
}

void print_rows(std::FILE* report, const std::vector<Row>& rows, int runs) {
    std::fprintf(report,
                 "\n| interval ms | target | adapters | N | links at once | link s (one device) | one device s "
                 "(min-max) | batch s (min-max) | batch / one device (min-max) | device s in batch: mean, slowest | "
                 "CPU ms per device: batch / N | CPU ms: one device | CPU per device, batch / one | wake-ups per "
                 "device: batch / N, one device |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const double one = median(row.one.wall_ms);
        const double batch = median(row.batch.wall_ms);
        const double cpu_batch = median(row.batch.cpu_ms) / double(row.n);
        const double cpu_one = median(row.one.cpu_ms);
        std::fprintf(report,
                     "| %s | %s | %d | %d | %s | %.3f | %.3f (%.3f-%.3f) | %.3f (%.3f-%.3f) | %.3f (%.3f-%.3f) | "
                     "%.3f, %.3f | %.1f | %.1f | %.2f | %.0f, %.0f |",
                     qPrintable(QString::number(ms(row.c.interval), 'g', 4)), row.c.sensor ? "sensor" : "device",
                     row.c.adapters, row.n, qPrintable(links_text(row.batch.most_links)), row.link_ms / 1000.0,
                     one / 1000.0, min_of(row.one.wall_ms) / 1000.0, max_of(row.one.wall_ms) / 1000.0, batch / 1000.0,
                     min_of(row.batch.wall_ms) / 1000.0, max_of(row.batch.wall_ms) / 1000.0, median(row.ratios),
                     min_of(row.ratios), max_of(row.ratios), median(row.batch.device_mean_s),
                     median(row.batch.device_max_s), cpu_batch, cpu_one, cpu_one > 0 ? cpu_batch / cpu_one : 0.0,
                     median(row.batch.switches) / double(row.n), median(row.one.switches));
        const int failures = row.batch.failures + row.one.failures;
        if (failures > 0) {
            std::fprintf(report, " %d of %d commands failed: %s", failures, 2 * runs,
                         qPrintable(row.batch.failures > 0 ? row.batch.problem : row.one.problem));
        }
        std::fprintf(report, "\n");
    }
}

// The target on the simulated link, said plainly: batch / one device at most 1.15 for N up to 4
// on one adapter; CPU per device not growing with N.
void print_verdict(std::FILE* report, const std::vector<Row>& rows) {
    std::fprintf(report, "\nbatch / one device, N <= 4 on one adapter (target <= 1.15):");
    double worst = 0;
    for (const Row& row : rows) {
        if (row.c.adapters == 1 && row.n <= 4 && !row.ratios.empty()) {
            worst = std::max(worst, median(row.ratios));
        }
    }
    std::fprintf(report, " largest median %.3f: %s\n", worst, worst <= 1.15 ? "within" : "above");
    std::fprintf(report, "CPU per device in a batch over one device alone, by N (median of the cases):");
    std::map<int, std::vector<double>> by_n;
    for (const Row& row : rows) {
        const double one = median(row.one.cpu_ms);
        if (one > 0 && !row.batch.cpu_ms.empty()) {
            by_n[row.n].push_back(median(row.batch.cpu_ms) / double(row.n) / one);
        }
    }
    for (const auto& [n, shares] : by_n) {
        std::fprintf(report, " N=%d %.2f;", n, median(shares));
    }
    std::fprintf(report, "\n");
}

std::vector<int> int_list(const QString& text) {
    std::vector<int> values;
    for (const auto& v : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        values.push_back(v.trimmed().toInt());
    }
    return values;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Times batches of updates run at once through the command line against simulated devices, beside one device alone."));
    parser.addHelpOption();
    const QCommandLineOption runs_opt(QStringLiteral("runs"), QStringLiteral("Runs per case (median)."),
                                      QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption warmup_opt(QStringLiteral("warmup"), QStringLiteral("Uncounted updates of one device first."),
                                        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption size_opt(QStringLiteral("size"), QStringLiteral("Image size in bytes."),
                                      QStringLiteral("BYTES"), QStringLiteral("65536"));
    const QCommandLineOption intervals_opt(QStringLiteral("intervals"),
                                           QStringLiteral("Link intervals in ms, comma-separated."),
                                           QStringLiteral("LIST"), QStringLiteral("7.5,15,30"));
    const QCommandLineOption devices_opt(QStringLiteral("devices"),
                                         QStringLiteral("Batch sizes N, comma-separated (1 to 8)."),
                                         QStringLiteral("LIST"), QStringLiteral("1,2,4,8"));
    const QCommandLineOption adapters_opt(QStringLiteral("adapters"), QStringLiteral("Adapter counts: 1, 2 or both."),
                                          QStringLiteral("LIST"), QStringLiteral("1,2"));
    const QCommandLineOption targets_opt(QStringLiteral("targets"), QStringLiteral("device, sensor or both."),
                                         QStringLiteral("LIST"), QStringLiteral("device"));
    const QCommandLineOption connect_opt(
        QStringLiteral("connect-ms"),
        QStringLiteral("Each connection takes MS on its adapter, one at a time per adapter; 0: every link at once."),
        QStringLiteral("MS"), QStringLiteral("1"));
    const QCommandLineOption terminal_opt(QStringLiteral("terminal"),
                                          QStringLiteral("The console as on a terminal: the progress block is drawn."));
    const QCommandLineOption log_file_opt(QStringLiteral("log-file"),
                                          QStringLiteral("Also append the log to a file, as the program does."));
    const QCommandLineOption verbose_opt(QStringLiteral("verbose"),
                                         QStringLiteral("The log on standard error instead of /dev/null."));
    parser.addOptions({runs_opt, warmup_opt, size_opt, intervals_opt, devices_opt, adapters_opt, targets_opt,
                       connect_opt, terminal_opt, log_file_opt, verbose_opt});
    parser.process(app);

    std::FILE* report = stdout;
    std::setvbuf(report, nullptr, _IOLBF, 0);
    const int runs = std::max(1, parser.value(runs_opt).toInt());
    const int warmups = std::max(0, parser.value(warmup_opt).toInt());
    const qsizetype size = std::max<qsizetype>(1, parser.value(size_opt).toLongLong());
    std::vector<int> ns;
    for (const int n : int_list(parser.value(devices_opt))) {
        if (n >= 1 && n <= MOST_DEVICES) {
            ns.push_back(n);
        }
    }
    std::vector<int> adapter_counts;
    for (const int a : int_list(parser.value(adapters_opt))) {
        if (a == 1 || a == 2) {
            adapter_counts.push_back(a);
        }
    }
    std::vector<Case> cases;
    for (const auto& v : parser.value(intervals_opt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (const auto& target : parser.value(targets_opt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            for (const int adapters : adapter_counts) {
                Case c;
                c.interval = Micros(std::llround(v.toDouble() * 1000.0));
                c.sensor = target.trimmed() == QLatin1String("sensor");
                c.adapters = adapters;
                cases.push_back(c);
            }
        }
    }

    QTemporaryDir dir;
    Setup setup;
    setup.image = orvi::bench::random_image(size);
    setup.image_path = dir.filePath(QStringLiteral("fw.enc"));
    if (!dir.isValid() || !orvi::bench::write_image(setup.image_path, setup.image)) {
        std::fprintf(report, "cannot write the image to %s\n", qPrintable(setup.image_path));
        return 1;
    }
    setup.terminal = parser.isSet(terminal_opt);
    setup.connect_time = std::chrono::milliseconds(std::max(0, parser.value(connect_opt).toInt()));
    std::FILE* discard = std::fopen("/dev/null", "w");
    setup.messages = parser.isSet(verbose_opt) ? stderr : discard;
    if (parser.isSet(log_file_opt)) {
        setup.log_file = orvi::LogFile::single_file(dir.filePath(QStringLiteral("update.log")));
    }
    orvi::set_log_console(nullptr); // the log reaches the console through the sink, as in the program

    orvi::update::RunLimits limits;
    (void)orvi::update::apply_environment(limits);
    std::fprintf(report, "load average before: %s", orvi::bench::load_average().constData());
    std::fprintf(report,
                 "bench_parallel: %lld-byte image, %d run(s) per case after %d warm-up(s), median shown; "
                 "reply_poll %lld ms, reboot grace %lld ms; each connection %lld ms, one at a time per adapter%s%s\n",
                 static_cast<long long>(size), runs, warmups, static_cast<long long>(limits.reply_poll.count()),
                 static_cast<long long>(limits.reboot_grace.count()), static_cast<long long>(setup.connect_time.count()),
                 setup.terminal ? "; console as on a terminal (progress block)" : "",
                 setup.log_file ? "; log also to a file" : "");

    bool all_ok = true;
    if (!cases.empty()) {
        for (int i = 0; i < warmups; ++i) {
            const Ran r = run_command(setup, cases.front(), 1, false);
            if (!r.ok) {
                std::fprintf(report, "  warm-up failed: %s\n", qPrintable(r.problem));
                all_ok = false;
            }
        }
    }

    std::vector<Row> rows;
    for (const Case& c : cases) {
        const auto counts = orvi::bench::count_link(c.sensor, size, c.block(), SENSOR_PORT, QByteArray::fromHex(SENSOR_PART));
        for (const int n : ns) {
            Row row;
            row.c = c;
            row.n = n;
            row.link_ms = ms(orvi::bench::simulated_link_time(counts, c.interval, limits.reboot_grace));
            for (int i = 0; i < runs; ++i) {
                // Run by run, the other one first.
                Ran batch;
                Ran one;
                if (i % 2 == 0) {
                    batch = run_command(setup, c, n, true);
                    one = run_command(setup, c, 1, false);
                } else {
                    one = run_command(setup, c, 1, false);
                    batch = run_command(setup, c, n, true);
                }
                row.batch.add(batch);
                row.one.add(one);
                if (batch.ok && one.ok) {
                    row.ratios.push_back(batch.wall_ms / one.wall_ms);
                }
            }
            all_ok = all_ok && row.batch.failures == 0 && row.one.failures == 0;
            std::fprintf(report, "  %s, N=%d: batch %.3f s, one device %.3f s, ratio %.3f, CPU/device %.1f ms (one %.1f ms)%s\n",
                         qPrintable(c.label()), n, median(row.batch.wall_ms) / 1000.0,
                         median(row.one.wall_ms) / 1000.0, median(row.ratios),
                         median(row.batch.cpu_ms) / double(n), median(row.one.cpu_ms),
                         row.batch.failures + row.one.failures > 0 ? " (failures)" : "");
            rows.push_back(row);
        }
    }

    print_rows(report, rows, runs);
    print_verdict(report, rows);
    std::fprintf(report,
                 "\nbatch: update D1 … DN --parallel N (two adapters: --adapter hci0 --adapter hci1, each device to the least\n"
                 "busy one); one device: update D1, as without --parallel. Both through cli::Runner on this thread, fresh\n"
                 "simulated devices each time, each link its own (no shared radio). links at once: the most links open at\n"
                 "once on each adapter. device s in batch: the devices' own times (reading the image to the closed link).\n"
                 "CPU: the process's (all threads) over the command. wake-ups: the process's context switches over the\n"
                 "command. --connect-ms: each connection takes that long, one at a time per adapter.\n");
    std::fprintf(report, "load average after: %s", orvi::bench::load_average().constData());
    if (discard != nullptr) {
        std::fclose(discard);
    }
    return all_ok ? 0 : 1;
}
