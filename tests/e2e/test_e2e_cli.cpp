// End to end over D-Bus: the command line program as built, run as a child process on the private
// bus, through its real Qt Bluetooth backend against the fake BlueZ. What it prints and the exit
// status it ends with, checked against what the fake devices received.
#include "e2e_case.h"
#include "update/request.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "support/private_home.h"
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <optional>

using namespace orvi::e2e;
using orvi::update::DEVICE_BLOCK_SIZE;
using orvi::update::SENSOR_BLOCK_SIZE;

namespace {

#ifndef ORVI_CLI_PROGRAM
#error "ORVI_CLI_PROGRAM must name the built orvi-kaleo-update"
#endif

// Bound of a whole run of the program, to fail a hang; a run here takes a few seconds.
constexpr int RUN_BOUND_MS = 60000;
// The scan time the tests ask for: the fake shows its devices within 0.2 s.
const QString SCAN_SECONDS = QStringLiteral("1.5");

const QString UPLOADING = QStringLiteral("Uploading firmware\u2026");

// Where a run is when it is interrupted.
enum Stage { Transfer, Connecting, AwaitingReply };

const QRegularExpression
    RESULT_LINE(QStringLiteral(R"(^(\S+) (Done|Error) \d+\.\d s \d+\.\d KiB/s(?: - (.+))?$)"));
const QRegularExpression LOG_LINE(QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$)"));

// The one-line compact form of a JSON object line (keys sorted), or an empty string when the
// line is not one JSON object.
QString compact(const QString& line) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

// One run of orvi-kaleo-update: a child of the test, which inherits the private bus. Its log goes
// to a file of the test's folder, so that nothing is written into the user's data folder; a run
// still going when the object goes is killed.
class Cli {
public:
    Cli(const QStringList& arguments, const QString& folder) : log_file(folder + QStringLiteral("/cli.log")) {
        QFile::remove(log_file);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("ORVI_SIMULATOR")); // the real backend, whatever the caller's shell says
        env.remove(QStringLiteral("ORVI_REPLY_POLL_MS"));
        process.setProcessEnvironment(orvi::test::with_home(env, folder));
        process.setProgram(QStringLiteral(ORVI_CLI_PROGRAM));
        process.setArguments(arguments + QStringList{QStringLiteral("--log-file"), log_file});
        // A test started in the background of a script inherits Ctrl-C ignored, and the program
        // keeps a signal ignored; the tests send it one.
        process.setChildProcessModifier([] {
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
        });
        process.start();
    }

    // Waits until the log on standard error holds `text`; false if the program ended first.
    bool wait_for_log(const QString& text) {
        return QTest::qWaitFor(
                   [&] {
                       _read();
                       return log().contains(text) || process.state() == QProcess::NotRunning;
                   },
                   RUN_BOUND_MS) &&
               log().contains(text);
    }

    // Waits until the program has ended by itself; false on a hang or a crash.
    bool finish() {
        const bool ended = process.waitForFinished(RUN_BOUND_MS);
        _read();
        return ended && process.exitStatus() == QProcess::NormalExit;
    }

    void send(int signal_number) const { ::kill(pid_t(process.processId()), signal_number); }

    int status() const { return process.exitCode(); }

    // Standard output, line by line.
    QStringList results() const {
        QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.constLast().isEmpty())
            lines.removeLast();
        return lines;
    }

    // The messages of the log lines on standard error, without their time stamps.
    QStringList messages() const {
        QStringList found;
        for (const QString& line : log().split(QLatin1Char('\n'))) {
            const auto match = LOG_LINE.match(line);
            if (match.hasMatch())
                found << match.captured(1);
        }
        return found;
    }

    // What a failed check shows.
    QString transcript() const {
        return QStringLiteral("exit %1\n--- stdout\n%2--- stderr\n%3")
            .arg(process.exitCode())
            .arg(QString::fromUtf8(out), log());
    }

    // Standard error.
    QString log() const { return QString::fromUtf8(err); }

    QProcess process;
    QString log_file;
    QByteArray out;
    QByteArray err;

private:
    void _read() {
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
    }
};

} // namespace

class TestE2ECli : public E2ECase {
    Q_OBJECT

    // Runs the program to its end; false (with the transcript as a warning) on a hang, a crash, or
    // a sanitizer's report in a sanitizer build.
    bool run(Cli& cli) {
        if (!cli.finish()) {
            qWarning("The program did not end by itself:\n%s", qPrintable(cli.transcript()));
            return false;
        }
        const QString log = cli.log();
        if (log.contains(QLatin1String("Sanitizer")) || log.contains(QLatin1String("runtime error:"))) {
            qWarning("A sanitizer reported an error:\n%s", qPrintable(cli.transcript()));
            return false;
        }
        return true;
    }

    QStringList update_args(const QStringList& addresses) const {
        return QStringList{QStringLiteral("update")} + addresses +
               QStringList{QStringLiteral("--image"), image_path};
    }

    // A device the updater took the whole image to, and left with its link down.
    void check_updated(const QString& address, int block) {
        const DeviceRecord dev = record(address);
        QCOMPARE(dev.image, image);
        QCOMPARE(dev.subs(), update_subs(data_frames(image.size(), block)));
        QCOMPARE(dev.rejected, 0);
        QCOMPARE(dev.connects, 1);
        QVERIFY2(!dev.connected, "the link was left up");
        QCOMPARE(dev.disconnects, 1);
    }

private Q_SLOTS:
    // --- scanning ---

