/*
 * Runs the firmware updater end to end against a simulated Bluetooth LE device and checks what the
 * device received, what was logged and how the run ended. The usual path is an image written to a
 * temporary directory, parameters built around it, and a run on a worker whose result, error text,
 * log, progress and wait counts come back in one struct. Tests that need a stop token, a second
 * task or a repeated run submit the work themselves. Faults are scripted on the simulated central
 * before the run starts, and the assertions read the device's record once the future has finished.
 */
#include "simulator/simulated_central.h"
#include "update/fw_updater.h"
#include "runtime/async_worker.h"
#include "support/bytes.h"
#include "support/future_wait.h"
#include "support/log_capture.h"

#include <QCoro/QCoroTimer>

#include <QDir>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using orvi::simulator::SimFault;
using orvi::simulator::SimStep;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;
using orvi::update::FWUpdater;
using orvi::update::RunEnd;
using orvi::update::RunOutcome;
using orvi::protocol::SubCommand;
using orvi::update::UpdateParams;

// QTest::addColumn and QFETCH carry their values through QVariant, so both enums must be known to
// the metatype system. The macro has to stand at global scope, ahead of the first table that uses
// the type.
Q_DECLARE_METATYPE(SimStep)
Q_DECLARE_METATYPE(SimFault)

namespace {

// What one run produced.
struct Outcome {
    // Stays false when the wait for the future gave up. Then result and error are both empty, so a
    // comparison of result with true or false fails for a hung run as well.
    bool finished = false;
    std::optional<bool> result; // empty when the run raised
    // Text of the exception the run raised; empty after a run that returned true or false.
    QString error;
    QStringList log;
    // Acknowledged bytes divided by the image size, one entry per progress report, beginning with
    // the 0.0 that is reported before connecting.
    QList<double> progress;
    // Counts of how the run's waits ended: woken, polled or timed out. It is copied from the
    // updater after the run.
    orvi::update::WaitStats waits;
};

// True when `needles` appear in `haystack` in this order (other lines may come between).
bool in_order(const QStringList& haystack, const QStringList& needles) {
    // Index of the next needle to find. Taking the first match each time is enough for an ordered
    // search: for lines A, X, B and needles A, B it goes 0, 1, 1, 2 and the result is true.
    qsizetype at = 0;
    for (const auto& line : haystack) {
        // The bound is tested first because needles[at] would be out of range once the last needle
        // has been found. Lines must be equal as a whole, and a needle listed twice needs two
        // matching lines.
        if (at < needles.size() && line == needles[at]) {
            ++at;
        }
    }
    // An empty needle list gives true, which the fault table uses for rows that expect no
    // particular log line.
    return at == needles.size();
}

} // namespace

// Each test builds its own SimulatedCentral, so device state does not pass from one test to the
// next. The temporary directory and the address are shared by the whole object.
class TestUpdateRun : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Address of the simulated device, set in initTestCase() before any test runs. It is read from
    // one central and used with others, so it relies on each new SimulatedCentral offering the
    // same first address.
    QString _address;

    // Tests that keep the default name share one file, which the next call truncates. The QFile
    // closes when the function returns, so the buffered bytes are written out before a caller
    // hands the path to the updater.
    QString _write_image(const QByteArray& image, const QString& name = QStringLiteral("fw.enc")) {
        const QString path = _dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(image);
        return path;
    }

    // Parameters for a valid run. A sensor block of 512 carries 506 image bytes and a device block
    // of 2048 carries 2042, six fewer than the block in both cases; the image sizes in the tests
    // are chosen around these two numbers.
    UpdateParams _params(const QString& path, bool sensor = false) {
        UpdateParams p;
        p.mac = _address;
        p.fw_path = path;
        p.is_sensor = sensor;
        p.block_size = sensor ? 512 : 2048;
        // Port and part number are filled in for device updates too. The start request of such an
        // update carries zeros in their place.
        p.sensor_port = 3;
        p.sensor_part = QByteArray::fromHex("1F0A33B702");
        return p;
    }

    // Runs one update on a worker and waits for it, turning an exception into text so that table
    // rows can compare it. The adjust callback works on the limits before the run is submitted.
    // The capture and the Outcome are declared before the worker, so they are destroyed after it
    // and the progress callback's reference to out stays valid until then.
    static Outcome _run(SimulatedCentral& central, const UpdateParams& params,
                        const std::function<void(orvi::update::RunLimits&)>& adjust = {}) {
        Outcome out;
        LogCapture capture;
        orvi::AsyncWorker worker;
        // Each report as the fraction of the image acknowledged.
        auto updater = std::make_shared<FWUpdater>([&out](qint64 acknowledged, qint64 total) {
            // An empty image has a total of 0; the divisor of at least 1 makes its reports 0.0
            // instead of a division of zero by zero.
            out.progress << double(acknowledged) / double(std::max<qint64>(1, total));
        });
        // Short bounds keep the runs against a silent device quick. The two 200 ms values also
        // appear in the expected log lines as "0.2 s", so changing them here means changing the
        // rows of faults_data().
        updater->limits.connect = 500ms;
        updater->limits.connection_event = 200ms;
        updater->limits.reply = 200ms;
        updater->limits.reboot_grace = 40ms;
        if (adjust) {
            // Called after the defaults above, so a test's own limits win.
            adjust(updater->limits);
        }
        auto future = worker.submit([&central, updater, params]() -> QCoro::Task<bool> {
            co_return co_await updater->run_update(central, params);
        });
        // The result is asked for only after the wait succeeded, because asking an unfinished
        // future for its result would block the test.
        out.finished = wait_for(future);
        if (out.finished) {
            try {
                // Rethrows what the run raised, which leaves out.result empty and lands in the
                // handler below.
                out.result = future.result();
            } catch (const std::exception& e) {
                out.error = QString::fromUtf8(e.what());
            }
        }
        out.log = capture.messages();
        out.waits = updater->wait_stats;
        return out;
    }

    // Shortens the simulated link's own operation timeout, so that a scenario with a silent or
    // failing step ends within a fraction of a second. The scenario is taken by value; the
    // caller's copy keeps its timeout.
    static SimulatedScenario _fast(SimulatedScenario s = {}) {
        s.operation_timeout = 300ms;
        return s;
    }

