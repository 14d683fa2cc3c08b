// Times whole firmware updates through the product's Qt Bluetooth backend (QtCentral over D-Bus)
// against the fake BlueZ of the end-to-end tests, on a link slowed to `interval` per write with
// replies `interval` after a request's last piece, and sets each beside the link's own time:
//
//   writes x interval + replies x interval + the reboot grace
//
// (enabling and disabling notifications are instant on the fake). The time measured runs from
// the connection's end to the run's end, so that BlueZ's discovery and connection stay out of it,
// as they stay out of the link's own time. A probe at the Connection interface also times the
// link as the fake and D-Bus really delivered it, which tells the run's own overhead from the
// stand-in link's. Prints figures only; exits non-zero when an update
// did not deliver the image.
//
//   bench_bluez [--runs N] [--size BYTES] [--interval MS]

#include "bench_support.h"
#include "ble/qt_central.h"
#include "link_model.h"
#include "runtime/async_worker.h"
#include "support/future_wait.h"
#include "update/fw_updater.h"

#include "e2e/private_bluez.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <vector>


using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

FILE* report = stdout;

using orvi::bench::load_average;
using orvi::bench::process_cpu_ms;

// What the link really took in one run, as seen from the run's side of the interface: each
// operation's time, and each reply's delay after the operation before it.
struct Trace {
    Clock::time_point last_op_end{};
    double ops_ms = 0;
    double replies_ms = 0;
    void reset() { *this = {}; }
};

using orvi::bench::ms_between;

// Forwards to a real connection and times what crosses it.
class TimedConnection final : public orvi::ble::Connection {
public:
    TimedConnection(std::unique_ptr<orvi::ble::Connection> inner, Trace& trace)
        : _inner(std::move(inner)), _trace(trace) {}

    QCoro::Task<> enable_notifications(QString uuid, orvi::ble::NotificationCallback callback) override {
        const auto begin = Clock::now();
        Trace* trace = &_trace;
        co_await _inner->enable_notifications(
            std::move(uuid), [trace, cb = std::move(callback)](const QString& sender, const QByteArray& payload) {
                trace->replies_ms += ms_between(trace->last_op_end, Clock::now());
                cb(sender, payload);
            });
        _op(begin);
    }
    QCoro::Task<> disable_notifications(QString uuid) override {
        const auto begin = Clock::now();
        co_await _inner->disable_notifications(std::move(uuid));
        _op(begin);
    }
    QCoro::Task<> write(QString uuid, QByteArray data) override {
        const auto begin = Clock::now();
        co_await _inner->write(std::move(uuid), std::move(data));
        _op(begin);
    }
    QCoro::Task<std::optional<QByteArray>> read_firmware_revision(std::chrono::milliseconds timeout) override {
        return _inner->read_firmware_revision(timeout);
    }
    bool is_connected() const override { return _inner->is_connected(); }
    void on_link_lost(std::function<void()> callback) override { _inner->on_link_lost(std::move(callback)); }
    QCoro::Task<> close() override { return _inner->close(); }

private:
    void _op(Clock::time_point begin) {
        _trace.last_op_end = Clock::now();
        _trace.ops_ms += ms_between(begin, _trace.last_op_end);
    }
    std::unique_ptr<orvi::ble::Connection> _inner;
    Trace& _trace;
};

// Forwards to the real central, notes when each connection was made, and times its connections.
class TimedCentral final : public orvi::ble::Central {
public:
    explicit TimedCentral(orvi::ble::Central& inner) : _inner(inner) {}
    Clock::time_point connected{};
    Trace trace;

    QCoro::Task<std::vector<orvi::ble::DiscoveredDevice>> discover_on(QString adapter, std::chrono::milliseconds d) override {
        return _inner.discover_on(std::move(adapter), d);
    }
    QCoro::Task<std::unique_ptr<orvi::ble::Connection>> connect_via(QString adapter, QString address,
                                                                    std::chrono::milliseconds t) override {
        auto connection = co_await _inner.connect_via(std::move(adapter), std::move(address), t);
        connected = Clock::now();
        trace.reset();
        trace.last_op_end = connected;
        co_return std::make_unique<TimedConnection>(std::move(connection), trace);
    }
    void shutdown() override { _inner.shutdown(); }

private:
    orvi::ble::Central& _inner;
};