    // The ORVI devices only, in the window's words, or as JSON objects; nothing else on standard
    // output.
    void scan_lists_the_orvi_devices_data() {
        QTest::addColumn<bool>("json");
        QTest::addColumn<QStringList>("expected"); // the lines; JSON in its compact form, keys sorted
        QTest::newRow("as the window lists them")
            << false
            << QStringList{QStringLiteral("ORVI-E2E-1 [AA:BB:CC:00:00:01] - RSSI -55 dB"),
                           QStringLiteral("ORVI-E2E-2 [AA:BB:CC:00:00:02] ")};
        QTest::newRow("as JSON")
            << true
            << QStringList{
                   QStringLiteral(R"({"address":"AA:BB:CC:00:00:01","name":"ORVI-E2E-1","rssi":-55})"),
                   QStringLiteral(R"({"address":"AA:BB:CC:00:00:02","name":"ORVI-E2E-2","rssi":null})")};
    }
    void scan_lists_the_orvi_devices() {
        QFETCH(bool, json);
        QFETCH(QStringList, expected);
        QStringList args{QStringLiteral("scan"), QStringLiteral("--time"), SCAN_SECONDS};
        if (json)
            args << QStringLiteral("--json");
        Cli cli(args, dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
        QStringList lines = cli.results();
        if (json) {
            for (QString& line : lines) {
                const QString parsed = compact(line);
                QVERIFY2(!parsed.isEmpty(), qPrintable(QStringLiteral("not a JSON object: ") + line));
                line = parsed;
            }
        }
        QCOMPARE(lines, expected);
        QVERIFY2(cli.messages().contains(QStringLiteral("Scan found 2 device(s)")),
                 qPrintable(cli.transcript()));
        // The adapter is left as it was found: not discovering.
        const QStringList bluez = calls();
        QVERIFY2(bluez.lastIndexOf(QStringLiteral("StopDiscovery")) >
                     bluez.lastIndexOf(QStringLiteral("StartDiscovery")),
                 qPrintable(bluez.join(u',')));
    }

    // --- one device ---

    // The device gets the image byte for byte with the destination asked for, the program says Done
    // and takes the link down; the log goes to standard error with its time stamps, and to the file
    // named.
    void update_sends_the_whole_image_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("start_port");
        QTest::addColumn<QByteArray>("start_part");
        QTest::newRow("device") << E2E_1 << QStringList() << DEVICE_BLOCK_SIZE << 0 << QByteArray(5, '\0');
        QTest::newRow("sensor on port 3, spaced part number")
            << E2E_2
            << QStringList{QStringLiteral("--sensor"), QStringLiteral("--port"), QStringLiteral("3"),
                           QStringLiteral("--part"), QStringLiteral("01 02 03 04 05")}
            << SENSOR_BLOCK_SIZE << 3 << QByteArray::fromHex("0102030405");
    }
    void update_sends_the_whole_image() {
        QFETCH(QString, address);
        QFETCH(QStringList, options);
        QFETCH(int, block);
        QFETCH(int, start_port);
        QFETCH(QByteArray, start_part);

        Cli cli(update_args({address}) + options, dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
        const QStringList results = cli.results();
        QCOMPARE(results.size(), 2);
        const auto line = RESULT_LINE.match(results[0]);
        QVERIFY2(line.hasMatch(), qPrintable(results[0]));
        QCOMPARE(line.captured(1), address);
        QCOMPARE(line.captured(2), QStringLiteral("Done"));
        QVERIFY2(!line.hasCaptured(3), qPrintable(results[0]));
        QCOMPARE(results[1], QStringLiteral("Summary: 1 done, 0 failed"));

        check_updated(address, block);
        if (QTest::currentTestFailed())
            return;
        const DeviceRecord dev = record(address);
        QCOMPARE(dev.start_port, start_port);
        QCOMPARE(spaced(dev.start_part), spaced(start_part));

        const QStringList messages = cli.messages();
        for (const QString& text :
             {QStringLiteral("Connecting to %1\u2026").arg(address), QStringLiteral("Connected"),
              QStringLiteral("Start Update"), UPLOADING,
              QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026")})
            QVERIFY2(messages.contains(text),
                     qPrintable(QStringLiteral("no log line \"%1\" in:\n%2").arg(text, cli.log())));
        QFile file(cli.log_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(QString::fromUtf8(file.readAll()).contains(UPLOADING), "the log file lacks the run");
    }

    // Qt reports no MTU on BlueZ: the log gives the one bluetoothd agreed on with the device (the
    // fake's 517), read from its characteristic once the link is up, once per connection.
    void att_mtu_logged() {
        Cli cli(update_args({E2E_1}), dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
        const QStringList messages = cli.messages();
        const QString line = QStringLiteral("%1: ATT MTU 517").arg(E2E_1);
        QVERIFY2(messages.count(line) == 1, qPrintable(cli.transcript()));
        QVERIFY2(messages.indexOf(line) > messages.indexOf(QStringLiteral("Connecting to %1\u2026").arg(E2E_1)),
                 qPrintable(cli.transcript()));
    }

    // Before each connection one line says which interval the link asks for. Here the helper is the
    // build's, and this machine's kernel has no Bluetooth (or the fake's adapter is not the
    // kernel's): the link runs at the default interval, and says why. --no-fast-link asks nothing.
    void fast_link_line_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("line"); // the line's start, after the address
        QTest::newRow("asked for") << QStringList{}
                                   << QStringLiteral("The link runs at the system's default connection interval (orvi-link-params: ");
        QTest::newRow("--no-fast-link") << QStringList{QStringLiteral("--no-fast-link")}
                                        << QStringLiteral("The link runs at the system's default connection interval "
                                                          "(the fast link is turned off)");
    }

    void fast_link_line() {
        QFETCH(QStringList, extra);
        QFETCH(QString, line);
        Cli cli(update_args({E2E_1}) + extra, dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
        const QStringList lines = cli.messages().filter(QStringLiteral("%1: ").arg(E2E_1) + line.section(u'(', 0, 0));
        QVERIFY2(lines.size() == 1 && lines.first().startsWith(QStringLiteral("%1: ").arg(E2E_1) + line),
                 qPrintable(cli.transcript()));
    }

    // --- the firmware version, and the return after the reboot ---

    // The device's firmware revision, read through BlueZ from the standard Device Information
    // Service, and with --verify the device's return: the device reboots as the fake models a
    // rebooting device (it stops advertising as it takes the reboot request; BlueZ keeps it listed
    // and holds a Connect until it advertises again, or drops it after a while, and a scan finds it
    // once it is back). With --verify the program connects once more, reads the revision, writes
    // nothing and closes; --expect-version requires the revision. A device that reports its old
    // version (or none) counts as back only once it was seen to go away: it restarts some time after
    // the request here, dropping its link (a device that restarted unseen cannot be told from one
    // that never did).
    void firmware_and_return_data() {
        QTest::addColumn<QString>("revision");     // empty: no Device Information Service
        QTest::addColumn<QString>("after_update"); // empty: unchanged
        QTest::addColumn<int>("back_after_ms");    // from the end of the update's link; negative: never
        QTest::addColumn<QString>("restart");      // ms after the request, "never"; empty: as the link ends
        QTest::addColumn<QString>("read_fault");   // a fault of the revision's read; empty for none
        QTest::addColumn<QStringList>("options");  // after the image
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("result");     // the device's result line, times hidden (times_hidden)
        QTest::addColumn<QStringList>("logged"); // log lines, times hidden; those about the firmware first
        QTest::addColumn<int>("connects");       // links the device saw: the update's, and the check's
        QTest::addColumn<int>("removals");       // times BlueZ dropped the device meanwhile; -1: not checked

        const QString verify = QStringLiteral("--verify"), expect = QStringLiteral("--expect-version");
        const QString v142 = QStringLiteral("1.4.2"), v150 = QStringLiteral("1.5.0");
        const QString waiting = QStringLiteral("Waiting for the device to come back\u2026");
        const QString done = E2E_1 + QStringLiteral(" Done T s S KiB/s"),
                      error = E2E_1 + QStringLiteral(" Error T s S KiB/s");

        QTest::newRow("back with the version expected")
            << v142 << v150 << 500 << QString() << QString() << QStringList{expect, v150} << 0
            << done + QStringLiteral(", firmware 1.4.2 \u2192 1.5.0, back after B s")
            << QStringList{QStringLiteral("Device firmware: 1.4.2"), waiting,
                           QStringLiteral("The device is back after B s (firmware 1.5.0)")}
            << 2 << 0;
        QTest::newRow("back with its old version under --expect-version")
            << v142 << QString() << 500 << QStringLiteral("200") << QString() << QStringList{expect, v150} << 1
            << error +
                   QStringLiteral(", firmware 1.4.2 \u2192 1.4.2, back after B s - The device came back with "
                                  "firmware 1.4.2, not 1.5.0")
            << QStringList{QStringLiteral("Device firmware: 1.4.2"), waiting,
                           QStringLiteral("The device is back after B s (firmware 1.4.2, unchanged)")}
            << 2 << 0;
        QTest::newRow("away longer than BlueZ keeps it: dropped, and found again by a scan")
            << v142 << v150 << 4500 << QString() << QString() << QStringList{verify, expect, v150} << 0
            << done + QStringLiteral(", firmware 1.4.2 \u2192 1.5.0, back after B s")
            << QStringList{QStringLiteral("Device firmware: 1.4.2"), waiting,
                           QStringLiteral("The device is back after B s (firmware 1.5.0)")}
            << 2 << 1;
        QTest::newRow("never back: an error once --verify-time has passed")
            << v142 << v150 << -1 << QString() << QString()
            << QStringList{verify, QStringLiteral("--verify-time"), QStringLiteral("2")} << 1
            << error + QStringLiteral(
                           ", firmware 1.4.2 - The device did not come back within 2 s after its reboot")
            << QStringList{QStringLiteral("Device firmware: 1.4.2"), waiting,
                           QStringLiteral("The device has not come back within 2 s")}
            << 1 << -1;
        // Still up on its old version when the check reaches it: the check holds the link until the
        // device drops it to restart, and takes its return after that.
        QTest::newRow("a late restart: back on the new version once it has gone and returned")
            << v142 << v150 << 1000 << QStringLiteral("2500") << QString() << QStringList{expect, v150} << 0
            << done + QStringLiteral(", firmware 1.4.2 \u2192 1.5.0, back after B s")
            << QStringList{QStringLiteral("Device firmware: 1.4.2"), waiting,
                           QStringLiteral("The device is back after B s (firmware 1.5.0)")}
            << 3 << 0;
        QTest::newRow("it takes the reboot request and never restarts")
            << v142 << v150 << 500 << QStringLiteral("never") << QString()
            << QStringList{verify, QStringLiteral("--verify-time"), QStringLiteral("3")} << 1
            << error + QStringLiteral(", firmware 1.4.2 - The device did not restart after the reboot request")
            << QStringList{QStringLiteral("Device firmware: 1.4.2"), waiting,
                           QStringLiteral("The device did not restart after the reboot request")}
            << 2 << 0;
        QTest::newRow("no Device Information Service: back is enough for --verify")
            << QString() << QString() << 500 << QStringLiteral("200") << QString() << QStringList{verify} << 0
            << done + QStringLiteral(", back after B s")
            << QStringList{waiting, QStringLiteral("The device is back after B s")} << 2 << 0;
        QTest::newRow("no Device Information Service: --expect-version is not met")
            << QString() << QString() << 500 << QStringLiteral("200") << QString() << QStringList{expect, v150} << 1
            << error + QStringLiteral(", back after B s - The device does not report its firmware version")
            << QStringList{waiting, QStringLiteral("The device is back after B s")} << 2 << 0;
        QTest::newRow("control characters in the revision, escaped")
            << QStringLiteral("1.4.2\r\n\x1b[2J") << v150 << 500 << QString() << QString() << QStringList() << 0
            << done + QStringLiteral(", firmware 1.4.2\\r\\n\\x1b[2J")
            << QStringList{QStringLiteral("Device firmware: 1.4.2\\r\\n\\x1b[2J")} << 1 << 0;
        QTest::newRow("the revision's read fails: one line, and the update goes on")
            << v142 << v150 << 500 << QString() << QStringLiteral("error") << QStringList() << 0 << done
            << QStringList{QStringLiteral(
                   "Could not read the device's firmware version: Could not read the firmware "
                   "version of AA:BB:CC:00:00:01: a read failed")}
            << 1 << 0;
    }
    void firmware_and_return() {
        QFETCH(QString, revision);
        QFETCH(QString, after_update);
        QFETCH(int, back_after_ms);
        QFETCH(QString, restart);
        QFETCH(QString, read_fault);
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QString, result);
        QFETCH(QStringList, logged);
        QFETCH(int, connects);
        QFETCH(int, removals);
        const auto text = [](const QString& t) {
            return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
        };
        QCOMPARE(control->set_firmware(E2E_1, text(revision), text(after_update),
                                       back_after_ms < 0
                                           ? std::nullopt
                                           : std::optional(std::chrono::milliseconds(back_after_ms))),
                 QString());
        if (!restart.isEmpty())
            QCOMPARE(control->set_restart(E2E_1, restart == QLatin1String("never")
                                                     ? std::nullopt
                                                     : std::optional(std::chrono::milliseconds(restart.toInt()))),
                     QString());
        if (!read_fault.isEmpty())
            QCOMPARE(control->add_fault(E2E_1, QStringLiteral("read"), read_fault), QString());
        const bool verifying = !options.isEmpty();

        Cli cli(update_args({E2E_1}) + options, dir.path());
        QVERIFY(run(cli));
        QStringList messages;
        for (const QString& message : cli.messages())
            messages << times_hidden(message);

        // What holds whatever the revision: the update, the return and the links.
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.image, image);
        QCOMPARE(dev.subs(),
                 update_subs(data_frames(image.size(), DEVICE_BLOCK_SIZE))); // the check wrote nothing
        QCOMPARE(dev.rejected, 0);
        QCOMPARE(dev.connects, connects);
        QVERIFY2(!dev.connected, "the link was left up");
        QCOMPARE(dev.disconnects + dev.link_losses, connects); // every link closed, by the program or as the device restarted
        QCOMPARE(dev.link_losses, int(!restart.isEmpty() && restart != QLatin1String("never")));
        if (removals >= 0)
            QCOMPARE(dev.removals, removals);
        if (verifying)
            QCOMPARE(dev.away, back_after_ms < 0);
        if (revision.isEmpty()) // nothing is read from a device without the service
            QVERIFY2(!calls().contains(QStringLiteral("ReadValue")), qPrintable(calls().join(u',')));
        // The wait and the return, whatever the revision reported.
        for (const QString& line : logged) {
            if (!line.startsWith(QLatin1String("Waiting")) && !line.startsWith(QLatin1String("The device ")))
                continue;
            const QString stem = line.section(QStringLiteral(" (firmware"), 0, 0);
            QVERIFY2(std::any_of(messages.cbegin(), messages.cend(),
                                 [&](const QString& m) { return m.startsWith(stem); }),
                     qPrintable(QStringLiteral("no log line \"%1\" in:\n%2").arg(stem, cli.transcript())));
        }

        QVERIFY2(
            messages.contains(logged.first()),
            qPrintable(QStringLiteral("no log line \"%1\" in:\n%2").arg(logged.first(), cli.transcript())));
        for (const QString& line : logged)
            QVERIFY2(messages.contains(line),
                     qPrintable(QStringLiteral("no log line \"%1\" in:\n%2").arg(line, cli.transcript())));
        QVERIFY2(cli.status() == status, qPrintable(cli.transcript()));
        const QStringList results = cli.results();
        QCOMPARE(results.size(), 2);
        QCOMPARE(times_hidden(results[0]), result);
        QCOMPARE(results[1], status == 0 ? QStringLiteral("Summary: 1 done, 0 failed")
                                         : QStringLiteral("Summary: 0 done, 1 failed"));
    }

    // --- batches ---

    // Devices one after another, in the order given (or, with --all, the strongest signal first),
    // each to its end whatever the one before did unless --stop-on-error; a result per device
    // tried, then the summary, and the exit status of the whole.
    void batch_data() {
        QTest::addColumn<QStringList>("args");  // after "update"
        QTest::addColumn<QStringList>("fault"); // on E2E_1: step, fault, status; empty for none
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("outcomes"); // address and Done|Error, in the order printed
        QTest::addColumn<QString>("summary");      // JSON in its compact form, keys sorted
        QTest::addColumn<QStringList>("untried");  // devices never connected to

        const QString done1 = E2E_1 + QStringLiteral(" Done"), done2 = E2E_2 + QStringLiteral(" Done");
        const QString error1 = E2E_1 + QStringLiteral(" Error");
        const QStringList both{E2E_1, E2E_2};
        const QStringList refused{QStringLiteral("init"), QStringLiteral("error"), QStringLiteral("32")};
        const QString json = QStringLiteral("--json"), stop = QStringLiteral("--stop-on-error");

        QTest::newRow("two devices") << both << QStringList() << 0 << QStringList{done1, done2}
                                     << QStringLiteral("Summary: 2 done, 0 failed") << QStringList();
        QTest::newRow("two devices, as JSON")
            << both + QStringList{json} << QStringList() << 0 << QStringList{done1, done2}
            << QStringLiteral(R"({"summary":{"failed":0,"not_tried":0,"ok":2,"skipped":0}})") << QStringList();
        QTest::newRow("the first refuses, the second is still updated")
            << both << refused << 1 << QStringList{error1, done2}
            << QStringLiteral("Summary: 1 done, 1 failed") << QStringList();
        QTest::newRow("the first refuses, as JSON")
            << both + QStringList{json} << refused << 1 << QStringList{error1, done2}
            << QStringLiteral(R"({"summary":{"failed":1,"not_tried":0,"ok":1,"skipped":0}})") << QStringList();
        QTest::newRow("the first refuses, --stop-on-error ends the batch")
            << both + QStringList{stop} << refused << 1 << QStringList{error1, E2E_2 + QStringLiteral(" Not tried")}
            << QStringLiteral("Summary: 0 done, 1 failed, 1 not tried") << QStringList{E2E_2};
        QTest::newRow("the first refuses, --stop-on-error, as JSON: an object for the device not tried")
            << both + QStringList{stop, json} << refused << 1 << QStringList{error1, E2E_2 + QStringLiteral(" Not tried")}
            << QStringLiteral(R"({"summary":{"failed":1,"not_tried":1,"ok":0,"skipped":0}})") << QStringList{E2E_2};
        QTest::newRow("--all: every ORVI device, the known signal first")
            << QStringList{QStringLiteral("--all"), QStringLiteral("--time"), SCAN_SECONDS} << QStringList()
            << 0 << QStringList{done1, done2} << QStringLiteral("Summary: 2 done, 0 failed") << QStringList();
    }
    void batch() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, fault);
        QFETCH(int, status);
        QFETCH(QStringList, outcomes);
        QFETCH(QString, summary);
        QFETCH(QStringList, untried);
        if (!fault.isEmpty())
            QCOMPARE(control->add_fault(E2E_1, fault[0], fault[1], 0, fault[2].toInt()), QString());

        const bool json = args.contains(QStringLiteral("--json"));
        Cli cli(update_args(args), dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == status, qPrintable(cli.transcript()));
        QStringList results = cli.results();
        QVERIFY2(!results.isEmpty(), qPrintable(cli.transcript()));
        QString last = results.takeLast();
        QStringList seen;
        for (const QString& line : results) {
            if (json) {
                const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
                QVERIFY2(o.value(QStringLiteral("address")).isString() &&
                             o.value(QStringLiteral("ok")).isBool() &&
                             o.value(QStringLiteral("seconds")).isDouble() &&
                             o.value(QStringLiteral("bytes")).isDouble(),
                         qPrintable(QStringLiteral("not a device's result: ") + line));
                const bool ok = o.value(QStringLiteral("ok")).toBool();
                // A success has no error, a failure says why; a success counts every byte of the image.
                QVERIFY2(ok ? o.value(QStringLiteral("error")).isNull()
                            : !o.value(QStringLiteral("error")).toString().isEmpty(),
                         qPrintable(line));
                if (ok)
                    QCOMPARE(o.value(QStringLiteral("bytes")).toInteger(), image.size());
                const bool not_tried = o.value(QStringLiteral("not_tried")).toBool();
                // Without --adapter, the system's default adapter as BlueZ names it; a device the
                // batch never started went through none.
                QCOMPARE(o.value(QStringLiteral("adapter")),
                         not_tried ? QJsonValue(QJsonValue::Null) : QJsonValue(QStringLiteral("hci0")));
                seen << o.value(QStringLiteral("address")).toString() +
                            (ok ? QStringLiteral(" Done") : not_tried ? QStringLiteral(" Not tried") : QStringLiteral(" Error"));
            } else if (line.endsWith(QStringLiteral(" Not tried"))) {
                seen << line;
            } else {
                const auto match = RESULT_LINE.match(line);
                QVERIFY2(match.hasMatch(), qPrintable(QStringLiteral("not a device's result: ") + line));
                QVERIFY2((match.captured(2) == QLatin1String("Error")) == match.hasCaptured(3),
                         qPrintable(line));
                seen << match.captured(1) + QLatin1Char(' ') + match.captured(2);
            }
        }
        QVERIFY2(seen == outcomes, qPrintable(cli.transcript()));
        QCOMPARE(json ? compact(last) : last, summary);

        for (const QString& outcome : outcomes) {
            const QString address = outcome.section(QLatin1Char(' '), 0, 0);
            if (outcome.endsWith(QLatin1String(" Done"))) {
                check_updated(address, DEVICE_BLOCK_SIZE);
                if (QTest::currentTestFailed())
                    return;
            } else if (outcome.endsWith(QLatin1String(" Error"))) {
                // Refused at the first request: nothing more was sent, and the link is down.
                const DeviceRecord dev = record(address);
                QCOMPARE(dev.subs(), QList<int>{INIT});
                QVERIFY2(!dev.connected, "the link was left up");
            }
        }
        for (const QString& address : untried)
            QCOMPARE(record(address).connects, 0);
    }

    // --- several devices at once, over two adapters ---

    // Three devices, two at a time on each of two adapters, named by name and by address: every
    // image byte for byte, every link closed, both adapters used, each line of a run naming its
    // device.
    void parallel_batch_over_two_adapters() {
        QCOMPARE(control->add_adapter(), QString());
        const QString third = QStringLiteral("AA:BB:CC:00:00:03"); // speaks the protocol, not listed by a scan
        Cli cli(update_args({E2E_1, E2E_2, third}) +
                    QStringList{QStringLiteral("--parallel"), QStringLiteral("2"), QStringLiteral("--adapter"),
                                QStringLiteral("hci0"), QStringLiteral("--adapter"), QStringLiteral("00:1a:7d:da:71:14"),
                                QStringLiteral("--json")},
                dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
        const QStringList results = cli.results();
        QCOMPARE(results.size(), 4);
        QSet<QString> adapters;
        QSet<QString> devices;
        for (const QString& line : results.mid(0, 3)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            QVERIFY2(o.value(QStringLiteral("ok")).toBool(), qPrintable(cli.transcript()));
            devices << o.value(QStringLiteral("address")).toString();
            adapters << o.value(QStringLiteral("adapter")).toString();
        }
        QCOMPARE(devices, (QSet<QString>{E2E_1, E2E_2, third}));
        QCOMPARE(adapters, (QSet<QString>{QStringLiteral("hci0"), QStringLiteral("hci1")}));
        QCOMPARE(compact(results[3]), QStringLiteral(R"({"summary":{"failed":0,"not_tried":0,"ok":3,"skipped":0}})"));
        for (const QString& address : std::as_const(devices)) {
            check_updated(address, DEVICE_BLOCK_SIZE);
            if (QTest::currentTestFailed())
                return;
        }
        for (const QString& message : cli.messages()) {
            if (message.endsWith(QLatin1String("Connected")))
                QVERIFY2(message.contains(QRegularExpression(QStringLiteral("^AA:BB:CC:00:00:0\\d: Connected$"))),
                         qPrintable(message));
        }
    }

    // A scan on both adapters at once lists each device once, with the strongest signal either
    // adapter heard.
    void scan_over_two_adapters() {
        QCOMPARE(control->add_adapter({{E2E_1, -40}, {E2E_2, -65}}), QString());
        Cli cli({QStringLiteral("scan"), QStringLiteral("--time"), SCAN_SECONDS, QStringLiteral("--json"),
                 QStringLiteral("--adapter"), QStringLiteral("hci0"), QStringLiteral("--adapter"), QStringLiteral("hci1")},
                dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
        QStringList lines = cli.results();
        for (QString& line : lines)
            line = compact(line);
        QCOMPARE(lines, (QStringList{QStringLiteral(R"({"address":"AA:BB:CC:00:00:01","name":"ORVI-E2E-1","rssi":-40})"),
                                     QStringLiteral(R"({"address":"AA:BB:CC:00:00:02","name":"ORVI-E2E-2","rssi":-65})")}));
        // Both adapters scanned, and were left as they were found.
        const QStringList bluez = calls();
        QCOMPARE(bluez.count(QStringLiteral("StartDiscovery")), 2);
        QCOMPARE(bluez.count(QStringLiteral("StopDiscovery")), 2);
    }

    // A station's tray: 32 devices both adapters hear, --all, 4 at once on each. A device may go to
    // any adapter that heard it, the least busy first: the first 8 of the batch (the strongest
    // signal first: ORVI-E2E-1, then the others in the order heard, ORVI-E2E-2 and its unknown
    // strength last) all start before any can end, and so 4 on each adapter, however long each
    // update then takes. hci1 hears the tray as hci0 does, or a dB stronger for most of it.
    void tray_over_two_adapters_data() {
        QTest::addColumn<int>("stronger_on_hci1"); // of the added devices, from the first
        QTest::newRow("the same signal on both") << 0;
        QTest::newRow("hci1 a dB stronger for 28 of them") << 28;
    }
    void tray_over_two_adapters() {
        QFETCH(int, stronger_on_hci1);
        constexpr int added_rssi = -58; // as the fake's added devices are heard (BENCH_RSSI)
        constexpr int parallel = 4;
        QStringList added;
        QCOMPARE(control->add_devices(30, added), QString());
        QVariantMap rssi;
        for (const QString& address : added.first(stronger_on_hci1))
            rssi.insert(address, added_rssi + 1);
        QCOMPARE(control->add_adapter(rssi), QString());
        Cli cli({QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--time"), SCAN_SECONDS,
                 QStringLiteral("--image"), image_path, QStringLiteral("--adapter"), QStringLiteral("hci0"),
                 QStringLiteral("--adapter"), QStringLiteral("hci1"), QStringLiteral("--parallel"),
                 QString::number(parallel), QStringLiteral("--json")},
                dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
        QStringList results = cli.results();
        QVERIFY2(!results.isEmpty(), qPrintable(cli.transcript()));
        QCOMPARE(compact(results.takeLast()), QStringLiteral(R"({"summary":{"failed":0,"not_tried":0,"ok":32,"skipped":0}})"));
        QHash<QString, QString> through;
        for (const QString& line : std::as_const(results)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            QVERIFY2(o.value(QStringLiteral("ok")).toBool(), qPrintable(line));
            through.insert(o.value(QStringLiteral("address")).toString(), o.value(QStringLiteral("adapter")).toString());
        }
        QCOMPARE(through.size(), 32);

        QHash<QString, int> first_fill;
        for (const QString& address : QStringList{E2E_1} + added.first(2 * parallel - 1))
            first_fill[through.value(address)] += 1;
        QHash<QString, int> tray;
        for (const QString& adapter : std::as_const(through))
            tray[adapter] += 1;
        qInfo("devices through hci0: %d, through hci1: %d", tray.value(QStringLiteral("hci0")),
              tray.value(QStringLiteral("hci1")));
        QCOMPARE(first_fill.value(QStringLiteral("hci0")), parallel);
        QCOMPARE(first_fill.value(QStringLiteral("hci1")), parallel);
    }

    // An adapter named that BlueZ does not have: status 3, a line naming it, nothing sent.
    void unknown_adapter() {
        Cli cli(update_args({E2E_1}) + QStringList{QStringLiteral("--adapter"), QStringLiteral("hci1")}, dir.path());
        QVERIFY(run(cli));
        QCOMPARE(cli.status(), 3);
        QVERIFY2(cli.log().contains(QStringLiteral("orvi-kaleo-update: No Bluetooth adapter 'hci1' on this computer.")),
                 qPrintable(cli.transcript()));
        QCOMPARE(record(E2E_1).connects, 0);
        QVERIFY(calls().isEmpty());
    }

    // --- no adapter ---

    // No Bluetooth adapter at all, or one switched off: status 3, for a scan and for an update, and
    // no device is connected to.
    void no_usable_adapter_data() {
        QTest::addColumn<QString>("adapter");
        QTest::addColumn<QStringList>("args");
        const QStringList scan{QStringLiteral("scan"), QStringLiteral("--time"), SCAN_SECONDS};
        const QStringList one{QStringLiteral("update"), E2E_1};
        const QStringList all{QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--time"),
                              SCAN_SECONDS};
        for (const QString& adapter : {QStringLiteral("absent"), QStringLiteral("off")}) {
            const QByteArray name = (adapter == QLatin1String("off") ? "switched off: " : "absent: ");
            QTest::newRow(name + "scan") << adapter << scan;
            QTest::newRow(name + "update an address") << adapter << one;
            QTest::newRow(name + "update --all") << adapter << all;
        }
    }
    void no_usable_adapter() {
        QFETCH(QString, adapter);
        QFETCH(QStringList, args);
        QCOMPARE(control->set_adapter(adapter), QString());
        if (args.first() == QLatin1String("update"))
            args << QStringLiteral("--image") << image_path;
        Cli cli(args, dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 3, qPrintable(cli.transcript()));
        QVERIFY2(!calls().contains(QStringLiteral("Connect")), qPrintable(calls().join(u',')));
    }

    // --retry through Qt Bluetooth: the link lost at the third data frame, the device is reached
    // again after the pause and takes the whole image from the start.
    void retry_after_a_lost_link() {
        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("data"), QStringLiteral("link_loss"), 2), QString());
        Cli cli(update_args({E2E_1, QStringLiteral("--retry"), QStringLiteral("1"), QStringLiteral("--json")}), dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
        const QStringList results = cli.results();
        QVERIFY2(results.size() == 2, qPrintable(cli.transcript()));
        const QJsonObject o = QJsonDocument::fromJson(results[0].toUtf8()).object();
        QVERIFY2(o.value(QStringLiteral("ok")).toBool(), qPrintable(results[0]));
        QCOMPARE(o.value(QStringLiteral("attempts")).toInt(), 2);
        QVERIFY2(cli.log().contains(QStringLiteral("Attempt 2 of 2")), qPrintable(cli.transcript()));
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.image, image); // byte-exact, from the start again
        QCOMPARE(dev.connects, 2);
        QVERIFY2(link_down(E2E_1), "the link was left up");
    }

    // --- the computer's side fails ---

    // An adapter switched off or taken away while a device on it waits for a reply (its links drop
    // first, as the kernel reports them before the adapter's state): that device fails with a
    // reason that names the adapter, and the devices still waiting go to the adapter left. With no
    // adapter left, the rest are not tried and the status is 3.
    void adapter_lost_mid_batch_data() {
        QTest::addColumn<QStringList>("adapters");
        QTest::addColumn<QString>("lost");   // the adapter, as the fake names it
        QTest::addColumn<QString>("state");  // off or absent
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("summary");
        const QStringList two{QStringLiteral("hci0"), QStringLiteral("hci1")};
        QTest::newRow("hci0 switched off, hci1 takes the rest")
            << two << QStringLiteral("hci0") << QStringLiteral("off") << 1
            << QStringLiteral(R"({"summary":{"failed":1,"not_tried":0,"ok":3,"skipped":0}})");
        QTest::newRow("hci1 went away, hci0 takes the rest")
            << two << QStringLiteral("hci1") << QStringLiteral("absent") << 1
            << QStringLiteral(R"({"summary":{"failed":1,"not_tried":0,"ok":3,"skipped":0}})");
        QTest::newRow("the only adapter switched off")
            << QStringList{QStringLiteral("hci0")} << QStringLiteral("hci0") << QStringLiteral("off") << 3
            << QStringLiteral(R"({"summary":{"failed":1,"not_tried":3,"ok":0,"skipped":0}})");
    }
    void adapter_lost_mid_batch() {
        QFETCH(QStringList, adapters);
        QFETCH(QString, lost);
        QFETCH(QString, state);
        QFETCH(int, status);
        QFETCH(QString, summary);
        QCOMPARE(control->add_adapter(), QString());
        QStringList more;
        QCOMPARE(control->add_devices(1, more), QString());
        const QStringList devices = QStringList{E2E_1, E2E_2, QStringLiteral("AA:BB:CC:00:00:03")} + more;
        // One device at a time per adapter, in order: the first on hci0, the second on hci1. The
        // one on the adapter to go waits for a reply that never comes; the others take a while.
        const QString stuck = devices[lost == QLatin1String("hci0") ? 0 : 1];
        QCOMPARE(control->add_fault(stuck, QStringLiteral("data"), QStringLiteral("silence"), 1), QString());
        QCOMPARE(control->set_latency(60, 10), QString());
        QStringList args = update_args(devices) + QStringList{QStringLiteral("--json")};
        for (const QString& adapter : adapters)
            args << QStringLiteral("--adapter") << adapter;
        Cli cli(args, dir.path());
        QVERIFY2(QTest::qWaitFor([&] { return record(stuck).subs().count(DATA) == 2; }, RUN_BOUND_MS),
                 qPrintable(cli.transcript()));
        QCOMPARE(control->set_adapter_state(lost, state), QString());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == status, qPrintable(cli.transcript()));

        const QString reason = QStringLiteral("The Bluetooth adapter %1 %2")
                                   .arg(lost, state == QLatin1String("off") ? QStringLiteral("was switched off")
                                                                            : QStringLiteral("went away"));
        const QStringList results = cli.results();
        QVERIFY2(results.size() == devices.size() + 1, qPrintable(cli.transcript()));
        for (const QString& line : results.mid(0, devices.size())) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            const QString address = o.value(QStringLiteral("address")).toString();
            if (address == stuck) {
                QCOMPARE(o.value(QStringLiteral("error")).toString(), reason);
            } else if (status == 1) {
                QVERIFY2(o.value(QStringLiteral("ok")).toBool(), qPrintable(line));
                // The lost adapter was busy with the stuck device until it went: all the others ran on
                // the one left.
                QVERIFY2(o.value(QStringLiteral("adapter")).toString() != lost, qPrintable(line));
                QCOMPARE(record(address).image, image);
            } else {
                QCOMPARE(o.value(QStringLiteral("error")).toString(), QStringLiteral("Not tried: the Bluetooth adapter could not be used"));
            }
        }
        QCOMPARE(compact(results.constLast()), summary);
        QVERIFY2(cli.messages().contains(stuck + QStringLiteral(": Update failed: ") + reason) ||
                     cli.messages().contains(QStringLiteral("Update failed: ") + reason),
                 qPrintable(cli.transcript()));
        for (const QString& address : devices)
            QVERIFY2(link_down(address), qPrintable(address + QStringLiteral(": the link was left up")));
    }

