// Times whole firmware updates through FWUpdater::run_update on an AsyncWorker, against the
// simulated device, and sets each time beside the time the protocol itself needs on that link.
//
// The link model is the simulator's: every GATT operation (each write with response, and the
// notification enable and disable) takes one connection interval, and the device replies one
// interval after a request's last piece. The run notices a reply as soon as it arrives (the
// product's reply_poll 0: the reply handler wakes it), or, with the old cadence kept for
// comparison ("before", reply_poll 50 ms), at the first poll after it has arrived; that cadence
// starts when the run starts waiting, i.e. when the request's last write is confirmed. From the
// run's order of steps, the protocol's own time is then:
//
//   enable notifications        1 operation
//   connection event wait       seen(reply)
//   init, start                 pieces x interval + seen(reply), each
//   every data frame            pieces x interval + seen(reply)
//   reboot request              pieces x interval, then the whole reboot grace
//   disable notifications       1 operation
//
// with seen(r) = poll x max(1, ceil(r / poll)) (a reply is never seen before the first poll),
// or seen(r) = r when the poll is 0: the link's own time, which the product should reach. The probe around the central timestamps every operation
// and notification, so that the difference between measured and protocol time can be split
// into the simulator's operations, the gaps between pieces, the reply waits, the grace and the
// set-up and tear-down.
//
// Prints figures only; it checks that each update delivered the image but asserts no times.
//
//   bench_update [--runs N] [--size BYTES] [--intervals 7.5,15,30] [--targets device,sensor]
//                [--no-before] [--no-probe] [--no-calibrate] [--verbose]

#include "bench_support.h"
#include "link_model.h"
#include "simulator/simulated_central.h"
#include "protocol/frames.h"
#include "update/fw_updater.h"
#include "runtime/async_worker.h"
#include "support/future_wait.h"

#include <QCoro/QCoroTimer>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>


using namespace std::chrono_literals;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;
using orvi::update::FWUpdater;
using orvi::update::UpdateParams;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;
// The simulator's unit for latencies; 7.5 ms needs a finer one than milliseconds.
using SimDuration = decltype(SimulatedScenario{}.write_latency);

// Where the report goes: the original standard output. The product's log also writes to
// standard output, so without --verbose that is pointed at /dev/null while the updates run.
FILE* report = stdout;

using orvi::bench::load_average;
using orvi::bench::median;
using orvi::bench::process_cpu_ms;
using orvi::bench::random_image;

double ms(Micros d) { return double(d.count()) / 1000.0; }
double ms(Clock::duration d) { return double(std::chrono::duration_cast<Micros>(d).count()) / 1000.0; }

// ---- the probe: a central that forwards to the simulated one and timestamps what happens ----

struct Trace {
    struct Op {
        enum Kind { Connect, Enable, Write, Disable, Close } kind;
        Clock::time_point begin;
        Clock::time_point end;
        QByteArray data; // a write's bytes
    };
    Clock::time_point task_begin;
    Clock::time_point task_end;
    std::vector<Op> ops;
    std::vector<Clock::time_point> notifications;
};

class ProbeConnection final : public orvi::ble::Connection {
public:
    ProbeConnection(std::unique_ptr<orvi::ble::Connection> inner, Trace& trace)
        : _inner(std::move(inner)), _trace(trace) {}

    QCoro::Task<> enable_notifications(QString uuid, orvi::ble::NotificationCallback callback) override {
        const auto begin = Clock::now();
        Trace* trace = &_trace;
        co_await _inner->enable_notifications(
            std::move(uuid), [trace, cb = std::move(callback)](const QString& sender, const QByteArray& payload) {
                trace->notifications.push_back(Clock::now());
                cb(sender, payload);
            });
        _trace.ops.push_back({Trace::Op::Enable, begin, Clock::now(), {}});
    }
    QCoro::Task<> disable_notifications(QString uuid) override {
        const auto begin = Clock::now();
        co_await _inner->disable_notifications(std::move(uuid));
        _trace.ops.push_back({Trace::Op::Disable, begin, Clock::now(), {}});
    }
    QCoro::Task<> write(QString uuid, QByteArray data) override {
        const auto begin = Clock::now();
        co_await _inner->write(std::move(uuid), data);
        _trace.ops.push_back({Trace::Op::Write, begin, Clock::now(), data});
    }
    QCoro::Task<std::optional<QByteArray>> read_firmware_revision(std::chrono::milliseconds timeout) override {
        return _inner->read_firmware_revision(timeout);
    }
    bool is_connected() const override { return _inner->is_connected(); }
    void on_link_lost(std::function<void()> callback) override { _inner->on_link_lost(std::move(callback)); }
    QCoro::Task<> close() override {
        const auto begin = Clock::now();
        co_await _inner->close();
        _trace.ops.push_back({Trace::Op::Close, begin, Clock::now(), {}});
    }

private:
    std::unique_ptr<orvi::ble::Connection> _inner;
    Trace& _trace;
};