struct Result {
    bool ok = false;
    double ms = 0;
    double delivered_ms = 0; // the link's time as the fake delivered it: operations, reply delays, grace
    double cpu_ms = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    orvi::e2e::PrivateBluez bluez; // before Qt: Qt Bluetooth reads the bus address at first use
    qputenv("QT_LOGGING_RULES", "qt.bluetooth*=false"); // its warnings about the fake would drown the figures
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times firmware updates through Qt Bluetooth against the fake BlueZ on a slowed link."));
    parser.addHelpOption();
    const QCommandLineOption runs_opt(QStringLiteral("runs"), QStringLiteral("Runs per case (median)."),
                                      QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption size_opt(QStringLiteral("size"), QStringLiteral("Image size in bytes."),
                                      QStringLiteral("BYTES"), QStringLiteral("65536"));
    const QCommandLineOption interval_opt(QStringLiteral("interval"),
                                          QStringLiteral("Milliseconds per write, and from a request to its reply."),
                                          QStringLiteral("MS"), QStringLiteral("15"));
    parser.addOptions({runs_opt, size_opt, interval_opt});
    parser.process(app);
    if (!bluez.ready()) {
        std::fprintf(stderr, "bench_bluez: %s\n", qPrintable(bluez.error()));
        return 1;
    }
    const int runs = std::max(1, parser.value(runs_opt).toInt());
    const qsizetype size = std::max<qsizetype>(1, parser.value(size_opt).toLongLong());
    const int interval = std::max(1, parser.value(interval_opt).toInt());

    report = orvi::bench::report_apart_from_log();

    orvi::e2e::FakeControl control(bluez.bus_address());
    if (const QString e = control.reset(); !e.isEmpty()) {
        std::fprintf(report, "fake BlueZ: %s\n", qPrintable(e));
        return 1;
    }
    control.set_latency(interval, interval);

    QTemporaryDir dir;
    const QByteArray image = orvi::bench::random_image(size);
    const QString path = dir.filePath(QStringLiteral("fw.enc"));
    if (!orvi::bench::write_image(path, image)) {
        return 1;
    }

    orvi::AsyncWorker worker;
    std::unique_ptr<orvi::ble::QtCentral> central; // made and destroyed on the worker, as the window does
    wait_for(worker.submit([&central]() -> QCoro::Task<> {
        central = std::make_unique<orvi::ble::QtCentral>(orvi::update::device_gatt_layout());
        co_return;
    }));
    TimedCentral timed(*central);

    const orvi::update::RunLimits product;
    std::fprintf(report, "load average before: %s", load_average().constData());
    std::fprintf(report, "bench_bluez: %lld-byte image, %d ms per write and per reply, %d run(s) per case, median shown\n\n",
                 static_cast<long long>(size), interval, runs);
    std::fprintf(report, "| target | reply_poll ms | writes | replies | link s | measured s (min-max) | measured/link | "
                         "delivered s | measured/delivered | CPU ms |\n"
                         "|---|---|---|---|---|---|---|---|---|---|\n");
    bool all_ok = true;
    for (const int poll : {50, 0}) {
        for (const bool sensor : {false, true}) {
            orvi::update::UpdateParams params;
            params.mac = QStringLiteral("AA:BB:CC:00:00:01");
            params.fw_path = path;
            params.is_sensor = sensor;
            params.block_size = sensor ? 512 : 2048;
            params.sensor_port = 3;
            params.sensor_part = QByteArray::fromHex("1F0A33B702");
            const auto counts = orvi::bench::count_link(sensor, size, params.block_size, params.sensor_port,
                                                        params.sensor_part);
            const double link_ms =
                double(counts.writes + counts.reply_waits) * interval + double(product.reboot_grace.count());
            std::vector<Result> results;
            for (int i = 0; i < runs; ++i) {
                auto updater = std::make_shared<orvi::update::FWUpdater>();
                updater->limits.reply_poll = std::chrono::milliseconds(poll);
                const double cpu_begin = process_cpu_ms();
                auto future = worker.submit([&timed, updater, params]() -> QCoro::Task<bool> {
                    co_return co_await updater->run_update(timed, params);
                });
                Result r;
                if (wait_for(future, 10min)) {
                    const auto end = Clock::now();
                    try {
                        r.ok = future.result();
                    } catch (const std::exception& e) {
                        std::fprintf(report, "run failed: %s\n", e.what());
                    }
                    r.ms = ms_between(timed.connected, end);
                    r.cpu_ms = process_cpu_ms() - cpu_begin;
                    r.delivered_ms = timed.trace.ops_ms + timed.trace.replies_ms + double(product.reboot_grace.count());
                }
                orvi::e2e::DeviceRecord record;
                control.record(params.mac, record);
                r.ok = r.ok && record.image == image;
                all_ok = all_ok && r.ok;
                if (r.ok) {
                    results.push_back(r);
                }
            }
            if (results.empty()) {
                std::fprintf(report, "| %s | %d | no update delivered the image |\n", sensor ? "sensor" : "device", poll);
                continue;
            }
            std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.ms < b.ms; });
            const Result& median = results[results.size() / 2];
            std::fprintf(report, "| %s | %d | %d | %d | %.3f | %.3f (%.3f-%.3f) | %.3f | %.3f | %.3f | %.0f |\n",
                         sensor ? "sensor" : "device", poll, counts.writes, counts.reply_waits, link_ms / 1000.0,
                         median.ms / 1000.0, results.front().ms / 1000.0, results.back().ms / 1000.0, median.ms / link_ms,
                         median.delivered_ms / 1000.0, median.ms / median.delivered_ms, median.cpu_ms);
        }
    }
    std::fprintf(report, "\nlink: writes x interval + replies x interval + the reboot grace. measured: from the\n"
                         "connection's end to the run's end. delivered: the link as the fake and D-Bus delivered it,\n"
                         "timed at the Connection interface: every operation's time, every reply's delay after the\n"
                         "operation before it, and the grace; measured/delivered is what the run itself adds. CPU ms: this process's (the run and Qt Bluetooth), not\n"
                         "the fake's or the bus's.\n");
    std::fprintf(report, "load average after: %s", load_average().constData());
    wait_for(worker.submit([&central]() -> QCoro::Task<> {
        central.reset();
        co_return;
    }));
    return all_ok ? 0 : 1;
}
