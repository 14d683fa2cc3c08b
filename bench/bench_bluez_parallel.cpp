// Times batches of several devices updated at once through the command line's runner
// (cli::Runner, as `orvi-kaleo-update update ADDRESS... --parallel P [--adapter hci0 --adapter
// hci1]` runs it), over the product's Qt Bluetooth backend (QtCentral over D-Bus), against the
// fake BlueZ of the end-to-end tests on a link slowed to `interval` per write and per reply.
//
// For N = 1, 2, 4 and 8 devices, on the default adapter with --parallel N, and on two adapters
// (hci0 and hci1) with --parallel N/2 (each adapter holds about half): the batch's wall time,
// beside the one-device batch of the same round, and what each device's update spent where (its
// connection, its GATT operations, its replies, the runner's own gaps between them). CPU: this
// process's (the runner, Qt Bluetooth, Qt D-Bus), the fake's and the bus daemon's, read from
// /proc over the batch, and the whole machine's, since the machine is shared. Prints figures
// only; exits non-zero when a device did not get the image byte for byte.
//
// The runner runs in this process on an AsyncWorker, with a fresh QtCentral per batch made and
// destroyed there, as a new process of the command line would have; its log goes through a
// Console to /dev/null, its results are read back from the console.
//
//   bench_bluez_parallel [--runs N] [--size BYTES] [--interval MS] [--counts 1,2,4,8]

#include "bench_support.h"
#include "ble/qt_central.h"
#include "cli/console.h"
#include "cli/runner.h"
#include "runtime/async_worker.h"
#include "runtime/log.h"
#include "support/future_wait.h"
#include "update/fw_updater.h"

#include "e2e/private_bluez.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

FILE* report = stdout;

using orvi::bench::load_average;
using orvi::bench::median;
using orvi::bench::process_cpu_ms;
using orvi::bench::thread_cpu_ms;

using orvi::bench::ms_between;

// CPU time of process `pid` so far (all its threads), in ms, from /proc/<pid>/stat; -1 when
// unreadable. Clock ticks: 10 ms on this kernel, fine over batches of seconds.
double other_process_cpu_ms(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = f.readAll();
    // The command's name may hold spaces: the fields count from the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return -1;
    }
    const double ticks = fields[11].toDouble() + fields[12].toDouble(); // utime, stime
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The whole machine's CPU so far, all cores: busy and total, in ms.
struct MachineCpu {
    double busy_ms = 0;
    double total_ms = 0;
};

MachineCpu machine_cpu() {
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QList<QByteArray> fields = f.readLine().simplified().split(' '); // "cpu user nice system idle iowait ..."
    MachineCpu m;
    const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
    for (qsizetype i = 1; i < fields.size() && i <= 8; ++i) { // up to steal; guest time is within user
        const double ms = fields[i].toDouble() * tick_ms;
        m.total_ms += ms;
        if (i != 4 && i != 5) { // idle, iowait
            m.busy_ms += ms;
        }
    }
    return m;
}

// What one device's update spent where, seen at the Central and Connection interfaces.
struct DeviceTrace {
    Clock::time_point asked{};     // connect_via called
    Clock::time_point connected{}; // connect_via returned
    Clock::time_point closed{};    // close() returned
    Clock::time_point last_event{}; // an operation's end or a reply's arrival
    Clock::time_point last_op_end{};
    double ops_ms = 0; // GATT operations: writes, enabling and disabling notifications
    int ops = 0;
    double replies_ms = 0; // each reply's delay after the operation before it
    int replies = 0;
    double gaps_ms = 0;  // from an operation's end or a reply to the next operation: the runner's own time
    double grace_ms = 0; // the gap before disabling notifications: the reboot grace
    bool closed_seen = false;
};

// Forwards to a real connection and times what crosses it.
class TracedConnection final : public orvi::ble::Connection {
public:
    TracedConnection(std::unique_ptr<orvi::ble::Connection> inner, DeviceTrace& trace)
        : _inner(std::move(inner)), _trace(trace) {}