class ProbeCentral final : public orvi::ble::Central {
public:
    ProbeCentral(orvi::ble::Central& inner, Trace& trace) : _inner(inner), _trace(trace) {}

    QCoro::Task<std::vector<orvi::ble::DiscoveredDevice>> discover_on(QString adapter,
                                                                      std::chrono::milliseconds duration) override {
        return _inner.discover_on(std::move(adapter), duration);
    }
    QCoro::Task<std::unique_ptr<orvi::ble::Connection>> connect_via(QString adapter, QString address,
                                                                    std::chrono::milliseconds timeout) override {
        const auto begin = Clock::now();
        auto inner = co_await _inner.connect_via(std::move(adapter), std::move(address), timeout);
        _trace.ops.push_back({Trace::Op::Connect, begin, Clock::now(), {}});
        co_return std::make_unique<ProbeConnection>(std::move(inner), _trace);
    }
    void shutdown() override { _inner.shutdown(); }

private:
    orvi::ble::Central& _inner;
    Trace& _trace;
};

// ---- the model -------------------------------------------------------------------------------

// One case: a link interval (as the simulator takes it) and a target.
struct Case {
    QString interval_label; // "7.5 (sim 7)" when the simulator cannot take the interval exactly
    Micros interval{};      // the latency handed to the simulator, in its own unit
    bool sensor = false;
    std::chrono::milliseconds poll{};
    std::chrono::milliseconds grace{};
};

using orvi::bench::pieces;

struct Model {
    int frames = 0;        // data frames
    int requests = 0;      // init, start, data frames, reboot
    int writes = 0;        // writes to the request characteristic
    int operations = 0;    // writes + enable + disable notifications
    int reply_waits = 0;   // connection event, init, start, every data frame
    Micros link_time{};    // operations x interval
    Micros reply_time{};   // reply_waits x seen(reply)
    Micros grace{};
    Micros total() const { return link_time + reply_time + grace; }
};

Micros seen(Micros reply, std::chrono::milliseconds poll) {
    if (poll.count() == 0) {
        return reply;
    }
    const Micros p = poll;
    const auto polls = std::max<Micros::rep>(1, (reply.count() + p.count() - 1) / p.count());
    return p * polls;
}

// The protocol's time for `c`, built from the same request builders the run uses.
Model model(const Case& c, qsizetype image_size, const UpdateParams& params) {
    Model m;
    const auto counts =
        orvi::bench::count_link(c.sensor, image_size, params.block_size, params.sensor_port, params.sensor_part);
    m.frames = counts.frames;
    m.requests = counts.requests;
    m.writes = counts.writes;
    m.operations = m.writes + 2; // enable and disable notifications
    m.reply_waits = counts.reply_waits;
    m.link_time = c.interval * m.operations;
    m.reply_time = seen(c.interval, c.poll) * m.reply_waits;
    m.grace = c.grace;
    return m;
}

// ---- one run ---------------------------------------------------------------------------------

struct RunResult {
    bool ok = false;
    QString problem;
    Micros wall{};
    double cpu_ms = 0; // the process's CPU time during the run: the run and the simulator, one thread
    Trace trace;
};