    // bluetoothd leaves the bus while the update waits for a reply: the run ends at once with that
    // reason (not at its 30 s reply bound). With --retry, the next attempt waits for the service to
    // come back and takes the whole image.
    void service_stops_mid_update_data() {
        QTest::addColumn<bool>("retry");
        QTest::newRow("no retry") << false;
        QTest::newRow("--retry 1, the service back after 1 s") << true;
    }
    void service_stops_mid_update() {
        QFETCH(bool, retry);
        QCOMPARE(control->add_fault(E2E_1, QStringLiteral("data"), QStringLiteral("silence"), 1), QString());
        QStringList args = update_args({E2E_1}) + QStringList{QStringLiteral("--json")};
        if (retry)
            args << QStringLiteral("--retry") << QStringLiteral("1");
        Cli cli(args, dir.path());
        QVERIFY2(QTest::qWaitFor([&] { return record(E2E_1).subs().count(DATA) == 2; }, RUN_BOUND_MS),
                 qPrintable(cli.transcript()));
        QElapsedTimer since_stop;
        since_stop.start();
        QCOMPARE(control->set_service(false), QString());
        if (retry) {
            QVERIFY2(cli.wait_for_log(QStringLiteral("Update failed: The Bluetooth service stopped")), qPrintable(cli.transcript()));
            QTest::qWait(1000);
            QCOMPARE(control->set_service(true), QString());
        }
        QVERIFY(run(cli));
        const QJsonObject o = QJsonDocument::fromJson(cli.results().value(0).toUtf8()).object();
        if (retry) {
            QVERIFY2(cli.status() == 0, qPrintable(cli.transcript()));
            QCOMPARE(o.value(QStringLiteral("attempts")).toInt(), 2);
            QCOMPARE(record(E2E_1).image, image);
            QVERIFY2(link_down(E2E_1), "the link was left up");
        } else {
            QVERIFY2(cli.status() == 1, qPrintable(cli.transcript()));
            QCOMPARE(o.value(QStringLiteral("error")).toString(), QStringLiteral("The Bluetooth service stopped"));
            // Well inside the 30 s the run waits for a reply.
            QVERIFY2(since_stop.elapsed() < 10000, qPrintable(QString::number(since_stop.elapsed())));
        }
    }