    QCoro::Task<> enable_notifications(QString uuid, orvi::ble::NotificationCallback callback) override {
        const auto begin = _begin(false);
        DeviceTrace* trace = &_trace;
        co_await _inner->enable_notifications(
            std::move(uuid), [trace, cb = std::move(callback)](const QString& sender, const QByteArray& payload) {
                const auto now = Clock::now();
                trace->replies_ms += ms_between(trace->last_op_end, now);
                trace->replies += 1;
                trace->last_event = now;
                cb(sender, payload);
            });
        _end(begin);
    }
    QCoro::Task<> disable_notifications(QString uuid) override {
        const auto begin = _begin(true);
        co_await _inner->disable_notifications(std::move(uuid));
        _end(begin);
    }
    QCoro::Task<> write(QString uuid, QByteArray data) override {
        const auto begin = _begin(false);
        co_await _inner->write(std::move(uuid), std::move(data));
        _end(begin);
    }
    QCoro::Task<std::optional<QByteArray>> read_firmware_revision(std::chrono::milliseconds timeout) override {
        return _inner->read_firmware_revision(timeout);
    }
    bool is_connected() const override { return _inner->is_connected(); }
    void on_link_lost(std::function<void()> callback) override { _inner->on_link_lost(std::move(callback)); }
    QCoro::Task<> close() override {
        co_await _inner->close();
        _trace.closed = Clock::now();
        _trace.closed_seen = true;
    }

private:
    Clock::time_point _begin(bool after_grace) {
        const auto now = Clock::now();
        (after_grace ? _trace.grace_ms : _trace.gaps_ms) += ms_between(_trace.last_event, now);
        return now;
    }
    void _end(Clock::time_point begin) {
        const auto now = Clock::now();
        _trace.ops_ms += ms_between(begin, now);
        _trace.ops += 1;
        _trace.last_op_end = now;
        _trace.last_event = now;
    }
    std::unique_ptr<orvi::ble::Connection> _inner;
    DeviceTrace& _trace;
};

// The CPU of the three processes at one moment, in ms.
struct CpuSample {
    Clock::time_point at{};
    double updater = 0;
    double fake = 0;
    double bus = 0;
};

CpuSample cpu_sample(pid_t fake, pid_t bus) {
    return {Clock::now(), process_cpu_ms(), other_process_cpu_ms(fake), other_process_cpu_ms(bus)};
}

// Forwards to the real central and traces each device's connection. Used on the worker only.
class TracedCentral final : public orvi::ble::Central {
public:
    TracedCentral(orvi::ble::Central& inner, pid_t fake, pid_t bus) : _inner(inner), _fake(fake), _bus(bus) {}
    std::map<QString, DeviceTrace> traces; // by address, as the runner names it
    CpuSample last_connected; // when the last connection so far was made

    std::vector<orvi::ble::AdapterInfo> adapters() override { return _inner.adapters(); }
    QCoro::Task<std::vector<orvi::ble::DiscoveredDevice>> discover_on(QString adapter, std::chrono::milliseconds d) override {
        return _inner.discover_on(std::move(adapter), d);
    }
    QCoro::Task<std::unique_ptr<orvi::ble::Connection>> connect_via(QString adapter, QString address,
                                                                    std::chrono::milliseconds t) override {
        DeviceTrace& trace = traces[address];
        trace = DeviceTrace{};
        trace.asked = Clock::now();
        auto connection = co_await _inner.connect_via(std::move(adapter), std::move(address), t);
        trace.connected = Clock::now();
        last_connected = cpu_sample(_fake, _bus);
        trace.last_event = trace.connected;
        trace.last_op_end = trace.connected;
        co_return std::make_unique<TracedConnection>(std::move(connection), trace);
    }
    void shutdown() override { _inner.shutdown(); }

private:
    orvi::ble::Central& _inner;
    pid_t _fake;
    pid_t _bus;
};