RunResult run_once(orvi::AsyncWorker& worker, const Case& c, const QString& path, const QByteArray& image,
                   bool probe) {
    SimulatedCentral central;
    const QString address = central.first_address();
    SimulatedScenario scenario;
    scenario.write_latency = std::chrono::duration_cast<SimDuration>(c.interval);
    scenario.reply_latency = std::chrono::duration_cast<SimDuration>(c.interval);
    central.set_scenario(scenario);

    UpdateParams params;
    params.mac = address;
    params.fw_path = path;
    params.is_sensor = c.sensor;
    params.block_size = c.sensor ? 512 : 2048;
    params.sensor_port = 3;
    params.sensor_part = QByteArray::fromHex("1F0A33B702");

    RunResult r;
    auto updater = std::make_shared<FWUpdater>();
    updater->limits.reply_poll = c.poll;
    updater->limits.reboot_grace = c.grace;
    ProbeCentral probed(central, r.trace);
    orvi::ble::Central* target = probe ? static_cast<orvi::ble::Central*>(&probed) : &central;
    Trace* trace = &r.trace;

    const double cpu_begin = process_cpu_ms();
    const auto begin = Clock::now();
    auto future = worker.submit([updater, params, target, trace]() -> QCoro::Task<bool> {
        trace->task_begin = Clock::now();
        const bool ok = co_await updater->run_update(*target, params);
        trace->task_end = Clock::now();
        co_return ok;
    });
    if (!wait_for(future, 30min)) {
        r.problem = QStringLiteral("did not finish");
        return r;
    }
    r.wall = std::chrono::duration_cast<Micros>(Clock::now() - begin);
    r.cpu_ms = process_cpu_ms() - cpu_begin;
    try {
        r.ok = future.result();
    } catch (const std::exception& e) {
        r.problem = QString::fromUtf8(e.what());
        return r;
    }
    const auto& record = central.device(address);
    const Model m = model(c, image.size(), params);
    if (!r.ok) {
        r.problem = QStringLiteral("the run reported failure");
    } else if (record.image != image || !record.rebooted) {
        r.problem = QStringLiteral("the device did not receive the image");
        r.ok = false;
    } else if (record.write_sizes.size() != m.writes) {
        r.problem = QStringLiteral("%1 writes, the model counts %2").arg(record.write_sizes.size()).arg(m.writes);
        r.ok = false;
    }
    return r;
}

// ---- the breakdown of one run's time, from its trace -----------------------------------------

struct Breakdown {
    double setup = 0;        // task start to connect begin (reading the image)
    double connect = 0;
    double link_excess = 0;  // operations' time beyond operations x interval
    double piece_gaps = 0;   // between the pieces of one request
    double reply_arrival_excess = 0; // reply notification later than one interval after the last piece
    double poll_excess = 0;  // next request later than the model's poll after the reply
    double grace_excess = 0;
    double teardown = 0;     // after disable notifications: close and the end of the task
    double hops = 0;         // submit to task start, task end to the caller seeing it
};

Breakdown breakdown(const RunResult& r, const Case& c) {
    Breakdown b;
    const Trace& t = r.trace;
    std::vector<const Trace::Op*> link;
    const Trace::Op* connect = nullptr;
    const Trace::Op* close = nullptr;
    for (const auto& op : t.ops) {
        if (op.kind == Trace::Op::Connect) {
            connect = &op;
        } else if (op.kind == Trace::Op::Close) {
            close = &op;
        } else {
            link.push_back(&op);
        }
    }
    if (connect == nullptr || close == nullptr || link.size() < 3) {
        return b;
    }
    b.setup = ms(connect->begin - t.task_begin);
    b.connect = ms(connect->end - connect->begin);
    const double interval = ms(c.interval);
    for (const auto* op : link) {
        b.link_excess += ms(op->end - op->begin) - interval;
    }

    // Requests: their first and last operations, found from each frame's length field.
    struct Request {
        const Trace::Op* first;
        const Trace::Op* last;
    };
    std::vector<Request> requests;
    qsizetype remaining = 0;
    for (std::size_t i = 1; i + 1 < link.size(); ++i) {
        const Trace::Op* op = link[i];
        if (remaining == 0) {
            const auto* d = reinterpret_cast<const std::uint8_t*>(op->data.constData());
            const qsizetype length = op->data.size() >= 3 ? qsizetype(d[1] | (d[2] << 8)) : 0;
            remaining = length + orvi::protocol::REQUEST_OVERHEAD;
            requests.push_back({op, op});
        } else {
            b.piece_gaps += ms(op->begin - requests.back().last->end);
            requests.back().last = op;
        }
        remaining -= op->data.size();
    }

    // Each wait runs from the end of what it waits on to the start of what follows it.
    const Micros poll_seen = seen(c.interval, c.poll);
    auto wait = [&](Clock::time_point from, Clock::time_point to) {
        const auto reply = std::find_if(t.notifications.begin(), t.notifications.end(),
                                        [&](Clock::time_point n) { return n >= from; });
        if (reply == t.notifications.end() || *reply > to) {
            b.poll_excess += ms(to - from) - ms(poll_seen);
            return;
        }
        b.reply_arrival_excess += ms(*reply - from) - interval;
        b.poll_excess += ms(to - *reply) - (ms(poll_seen) - interval);
    };
    wait(link.front()->end, requests.front().first->begin); // connection event
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        wait(requests[i].last->end, requests[i + 1].first->begin);
    }
    b.grace_excess = ms(link.back()->begin - requests.back().last->end) - ms(Micros(c.grace));
    b.teardown = ms(t.task_end - link.back()->end);
    b.hops = ms(r.wall) - ms(t.task_end - t.task_begin);
    return b;
}