    // bluetoothd is not running at all: a scan and an update end at once with status 3 and a line
    // that says so.
    void service_not_running_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("scan") << QStringList{QStringLiteral("scan"), QStringLiteral("--time"), SCAN_SECONDS};
        QTest::newRow("update") << QStringList{QStringLiteral("update"), E2E_1, QStringLiteral("--image"), image_path};
        QTest::newRow("update --adapter hci0")
            << QStringList{QStringLiteral("update"), E2E_1, QStringLiteral("--image"), image_path, QStringLiteral("--adapter"),
                           QStringLiteral("hci0")};
    }
    void service_not_running() {
        QFETCH(QStringList, args);
        QCOMPARE(control->set_service(false), QString());
        Cli cli(args, dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 3, qPrintable(cli.transcript()));
        QVERIFY2(cli.log().contains(QStringLiteral("orvi-kaleo-update: The Bluetooth service (bluetoothd) is not running.")),
                 qPrintable(cli.transcript()));
    }

    // New firmware with another GATT layout: the device comes back from its reboot with one more
    // service and the ORVI characteristics under new paths, while BlueZ cached the old ones. The
    // check reads the new version, and a second update right after is Done, byte for byte.
    void gatt_layout_changes_with_the_firmware() {
        QCOMPARE(control->set_firmware(E2E_1, QStringLiteral("1.4.2"), QStringLiteral("1.5.0"), 300ms), QString());
        QCOMPARE(control->set_layout_change(E2E_1), QString());
        Cli verified(update_args({E2E_1}) + QStringList{QStringLiteral("--verify"), QStringLiteral("--expect-version"),
                                                        QStringLiteral("1.5.0"), QStringLiteral("--json")},
                     dir.path());
        QVERIFY(run(verified));
        QVERIFY2(verified.status() == 0, qPrintable(verified.transcript()));
        const QJsonObject o = QJsonDocument::fromJson(verified.results().value(0).toUtf8()).object();
        QCOMPARE(o.value(QStringLiteral("firmware_after")).toString(), QStringLiteral("1.5.0"));
        QVERIFY(link_down(E2E_1));
        // BlueZ now lists the added service where the ORVI service was.
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/org/bluez/hci0/dev_AA_BB_CC_00_00_01/service0012"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({QStringLiteral("org.bluez.GattService1"), QStringLiteral("UUID")});
        const QDBusMessage uuid = QDBusConnection::systemBus().call(get, QDBus::Block, 5000);
        QCOMPARE(uuid.arguments().value(0).value<QDBusVariant>().variant().toString(),
                 QStringLiteral("4051ed20-bf0a-4c74-8730-a48f4193fceb"));

        Cli again(update_args({E2E_1}), dir.path());
        QVERIFY(run(again));
        QVERIFY2(again.status() == 0, qPrintable(again.transcript()));
        QVERIFY(link_down(E2E_1));
        const DeviceRecord dev = record(E2E_1);
        QCOMPARE(dev.image, image);
        QCOMPARE(dev.rejected, 0);
    }

    // --- input that cannot be sent ---

    // Status 2, and no device is looked for or asked anything.
    void bad_input_sends_nothing_data() {
        QTest::addColumn<QStringList>("options"); // after the address
        QTest::addColumn<QString>("message");
        QTest::newRow("no such image")
            << QStringList{QStringLiteral("--image"), QStringLiteral("/nonexistent/fw.enc")}
            << QStringLiteral("does not exist");
        QTest::newRow("port out of range")
            << QStringList{QStringLiteral("--sensor"), QStringLiteral("--port"), QStringLiteral("256")}
            << QStringLiteral("--port takes a whole number from 0 to 255");
        QTest::newRow("part number too short")
            << QStringList{QStringLiteral("--sensor"), QStringLiteral("--part"), QStringLiteral("01 02 03")}
            << QStringLiteral("is not a 5\u2011byte part number");
    }
    void bad_input_sends_nothing() {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        QStringList args{QStringLiteral("update"), E2E_1};
        if (!options.contains(QStringLiteral("--image")))
            args << QStringLiteral("--image") << image_path;
        Cli cli(args + options, dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 2, qPrintable(cli.transcript()));
        QVERIFY2(cli.log().contains(message), qPrintable(cli.transcript()));
        const QStringList bluez = calls();
        QVERIFY2(!bluez.contains(QStringLiteral("StartDiscovery")) &&
                     !bluez.contains(QStringLiteral("Connect")),
                 qPrintable(bluez.join(u',')));
        QCOMPARE(record(E2E_1).frames.size(), 0);
    }

    // --- interrupted ---

    // SIGINT (Ctrl-C) or SIGTERM at each kind of point a run waits at: the run stops, the link is
    // taken down, no reboot request goes out, the summary is printed and the status is 130.
    void interrupted_update_data() {
        QTest::addColumn<int>("signal_number");
        QTest::addColumn<int>("stage");
        QTest::newRow("SIGINT during the transfer") << int(SIGINT) << int(Transfer);
        QTest::newRow("SIGTERM during the transfer") << int(SIGTERM) << int(Transfer);
        QTest::newRow("SIGINT while connecting to a device that never answers")
            << int(SIGINT) << int(Connecting);
        QTest::newRow("SIGTERM while waiting for a reply that never comes")
            << int(SIGTERM) << int(AwaitingReply);
    }
    void interrupted_update() {
        QFETCH(int, signal_number);
        QFETCH(int, stage);
        switch (stage) {
        case Transfer: // a data frame is 9 writes of 150 ms each: the transfer lasts seconds
            QCOMPARE(control->set_latency(150, 20), QString());
            break;
        case Connecting: // the run's bound for a connection is 20 s
            QCOMPARE(control->add_fault(E2E_1, QStringLiteral("connect"), QStringLiteral("silence")),
                     QString());
            break;
        case AwaitingReply: // and for a reply 30 s
            QCOMPARE(control->add_fault(E2E_1, QStringLiteral("data"), QStringLiteral("silence"), 1),
                     QString());
            break;
        }
        Cli cli(update_args({E2E_1}), dir.path());
        switch (stage) {
        case Transfer:
            QVERIFY2(cli.wait_for_log(UPLOADING), qPrintable(cli.transcript()));
            break;
        case Connecting:
            QVERIFY2(
                QTest::qWaitFor([&] { return calls().contains(QStringLiteral("Connect")); }, RUN_BOUND_MS),
                qPrintable(cli.transcript()));
            break;
        case AwaitingReply:
            QVERIFY2(QTest::qWaitFor([&] { return record(E2E_1).subs().count(DATA) == 2; }, RUN_BOUND_MS),
                     qPrintable(cli.transcript()));
            break;
        }
        cli.send(signal_number);
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 130, qPrintable(cli.transcript()));

        const DeviceRecord dev = record(E2E_1);
        QVERIFY2(!dev.connected, "the link was left up");
        QVERIFY2(!dev.subs().contains(REBOOT), qPrintable(spaced(dev.frames.value(dev.frames.size() - 1))));
        QVERIFY(dev.image.size() < image.size());

        const QStringList results = cli.results();
        QCOMPARE(results.size(), 2);
        const auto line = RESULT_LINE.match(results[0]);
        QVERIFY2(line.hasMatch(), qPrintable(results[0]));
        QCOMPARE(line.captured(1), E2E_1);
        QCOMPARE(line.captured(2), QStringLiteral("Error"));
        QCOMPARE(line.captured(3), QStringLiteral("Interrupted"));
        QCOMPARE(results[1], QStringLiteral("Summary: 0 done, 1 failed"));
        // The log names the interrupt as the end of the run, not the link it took down.
        const QStringList messages = cli.messages();
        QVERIFY2(messages.contains(QStringLiteral("Update stopped: Interrupted")) &&
                     messages.filter(QStringLiteral("Update failed")).isEmpty(),
                 qPrintable(cli.transcript()));
    }

    // Devices that never come back do not hold up the check of those that do: each check connects
    // as soon as its own device is back, whatever the others wait for. (Before, the missing
    // devices' lookups ran one 5 s scan after another and the others waited behind them: back after
    // 5 s to 17 s for devices away 1.5 s, or not back within the time at all.)
    void missing_devices_do_not_hold_up_the_others() {
        QStringList addresses;
        QCOMPARE(control->add_devices(8, addresses), QString());
        QCOMPARE(addresses.size(), 8);
        for (int i = 0; i < 8; ++i) {
            const bool missing = i % 2 == 0;
            QCOMPARE(control->set_firmware(addresses[i], QStringLiteral("1.4.2"), QStringLiteral("1.5.0"),
                                           missing ? std::nullopt : std::optional(std::chrono::milliseconds(1500))),
                     QString());
        }
        Cli cli(update_args(addresses) + QStringList{QStringLiteral("--parallel"), QStringLiteral("8"),
                                                     QStringLiteral("--verify"), QStringLiteral("--verify-time"), QStringLiteral("12"),
                                                     QStringLiteral("--json")},
                dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 1, qPrintable(cli.transcript()));
        QStringList results = cli.results();
        QCOMPARE(results.size(), 9);
        for (int i = 0; i < 8; ++i) {
            const bool missing = i % 2 == 0;
            const auto it = std::find_if(results.cbegin(), results.cend(), [&](const QString& line) {
                return line.contains(QStringLiteral("\"address\":\"%1\"").arg(addresses[i]));
            });
            QVERIFY2(it != results.cend(), qPrintable(addresses[i]));
            const QJsonObject result = QJsonDocument::fromJson(it->toUtf8()).object();
            QCOMPARE(result.value(QStringLiteral("ok")).toBool(), !missing);
            if (missing) {
                QCOMPARE(result.value(QStringLiteral("error")).toString(),
                         QStringLiteral("The device did not come back within 12 s after its reboot"));
                continue;
            }
            QCOMPARE(result.value(QStringLiteral("firmware_after")).toString(), QStringLiteral("1.5.0"));
            // Away 1.5 s from the end of its update's link, which is where the check starts: back
            // within a second of that. (A check waiting its turn behind the missing devices' held
            // connections read 3 s.)
            const double back_after = result.value(QStringLiteral("back_after")).toDouble();
            QVERIFY2(back_after > 1.0 && back_after < 2.5, qPrintable(*it));
        }
    }

    // The same with devices that stay up a moment after taking the reboot request (they drop the
    // link 100 ms later, as many do), so that each check first holds a link to the device before its
    // restart and then looks it up again while the missing devices are still looked for. Every
    // look-up and return check on the adapter shares one discovery: started a handful of times
    // over the whole run, not once per device that shows up (which ran to hundreds, ended each
    // scan at once and left the healthy devices waiting until every check had run out).
    void missing_devices_share_one_discovery_data() {
        QTest::addColumn<int>("tray");
        QTest::newRow("4 missing, 4 back") << 8;
        QTest::newRow("8 missing, 8 back") << 16;
    }

    void missing_devices_share_one_discovery() {
        QFETCH(int, tray);
        QStringList addresses;
        QCOMPARE(control->add_devices(tray, addresses), QString());
        for (int i = 0; i < tray; ++i) {
            const bool missing = i % 2 == 0;
            QCOMPARE(control->set_firmware(addresses[i], QStringLiteral("1.4.2"), QStringLiteral("1.5.0"),
                                           missing ? std::nullopt : std::optional(std::chrono::milliseconds(1500))),
                     QString());
            QCOMPARE(control->set_restart(addresses[i], std::chrono::milliseconds(100)), QString());
        }
        Cli cli(update_args(addresses) + QStringList{QStringLiteral("--parallel"), QString::number(tray),
                                                     QStringLiteral("--verify"), QStringLiteral("--verify-time"), QStringLiteral("12"),
                                                     QStringLiteral("--json")},
                dir.path());
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 1, qPrintable(cli.transcript()));
        const QStringList results = cli.results();
        QCOMPARE(results.size(), tray + 1);
        QStringList back_after;
        for (int i = 0; i < tray; ++i) {
            const bool missing = i % 2 == 0;
            const auto it = std::find_if(results.cbegin(), results.cend(), [&](const QString& line) {
                return line.contains(QStringLiteral("\"address\":\"%1\"").arg(addresses[i]));
            });
            QVERIFY2(it != results.cend(), qPrintable(addresses[i]));
            const QJsonObject result = QJsonDocument::fromJson(it->toUtf8()).object();
            QVERIFY2(result.value(QStringLiteral("ok")).toBool() == !missing, qPrintable(cli.transcript()));
            if (missing) {
                QCOMPARE(result.value(QStringLiteral("error")).toString(),
                         QStringLiteral("The device did not come back within 12 s after its reboot"));
                continue;
            }
            QCOMPARE(result.value(QStringLiteral("firmware_after")).toString(), QStringLiteral("1.5.0"));
            back_after << QString::number(result.value(QStringLiteral("back_after")).toDouble(), 'f', 1);
        }
        const QStringList bluez = calls();
        const auto starts = bluez.count(QStringLiteral("StartDiscovery"));
        // What a station sees: each healthy device's time back (away 1.5 s), for the record only.
        qInfo("tray of %d, half never back: healthy devices back after %s s; %lld discovery starts", tray,
              qPrintable(back_after.join(QStringLiteral(", "))), static_cast<long long>(starts));
        QVERIFY2(starts >= 1 && starts <= 10, qPrintable(QStringLiteral("%1 discovery starts, %2 stops, %3 filters")
                                                             .arg(starts)
                                                             .arg(bluez.count(QStringLiteral("StopDiscovery")))
                                                             .arg(bluez.count(QStringLiteral("SetDiscoveryFilter")))));
    }

    // A stop around the reboot request. Once its write has begun the device may have it: the reason
    // says so. A device that answered it with success has been updated: the stop cuts the grace
    // after it short and closes the link, the device is Done, and the status still says the batch
    // was interrupted.
    void interrupted_around_the_reboot_request_data() {
        QTest::addColumn<bool>("answered"); // the signal comes after the device's answer; else during the write
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("summary");
        QTest::newRow("after the device's success answer") << true << E2E_1 + QStringLiteral(" Done")
                                                           << QStringLiteral("Summary: 1 done, 0 failed");
        QTest::newRow("while the request is being written")
            << false << E2E_1 + QStringLiteral(" Error - Interrupted after the reboot request, before the device's answer")
            << QStringLiteral("Summary: 0 done, 1 failed");
    }
    void interrupted_around_the_reboot_request() {
        QFETCH(bool, answered);
        QFETCH(QString, result);
        QFETCH(QString, summary);
        if (!answered)
            QCOMPARE(control->set_latency(300, 0), QString()); // each write confirmed 0.3 s after it arrives
        Cli cli(update_args({E2E_1}), dir.path());
        if (answered) {
            // The device answers at once; the run then waits out a grace of 1 s for it to drop the link.
            QVERIFY2(QTest::qWaitFor([&] { return record(E2E_1).subs().contains(REBOOT); }, RUN_BOUND_MS),
                     qPrintable(cli.transcript()));
            QTest::qWait(300);
        } else {
            QVERIFY2(cli.wait_for_log(QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026")),
                     qPrintable(cli.transcript()));
        }
        cli.send(SIGINT);
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 130, qPrintable(cli.transcript()));
        const DeviceRecord dev = record(E2E_1);
        QVERIFY2(!dev.connected, "the link was left up");
        QCOMPARE(dev.image, image);
        QVERIFY(dev.subs().contains(REBOOT));
        const QStringList results = cli.results();
        QCOMPARE(results.size(), 2);
        QCOMPARE(QString(results[0]).remove(QRegularExpression(QStringLiteral(" \\d+\\.\\d s \\d+\\.\\d KiB/s"))), result);
        QCOMPARE(results[1], summary);
    }

    // A scan cut short ends with what it has found (some or all of the ORVI devices), and leaves the
    // adapter not discovering.
    void interrupted_scan() {
        Cli cli({QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("120")}, dir.path());
        QVERIFY2(
            QTest::qWaitFor([&] { return calls().contains(QStringLiteral("StartDiscovery")); }, RUN_BOUND_MS),
            qPrintable(cli.transcript()));
        cli.send(SIGINT);
        QVERIFY(run(cli));
        QVERIFY2(cli.status() == 130, qPrintable(cli.transcript()));
        const QStringList orvi{QStringLiteral("ORVI-E2E-1 [AA:BB:CC:00:00:01] - RSSI -55 dB"),
                               QStringLiteral("ORVI-E2E-2 [AA:BB:CC:00:00:02] ")};
        for (const QString& line : cli.results())
            QVERIFY2(orvi.contains(line), qPrintable(cli.transcript()));
        const QStringList bluez = calls();
        QVERIFY2(bluez.lastIndexOf(QStringLiteral("StopDiscovery")) >
                     bluez.lastIndexOf(QStringLiteral("StartDiscovery")),
                 qPrintable(bluez.join(u',')));
    }
};

ORVI_E2E_CORE_MAIN(TestE2ECli)
#include "test_e2e_cli.moc"