struct Batch {
    int status = -1;
    bool delivered = false; // every device got the image byte for byte
    QString problem;
    double wall_ms = 0;       // Runner::run, call to return
    double cpu_ms = 0;        // this process
    double worker_cpu_ms = 0; // of it, the worker thread (the runner and Qt Bluetooth's objects)
    double fake_cpu_ms = 0;
    double bus_cpu_ms = 0;
    double machine_busy_ms = 0; // all cores
    // From the batch's start to the last connection made: the lookups and every link's creation,
    // and the transfers of the devices connected first.
    double connecting_ms = 0;
    double connecting_updater_ms = 0;
    double connecting_fake_ms = 0;
    double connecting_bus_ms = 0;
    std::vector<double> device_s; // each device's own time, as its result line gives it
    std::vector<DeviceTrace> traces;
};

// One batch: `addresses` with `parallel` at once per adapter, on `adapters` (empty: the default).
Batch run_batch(orvi::AsyncWorker& worker, const orvi::e2e::PrivateBluez& bluez, orvi::e2e::FakeControl& control,
                const QStringList& addresses, int parallel, const QStringList& adapters, const QString& image_path,
                const QByteArray& image) {
    Batch b;
    // What each device's record held before, to tell this batch's update from an earlier one.
    std::vector<int> connects_before;
    for (const QString& address : addresses) {
        orvi::e2e::DeviceRecord record;
        control.record(address, record);
        connects_before.push_back(record.connects);
    }

    char* results_text = nullptr;
    size_t results_size = 0;
    FILE* results = open_memstream(&results_text, &results_size);
    FILE* messages = std::fopen("/dev/null", "w");
    if (results == nullptr || messages == nullptr) {
        b.problem = QStringLiteral("cannot open the console's streams");
        return b;
    }
    auto console = std::make_unique<orvi::cli::Console>(results, messages, false);
    orvi::set_log_sink([c = console.get()](const QString& line) { c->message(line); });

    QStringList args{QStringLiteral("orvi-kaleo-update"), QStringLiteral("update")};
    args += addresses;
    args += {QStringLiteral("--image"), image_path, QStringLiteral("--parallel"), QString::number(parallel),
             QStringLiteral("--json")};
    for (const QString& adapter : adapters) {
        args += {QStringLiteral("--adapter"), adapter};
    }
    const auto prepared = orvi::cli::prepare(args, *console, QStringLiteral("bench"));
    if (!std::holds_alternative<orvi::cli::Command>(prepared)) {
        b.problem = QStringLiteral("the command was refused");
    } else {
        const orvi::cli::Command command = std::get<orvi::cli::Command>(prepared);
        std::unique_ptr<orvi::ble::QtCentral> central; // made and destroyed on the worker, as a program does
        wait_for(worker.submit([&central]() -> QCoro::Task<> {
            central = std::make_unique<orvi::ble::QtCentral>(orvi::update::device_gatt_layout());
            co_return;
        }));
        TracedCentral traced(*central, bluez.fake_pid(), bluez.bus_pid());
        const MachineCpu machine0 = machine_cpu();
        const CpuSample start = cpu_sample(bluez.fake_pid(), bluez.bus_pid());
        const double fake0 = start.fake;
        const double bus0 = start.bus;
        const double cpu0 = start.updater;
        const auto begin = start.at;
        double worker_cpu = 0;
        auto future = worker.submit([&traced, &console, &command, &worker_cpu]() -> QCoro::Task<int> {
            const double at = thread_cpu_ms();
            orvi::cli::Runner runner(traced, *console);
            const int status = co_await runner.run(command);
            worker_cpu = thread_cpu_ms() - at;
            co_return status;
        });
        const bool ended = wait_for(future, 10min);
        const auto end = Clock::now();
        b.cpu_ms = process_cpu_ms() - cpu0;
        b.fake_cpu_ms = other_process_cpu_ms(bluez.fake_pid()) - fake0;
        b.bus_cpu_ms = other_process_cpu_ms(bluez.bus_pid()) - bus0;
        b.machine_busy_ms = machine_cpu().busy_ms - machine0.busy_ms;
        b.wall_ms = ms_between(begin, end);
        b.worker_cpu_ms = worker_cpu;
        b.connecting_ms = ms_between(begin, traced.last_connected.at);
        b.connecting_updater_ms = traced.last_connected.updater - cpu0;
        b.connecting_fake_ms = traced.last_connected.fake - fake0;
        b.connecting_bus_ms = traced.last_connected.bus - bus0;
        if (!ended) {
            b.problem = QStringLiteral("the batch did not end within 10 minutes");
        } else {
            try {
                b.status = future.result();
            } catch (const std::exception& e) {
                b.problem = QString::fromUtf8(e.what());
            }
        }
        wait_for(worker.submit([&central]() -> QCoro::Task<> {
            central.reset();
            co_return;
        }));
        for (const auto& [address, trace] : traced.traces) {
            b.traces.push_back(trace);
        }
    }
    console->finish();
    orvi::set_log_sink({});
    console.reset();
    std::fclose(messages);
    std::fclose(results);
    const QString out = QString::fromUtf8(results_text, qsizetype(results_size));
    std::free(results_text);

    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.contains(QStringLiteral("seconds"))) {
            b.device_s.push_back(o.value(QStringLiteral("seconds")).toDouble());
        }
    }
    b.delivered = b.problem.isEmpty() && b.status == orvi::cli::OK_STATUS && b.device_s.size() == std::size_t(addresses.size());
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        orvi::e2e::DeviceRecord record;
        const QString error = control.record(addresses[i], record);
        if (!error.isEmpty() || record.image != image || record.connects <= connects_before[std::size_t(i)]) {
            b.delivered = false;
            if (b.problem.isEmpty()) {
                b.problem = QStringLiteral("%1 did not get the image (%2 of %3 bytes)")
                                .arg(addresses[i])
                                .arg(record.image.size())
                                .arg(image.size());
            }
        }
    }
    if (!b.delivered && b.problem.isEmpty()) {
        b.problem = QStringLiteral("exit status %1: %2").arg(b.status).arg(out.trimmed());
    }
    return b;
}