// ---- cases and the report --------------------------------------------------------------------

// The latencies that stand for `interval` in the simulator: the interval itself when its unit
// can express it, otherwise the two nearest values it can.
std::vector<std::pair<QString, Micros>> link_settings(Micros interval) {
    const QString nominal = QString::number(ms(interval), 'g', 4);
    const auto exact = std::chrono::duration_cast<SimDuration>(interval);
    if (Micros(exact) == interval) {
        return {{nominal, interval}};
    }
    const Micros lo = std::chrono::floor<SimDuration>(interval);
    const Micros hi = std::chrono::ceil<SimDuration>(interval);
    return {{nominal + QStringLiteral(" (sim ") + QString::number(ms(lo), 'g', 4) + QLatin1Char(')'), lo},
            {nominal + QStringLiteral(" (sim ") + QString::number(ms(hi), 'g', 4) + QLatin1Char(')'), hi}};
}

struct Row {
    Case c;
    Model m;
    Model link; // the link's own time: every reply noticed as it arrives
    double measured_ms = 0; // median
    double min_ms = 0;
    double max_ms = 0;
    double cpu_ms = 0; // median
    double mean_ms = 0;
    int failures = 0;
    QString problem;
    Breakdown b; // averaged over the runs
};

void print_rows(const std::vector<Row>& rows, qsizetype image_size, int runs) {
    const double kib = double(image_size) / 1024.0;
    std::fprintf(report,
                 "\n| interval ms | target | reply_poll ms | frames | writes | measured s (min-max) | protocol s | "
                 "measured/protocol | link s | measured/link | KiB/s | write limit KiB/s | share of limit | "
                 "excess ms/request | CPU ms |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        const double protocol_ms = ms(row.m.total());
        const double link_ms = ms(row.m.link_time);
        const double throughput = kib / (row.measured_ms / 1000.0);
        const double limit = kib / (link_ms / 1000.0);
        const double own = (row.measured_ms - protocol_ms) / double(row.m.requests + 1);
        const double own_link_ms = ms(row.link.total());
        std::fprintf(report,
                     "| %s | %s | %lld | %d | %d | %.3f (%.3f-%.3f) | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.1f %% | "
                     "%.2f | %.0f |",
                     qPrintable(row.c.interval_label), row.c.sensor ? "sensor" : "device",
                     static_cast<long long>(row.c.poll.count()), row.m.frames, row.m.writes, row.measured_ms / 1000.0,
                     row.min_ms / 1000.0, row.max_ms / 1000.0, protocol_ms / 1000.0, row.measured_ms / protocol_ms,
                     own_link_ms / 1000.0, row.measured_ms / own_link_ms, throughput, limit, 100.0 * throughput / limit,
                     own, row.cpu_ms);
        if (row.failures > 0) {
            std::fprintf(report, " %d of %d runs failed: %s", row.failures, runs, qPrintable(row.problem));
        }
        std::fprintf(report, "\n");
    }
}