private Q_SLOTS:
    // A failed check here makes Qt Test skip the test functions, so none of them runs without its
    // temporary directory.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _address = SimulatedCentral().first_address();
    }

    // The reference run without faults: request order, image, log order, progress and the closing
    // steps are all pinned here, while the later tests vary one thing at a time.
    void device_update_delivers_the_image() {
        SimulatedCentral central;
        const QByteArray image = random_image(5000);
        const Outcome out = _run(central, _params(_write_image(image)));
        QVERIFY(out.finished);
        QCOMPARE(out.result, std::optional<bool>(true));
        const auto& dev = central.device(_address);
        QCOMPARE(dev.image, image);
        QCOMPARE(dev.rejected_frames, 0);
        // A device update has no port or part number, yet the start request still has both fields,
        // filled with zeros.
        QCOMPARE(dev.start_part, QByteArray(5, '\0'));
        QCOMPARE(dev.start_port, 0);
        QList<SubCommand> subs;
        for (const auto& r : dev.requests) {
            subs << r.sub;
        }
        // 5000 bytes are cut into 2042, 2042 and 916, hence three data requests between the start
        // and the reboot.
        QCOMPARE(subs, (QList<SubCommand>{SubCommand::Init, SubCommand::Start, SubCommand::Data, SubCommand::Data,
                                          SubCommand::Data, SubCommand::Reboot}));
        QVERIFY(dev.rebooted);
        // An update that ends normally disables notifications once and then closes the link once;
        // the reboot request alone does not end the connection in this scenario.
        QCOMPARE(dev.notifications_disabled, 1);
        QCOMPARE(dev.closes, 1);
        QVERIFY(!dev.link_up);
        QVERIFY2(in_order(out.log, {QStringLiteral("Connecting to %1\u2026").arg(_address),
                                    QStringLiteral("Connected"), QStringLiteral("Start Update"),
                                    QStringLiteral("Uploading firmware\u2026"),
                                    QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026")}),
                 qPrintable(out.log.join(QLatin1Char('\n'))));
        // One report before any frame, then one per acknowledged frame: 2042, 4084 and 5000 bytes
        // of 5000. Both sides do the same divisions.
        QCOMPARE(out.progress, (QList<double>{0.0, 2042.0 / 5000, 4084.0 / 5000, 1.0}));
    }

    void sensor_update_sends_port_and_part_number() {
        SimulatedCentral central;
        // Exactly two sensor frames of 506 bytes, the size at which a wrong end condition would
        // send a further, empty frame.
        const QByteArray image = random_image(1012);
        const Outcome out = _run(central, _params(_write_image(image), true));
        QCOMPARE(out.result, std::optional<bool>(true));
        const auto& dev = central.device(_address);
        QCOMPARE(dev.image, image);
        QCOMPARE(dev.start_port, 3);
        QCOMPARE(dev.start_part, QByteArray::fromHex("1F0A33B702"));
        // Two frames of 506 image bytes (517 bytes on the wire: 240 + 240 + 37), and no empty third.
        QCOMPARE(dev.write_sizes, (QList<int>{7, 13, 240, 240, 37, 240, 240, 37, 7}));
    }

    void full_device_frame_goes_in_240_byte_pieces() {
        SimulatedCentral central;
        const Outcome out = _run(central, _params(_write_image(random_image(2042))));
        QCOMPARE(out.result, std::optional<bool>(true));
        const QList<int> sizes = central.device(_address).write_sizes;
        // Skips the init and start writes. One full frame is 7 + 4 + 2042 = 2053 bytes, that is
        // eight pieces of 240 (1920) and a rest of 133.
        QCOMPARE(sizes.mid(2, 9), (QList<int>{240, 240, 240, 240, 240, 240, 240, 240, 133}));
        // Init and start, the nine pieces of the single data frame, and the reboot request. A
        // larger count would mean that an empty second frame had followed.
        QCOMPARE(sizes.size(), 2 + 9 + 1);
    }

    // The data step still happens once for an image without bytes, so the device gets the complete
    // sequence of init, start, data and reboot.
    void empty_image_sends_one_empty_frame() {
        SimulatedCentral central;
        const Outcome out = _run(central, _params(_write_image({}, QStringLiteral("empty.enc"))));
        QCOMPARE(out.result, std::optional<bool>(true));
        const auto& dev = central.device(_address);
        QCOMPARE(dev.requests.size(), 4);
        QCOMPARE(dev.requests[2].sub, SubCommand::Data);
        // Four zero bytes are the offset 0 with no image bytes behind it.
        QCOMPARE(dev.requests[2].params, QByteArray(4, '\0'));
        // The report before the frame and the one after it are both 0 of 0, so the fraction never
        // reaches 1.0 for an empty image.
        QCOMPARE(out.progress, (QList<double>{0.0, 0.0}));
    }

    // Before connecting, the run names the image, its size and its SHA-256 (as sha256sum prints it).
    void image_line_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("line");
        QTest::newRow("three bytes") << QStringLiteral("fw.enc") << QByteArray("abc")
                                     << QStringLiteral("Image: fw.enc, 3 bytes, SHA-256 "
                                                       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("empty") << QStringLiteral("empty.enc") << QByteArray()
                               << QStringLiteral("Image: empty.enc, 0 bytes, SHA-256 "
                                                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        // With chained QString::arg() calls, a "%2" that came in with the file name would be taken
        // for the next placeholder, and the byte count would end up inside the name. This row
        // fails if the line is put together that way.
        QTest::newRow("a name with %2 in it, kept as it is")
            << QStringLiteral("v1 100%2.enc") << QByteArray("ORVI\n")
            << QStringLiteral("Image: v1 100%2.enc, 5 bytes, SHA-256 "
                              "eeef8cd89612b29728d953843f2e4d794b7f7f6cc35049cef8b122dd0ca93b0b");
    }
    void image_line() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, line);
        SimulatedCentral central;
        const Outcome out = _run(central, _params(_write_image(content, name)));
        QCOMPARE(out.result, std::optional<bool>(true));
        const qsizetype at = out.log.indexOf(line);
        // Checked before the index is used, and prints the whole log on failure, since the
        // difference is usually in a single character of the line.
        QVERIFY2(at >= 0, qPrintable(out.log.join(QLatin1Char('\n'))));
        // One image line per run, whatever its text; the next check then pins its place directly
        // before the connection attempt.
        QCOMPARE(out.log.filter(QStringLiteral("Image: ")).size(), 1);
        // value() returns an empty string when nothing follows the image line, so a log that stops
        // there fails the comparison and does not index past the end.
        QCOMPARE(out.log.value(at + 1), QStringLiteral("Connecting to %1\u2026").arg(_address));
    }

    // Both values would end a sensor run: 999 does not fit the port's single byte and "xyz" is not
    // 5 bytes long. For a device update they are neither checked nor sent.
    void device_start_request_ignores_port_and_part() {
        SimulatedCentral central;
        UpdateParams p = _params(_write_image(random_image(10)));
        p.sensor_port = 999;
        p.sensor_part = "xyz";
        const Outcome out = _run(central, p);
        QCOMPARE(out.result, std::optional<bool>(true));
        // Request 1 is the start request, after the init request at 0. Its six parameter bytes are
        // one for the port and five for the part number.
        QCOMPARE(central.device(_address).requests[1].params, QByteArray(6, '\0'));
    }

    // A notification that does not advance the transfer releases the sender, which sends the
    // frame at the same offset again; the image still arrives whole.
    void ignored_notification_resends_the_same_frame_data() {
        QTest::addColumn<SimFault>("fault");
        QTest::newRow("04/05 notice") << SimFault::Notice;
        QTest::newRow("payload shorter than 7 bytes") << SimFault::ShortPayload;
    }
    void ignored_notification_resends_the_same_frame() {
        QFETCH(SimFault, fault);
        SimulatedCentral central;
        // The last argument is the frame the fault applies to, counted from 0, so the second data
        // frame gets the notification that does not count as an acknowledgement.
        central.set_scenario(_fast(SimulatedScenario::with_fault(SimStep::Data, fault, 1)));
        const QByteArray image = random_image(1012);
        const Outcome out = _run(central, _params(_write_image(image), true));
        QCOMPARE(out.result, std::optional<bool>(true));
        const auto& dev = central.device(_address);
        // Init and start, three data sends for an image of two frames, and the reboot.
        QCOMPARE(dev.requests.size(), 2 + 3 + 1);
        QCOMPARE(dev.requests[3].params, dev.requests[4].params); // frame at offset 506, twice
        QCOMPARE(dev.image, image);
    }

    // Shows that resending is bounded: a device that answers each send with a notice would
    // otherwise keep the run going without end.
    void device_that_never_takes_a_frame() {
        SimulatedCentral central;
        SimulatedScenario scenario = _fast();
        // The frame number in a fault counts sends, not offsets, so each repeat of the same frame
        // needs its own entry. The 39 entries outlast the 20 attempts, so the run gives up before
        // the scripted notices run out.
        for (int frame = 1; frame < 40; ++frame) { // frame 0 is taken; every send after it gets a notice
            scenario.faults.append({SimStep::Data, SimFault::Notice, frame, 0});
        }
        central.set_scenario(scenario);
        const Outcome out = _run(central, _params(_write_image(random_image(1500)), true));
        QCOMPARE(out.result, std::optional<bool>(false));
        QVERIFY2(in_order(out.log, {QStringLiteral("The device did not take the data frame at offset 506 after 20 attempts"),
                                    QStringLiteral("Did not reach REBOOT state")}),
                 qPrintable(out.log.join(QLatin1Char('\n'))));
        // The count also shows that no reboot request follows once the data phase has failed.
        QCOMPARE(central.device(_address).requests.size(), 2 + 1 + 20); // init, start, frame 0, 20 sends of frame 1
    }

    void missing_or_unreadable_file_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << QStringLiteral("no-such.enc") << QStringLiteral("No such file or directory");
        QTest::newRow("directory") << QStringLiteral(".") << QStringLiteral("is a directory");
        // Opens, then fails to read (address 0 of the process is not mapped), even for root.
        QTest::newRow("read fails") << QStringLiteral("/proc/self/mem") << QStringLiteral("Input/output error");
    }
    void missing_or_unreadable_file() {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        SimulatedCentral central;
        // Names without a leading slash are looked up in the temporary directory, where "." is the
        // directory itself. An absolute path is passed on untouched, because
        // QTemporaryDir::filePath() accepts relative names only.
        const Outcome out = _run(central, _params(path.startsWith(QLatin1Char('/')) ? path : _dir.filePath(path)));
        QCOMPARE(out.result, std::optional<bool>(false));
        // The failure is the only line of the log: no image line and no connection attempt come
        // before or after it.
        QCOMPARE(out.log.size(), 1);
        QVERIFY2(out.log[0].startsWith(QStringLiteral("Failed to read FW file: ")), qPrintable(out.log[0]));
        QVERIFY2(out.log[0].contains(reason), qPrintable(out.log[0]));
        QCOMPARE(central.device(_address).connections, 0);
    }

    void large_image_is_read_whole_and_cut_in_order() {
        SimulatedCentral central;
        // The error status on the fourth data frame lets the test read a 32 MiB image without
        // sending all of it, which would take over sixteen thousand frames.
        central.set_scenario(SimulatedScenario::with_fault(SimStep::Data, SimFault::ErrorStatus, 3, 35));
        const QByteArray image = random_image(32 * 1024 * 1024);
        const Outcome out = _run(central, _params(_write_image(image, QStringLiteral("large.enc"))));
        QCOMPARE(out.result, std::optional<bool>(false)); // the device stops it at the fourth frame
        QVERIFY(out.log.contains(QStringLiteral("Error invalid FW image size")));
        // The device holds frames 0 to 2, 6126 bytes. The refused frame adds nothing to its image.
        QCOMPARE(central.device(_address).image, image.first(3 * 2042));
        QCOMPARE(out.progress.size(), 4); // 0.0, then one fraction per acknowledged frame
        QCOMPARE(out.progress.back(), 3.0 * 2042 / image.size());
    }

    // An image above the limit is refused before anything is connected, without reading it whole.
    void image_above_the_limit_is_refused_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        // Resizing an empty file sets its length without writing the contents, so large files cost
        // little time to make. The helper ends the program on failure because QVERIFY returns
        // without a value and so cannot be used in a lambda that returns a path.
        const auto sparse = [this](const char* name, qint64 size) {
            const QString path = _dir.filePath(QString::fromLatin1(name));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
                qFatal("cannot make %s", name);
            }
            return path;
        };
        // One byte over 32 MiB is shown as 32.1 and not 32.0, so the message does not seem to
        // contradict itself by refusing the very size it allows.
        QTest::newRow("one byte too many")
            << sparse("limit_plus_one.enc", orvi::update::MAX_IMAGE_BYTES + 1)
            << QStringLiteral("The image is 32.1 MiB; the updater sends images of up to 32 MiB.");
        QTest::newRow("100 MB") << sparse("hundred.enc", 100'000'000)
                                << QStringLiteral("The image is 95.4 MiB; the updater sends images of up to 32 MiB.");
        // A device file has no size to check first: it is read up to the limit, no further.
        QTest::newRow("endless device file")
            << QStringLiteral("/dev/zero")
            << QStringLiteral("The image is 32.1 MiB; the updater sends images of up to 32 MiB.");
    }
    void image_above_the_limit_is_refused() {
        QFETCH(QString, path);
        QFETCH(QString, message);
        SimulatedCentral central;
        const Outcome out = _run(central, _params(path));
        QCOMPARE(out.result, std::optional<bool>(false));
        // Comparing the whole log shows that the refusal comes before the image line with its
        // checksum.
        QCOMPARE(out.log, QStringList{message});
        QCOMPARE(central.device(_address).connections, 0);
    }

    // A link lost in the grace period normally counts as the device's reboot. Here the device has
    // already refused the image, and that answer must win, or a failed update would be reported as
    // done.
    void reboot_refused_then_link_dropped_is_a_failure() {
        SimulatedCentral central;
        SimulatedScenario scenario = SimulatedScenario::with_fault(SimStep::Reboot, SimFault::ErrorStatus, 0, 41);
        scenario.faults.append({SimStep::Grace, SimFault::LinkLoss, 0, 0});
        central.set_scenario(_fast(scenario));
        const Outcome out = _run(central, _params(_write_image(random_image(1500))));
        QVERIFY(out.finished);
        QCOMPARE(out.result, std::optional<bool>(false));
        QCOMPARE(out.log.back(), QStringLiteral("Invalid FW image CRC"));
        // The link is gone by the time the run ends, so there is nothing left to disable
        // notifications on.
        QCOMPARE(central.device(_address).notifications_disabled, 0);
    }

    // Each wait for the device ends because the reply (or the link's loss) woke it, not because a
    // timer came round; with reply_poll set, the run tests its condition on that cadence instead.
    void reply_wakes_the_waiting_run_data() {
        QTest::addColumn<int>("reply_poll_ms");
        QTest::newRow("woken by the reply") << 0;
        QTest::newRow("old cadence: polled") << 20;
    }
    void reply_wakes_the_waiting_run() {
        QFETCH(int, reply_poll_ms);
        SimulatedCentral central;
        SimulatedScenario scenario;
        scenario.reply_latency = 2ms; // the run is already waiting when each reply comes
        central.set_scenario(scenario);
        const QByteArray image = random_image(1500); // three sensor frames
        const Outcome out = _run(central, _params(_write_image(image), true), [&](orvi::update::RunLimits& l) {
            // Zero selects waking by the reply; a positive value selects polling at that interval.
            l.reply_poll = std::chrono::milliseconds(reply_poll_ms);
            l.connection_event = 1h; // a wait that passed its bound would hang the test, not pass it
            l.reply = 1h;
        });
        QCOMPARE(out.result, std::optional<bool>(true));
        QCOMPARE(central.device(_address).image, image);
        // The update cannot finish without these six waits. The checks below use the number as a
        // lower bound, so additional wakeups or polls do not fail the test.
        const int reply_waits = 1 + 2 + 3; // connection event, init, start, three data frames
        if (reply_poll_ms == 0) {
            QCOMPARE(out.waits.polls, 0);
            QVERIFY2(out.waits.wakeups >= reply_waits, qPrintable(QString::number(out.waits.wakeups)));
            // With a timer involved in any other wait this count would be higher than 1.
            QCOMPARE(out.waits.timeouts, 1); // only the reboot grace runs to its end
        } else {
            // The two modes exclude each other: a polling run counts no wakeups, as a woken run
            // counts no polls.
            QCOMPARE(out.waits.wakeups, 0);
            QVERIFY2(out.waits.polls >= reply_waits, qPrintable(QString::number(out.waits.polls)));
        }
    }

    void reply_poll_from_the_environment_data() {
        QTest::addColumn<QByteArray>("value"); // empty: unset
        QTest::addColumn<int>("poll_ms");
        QTest::addColumn<bool>("refused");
        QTest::newRow("unset") << QByteArray() << 0 << false;
        QTest::newRow("50 ms") << QByteArrayLiteral("50") << 50 << false;
        QTest::newRow("blanks around it") << QByteArrayLiteral(" 20 ") << 20 << false;
        QTest::newRow("0: woken by the reply") << QByteArrayLiteral("0") << 0 << false;
        // A refused value leaves the interval at its default of 0, so the run falls back to being
        // woken by the reply.
        QTest::newRow("negative") << QByteArrayLiteral("-5") << 0 << true;
        QTest::newRow("not a number") << QByteArrayLiteral("fast") << 0 << true;
    }
    void reply_poll_from_the_environment() {
        QFETCH(QByteArray, value);
        QFETCH(int, poll_ms);
        QFETCH(bool, refused);
        // Tells the row that leaves the variable unset apart from rows with a value; a
        // default-constructed QByteArray is null.
        if (value.isNull()) {
            qunsetenv("ORVI_REPLY_POLL_MS");
        } else {
            qputenv("ORVI_REPLY_POLL_MS", value);
        }
        orvi::update::RunLimits limits;
        const auto problem = orvi::update::apply_environment(limits);
        // Removed before the first check, because a failing QCOMPARE returns from the function at
        // once and would leave the variable set for the tests that follow.
        qunsetenv("ORVI_REPLY_POLL_MS");
        QCOMPARE(problem.has_value(), refused);
        if (problem) {
            // The message has to quote the refused value, so that the user can see what was read.
            QVERIFY2(problem->contains(QString::fromLatin1(value)), qPrintable(*problem));
        }
        QCOMPARE(limits.reply_poll, std::chrono::milliseconds(poll_ms));
    }

    // A link that drops while the run waits for a silent device ends the run at once, long before
    // its reply bound.
    void link_lost_during_a_wait_ends_it_at_once() {
        // Two tasks share one worker here: the update, stuck on an unanswered data frame, and a
        // second task that takes the link away under it.
        SimulatedCentral central;
        central.set_scenario(_fast(SimulatedScenario::with_fault(SimStep::Data, SimFault::Silence, 1)));
        orvi::AsyncWorker worker;
        LogCapture capture;
        auto updater = std::make_shared<FWUpdater>();
        // With a bound of an hour, a run that ends within the 10 s below can only have been ended
        // by the loss of the link.
        updater->limits.reply = 1h;
        auto run = worker.submit([&central, updater, p = _params(_write_image(random_image(5000)))]() {
            return updater->run_update(central, p);
        });
        // On the worker, where the simulator lives: drop the link once data frame 1 has gone out.
        auto drop = worker.submit([&central, address = _address]() -> QCoro::Task<> {
            // The fourth request is the data frame that gets no answer, so from then on the run is
            // waiting. The sleep hands the worker back to the update between looks; a loop without
            // it would keep the update from ever sending that frame.
            while (central.device(address).requests.size() < 4) { // init, start, data 0, data 1
                co_await QCoro::sleepFor(5ms);
            }
            central.shutdown();
        });
        QVERIFY2(wait_for(run, 10s), "the run kept waiting on a dropped link");
        QVERIFY(wait_for(drop));
        // A lost link is an error and not a plain false, in line with the "Device disconnected"
        // rows of the fault table.
        QVERIFY_THROWS_EXCEPTION(orvi::ble::BleError, run.result());
        QVERIFY(!central.device(_address).link_up);
    }

    // Four bytes in place of five. The start request has a fixed place for the part number, so the
    // run refuses the value itself; it logs the reason, returns false and still disables
    // notifications and closes the link.
    void sensor_part_number_of_wrong_length() {
        SimulatedCentral central;
        UpdateParams p = _params(_write_image(random_image(10)), true);
        p.sensor_part = QByteArray::fromHex("1F0A33B7");
        const Outcome out = _run(central, p);
        QCOMPARE(out.result, std::optional<bool>(false));
        QVERIFY(out.log.contains(QStringLiteral("Sensor Part Number must be 5 bytes")));
        const auto& dev = central.device(_address);
        QCOMPARE(dev.requests.size(), 1); // after the init step, before any start request
        QCOMPARE(dev.notifications_disabled, 1);
        QCOMPARE(dev.closes, 1);
    }

    // 256 is the first value that does not fit the port's one byte. Unlike a part number of the
    // wrong length, this raises an error, and the link must be closed on that path as well.
    void sensor_port_outside_a_byte_ends_with_an_error() {
        SimulatedCentral central;
        UpdateParams p = _params(_write_image(random_image(10)), true);
        p.sensor_port = 256;
        const Outcome out = _run(central, p);
        QVERIFY(!out.result.has_value());
        QVERIFY2(out.error.contains(QStringLiteral("256")), qPrintable(out.error));
        const auto& dev = central.device(_address);
        QCOMPARE(dev.requests.size(), 1);
        QCOMPARE(dev.closes, 1);
        QVERIFY(!dev.link_up);
    }

    // Every fault of the device or the link, at each step: the run ends (no hang), with false
    // after the reasons are logged or with an error; the link is closed every time.
    void faults_data() {
        QTest::addColumn<SimStep>("step");
        QTest::addColumn<SimFault>("fault");
        // The frame number matters for data steps only. The test sends 1500 bytes: a single frame
        // for a device, but 506, 506 and 488 for a sensor. Rows that put a fault on data frame 1
        // therefore have to set sensor, or the fault would never be reached.
        QTest::addColumn<int>("frame");
        // Status byte of an ErrorStatus fault; rows with other faults leave it at 0.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sensor");
        QTest::addColumn<QString>("outcome"); // "true", "false", or the error's text
        QTest::addColumn<QStringList>("logged");
        // In this table a run that returns false disables notifications first, while a run that
        // raises an error closes the link without doing so.
        QTest::addColumn<bool>("disabled"); // notifications disabled before closing

        const QString F = QStringLiteral("false");
        const QString LOST = QStringLiteral("Device disconnected");
        // Takes plain literals as UTF-8, which the ellipsis in some of the expected lines needs.
        auto l = [](std::initializer_list<const char*> lines) {
            QStringList out;
            for (const char* s : lines) {
                out << QString::fromUtf8(s);
            }
            return out;
        };

        QTest::newRow("start: sensor, invalid port state")
            << SimStep::Start << SimFault::ErrorStatus << 0 << 10 << true << F
            << l({"Error invalid Port State", "Device did not accept FW UPDATE START"}) << true;
        QTest::newRow("start: sensor, invalid part number")
            << SimStep::Start << SimFault::ErrorStatus << 0 << 11 << true << F
            << l({"Error invalid Part Number", "Device did not accept FW UPDATE START"}) << true;
        QTest::newRow("start: device, no SD card")
            << SimStep::Start << SimFault::ErrorStatus << 0 << 32 << false << F
            << l({"Error SD Card not available. Please insert an SD Card.", "Device did not accept FW UPDATE START"})
            << true;
        QTest::newRow("init: error status")
            << SimStep::Init << SimFault::ErrorStatus << 0 << 7 << false << F
            << l({"FW UPDATE error (idle): 7", "Did not enter INIT state"}) << true;
        // The same status 41 is worded differently in the reboot step further down, so the text
        // depends on the step as well as on the status.
        QTest::newRow("data frame 1: image CRC")
            << SimStep::Data << SimFault::ErrorStatus << 1 << 41 << true << F
            << l({"Error invalid FW image CRC", "Did not reach REBOOT state"}) << true;
        QTest::newRow("data frame 0: unknown status")
            << SimStep::Data << SimFault::ErrorStatus << 0 << 77 << true << F
            << l({"Error send FW image frame, error: 77", "Did not reach REBOOT state"}) << true;
        // An unreadable reply is reported as error 3, here and in the row for the connection
        // event; the run ends on it and does not send the frame again.
        QTest::newRow("data frame 0: garbage")
            << SimStep::Data << SimFault::Garbage << 0 << 0 << true << F
            << l({"Error send FW image frame, error: 3", "Did not reach REBOOT state"}) << true;
        QTest::newRow("reboot: image CRC") << SimStep::Reboot << SimFault::ErrorStatus << 0 << 41 << false << F
                                           << l({"Invalid FW image CRC"}) << true;
        // An 04/05 notice, then the real reply: passed over while the start reply is awaited; an error
        // before init; in the data phase the run sends the frame again (the matrix of the window
        // shows what the device then holds).
        QTest::newRow("init: notice before the acknowledgement")
            << SimStep::Init << SimFault::NoticeFirst << 0 << 0 << false << F
            << l({"FW UPDATE error (idle): 5", "Did not enter INIT state"}) << true;
        QTest::newRow("start: notice before the acknowledgement")
            << SimStep::Start << SimFault::NoticeFirst << 0 << 0 << true << QStringLiteral("true")
            << l({"Uploading firmware\u2026", "Firmware upload and validation complete. Rebooting device\u2026"}) << true;
        QTest::newRow("data frame 1: notice before the acknowledgement")
            << SimStep::Data << SimFault::NoticeFirst << 1 << 0 << true << QStringLiteral("true")
            << l({"Firmware upload and validation complete. Rebooting device\u2026"}) << true;

        QTest::newRow("connection event: never comes")
            << SimStep::ConnectionEvent << SimFault::Silence << 0 << 0 << false << F
            << l({"No connection event from the device within 0.2 s"}) << true;
        QTest::newRow("connection event: garbage first")
            << SimStep::ConnectionEvent << SimFault::Garbage << 0 << 0 << false << F
            << l({"FW UPDATE error (idle): 3", "Did not receive the connection event"}) << true;
        QTest::newRow("init: silence") << SimStep::Init << SimFault::Silence << 0 << 0 << false << F
                                       << l({"No reply to the init request within 0.2 s", "Did not enter INIT state"})
                                       << true;
        QTest::newRow("start: silence")
            << SimStep::Start << SimFault::Silence << 0 << 0 << true << F
            << l({"No reply to the start request within 0.2 s", "Device did not accept FW UPDATE START"}) << true;
        QTest::newRow("data frame 1: silence")
            << SimStep::Data << SimFault::Silence << 1 << 0 << true << F
            << l({"No reply to the data frame at offset 506 within 0.2 s", "Did not reach REBOOT state"}) << true;

        // The expected error contains the address, which is available here because initTestCase()
        // runs before the data functions.
        QTest::newRow("connect: silence") << SimStep::Connect << SimFault::Silence << 0 << 0 << false
                                          << QStringLiteral("Timed out connecting to %1").arg(_address) << QStringList()
                                          << false;
        QTest::newRow("enable notifications: link loss")
            << SimStep::EnableNotifications << SimFault::LinkLoss << 0 << 0 << false << LOST << QStringList() << false;
        QTest::newRow("enable notifications: fails")
            << SimStep::EnableNotifications << SimFault::WriteFails << 0 << 0 << false
            << QStringLiteral("Failed enabling notifications (GATT error)") << QStringList() << false;
        QTest::newRow("connection event: link loss")
            << SimStep::ConnectionEvent << SimFault::LinkLoss << 0 << 0 << false << LOST << QStringList() << false;
        QTest::newRow("init: link loss") << SimStep::Init << SimFault::LinkLoss << 0 << 0 << false << LOST
                                         << QStringList() << false;
        QTest::newRow("data frame 1: link loss")
            << SimStep::Data << SimFault::LinkLoss << 1 << 0 << true << LOST << QStringList() << false;
        QTest::newRow("data frame 1: write fails")
            << SimStep::Data << SimFault::WriteFails << 1 << 0 << true
            << QStringLiteral("Write to the device failed (GATT error)") << QStringList() << false;
        QTest::newRow("reboot: link loss") << SimStep::Reboot << SimFault::LinkLoss << 0 << 0 << false << LOST
                                           << QStringList() << false;
        // Once the device has confirmed the reboot request, a link it drops is its reboot.
        const QString T = QStringLiteral("true");
        // The second line marks success by a closed link. It is expected only where the loss
        // follows the confirmed reboot request; the "reboot: link loss" row, where no confirmation
        // came, expects an error.
        const QStringList REBOOTED = l({"Firmware upload and validation complete. Rebooting device\u2026",
                                        "The device closed the link to reboot"});
        QTest::newRow("grace second: link loss is the reboot")
            << SimStep::Grace << SimFault::LinkLoss << 0 << 0 << false << T << REBOOTED << false;
        QTest::newRow("disable notifications: link loss is the reboot")
            << SimStep::DisableNotifications << SimFault::LinkLoss << 0 << 0 << false << T << REBOOTED << false;
        // Disabling notifications after the grace is housekeeping: the device already holds the image.
        QTest::newRow("disable notifications: never completes")
            << SimStep::DisableNotifications << SimFault::Silence << 0 << 0 << false << T
            << l({"Could not disable notifications after the reboot request: Timed out disabling notifications"}) << false;
        QTest::newRow("disable notifications: fails")
            << SimStep::DisableNotifications << SimFault::WriteFails << 0 << 0 << false << T
            << l({"Could not disable notifications after the reboot request: Failed disabling notifications (GATT error)"})
            << false;
    }
    void faults() {
        QFETCH(SimStep, step);
        QFETCH(SimFault, fault);
        QFETCH(int, frame);
        QFETCH(int, status);
        QFETCH(bool, sensor);
        QFETCH(QString, outcome);
        QFETCH(QStringList, logged);
        QFETCH(bool, disabled);

        SimulatedCentral central;
        // The table keeps the status as an int; the values in use fit the single byte the device
        // sends.
        central.set_scenario(_fast(SimulatedScenario::with_fault(step, fault, frame, std::uint8_t(status))));
        const Outcome out = _run(central, _params(_write_image(random_image(1500)), sensor));
        QVERIFY2(out.finished, "the run did not end");
        // Any outcome other than these two words is the exact text of the error, and such a run
        // must not have returned a value.
        if (outcome == QLatin1String("false") || outcome == QLatin1String("true")) {
            QCOMPARE(out.result, std::optional<bool>(outcome == QLatin1String("true")));
        } else {
            QVERIFY(!out.result.has_value());
            QCOMPARE(out.error, outcome);
        }
        // Rows with an empty list place no demand on the log; the error text carries their
        // expectation.
        QVERIFY2(in_order(out.log, logged), qPrintable(out.log.join(QLatin1Char('\n'))));
        const auto& dev = central.device(_address);
        QCOMPARE(dev.notifications_disabled, disabled ? 1 : 0);
        QVERIFY(!dev.link_up);
        // Comparing the two counters covers the rows whose connection is never made as well as
        // those where it is: each opened link is closed once.
        QCOMPARE(dev.closes, dev.connections);
    }

    // A stop (Ctrl-C on the command line) stops the run at its next suspension point on its own,
    // without the link being dropped for it: nothing more is written, the reboot request included,
    // and the link is closed.
    void cancel_stops_the_run_data() {
        QTest::addColumn<double>("at");          // the progress report that cancels
        QTest::addColumn<int>("connections");
        QTest::addColumn<qsizetype>("image");    // image bytes the device took
        // The first progress report, 0 of 5000, comes before the connection attempt, so a stop
        // made there leaves the device untouched.
        QTest::newRow("before connecting") << 0.0 << 0 << qsizetype(0);
        QTest::newRow("after the first data frame") << 2042.0 / 5000 << 1 << qsizetype(2042);
        // All 5000 bytes are acknowledged, but the reboot request has not gone out. The stop must
        // hold it back, or the device would go on to install the image.
        QTest::newRow("after the last data frame") << 1.0 << 1 << qsizetype(5000);
    }

    void cancel_stops_the_run() {
        QFETCH(double, at);
        QFETCH(int, connections);
        QFETCH(qsizetype, image);
        SimulatedCentral central;
        Outcome out;
        LogCapture capture;
        orvi::AsyncWorker worker;
        auto updater = std::make_shared<FWUpdater>();
        std::stop_source stop;
        updater->progress_cb = [at, &stop](qint64 acknowledged, qint64 total) {
            // qFuzzyCompare works relative to the size of its arguments and is of no use when one
            // of them is 0. Adding 1 to both sides makes the first row, at 0.0, comparable; 2042
            // of 5000 becomes 1.4084 on both sides.
            if (qFuzzyCompare(double(acknowledged) / double(total) + 1, at + 1)) {
                stop.request_stop(); // on the run's thread, as the command line's signal handler does
            }
        };
        updater->limits.reply = 2s;
        auto future = worker.submit([&central, updater, params = _params(_write_image(random_image(5000))),
                                     token = stop.get_token()]() -> QCoro::Task<bool> {
            co_return co_await updater->run_update(central, params, token);
        });
        QVERIFY(wait_for(future));
        // run_update() reports a stop as an exception, so it cannot be mistaken for the false of a
        // failed update.
        QVERIFY_THROWS_EXCEPTION(orvi::update::UpdateCancelled, future.result());
        const auto& dev = central.device(_address);
        QCOMPARE(dev.connections, connections);
        QCOMPARE(dev.image.size(), image);
        QVERIFY(!dev.rebooted);
        QVERIFY(!dev.link_up);
        QCOMPARE(dev.closes, connections);
    }

    // A stop around the reboot request. Once its write has begun the device may have it, so the
    // reason says so; a device that answered it with success has taken the update, and the stop only
    // cuts the grace short. A refusal that has already come stays the outcome.
    void cancel_around_the_reboot_request_data() {
        QTest::addColumn<QString>("device"); // "answers" (success), "silent" (no answer), "refuses" (bad CRC)
        QTest::addColumn<QString>("when");   // "in the grace", "during the write"
        QTest::addColumn<QString>("ends");   // "done", "stopped", "failed"
        const auto s = [](const char* text) { return QString::fromUtf8(text); };
        QTest::newRow("answered with success: Done") << s("answers") << s("in the grace") << s("done");
        QTest::newRow("no answer yet") << s("silent") << s("in the grace") << s("stopped");
        QTest::newRow("the image refused") << s("refuses") << s("in the grace") << s("failed");
        QTest::newRow("while the request is being written") << s("answers") << s("during the write") << s("stopped");
    }

    // Uses run(), which returns the kind of end and its reason as a value, where run_update()
    // gives a bool or throws. The difference between stopped, failed and done is what this test is
    // about.
    void cancel_around_the_reboot_request() {
        QFETCH(QString, device);
        QFETCH(QString, when);
        QFETCH(QString, ends);
        SimulatedCentral central;
        SimulatedScenario scenario;
        if (device == QLatin1String("refuses")) {
            // The fault sits on the grace step, not on the reboot step, so that the refusal
            // arrives while the run is already in its grace period.
            scenario = SimulatedScenario::with_fault(SimStep::Grace, SimFault::ErrorStatus, 0, 41);
        } else if (device == QLatin1String("silent")) {
            scenario = SimulatedScenario::with_fault(SimStep::Reboot, SimFault::Silence);
        }
        scenario.write_latency = 20ms; // a write lasts long enough to be stopped in
        central.set_scenario(scenario);
        LogCapture capture;
        orvi::AsyncWorker worker;
        auto updater = std::make_shared<FWUpdater>();
        updater->limits.reboot_grace = 30s; // the simulated device keeps its link: the grace runs out
        std::stop_source stop;
        if (when == QLatin1String("in the grace")) {
            // On the last acknowledgement, a stop a moment later: the run is in its grace by then.
            updater->progress_cb = [stop](qint64 acknowledged, qint64 total) {
                if (acknowledged == total) {
                    QTimer::singleShot(300ms, [stop] { stop.request_stop(); });
                }
            };
        } else {
            // As the request goes out: the stop comes while its write is under way. (This sink
            // replaces the capture's.)
            orvi::set_log_sink([stop](const QString& line) {
                if (line.contains(QStringLiteral("Firmware upload and validation complete"))) {
                    // Requesting the stop directly in the sink would come before the write begins.
                    // A zero timer fires from the event loop, once the run has suspended in the
                    // write, which the 20 ms latency keeps open.
                    QTimer::singleShot(0, [stop] { stop.request_stop(); });
                }
            });
        }
        // Empties the sink on every way out of the function, including the early return of a
        // failed check, so that no later test calls a lambda left over from this one.
        const auto cleanup = qScopeGuard([] { orvi::set_log_sink({}); });
        auto future = worker.submit([&central, updater, params = _params(_write_image(random_image(3000))),
                                     token = stop.get_token()]() -> QCoro::Task<RunOutcome> {
            co_return co_await updater->run(central, params, std::nullopt, token);
        });
        QVERIFY(wait_for(future, 10s)); // far below the grace: the stop ended it
        const RunOutcome outcome = future.result();
        const auto& dev = central.device(_address);
        QVERIFY(!dev.link_up);
        // The flag records that the request arrived and not that the update succeeded: it is also
        // set in the row where the image is refused.
        QVERIFY(dev.rebooted); // the request reached the device in every row
        if (ends == QLatin1String("done")) {
            // Success was already answered when the stop came, so the outcome stays done and
            // carries no error.
            QVERIFY2(outcome.done(), qPrintable(outcome.reason));
            QVERIFY(!outcome.error);
        } else if (ends == QLatin1String("failed")) {
            QCOMPARE(outcome.end, RunEnd::Failed);
            QCOMPARE(outcome.reason, QStringLiteral("Invalid FW image CRC"));
        } else {
            QCOMPARE(outcome.end, RunEnd::Stopped);
            QCOMPARE(outcome.reason, QStringLiteral("Interrupted after the reboot request, before the device's answer"));
            // The link was closed because of the stop. Logging it as the device's own reboot would
            // claim a success that nobody confirmed.
            QVERIFY(!capture.contains(QStringLiteral("The device closed the link to reboot")));
        }
    }

    // A polling run (ORVI_REPLY_POLL_MS) is not kept waiting for its next poll by a stop, one that
    // comes from another thread included.
    void cancel_ends_a_long_poll() {
        SimulatedCentral central;
        central.set_scenario(_fast(SimulatedScenario::with_fault(SimStep::Init, SimFault::Silence)));
        LogCapture capture;
        orvi::AsyncWorker worker;
        auto updater = std::make_shared<FWUpdater>();
        // With an hour between polls, a stop that was noticed only at the next poll would run far
        // past the 10 s limit below.
        updater->limits.reply_poll = 1h;
        updater->limits.reply = 2h;
        std::stop_source stop;
        auto future = worker.submit([&central, updater, params = _params(_write_image(random_image(3000))),
                                     token = stop.get_token()]() -> QCoro::Task<bool> {
            co_return co_await updater->run_update(central, params, token);
        });
        // Waits in this thread until the worker has logged the connection, so that the stop cannot
        // come before the run has a link to close.
        QTRY_VERIFY(capture.contains(QStringLiteral("Connected")));
        QTest::qWait(300); // well into its first poll, for the connection event
        stop.request_stop(); // from this thread, not the run's
        QVERIFY(wait_for(future, 10s)); // far below one poll: the stop ended it
        QVERIFY_THROWS_EXCEPTION(orvi::update::UpdateCancelled, future.result());
        QVERIFY(!central.device(_address).link_up);
        QVERIFY(!central.device(_address).rebooted);
    }

    // The device's firmware version, read after connecting: logged when the device has one, one
    // line when the read fails, nothing otherwise; the update goes on in every case. The value is
    // the radio's: it cannot start a line or move a terminal's cursor, and it has a length bound.
    void firmware_version_data() {
        QTest::addColumn<QVariant>("revision"); // a QString, or nothing: no Device Information Service
        QTest::addColumn<QString>("read");      // "ok", "fails", "silent"
        QTest::addColumn<QString>("logged");    // the line, or empty for none
        const auto none = QVariant();
        QTest::newRow("a version") << QVariant(QStringLiteral("1.4.2")) << QStringLiteral("ok")
                                   << QStringLiteral("Device firmware: 1.4.2");
        QTest::newRow("no Device Information Service") << none << QStringLiteral("ok") << QString();
        QTest::newRow("the read fails") << QVariant(QStringLiteral("1.4.2")) << QStringLiteral("fails")
                                        << QStringLiteral("Could not read the device's firmware version: Could not read the "
                                                          "firmware version (GATT error)");
        QTest::newRow("the read never ends") << QVariant(QStringLiteral("1.4.2")) << QStringLiteral("silent")
                                             << QStringLiteral("Could not read the device's firmware version: Timed out "
                                                               "reading the firmware version");
        QTest::newRow("control characters") << QVariant(QStringLiteral("1.4\x1b[2J\r\nDone\u0085")) << QStringLiteral("ok")
                                            << QStringLiteral("Device firmware: 1.4\\x1b[2J\\r\\nDone\\u0085");
        // NULs that fill up the end of the value are dropped, not escaped.
        QTest::newRow("padded with NULs") << QVariant(QStringLiteral("2.0") + QString(3, QChar(0))) << QStringLiteral("ok")
                                          << QStringLiteral("Device firmware: 2.0");
        // 100 digits are cut to the first 64.
        QTest::newRow("longer than 64 characters") << QVariant(QString(100, u'9')) << QStringLiteral("ok")
                                                   << QStringLiteral("Device firmware: ") + QString(64, u'9');
    }
    void firmware_version() {
        QFETCH(QVariant, revision);
        QFETCH(QString, read);
        QFETCH(QString, logged);
        SimulatedCentral central;
        orvi::simulator::SimulatedFirmware firmware;
        // An invalid QVariant stands for a device without the service and becomes an empty
        // optional, which is different from a device whose version is an empty string.
        firmware.revision = revision.isValid() ? std::optional<QString>(revision.toString()) : std::nullopt;
        firmware.read_fails = read == QLatin1String("fails");
        firmware.read_silent = read == QLatin1String("silent");
        central.set_firmware(firmware);
        const QByteArray image = random_image(3000);
        // The shortened bound applies to the row whose read never ends; without it the test would
        // wait for the updater's default.
        const Outcome out = _run(central, _params(_write_image(image)),
                                 [](orvi::update::RunLimits& limits) { limits.firmware_read = 200ms; });
        QCOMPARE(out.result, std::optional<bool>(true));
        QCOMPARE(central.device(_address).image, image);
        const QStringList firmware_lines = out.log.filter(QRegularExpression(QStringLiteral("^(Device firmware|Could not read the device's firmware)")));
        // Collecting all lines about the firmware version and comparing the whole list also
        // catches a second line, or one where none is expected.
        QCOMPARE(firmware_lines, logged.isEmpty() ? QStringList() : QStringList{logged});
        if (!logged.isEmpty()) {
            QVERIFY(in_order(out.log, {QStringLiteral("Connected"), logged, QStringLiteral("Start Update")}));
        }
        // One attempt when the service exists, whether it succeeds or not, and none when it does
        // not; a failed read is not repeated.
        QCOMPARE(central.device(_address).firmware_reads, revision.isValid() ? 1 : 0);
    }

    void unknown_address_is_an_error() {
        SimulatedCentral central;
        UpdateParams p = _params(_write_image(random_image(10)));
        p.mac = QStringLiteral("00:11:22:33:44:55");
        const Outcome out = _run(central, p);
        QVERIFY(!out.result.has_value());
        // A run that never finished would have no result either, so the comparison of the text is
        // what shows the right error.
        QCOMPARE(out.error, QStringLiteral("Device 00:11:22:33:44:55 not found"));
    }

    // One updater and one central serve both runs, so the second run fails if the first leaves
    // state behind in the updater.
    void updater_can_run_again() {
        SimulatedCentral central;
        central.set_firmware(orvi::simulator::SimulatedFirmware::back_at_once()); // updated again at once
        const QByteArray image = random_image(3000);
        const QString path = _write_image(image);
        orvi::AsyncWorker worker;
        auto updater = std::make_shared<FWUpdater>();
        updater->limits.reboot_grace = 10ms;
        for (int i = 0; i < 2; ++i) {
            auto future = worker.submit([&central, updater, p = _params(path)]() -> QCoro::Task<bool> {
                co_return co_await updater->run_update(central, p);
            });
            QVERIFY(wait_for(future));
            QVERIFY(future.result());
        }
        // The simulated device appends what it receives and counts connections over the life of
        // its central, so two full updates leave the image twice and a count of 2.
        QCOMPARE(central.device(_address).image, image + image);
        QCOMPARE(central.device(_address).connections, 2);
    }
};

// Provides a main() with a QCoreApplication, so the tests have an event loop but need no display.
// The moc include after it is required because a class with Q_OBJECT is defined in a source file
// and not in a header.
QTEST_GUILESS_MAIN(TestUpdateRun)
#include "test_update_run.moc"