// The fake set up for one adapter count: the benchmark's devices, the slowed link, hci1 if asked.
bool set_up(orvi::e2e::FakeControl& control, int adapters, int devices, int interval, QStringList& addresses) {
    QString e = control.reset();
    if (e.isEmpty()) {
        e = control.add_devices(devices, addresses);
    }
    if (e.isEmpty() && adapters > 1) {
        e = control.add_adapter();
    }
    if (e.isEmpty()) {
        e = control.set_latency(interval, interval);
    }
    if (!e.isEmpty()) {
        std::fprintf(report, "fake BlueZ: %s\n", qPrintable(e));
        return false;
    }
    return true;
}

// What one GetManagedObjects of BlueZ's whole object tree costs, as the fake serves it: Qt's BlueZ
// backend asks for the tree, and waits for it blocking its thread, at every controller's
// connectToDevice(), discoverServices() and each service's discoverDetails(). Mean over `calls`
// calls from this thread, on a connection of its own: wall ms, the fake's and the bus daemon's CPU
// ms, and the objects in the tree.
struct TreeCost {
    double wall_ms = 0;
    double fake_ms = 0;
    double bus_ms = 0;
    int objects = 0;
};

TreeCost tree_cost(const orvi::e2e::PrivateBluez& bluez, int calls) {
    TreeCost cost;
    const QString name = QStringLiteral("bench-tree-probe");
    {
        QDBusConnection bus = QDBusConnection::connectToBus(bluez.bus_address(), name);
        const QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
            QStringLiteral("GetManagedObjects"));
        const CpuSample before = cpu_sample(bluez.fake_pid(), bluez.bus_pid());
        QDBusMessage reply;
        for (int i = 0; i < calls; ++i) {
            reply = bus.call(call, QDBus::Block, 10000);
        }
        const CpuSample after = cpu_sample(bluez.fake_pid(), bluez.bus_pid());
        cost.wall_ms = ms_between(before.at, after.at) / calls;
        cost.fake_ms = (after.fake - before.fake) / calls;
        cost.bus_ms = (after.bus - before.bus) / calls;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QDBusArgument objects = reply.arguments().constFirst().value<QDBusArgument>();
            objects.beginMap();
            while (!objects.atEnd()) {
                QDBusObjectPath path;
                QMap<QString, QVariantMap> interfaces;
                objects.beginMapEntry();
                objects >> path >> interfaces;
                objects.endMapEntry();
                cost.objects += 1;
            }
            objects.endMap();
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return cost;
}