void print_breakdown(const std::vector<Row>& rows) {
    std::fprintf(report,
                 "\nWhere measured minus protocol time goes (ms, mean per run):\n\n"
                 "| interval ms | target | poll ms | mean measured - protocol | set-up | connect | operations beyond "
                 "interval | gaps between pieces | reply later than interval | poll later than model | grace "
                 "beyond | tear-down | thread hops |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        const Breakdown& b = row.b;
        std::fprintf(report, "| %s | %s | %lld | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n",
                     qPrintable(row.c.interval_label), row.c.sensor ? "sensor" : "device",
                     static_cast<long long>(row.c.poll.count()), row.mean_ms - ms(row.m.total()), b.setup,
                     b.connect, b.link_excess, b.piece_gaps, b.reply_arrival_excess, b.poll_excess, b.grace_excess,
                     b.teardown, b.hops);
    }
}

// ---- the worker's timers on this machine -------------------------------------------------------

// Lateness (ms, negative when early) of `n` sleeps of `d` on the worker's event loop. The
// simulator's operations and replies and the run's polls are all such sleeps. With
// `random_phase`, each sleep starts at a random moment, as a poll after a request's writes does.
QCoro::Task<std::vector<double>> sleep_lateness(std::chrono::milliseconds d, std::optional<Qt::TimerType> type,
                                                int n, bool random_phase) {
    std::vector<double> late;
    QRandomGenerator rng(7);
    for (int i = 0; i < n; ++i) {
        if (random_phase) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1 + rng.bounded(20)));
        }
        const auto begin = Clock::now();
        if (type) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.setTimerType(*type);
            timer.start(d);
            co_await timer;
        } else {
            co_await QCoro::sleepFor(d); // as the product and the simulator sleep
        }
        late.push_back(ms(Clock::now() - begin) - double(d.count()));
    }
    co_return late;
}

void print_calibration(orvi::AsyncWorker& worker) {
    struct Probe {
        const char* what;
        std::chrono::milliseconds d;
        std::optional<Qt::TimerType> type;
        bool random_phase;
    };
    const Probe probes[] = {
        {"QCoro::sleepFor(7 ms), back to back (a simulated 7 ms operation)", 7ms, std::nullopt, false},
        {"QCoro::sleepFor(8 ms), back to back", 8ms, std::nullopt, false},
        {"QCoro::sleepFor(10 ms), back to back (the simulator's step)", 10ms, std::nullopt, false},
        {"QCoro::sleepFor(50 ms), random phase (the run's poll: a coarse timer)", 50ms, std::nullopt, true},
        {"QTimer 50 ms, Qt::PreciseTimer, random phase", 50ms, Qt::PreciseTimer, true},
    };
    std::fprintf(report, "\nThe worker's sleeps on this machine (lateness in ms; negative: early):\n\n"
                         "| sleep | n | mean | median | min | max |\n|---|---|---|---|---|---|\n");
    for (const auto& p : probes) {
        const int n = p.d >= 50ms ? 60 : 150;
        auto future = worker.submit([p, n]() { return sleep_lateness(p.d, p.type, n, p.random_phase); });
        if (!wait_for(future, 5min)) {
            continue;
        }
        const std::vector<double> late = future.result();
        const double mean = std::accumulate(late.begin(), late.end(), 0.0) / double(late.size());
        std::fprintf(report, "| %s | %d | %.3f | %.3f | %.3f | %.3f |\n", p.what, n, mean, median(late),
                     *std::min_element(late.begin(), late.end()), *std::max_element(late.begin(), late.end()));
    }
}

} // namespace