struct Row {
    int adapters = 1;
    int n = 1;
    int parallel = 1;
    std::vector<Batch> runs; // the delivered ones
    std::vector<double> ratios; // batch wall over the one-device batch of the same round
    std::vector<double> one_s;  // that one-device batch
};

double mean_of(const std::vector<DeviceTrace>& traces, const std::function<double(const DeviceTrace&)>& f) {
    double sum = 0;
    for (const DeviceTrace& t : traces) {
        sum += f(t);
    }
    return traces.empty() ? 0 : sum / double(traces.size());
}

double min_of(const std::vector<DeviceTrace>& traces, const std::function<double(const DeviceTrace&)>& f) {
    double m = traces.empty() ? 0 : f(traces.front());
    for (const DeviceTrace& t : traces) {
        m = std::min(m, f(t));
    }
    return m;
}

double max_of(const std::vector<DeviceTrace>& traces, const std::function<double(const DeviceTrace&)>& f) {
    double m = 0;
    for (const DeviceTrace& t : traces) {
        m = std::max(m, f(t));
    }
    return m;
}

// The median over the row's runs of `f`.
double med(const Row& row, const std::function<double(const Batch&)>& f) {
    std::vector<double> v;
    for (const Batch& b : row.runs) {
        v.push_back(f(b));
    }
    return median(v);
}

} // namespace

int main(int argc, char* argv[]) {
    orvi::e2e::PrivateBluez bluez; // before Qt: Qt Bluetooth reads the bus address at first use
    qputenv("QT_LOGGING_RULES", "qt.bluetooth*=false"); // its warnings about the fake would drown the figures
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Times batches of devices updated at once by the command line's runner through Qt Bluetooth against the "
        "fake BlueZ, on one adapter and on two."));
    parser.addHelpOption();
    const QCommandLineOption runs_opt(QStringLiteral("runs"), QStringLiteral("Rounds (median)."), QStringLiteral("N"),
                                      QStringLiteral("3"));
    const QCommandLineOption size_opt(QStringLiteral("size"), QStringLiteral("Image size in bytes."),
                                      QStringLiteral("BYTES"), QStringLiteral("65536"));
    const QCommandLineOption interval_opt(QStringLiteral("interval"),
                                          QStringLiteral("Milliseconds per write, and from a request to its reply."),
                                          QStringLiteral("MS"), QStringLiteral("15"));
    const QCommandLineOption counts_opt(QStringLiteral("counts"), QStringLiteral("Devices per batch (at most 16)."),
                                        QStringLiteral("LIST"), QStringLiteral("1,2,4,8"));
    const QCommandLineOption adapters_opt(QStringLiteral("adapters"), QStringLiteral("Adapter counts to run: 1, 2 or 1,2."),
                                          QStringLiteral("LIST"), QStringLiteral("1,2"));
    parser.addOptions({runs_opt, size_opt, interval_opt, counts_opt, adapters_opt});
    parser.process(app);
    if (!bluez.ready()) {
        std::fprintf(stderr, "bench_bluez_parallel: %s\n", qPrintable(bluez.error()));
        return 1;
    }
    const int runs = std::max(1, parser.value(runs_opt).toInt());
    const qsizetype size = std::max<qsizetype>(1, parser.value(size_opt).toLongLong());
    const int interval = std::max(1, parser.value(interval_opt).toInt());
    std::vector<int> counts;
    for (const QString& c : parser.value(counts_opt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        counts.push_back(std::clamp(c.toInt(), 1, 16));
    }
    if (std::find(counts.begin(), counts.end(), 1) == counts.end()) {
        counts.insert(counts.begin(), 1); // every round needs its one-device batch
    }
    std::vector<int> adapter_counts;
    for (const QString& c : parser.value(adapters_opt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        adapter_counts.push_back(std::clamp(c.toInt(), 1, 2));
    }
    const int most = *std::max_element(counts.begin(), counts.end());

    // The product's log goes through each batch's console (to /dev/null); the report has stdout.
    orvi::set_log_console(nullptr);

    orvi::e2e::FakeControl control(bluez.bus_address());
    QTemporaryDir dir;
    const QByteArray image = orvi::bench::random_image(size);
    const QString path = dir.filePath(QStringLiteral("fw.enc"));
    const QByteArray warm_image = orvi::bench::random_image(1024);
    const QString warm_path = dir.filePath(QStringLiteral("warm.enc"));
    if (!orvi::bench::write_image(path, image) || !orvi::bench::write_image(warm_path, warm_image)) {
        return 1;
    }

    orvi::AsyncWorker worker;
    std::fprintf(report, "load average before: %s", load_average().constData());
    std::fprintf(report,
                 "bench_bluez_parallel: %lld-byte image, %d ms per write and per reply, %d round(s), median shown; "
                 "fake BlueZ pid %d, dbus-daemon pid %d, %ld cores\n\n",
                 static_cast<long long>(size), interval, runs, int(bluez.fake_pid()), int(bluez.bus_pid()),
                 sysconf(_SC_NPROCESSORS_ONLN));

    bool all_ok = true;
    std::vector<Row> rows;
    for (const int adapter_count : adapter_counts) {
        QStringList addresses;
        if (!set_up(control, adapter_count, most, interval, addresses)) {
            return 1;
        }
        const QStringList adapters = adapter_count > 1 ? QStringList{QStringLiteral("hci0"), QStringLiteral("hci1")}
                                                       : QStringList{};
        const auto parallel_for = [&](int n) { return adapter_count > 1 ? std::max(1, (n + 1) / 2) : n; };
        // One uncounted batch of every device: BlueZ's device objects and their services exist after it.
        const Batch warm = run_batch(worker, bluez, control, addresses, parallel_for(most), adapters, warm_path, warm_image);
        if (!warm.delivered) {
            std::fprintf(report, "warm-up on %d adapter(s) failed: %s\n", adapter_count, qPrintable(warm.problem));
            all_ok = false;
        }
        const TreeCost tree = tree_cost(bluez, 20);
        std::fprintf(report,
                     "%d adapter(s), after the warm-up: BlueZ's tree has %d objects; one GetManagedObjects takes %.1f ms "
                     "(the fake's CPU %.1f ms, the bus daemon's %.1f ms; mean of 20 calls, CPU in 10 ms ticks)\n",
                     adapter_count, tree.objects, tree.wall_ms, tree.fake_ms, tree.bus_ms);
        std::vector<Row> these;
        for (const int n : counts) {
            these.push_back(Row{adapter_count, n, parallel_for(n), {}, {}, {}});
        }
        for (int round = 0; round < runs; ++round) {
            double one_ms = 0;
            for (Row& row : these) {
                Batch b = run_batch(worker, bluez, control, addresses.mid(0, row.n), row.parallel, adapters, path, image);
                if (!b.delivered) {
                    std::fprintf(report, "%d adapter(s), %d device(s), round %d: %s\n", adapter_count, row.n, round + 1,
                                 qPrintable(b.problem));
                    all_ok = false;
                    if (row.n == 1) {
                        one_ms = 0;
                    }
                    continue;
                }
                if (row.n == 1) {
                    one_ms = b.wall_ms;
                }
                if (one_ms > 0) {
                    row.ratios.push_back(b.wall_ms / one_ms);
                    row.one_s.push_back(one_ms / 1000.0);
                }
                row.runs.push_back(std::move(b));
            }
        }
        rows.insert(rows.end(), these.begin(), these.end());
    }

    std::fprintf(report,
                 "Times (median over the rounds; per device: mean over the batch's devices, max in brackets)\n\n"
                 "| adapters | N | --parallel | batch s (min-max) | one device s | batch/one | device s | connect ms (min-max) | "
                 "op ms | reply ms | gaps ms/device | grace ms | close ms |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        if (row.runs.empty()) {
            std::fprintf(report, "| %d | %d | %d | no batch delivered every image |\n", row.adapters, row.n, row.parallel);
            continue;
        }
        std::vector<double> walls;
        for (const Batch& b : row.runs) {
            walls.push_back(b.wall_ms / 1000.0);
        }
        const auto device_mean = [](const Batch& b) {
            double s = 0;
            for (double d : b.device_s) {
                s += d;
            }
            return b.device_s.empty() ? 0 : s / double(b.device_s.size());
        };
        const auto device_max = [](const Batch& b) {
            return b.device_s.empty() ? 0 : *std::max_element(b.device_s.begin(), b.device_s.end());
        };
        const auto connect_ms = [](const DeviceTrace& t) { return ms_between(t.asked, t.connected); };
        const auto op_ms = [](const DeviceTrace& t) { return t.ops > 0 ? t.ops_ms / t.ops : 0; };
        const auto reply_ms = [](const DeviceTrace& t) { return t.replies > 0 ? t.replies_ms / t.replies : 0; };
        const auto close_ms = [](const DeviceTrace& t) { return t.closed_seen ? ms_between(t.last_event, t.closed) : 0; };
        std::fprintf(report,
                     "| %d | %d | %d | %.3f (%.3f-%.3f) | %.3f | %.3f | %.3f (%.3f) | %.0f (%.0f-%.0f) | %.2f (%.2f) | "
                     "%.2f (%.2f) | %.0f (%.0f) | %.0f | %.0f |\n",
                     row.adapters, row.n, row.parallel, median(walls), *std::min_element(walls.begin(), walls.end()),
                     *std::max_element(walls.begin(), walls.end()), median(row.one_s), median(row.ratios),
                     med(row, device_mean), med(row, device_max),
                     med(row, [&](const Batch& b) { return mean_of(b.traces, connect_ms); }),
                     med(row, [&](const Batch& b) { return min_of(b.traces, connect_ms); }),
                     med(row, [&](const Batch& b) { return max_of(b.traces, connect_ms); }),
                     med(row, [&](const Batch& b) { return mean_of(b.traces, op_ms); }),
                     med(row, [&](const Batch& b) { return max_of(b.traces, op_ms); }),
                     med(row, [&](const Batch& b) { return mean_of(b.traces, reply_ms); }),
                     med(row, [&](const Batch& b) { return max_of(b.traces, reply_ms); }),
                     med(row, [&](const Batch& b) { return mean_of(b.traces, [](const DeviceTrace& t) { return t.gaps_ms; }); }),
                     med(row, [&](const Batch& b) { return max_of(b.traces, [](const DeviceTrace& t) { return t.gaps_ms; }); }),
                     med(row, [&](const Batch& b) { return mean_of(b.traces, [](const DeviceTrace& t) { return t.grace_ms; }); }),
                     med(row, [&](const Batch& b) { return mean_of(b.traces, close_ms); }));
    }
    std::fprintf(report,
                 "\nCPU over the batch (median over the rounds). %% of wall: CPU time over the batch's wall time "
                 "(100 %% = one core busy throughout); machine: all cores, every process, of %ld00 %%; others: the "
                 "machine less this process, the fake and the bus daemon\n\n"
                 "| adapters | N | updater ms/device | of it the worker's thread ms/device | updater %% of wall | "
                 "fake ms/device | fake %% of wall | dbus-daemon ms/device | dbus-daemon %% of wall | machine %% | others %% |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|\n",
                 sysconf(_SC_NPROCESSORS_ONLN));
    for (const Row& row : rows) {
        if (row.runs.empty()) {
            continue;
        }
        const double n = row.n;
        std::fprintf(report, "| %d | %d | %.0f | %.0f | %.1f | %.0f | %.1f | %.0f | %.1f | %.1f | %.1f |\n", row.adapters,
                     row.n, med(row, [&](const Batch& b) { return b.cpu_ms / n; }),
                     med(row, [&](const Batch& b) { return b.worker_cpu_ms / n; }),
                     med(row, [](const Batch& b) { return 100.0 * b.cpu_ms / b.wall_ms; }),
                     med(row, [&](const Batch& b) { return b.fake_cpu_ms / n; }),
                     med(row, [](const Batch& b) { return 100.0 * b.fake_cpu_ms / b.wall_ms; }),
                     med(row, [&](const Batch& b) { return b.bus_cpu_ms / n; }),
                     med(row, [](const Batch& b) { return 100.0 * b.bus_cpu_ms / b.wall_ms; }),
                     med(row, [](const Batch& b) { return 100.0 * b.machine_busy_ms / b.wall_ms; }),
                     med(row, [](const Batch& b) {
                         return 100.0 * (b.machine_busy_ms - b.cpu_ms - b.fake_cpu_ms - b.bus_cpu_ms) / b.wall_ms;
                     }));
    }
    std::fprintf(report,
                 "\nWhile connecting: from the batch's start to its last connection made (median over the rounds), "
                 "CPU as %% of one core\n\n"
                 "| adapters | N | ms | updater %% | fake %% | dbus-daemon %% |\n|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        if (row.runs.empty()) {
            continue;
        }
        std::fprintf(report, "| %d | %d | %.0f | %.1f | %.1f | %.1f |\n", row.adapters, row.n,
                     med(row, [](const Batch& b) { return b.connecting_ms; }),
                     med(row, [](const Batch& b) { return 100.0 * b.connecting_updater_ms / b.connecting_ms; }),
                     med(row, [](const Batch& b) { return 100.0 * b.connecting_fake_ms / b.connecting_ms; }),
                     med(row, [](const Batch& b) { return 100.0 * b.connecting_bus_ms / b.connecting_ms; }));
    }
    std::fprintf(report,
                 "\nbatch: Runner::run from call to return (checks, image, lookups, every update, results). one device: "
                 "the\none-device batch of the same round; batch/one is the median of the rounds' ratios. device s: "
                 "each\ndevice's own time from its result line. connect: connect_via called to returned (the "
                 "address's\nlookup, the turn for the adapter's link creation, the link, its services). op: one GATT "
                 "operation\n(write, enabling or disabling notifications), call to completion. reply: a reply's delay "
                 "after the\noperation before it. gaps: from an operation's end or a reply to the next operation, the "
                 "runner's\nown time (the reboot grace apart). close: from the last operation to the link's close.\n");
    std::fprintf(report, "load average after: %s", load_average().constData());
    return all_ok ? 0 : 1;
}