// What the connection interval makes of a 100 kB update on real hardware (hardware_link_time):
// the fast link's 7.5 and 15 ms against the kernel's default of 30-50 ms (the real-stack lane's
// cli_fast_link reads what was asked for and chosen from the HCI trace: 7.5-15 ms asked, and
// btvirt chose 50 ms when the kernel asked for its default).
void print_hardware_intervals() {
    using std::chrono::microseconds;
    constexpr qsizetype SIZE = 100 * 1000;
    const microseconds grace = 0us; // the same for every interval; left out of the ratio
    const QByteArray part = QByteArray::fromHex("1F0A33B702");
    const auto device = orvi::bench::count_link(false, SIZE, 2048, 0, QByteArray(5, '\0'));
    const auto sensor = orvi::bench::count_link(true, SIZE, 512, 3, part);
    std::fprintf(report, "\nreal hardware, by connection interval (two intervals per write with response, one per reply):\n\n"
                         "| interval ms | device 100 kB s | device kB/s | sensor 100 kB s | sensor kB/s |\n|---|---|---|---|---|\n");
    const double intervals_ms[] = {7.5, 15, 30, 50};
    double device_s[4] = {};
    double sensor_s[4] = {};
    for (int i = 0; i < 4; ++i) {
        const microseconds interval(static_cast<microseconds::rep>(intervals_ms[i] * 1000));
        device_s[i] = double(orvi::bench::hardware_link_time(device, interval, grace).count()) / 1e6;
        sensor_s[i] = double(orvi::bench::hardware_link_time(sensor, interval, grace).count()) / 1e6;
        std::fprintf(report, "| %.1f | %.1f | %.1f | %.1f | %.1f |\n", intervals_ms[i], device_s[i],
                     double(SIZE) / 1000 / device_s[i], sensor_s[i], double(SIZE) / 1000 / sensor_s[i]);
    }
    std::fprintf(report,
                 "\nfast link (7.5 ms) against the default: device %.1fx faster than at 30 ms, %.1fx than at 50 ms;"
                 " sensor %.1fx and %.1fx\n",
                 device_s[2] / device_s[0], device_s[3] / device_s[0], sensor_s[2] / sensor_s[0], sensor_s[3] / sensor_s[0]);
}

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times firmware updates against the simulated device and compares them with the protocol's time."));
    parser.addHelpOption();
    const QCommandLineOption runs_opt(QStringLiteral("runs"), QStringLiteral("Runs per case (median)."),
                                      QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption size_opt(QStringLiteral("size"), QStringLiteral("Image size in bytes."),
                                      QStringLiteral("BYTES"), QStringLiteral("65536"));
    const QCommandLineOption intervals_opt(QStringLiteral("intervals"),
                                           QStringLiteral("Link intervals in ms, comma-separated."),
                                           QStringLiteral("LIST"), QStringLiteral("7.5,15,30"));
    const QCommandLineOption targets_opt(QStringLiteral("targets"), QStringLiteral("device, sensor or both."),
                                         QStringLiteral("LIST"), QStringLiteral("device,sensor"));
    const QCommandLineOption no_before_opt(QStringLiteral("no-before"),
                                           QStringLiteral("Skip the old cadence (reply_poll 50 ms) kept for comparison."));
    const QCommandLineOption no_probe_opt(QStringLiteral("no-probe"),
                                          QStringLiteral("Talk to the simulator directly (no breakdown)."));
    const QCommandLineOption no_calibrate_opt(QStringLiteral("no-calibrate"),
                                              QStringLiteral("Skip timing the worker's sleeps."));
    const QCommandLineOption verbose_opt(QStringLiteral("verbose"), QStringLiteral("Keep the product's log lines."));
    parser.addOptions({runs_opt, size_opt, intervals_opt, targets_opt, no_before_opt, no_probe_opt, no_calibrate_opt, verbose_opt});
    parser.process(app);

    const int runs = std::max(1, parser.value(runs_opt).toInt());
    const qsizetype size = std::max<qsizetype>(1, parser.value(size_opt).toLongLong());
    const bool probe = !parser.isSet(no_probe_opt);
    std::vector<Micros> intervals;
    for (const auto& v : parser.value(intervals_opt).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        intervals.push_back(Micros(std::llround(v.toDouble() * 1000.0)));
    }
    const QStringList targets = parser.value(targets_opt).split(QLatin1Char(','), Qt::SkipEmptyParts);

    if (parser.isSet(verbose_opt)) {
        std::setvbuf(report, nullptr, _IOLBF, 0);
    } else {
        report = orvi::bench::report_apart_from_log();
    }

    QTemporaryDir dir;
    const QByteArray image = random_image(size);
    const QString path = dir.filePath(QStringLiteral("fw.enc"));
    if (!orvi::bench::write_image(path, image)) {
        std::fprintf(report, "cannot write the image to %s\n", qPrintable(path));
        return 1;
    }

    const FWUpdater defaults;
    std::vector<Case> cases;
    for (const bool zero_poll : {false, true}) {
        if (!zero_poll && parser.isSet(no_before_opt)) {
            continue;
        }
        for (const Micros interval : intervals) {
            for (const auto& [label, latency] : link_settings(interval)) {
                for (const auto& target : targets) {
                    Case c;
                    c.interval_label = label;
                    c.interval = latency;
                    c.sensor = target.trimmed() == QLatin1String("sensor");
                    c.poll = zero_poll ? 0ms : 50ms;
                    c.grace = defaults.limits.reboot_grace;
                    cases.push_back(c);
                }
            }
        }
    }

    std::fprintf(report, "load average before: %s", load_average().constData());
    std::fprintf(report, "bench_update: %lld-byte image, %d run(s) per case, median shown; reboot grace %lld ms\n",
                 static_cast<long long>(size), runs, static_cast<long long>(defaults.limits.reboot_grace.count()));
    if (std::chrono::duration_cast<SimDuration>(Micros(7500)) != Micros(7500)) {
        std::fprintf(report, "note: the simulator takes latencies in whole milliseconds; an interval it cannot "
                             "express runs at the two nearest values\n");
    }

    orvi::AsyncWorker worker;
    std::vector<Row> rows;
    for (const Case& c : cases) {
        Row row;
        row.c = c;
        UpdateParams params;
        params.block_size = c.sensor ? 512 : 2048;
        params.sensor_port = 3;
        params.sensor_part = QByteArray::fromHex("1F0A33B702");
        row.m = model(c, size, params);
        Case woken = c;
        woken.poll = 0ms;
        row.link = model(woken, size, params);
        std::vector<double> times;
        std::vector<double> cpu;
        std::vector<Breakdown> parts;
        for (int i = 0; i < runs; ++i) {
            const RunResult r = run_once(worker, c, path, image, probe);
            if (!r.ok) {
                row.failures += 1;
                row.problem = r.problem;
                continue;
            }
            times.push_back(ms(r.wall));
            cpu.push_back(r.cpu_ms);
            if (probe) {
                parts.push_back(breakdown(r, c));
            }
        }
        if (!times.empty()) {
            row.measured_ms = median(times);
            row.min_ms = *std::min_element(times.begin(), times.end());
            row.max_ms = *std::max_element(times.begin(), times.end());
            row.cpu_ms = median(cpu);
            row.mean_ms = std::accumulate(times.begin(), times.end(), 0.0) / double(times.size());
        }
        if (!parts.empty()) {
            const double n = double(parts.size());
            for (const auto& p : parts) {
                row.b.setup += p.setup / n;
                row.b.connect += p.connect / n;
                row.b.link_excess += p.link_excess / n;
                row.b.piece_gaps += p.piece_gaps / n;
                row.b.reply_arrival_excess += p.reply_arrival_excess / n;
                row.b.poll_excess += p.poll_excess / n;
                row.b.grace_excess += p.grace_excess / n;
                row.b.teardown += p.teardown / n;
                row.b.hops += p.hops / n;
            }
        }
        std::fprintf(report, "  %s ms, %s, poll %lld ms: %.3f s (protocol %.3f s)\n", qPrintable(c.interval_label),
                     c.sensor ? "sensor" : "device", static_cast<long long>(c.poll.count()), row.measured_ms / 1000.0,
                     ms(row.m.total()) / 1000.0);
        rows.push_back(row);
    }

    print_rows(rows, size, runs);
    if (probe) {
        print_breakdown(rows);
    }
    if (!parser.isSet(no_calibrate_opt)) {
        print_calibration(worker);
    }
    std::fprintf(report,
                 "\nprotocol: every operation (each write with response, enable and disable notifications) one interval;\n"
                 "each reply (connection event, init, start, every data frame) seen at the first poll after it arrives\n"
                 "(one interval after the last piece), or as it arrives with reply_poll 0; the reboot grace in full.\n"
                 "link: the same with every reply seen as it arrives: the link's own time.\nwrite limit: image bytes over the "
                 "operations' time alone; share: measured throughput over that limit. excess ms/request: (measured -\n"
                 "protocol) over the requests plus the connection event. CPU ms: the process's, during the run.\n");
    print_hardware_intervals();
    std::fprintf(report, "load average after: %s", load_average().constData());
    const bool all_ok = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.failures == 0; });
    return all_ok ? 0 : 1;
}
