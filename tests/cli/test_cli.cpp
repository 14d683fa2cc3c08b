// The command line against simulated devices: each row gives the arguments, what the devices
// received, the exit status and what was printed. The same front end code as the program, with the
// simulated central handed in; signals are real signals, raised while an update runs.
#include "cli/interrupt.h"
#include "cli/runner.h"
#include "record/record_store.h"
#include "runtime/log.h"
#include "simulator/simulated_central.h"
#include "support/bytes.h"
#include "support/private_home.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroTask>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using orvi::simulator::SimFault;
using orvi::simulator::SimStep;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;

namespace {

// The simulated devices, by the letters the table uses. X is named like an ORVI device's neighbour
// but does not speak the protocol: connecting to it finds nothing.
const QMap<QChar, QString> ADDRESS = {
    {u'A', QStringLiteral("C0:FF:EE:00:12:34")}, // ORVI-1234, RSSI -60
    {u'B', QStringLiteral("C0:FF:EE:00:56:78")}, // ORVI Kaleo [Lab 2], RSSI -71
    {u'C', QStringLiteral("C0:FF:EE:00:9A:F0")}, // ORVI-9AF0, RSSI unknown
    {u'X', QStringLiteral("C0:FF:EE:00:00:09")}, // orvi-9, not an updatable device
};
// Nine full frames of 2042 bytes make 18378, so the last of the ten device frames carries the
// remaining 1622 bytes: a transfer here ends with a short frame. verify() recomputes the count of
// ten from this size, and interrupted() relies on it for a transfer of at least 0.2 s.
constexpr qsizetype IMAGE_SIZE = 20000; // 10 device frames, 40 sensor frames

// A stream the console writes to, read back once the run is over.
class Capture {
public:
    // open_memstream keeps the addresses of _buffer and _size and updates both whenever the stream
    // is flushed or closed. The stream therefore depends on this object staying where it is.
    Capture() : _file(open_memstream(&_buffer, &_size)) {}
    // The stream must be closed before its buffer is freed, since closing still flushes into it.
    // The buffer of an open_memstream belongs to the caller, so it is released here with free().
    ~Capture() {
        close();
        std::free(_buffer);
    }
    // A copy would share the stream and the buffer, closing and freeing both twice, and the stream
    // would still write to the first object's members.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::FILE* file() const { return _file; }
    // Closes the stream first, because _buffer and _size are only brought up to date by a flush or
    // a close. Call it once the console writing here is gone: from then on file() returns null. A
    // second call returns the same text.
    QString text() {
        close();
        return QString::fromUtf8(_buffer, qsizetype(_size));
    }

private:
    // May be called more than once: the null check makes the later calls do nothing, so text()
    // followed by the destructor closes the stream a single time.
    void close() {
        if (_file != nullptr) {
            std::fclose(_file);
            _file = nullptr;
        }
    }
    // Members are initialised in this order. _buffer and _size come before _file, so their initial
    // values are in place before open_memstream receives their addresses and cannot overwrite what
    // it stores there.
    char* _buffer = nullptr;
    size_t _size = 0;
    std::FILE* _file;
};

// Standard output and standard error on one terminal, as a shell leaves them: two streams, each
// with a buffer of its own, onto one file. The file holds what the screen got, in the order the
// bytes left the two buffers.
class OneTerminal {
public:
    // The temporary file has no name left to reopen it by, so a duplicate of its descriptor keeps
    // it alive after the first stream is closed. The file disappears when the last descriptor on
    // it is closed.
    OneTerminal() {
        std::FILE* file = std::tmpfile();
        _fd = ::dup(::fileno(file));
        std::fclose(file);
        // Both streams get duplicates of _fd, which share one file offset. A write through one
        // therefore continues where the other stopped, as on a real terminal; two separate opens
        // of the file would overwrite each other from the start.
        _out = ::fdopen(::dup(_fd), "w");
        _err = ::fdopen(::dup(_fd), "w");
        // Full buffering holds the bytes back until a flush, a full buffer or the close. If the
        // console did not flush one stream before it wrote to the other, the file would show the
        // bytes in the wrong order and the comparison would fail.
        std::setvbuf(_out, nullptr, _IOFBF, BUFSIZ);
        std::setvbuf(_err, nullptr, _IOFBF, BUFSIZ);
    }
    ~OneTerminal() {
        // The member close() flushes and closes the two streams; the qualified call after it is
        // the system's and gives up the descriptor the file was read back through. The streams go
        // first, as in bytes().
        close();
        ::close(_fd);
    }
    OneTerminal(const OneTerminal&) = delete;
    OneTerminal& operator=(const OneTerminal&) = delete;
    std::FILE* out() const { return _out; }
    std::FILE* err() const { return _err; }
    // Ends both streams so that whatever they still hold reaches the file, then reads it from the
    // beginning. After this out() and err() are null, so the console must be finished first.
    QByteArray bytes() {
        close();
        QByteArray all;
        char buffer[4096];
        ::lseek(_fd, 0, SEEK_SET);
        // Stops at the end of the file (0) and also on a read error (-1), in which case the bytes
        // read so far are returned and the caller's comparison shows the difference.
        for (ssize_t n; (n = ::read(_fd, buffer, sizeof buffer)) > 0;) {
            all.append(buffer, n);
        }
        return all;
    }

private:
    // Standard output is closed before standard error, so bytes still buffered at this point land
    // in that order, whatever order they were written in. Text in the right order has to come from
    // flushes made earlier.
    void close() {
        for (std::FILE** stream : {&_out, &_err}) {
            if (*stream != nullptr) {
                std::fclose(*stream);
                *stream = nullptr;
            }
        }
    }
    int _fd = -1;
    std::FILE* _out = nullptr;
    std::FILE* _err = nullptr;
};

// What the console writes to take back a progress block of `rows` rows.
QByteArray cleared(qsizetype rows) {
    // cleared(2) gives "\r ESC[K ESC[A ESC[K" without the spaces: back to the first column, clear
    // the row the cursor is on, go up one, clear that too. The cursor ends on the block's first
    // row. No rows give no bytes.
    QByteArray bytes;
    for (qsizetype i = 0; i < rows; ++i) {
        bytes += i == 0 ? "\r\x1b[K" : "\x1b[A\x1b[K";
    }
    return bytes;
}

// What one run() leaves behind. The status stays -1 if nothing sets it, a value none of the rows
// expects. Standard error is kept as raw text because the progress tests look for carriage returns
// and escape codes in it.
struct Printed {
    int status = -1;
    QStringList out; // lines of standard output
    QString err;     // standard error, as written
};

// Splits at newlines and drops the one empty entry that a closing newline leaves: "a\nb\n" gives
// two lines and empty text gives none. A real blank line at the end, as in "a\n\n", is kept, so an
// unwanted one makes a size check fail.
QStringList lines(const QString& text) {
    QStringList all = text.split(u'\n');
    if (!all.isEmpty() && all.constLast().isEmpty()) {
        all.removeLast();
    }
    return all;
}

} // namespace

// The folder, the image and the signal settings are made once by initTestCase(); init() gives each
// test row a new simulated central. Most tests prepare that central, call run() and then read from
// it what the devices received. The tests that need a real process use program() or a QProcess
// instead.
class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // The bytes written to fw.enc, kept to compare with what each device took.
    QByteArray _image;
    // Replaced by init() before each row, so faults, open links and counters do not carry over.
    // Tests that need other devices or adapters put a central of their own here before they call
    // run().
    std::unique_ptr<SimulatedCentral> _central;
    // run() copies this into the runner. init() does not reset it, and the store in it is a plain
    // pointer, so a test that sets it must clear it before its own store goes.
    orvi::station::RecordContext _record; // the update record of run()'s batch, if any

    QString path(const QString& name) const { return _dir.filePath(name); }

    // {image}, {dir}, {missing}, {empty}, {large}, {unreadable} and the device letters {A} … in `args`.
    QStringList expand(const QStringList& args) const {
        // The program's name comes first, as in a real argument list, so the result is one entry
        // longer than `args`. Callers that want their own text back take constLast() or mid(1).
        QStringList out{QString::fromLatin1(orvi::cli::PROGRAM)};
        for (QString arg : args) {
            // {unreadable} stands for a file that opens but cannot be read: reading /proc/self/mem
            // from its start fails with an input/output error because nothing is mapped at address
            // 0. Taking read permission away would not do, as a test run by root could still read
            // the file.
            arg.replace(QStringLiteral("{image}"), path(QStringLiteral("fw.enc")))
                .replace(QStringLiteral("{dir}"), _dir.path())
                .replace(QStringLiteral("{missing}"), path(QStringLiteral("none.enc")))
                .replace(QStringLiteral("{empty}"), path(QStringLiteral("empty.enc")))
                .replace(QStringLiteral("{large}"), path(QStringLiteral("large.enc")))
                .replace(QStringLiteral("{unreadable}"), QStringLiteral("/proc/self/mem"));
            // The letters are replaced wherever they stand in an argument, so "{B}\r" keeps its
            // carriage return and a whole expected message may hold {A}. Text without a
            // placeholder passes unchanged.
            for (auto it = ADDRESS.cbegin(); it != ADDRESS.cend(); ++it) {
                arg.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
            }
            out << arg;
        }
        return out;
    }

    // Runs the command line as the program does, over the simulated central. With `signal`, the
    // signal is raised as soon as a log line starts with `signal_on`.
    // `on_log` sees every log line as it is written.
    Printed run(const QStringList& args, bool terminal = false, int signal = 0, const QString& signal_on = {},
                const std::function<void(const QString&)>& on_log = {}) {
        // The captures are declared outside the block below so that they outlive the console that
        // writes to them. They are read only after that block has ended.
        Capture out;
        Capture err;
        Printed printed;
        {
            orvi::cli::Console console(out.file(), err.file(), terminal);
            bool raised = false;
            // The sink captures this call's locals by reference, which is why it has to be taken
            // away again before the block ends. The console gets the line first, then `on_log`,
            // then the signal: a test's hook has seen the line that triggers the interrupt.
            orvi::set_log_sink([&](const QString& line) {
                console.message(line);
                if (on_log) {
                    on_log(line);
                }
                // The part after the first "] " is compared, which drops the bracketed prefix of
                // the log line. When several updates run at once a line goes on with the device's
                // address, so `signal_on` must then begin with it, as in
                // interrupt_with_four_running().
                if (signal != 0 && !raised && line.section(QStringLiteral("] "), 1).startsWith(signal_on)) {
                    // Set before the signal is raised, so that a later line with the same start
                    // (the second device's "Connecting to", say) does not raise it again. One run
                    // gets one signal.
                    raised = true;
                    std::raise(signal);
                }
            });
            // Either an exit status, when the arguments are refused and there is nothing to run,
            // or the command to run. In the first case no runner exists, so nothing can reach a
            // device.
            const auto prepared = orvi::cli::prepare(expand(args), console, QStringLiteral("1.2.0"));
            if (const int* status = std::get_if<int>(&prepared)) {
                printed.status = *status;
            } else {
                const auto& command = std::get<orvi::cli::Command>(prepared);
                orvi::cli::Runner runner(*_central, console);
                runner.simulated = command.simulator; // as the program decides it
                // These bounds decide how long a row with a silent or missing device takes: a
                // reply that does not come is given up after 2 s. The simulated latencies, at most
                // 50 ms, stay far below them.
                runner.limits.connect = 2s;
                runner.limits.connection_event = 2s;
                runner.limits.reply = 2s;
                runner.limits.reboot_grace = 100ms;
                runner.retry_pause = 50ms;
                runner.record = _record;
                // Made after the runner so that it is destroyed first: the slot below holds a
                // reference to the runner. It also exists only from here on, so `signal_on` must
                // name a line logged during the run; before this point the signal would have its
                // default action and end the test.
                orvi::cli::SignalInterrupt interrupt;
                QObject::connect(&interrupt, &orvi::cli::SignalInterrupt::triggered, &interrupt,
                                 [&runner] { runner.interrupt(); });
                // Runs an event loop until the task ends. The simulated devices' replies and the
                // interrupt's signal are delivered by that loop.
                printed.status = QCoro::waitFor(runner.run(command));
            }
            // The sink refers to the console and to `raised`, which end with this block. Without
            // this, the next line logged by anything would go to objects that no longer exist.
            orvi::set_log_sink({});
        }
        // The console is gone by now, so nothing writes to the streams that text() is about to
        // close.
        printed.out = lines(out.text());
        printed.err = err.text();
        return printed;
    }

    // Every device's link slow enough for a speed to be known while the progress shows.
    void slow_link() {
        // Replaces the 1 ms that init() gave all devices. With 20 ms for a write and 20 ms for a
        // reply, ten frames take 0.4 s or more, long enough for the progress to be drawn while
        // data is moving.
        SimulatedScenario link;
        link.write_latency = 20ms;
        link.reply_latency = 20ms;
        _central->set_scenario(link);
    }

    // "A:init:error" and the like: device, step, fault, and the status of an error (1 unless given).
    void add_faults(const QStringList& faults) {
        // The faults are gathered by device first, so that a device named twice gets one scenario
        // with both faults in the order given: "A:data:error" and "A:disable:linkloss" are two
        // steps of the same run. These scenarios start from the default latencies, not from those
        // init() sets.
        QMap<QChar, SimulatedScenario> scenarios;
        for (const QString& fault_text : faults) {
            const QStringList parts = fault_text.split(u':');
            // A word that is not listed here means Connect, so a new step needs its own case;
            // otherwise its fault would strike while connecting.
            const SimStep step = parts[1] == QLatin1String("init")      ? SimStep::Init
                                 : parts[1] == QLatin1String("data")    ? SimStep::Data
                                 : parts[1] == QLatin1String("reboot")  ? SimStep::Reboot
                                 : parts[1] == QLatin1String("disable") ? SimStep::DisableNotifications
                                                                        : SimStep::Connect;
            // As with the steps, any word other than "error" and "taken" counts as a lost link.
            const SimFault fault = parts[2] == QLatin1String("error")   ? SimFault::ErrorStatus
                                   : parts[2] == QLatin1String("taken") ? SimFault::TakenThenLinkLoss
                                                                        : SimFault::LinkLoss;
            const int status = parts.size() > 3 ? parts[3].toInt() : 1;
            // The third value is the frame the fault strikes at, counted from 0, so these faults
            // hit the first frame of their step. "A:reboot:error:41" becomes an error with status
            // 41; without a fourth part the status is 1.
            scenarios[parts[0][0]].faults.append({step, fault, 0, std::uint8_t(status)});
        }
        // Devices without a fault are not touched and keep the scenario init() gave to all.
        for (auto it = scenarios.cbegin(); it != scenarios.cend(); ++it) {
            _central->set_scenario(*it, ADDRESS[it.key()]);
        }
    }

    // The letters of the devices that were connected at least once / got the whole image.
    QString connected() {
        // The letters come in the map's key order, not in the order the devices were updated: a
        // batch of B then A also gives "AB". Expected values must be written alphabetically.
        QString letters;
        for (auto it = ADDRESS.cbegin(); it != ADDRESS.cend(); ++it) {
            if (_central->device(it.value()).connections > 0) {
                letters += it.key();
            }
        }
        return letters;
    }
    // Counts a device only if it holds exactly the bytes of _image and has accepted the reboot
    // request. A test that sends another image has to compare device.image itself.
    QString updated() {
        QString letters;
        for (auto it = ADDRESS.cbegin(); it != ADDRESS.cend(); ++it) {
            const auto& device = _central->device(it.value());
            if (device.image == _image && device.rebooted) {
                letters += it.key();
            }
        }
        return letters;
    }
    // A connection counts as sent even if no request followed, so this is false only if no device
    // was contacted in any way.
    bool anything_sent() {
        for (const QString& address : ADDRESS) {
            const auto& device = _central->device(address);
            if (device.connections > 0 || !device.requests.isEmpty()) {
                return true;
            }
        }
        return false;
    }

    // Every stdout line matches its pattern, in order, and there are no others.
    static void check_output(const QStringList& out, const QStringList& patterns) {
        // The sizes are compared first, so that the loop can index both lists. A failed check
        // returns from this helper only: the failure is recorded, but the calling test goes on
        // with its next statement.
        QCOMPARE(out.size(), patterns.size());
        for (qsizetype i = 0; i < out.size(); ++i) {
            // Anchored, so a pattern has to cover the whole line: unexpected text after "firmware
            // 1.4.2" fails. Literal text such as addresses with brackets must be escaped by the
            // caller.
            const QRegularExpression re(QRegularExpression::anchoredPattern(patterns[i]));
            QVERIFY2(re.isValid(), qPrintable(re.errorString()));
            QVERIFY2(re.match(out[i]).hasMatch(), qPrintable(QStringLiteral("line %1: %2\nexpected: %3").arg(i).arg(out[i], patterns[i])));
        }
    }

private Q_SLOTS:
    // Runs once before all tests. The files made here are shared by them, so no test may change
    // them; image_replaced_during_a_batch() writes a file of its own for that reason.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _image = random_image(IMAGE_SIZE);
        QFile image(path(QStringLiteral("fw.enc")));
        QVERIFY(image.open(QIODevice::WriteOnly) && image.write(_image) == _image.size());
        image.close();
        QFile empty(path(QStringLiteral("empty.enc")));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QFile large(path(QStringLiteral("large.enc"))); // sparse: no disk is used
        // One byte above the largest size accepted, so the refusal is tested right at its limit.
        QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(orvi::update::MAX_IMAGE_BYTES + 1));
        orvi::set_log_console(nullptr); // the lines go to the console under test only
        // Started in the background of a script, the test would inherit Ctrl-C ignored, and the
        // command line keeps a signal ignored; these tests raise it.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            // Programs started by the later tests inherit a signal that is ignored here, so this
            // matters for their Ctrl-C as well as for the signals raised in this process.
            std::signal(signal, SIG_DFL);
        }
    }

    void init() {
        // Qt Test calls init() before every row of every test. A new central is what lets the
        // tests check exact numbers of connections and requests.
        _central = std::make_unique<SimulatedCentral>();
        SimulatedScenario link; // a little latency, so that an interrupt lands mid-transfer
        link.write_latency = 1ms;
        link.reply_latency = 1ms;
        _central->set_scenario(link);
    }

    // --- arguments and input refused: status 2, one line on stderr, nothing sent ---

    void refused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message"); // the line on stderr, after "orvi-kaleo-update: "

        // Adds a row from its name, its arguments and the message expected. Both may hold
        // placeholders, which refused() expands in the same way, so a message can quote a path
        // that is known only at run time.
        const auto row = [](const char* name, const QStringList& args, const QString& message) {
            QTest::newRow(name) << args << message;
        };
        using L = QStringList;
        const QString image = QStringLiteral("{image}");
        row("no command", L{}, QStringLiteral("No command given: scan, update or history."));
        row("unknown command", L{QStringLiteral("flash")}, QStringLiteral("Unknown command 'flash': scan, update or history."));
        row("history in two forms at once", L{QStringLiteral("history"), QStringLiteral("--json"), QStringLiteral("--csv")},
            QStringLiteral("Give --json or --csv, not both."));
        row("history since no date", L{QStringLiteral("history"), QStringLiteral("--since"), QStringLiteral("last week")},
            QStringLiteral("--since takes an ISO 8601 date or date and time (2026-12-01, 2026-12-01T08:00, 2026-12-01T08:00Z), "
                           "not 'last week'."));
        row("history of a name", L{QStringLiteral("history"), QStringLiteral("ORVI-1234")},
            QStringLiteral("'ORVI-1234' is not a device address (six hex pairs joined by colons, like C0:FF:EE:00:12:34)."));
        row("history with a negative limit", L{QStringLiteral("history"), QStringLiteral("--limit"), QStringLiteral("-1")},
            QStringLiteral("--limit takes a whole number, 0 (all) or more, not '-1'."));
        row("history with an image", L{QStringLiteral("history"), QStringLiteral("--image"), image},
            QStringLiteral("--image does not go with history."));
        row("update with --since", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image,
                                     QStringLiteral("--since"), QStringLiteral("2026-12-01")},
            QStringLiteral("--since goes with history."));
        row("scan with an operator", L{QStringLiteral("scan"), QStringLiteral("--operator"), QStringLiteral("Zoë")},
            QStringLiteral("--operator does not go with scan."));
        row("scan with a shared record", L{QStringLiteral("scan"), QStringLiteral("--record"), QStringLiteral("postgresql://a@b/c")},
            QStringLiteral("--record does not go with scan."));
        row("history --sync that would list", L{QStringLiteral("history"), QStringLiteral("--sync"), QStringLiteral("--json")},
            QStringLiteral("--json does not go with --sync."));
        row("history --sync of one device", L{QStringLiteral("history"), QStringLiteral("--sync"), QStringLiteral("{A}")},
            QStringLiteral("--sync sends every waiting row; it takes no address."));
        row("update with --sync", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image,
                                    QStringLiteral("--sync")},
            QStringLiteral("--sync goes with history."));
        row("unknown option", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--force")},
            QStringLiteral("Unknown option 'force'."));
        row("option without its value", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image")},
            QStringLiteral("Missing value after '--image'."));
        row("no address", L{QStringLiteral("update"), QStringLiteral("--image"), image},
            QStringLiteral("No device address given: name one or more, or use --all."));
        // An empty argument, as a script passes for a variable that is not set. It has to be
        // refused rather than skipped: the batch would otherwise run with one device fewer than
        // the caller believes.
        row("an empty address among others", L{QStringLiteral("update"), QStringLiteral("{A}"), QString(), QStringLiteral("--image"), image},
            QStringLiteral("A device address is empty."));
        row("addresses and --all", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--all"), QStringLiteral("--image"), image},
            QStringLiteral("Give addresses or --all, not both."));
        row("no image", L{QStringLiteral("update"), QStringLiteral("{A}")}, QStringLiteral("No image given: --image FILE."));
        // The message names the file without its folder, unlike the ones for a missing image or a
        // directory, which quote the path as it was given.
        row("an empty image", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{empty}")},
            QStringLiteral("The firmware image empty.enc is empty."));
        // Blanks are dropped only around an address (see runs_data()). One inside it makes the
        // address invalid, and the whole batch is refused although {A} is valid.
        row("an address with a blank inside", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("C0:FF :EE:00:56:78"), QStringLiteral("--image"), image},
            QStringLiteral("'C0:FF :EE:00:56:78' is not a device address (six hex pairs joined by colons, like C0:FF:EE:00:12:34)."));
        row("an address one pair short", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("C0:FF:EE:00:56"), QStringLiteral("--image"), image},
            QStringLiteral("'C0:FF:EE:00:56' is not a device address (six hex pairs joined by colons, like C0:FF:EE:00:12:34)."));
        row("an address that is a name", L{QStringLiteral("update"), QStringLiteral("ORVI-1234"), QStringLiteral("--image"), image},
            QStringLiteral("'ORVI-1234' is not a device address (six hex pairs joined by colons, like C0:FF:EE:00:12:34)."));
        // The argument put into the message is itself a placeholder; it becomes the real path when
        // refused() expands the message.
        row("missing image", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{missing}")},
            QStringLiteral("The image '%1' does not exist.").arg(QStringLiteral("{missing}")));
        row("a directory as the image", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{dir}")},
            QStringLiteral("The image '{dir}' is a directory, not a file."));
        // The file exists and opens, so the refusal has to come from reading it. The text after
        // the colon is the system's own for that error.
        row("unreadable image", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{unreadable}")},
            QStringLiteral("Failed to read FW file: Input/output error"));
        // The file is a single byte over the limit. The expected text says 32.1 and not 32.0, so
        // the size is rounded up and does not read as if it were within the 32 MiB allowed.
        row("image too large", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{large}")},
            QStringLiteral("The image is 32.1 MiB; the updater sends images of up to 32 MiB."));
        row("--port without --sensor", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--port"), QStringLiteral("2")},
            QStringLiteral("--port is for a sensor: add --sensor."));
        row("--part without --sensor", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--part"), QStringLiteral("0102030405")},
            QStringLiteral("--part is for a sensor: add --sensor."));
        // 256 and -1 lie just outside the range 0 to 255. "2.5" and "abc" are not whole numbers,
        // and the empty value must not be taken for 0 or for the default port.
        for (const char* port : {"abc", "2.5", "256", "-1", ""}) {
            row(qPrintable(QStringLiteral("port '%1'").arg(QLatin1String(port))),
                L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--sensor"), QStringLiteral("--port"), QLatin1String(port)},
                QStringLiteral("--port takes a whole number from 0 to 255, not '%1'.").arg(QLatin1String(port)));
        }
        // 0 and 17 are the nearest values outside 1 to 16. The empty value is refused too, instead
        // of falling back to a default.
        for (const char* parallel : {"0", "17", "two", ""}) {
            row(qPrintable(QStringLiteral("--parallel '%1'").arg(QLatin1String(parallel))),
                L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--parallel"), QLatin1String(parallel)},
                QStringLiteral("--parallel takes a whole number from 1 to 16, not '%1'.").arg(QLatin1String(parallel)));
        }
        row("--parallel with scan", L{QStringLiteral("scan"), QStringLiteral("--parallel"), QStringLiteral("2")},
            QStringLiteral("--parallel does not go with scan."));
        // The range is 0 to 5, so 0 is allowed and means a single attempt. -1 and 6 are the first
        // values outside it.
        for (const char* retry : {"-1", "6", "once"}) {
            row(qPrintable(QStringLiteral("--retry '%1'").arg(QLatin1String(retry))),
                L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--retry"), QLatin1String(retry)},
                QStringLiteral("--retry takes a whole number from 0 to 5, not '%1'.").arg(QLatin1String(retry)));
        }
        row("--skip-current without --expect-version",
            L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--skip-current")},
            QStringLiteral("--skip-current goes with --expect-version: it skips a device that already runs that version."));
        row("--retry with scan", L{QStringLiteral("scan"), QStringLiteral("--retry"), QStringLiteral("1")},
            QStringLiteral("--retry does not go with scan."));
        row("--no-fast-link with scan", L{QStringLiteral("scan"), QStringLiteral("--no-fast-link")},
            QStringLiteral("--no-fast-link does not go with scan."));
        row("--no-fast-link with history", L{QStringLiteral("history"), QStringLiteral("--no-fast-link")},
            QStringLiteral("--no-fast-link does not go with history."));
        // Three ways to miss five bytes: "zz" is not a number in any form, "1F0A33B7" is four hex
        // pairs and so one byte short, and "1 2 3 4 256" has five values of which the last does
        // not fit a byte.
        for (const char* part : {"zz", "1F0A33B7", "1 2 3 4 256"}) {
            row(qPrintable(QStringLiteral("part '%1'").arg(QLatin1String(part))),
                L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--sensor"), QStringLiteral("--part"), QLatin1String(part)},
                QStringLiteral("--part '%1' is not a 5\u2011byte part number (hex like 1F0A33B702, or five spaced hex or decimal values).")
                    .arg(QLatin1String(part)));
        }
        row("--time without --all", L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--time"), QStringLiteral("2")},
            QStringLiteral("--time goes with --all: only then does update scan."));
        // The lower end of the range is excluded: 0 seconds is refused, while the 0.05 the scan
        // tests use is accepted.
        row("--time of 0", L{QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("0")},
            QStringLiteral("--time takes a number of seconds above 0 and at most 86400, not '0'."));
        row("--time not a number", L{QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("soon")},
            QStringLiteral("--time takes a number of seconds above 0 and at most 86400, not 'soon'."));
        row("scan with an image", L{QStringLiteral("scan"), QStringLiteral("--image"), image}, QStringLiteral("--image does not go with scan."));
        row("scan with an address", L{QStringLiteral("scan"), QStringLiteral("{A}")},
            QStringLiteral("scan takes no address; '{A}' is one too many."));
        row("--expect-version for a sensor",
            L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--sensor"), QStringLiteral("--expect-version"), QStringLiteral("1.5.0")},
            QStringLiteral("--expect-version does not go with --sensor: the sensor's version is not the device's."));
        row("--expect-version empty",
            L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--expect-version"), QString()},
            QStringLiteral("--expect-version takes the version the device must report, not ''."));
        // Blanks alone are no version either. The message quotes the value as it was typed, so the
        // two blanks stay visible between the quotes.
        row("--expect-version blank",
            L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--expect-version"), QStringLiteral("  ")},
            QStringLiteral("--expect-version takes the version the device must report, not '  '."));
        row("--verify-time without --verify",
            L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), image, QStringLiteral("--verify-time"), QStringLiteral("5")},
            QStringLiteral("--verify-time goes with --verify or --expect-version."));
        row("--verify with scan", L{QStringLiteral("scan"), QStringLiteral("--verify")}, QStringLiteral("--verify does not go with scan."));
        row("--reply-poll below 0", L{QStringLiteral("scan"), QStringLiteral("--reply-poll"), QStringLiteral("-5")},
            QStringLiteral("--reply-poll takes a whole number of milliseconds, 0 or more, not '-5'."));
    }

    // Every row must end before any work starts, which is checked in three places: standard output
    // is empty, standard error holds the refusal and no log line, and no simulated device was
    // contacted.
    void refused() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Printed printed = run(args);
        QCOMPARE(printed.status, orvi::cli::USAGE_STATUS);
        QVERIFY(printed.out.isEmpty());
        const QStringList err = lines(printed.err);
        QCOMPARE(err.size(), 1); // one line, and no log: nothing was attempted
        // expand() takes a list and puts the program's name in front, so the expanded message is
        // the last entry.
        const QString expected = expand({message}).constLast();
        // Only the start is compared: a refusal may say more after the text the row gives.
        QVERIFY2(err.first().startsWith(QStringLiteral("orvi-kaleo-update: ") + expected), qPrintable(err.first()));
        QVERIFY(!anything_sent());
    }

    // --- scans, updates and batches ---

    void runs_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("faults");    // "A:init:error": device, step, fault (once)
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("connected");     // devices that were connected
        QTest::addColumn<QString>("updated");       // devices that took the whole image and the reboot request
        QTest::addColumn<QStringList>("out");       // stdout, a pattern per line

        using L = QStringList;
        // The simulated devices report their firmware version.
        const QString done = QStringLiteral(" Done \\d+\\.\\d s \\d+\\.\\d KiB/s, firmware 1\\.4\\.2");
        // An error line still names the firmware, as the version had been read before these faults
        // struck. A device that was never reached has no such part, and the row for it spells its
        // pattern out.
        const QString error = QStringLiteral(" Error \\d+\\.\\d s \\d+\\.\\d KiB/s, firmware 1\\.4\\.2 - ");
        // Addresses, names and messages contain characters that mean something in a pattern, such
        // as the brackets in "[Lab 2]" and the dots in "1.4.2". Fixed text goes through this; the
        // times and speeds stay patterns.
        const auto esc = [](const QString& text) { return QRegularExpression::escape(text); };
        const QString A = ADDRESS[u'A'], B = ADDRESS[u'B'], C = ADDRESS[u'C'], X = ADDRESS[u'X'];
        const L update_ab{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("--image"), QStringLiteral("{image}")};

        // Three of the four simulated devices are listed, the strongest first and the one without
        // a known signal last; X is left out. The line for C ends in a blank, with nothing after
        // the address.
        QTest::newRow("scan lists the ORVI devices as the window does")
            << L{QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("0.05")} << L{} << 0 << QString() << QString()
            << L{esc(QStringLiteral("ORVI-1234 [C0:FF:EE:00:12:34] - RSSI -60 dB")),
                 esc(QStringLiteral("ORVI Kaleo [Lab 2] [C0:FF:EE:00:56:78] - RSSI -71 dB")),
                 esc(QStringLiteral("ORVI-9AF0 [C0:FF:EE:00:9A:F0] "))};
        // An unknown signal is null here and not a number that could be mistaken for a real level.
        // The keys stand in alphabetical order because QJsonObject keeps them sorted, so the
        // expected text can be fixed.
        QTest::newRow("scan --json")
            << L{QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("0.05"), QStringLiteral("--json")} << L{} << 0 << QString() << QString()
            << L{esc(QStringLiteral(R"({"address":"C0:FF:EE:00:12:34","name":"ORVI-1234","rssi":-60})")),
                 esc(QStringLiteral(R"({"address":"C0:FF:EE:00:56:78","name":"ORVI Kaleo [Lab 2]","rssi":-71})")),
                 esc(QStringLiteral(R"({"address":"C0:FF:EE:00:9A:F0","name":"ORVI-9AF0","rssi":null})"))};
        QTest::newRow("scan --simulator: every line says so")
            << L{QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("0.05"), QStringLiteral("--simulator")} << L{} << 0 << QString() << QString()
            << L{esc(QStringLiteral("ORVI-1234 [C0:FF:EE:00:12:34] - RSSI -60 dB (simulated)")),
                 esc(QStringLiteral("ORVI Kaleo [Lab 2] [C0:FF:EE:00:56:78] - RSSI -71 dB (simulated)")),
                 esc(QStringLiteral("ORVI-9AF0 [C0:FF:EE:00:9A:F0] (simulated)"))};
        QTest::newRow("one device")
            << L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}")} << L{} << 0
            << QStringLiteral("A") << QStringLiteral("A") << L{esc(A) + done, QStringLiteral("Summary: 1 done, 0 failed")};
        QTest::newRow("a batch of two") << update_ab << L{} << 0 << QStringLiteral("AB") << QStringLiteral("AB")
                                        << L{esc(A) + done, esc(B) + done, QStringLiteral("Summary: 2 done, 0 failed")};
        QTest::newRow("the first fails, the batch goes on")
            << update_ab << L{QStringLiteral("A:init:error")} << 1 << QStringLiteral("AB") << QStringLiteral("B")
            << L{esc(A) + error + QStringLiteral("FW UPDATE error \\(idle\\): 1"), esc(B) + done,
                 QStringLiteral("Summary: 1 done, 1 failed")};
        QTest::newRow("the link drops mid-transfer, the batch goes on")
            << update_ab << L{QStringLiteral("A:data:linkloss")} << 1 << QStringLiteral("AB") << QStringLiteral("B")
            << L{esc(A) + error + QStringLiteral("Device disconnected.*"), esc(B) + done, QStringLiteral("Summary: 1 done, 1 failed")};
        // Two faults in one run: a data frame is answered with an error, then the link drops as
        // the notifications are switched off. The later one must not replace the first as the
        // reason printed.
        QTest::newRow("the device reports an error, then drops the link: the error is the reason")
            << update_ab << L{QStringLiteral("A:data:error"), QStringLiteral("A:disable:linkloss")} << 1 << QStringLiteral("AB")
            << QStringLiteral("B") << L{esc(A) + error + esc(QStringLiteral("Error send FW image frame, error: 1")), esc(B) + done,
                                        QStringLiteral("Summary: 1 done, 1 failed")};
        // B was named but never connected. It still has a line of its own and its own count in the
        // summary, so the number of result lines matches the number of devices asked for.
        QTest::newRow("--stop-on-error stops at the first failure")
            << (update_ab + L{QStringLiteral("--stop-on-error")}) << L{QStringLiteral("A:init:error")} << 1 << QStringLiteral("A")
            << QString() << L{esc(A) + error + QStringLiteral(".+"), esc(B) + QStringLiteral(" Not tried"),
                              QStringLiteral("Summary: 0 done, 1 failed, 1 not tried")};
        // The failing device is the last one, so nothing is left over, and the summary leaves out
        // the "not tried" part instead of showing a 0.
        QTest::newRow("--stop-on-error goes on while all is well")
            << (update_ab + L{QStringLiteral("--stop-on-error")}) << L{QStringLiteral("B:init:error")} << 1 << QStringLiteral("AB")
            << QStringLiteral("A") << L{esc(A) + done, esc(B) + error + QStringLiteral(".+"), QStringLiteral("Summary: 1 done, 1 failed")};
        // X cannot be connected to, so it is missing from the connected devices and its line names
        // no firmware. The failure does not stop the batch: A, named after it, is updated.
        QTest::newRow("a device that is not there")
            << L{QStringLiteral("update"), QStringLiteral("{X}"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}")} << L{} << 1
            << QStringLiteral("A") << QStringLiteral("A")
            << L{esc(X) + QStringLiteral(" Error \\d+\\.\\d s \\d+\\.\\d KiB/s - ") + esc(QStringLiteral("Device %1 not found").arg(X)),
                 esc(A) + done,
                 QStringLiteral("Summary: 1 done, 1 failed")};
        // The order follows the signal: -60, then -71, then C, whose signal is unknown. X is not
        // picked up by --all.
        QTest::newRow("--all: every ORVI device, the strongest first")
            << L{QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--time"), QStringLiteral("0.05"), QStringLiteral("--image"), QStringLiteral("{image}")}
            << L{} << 0 << QStringLiteral("ABC") << QStringLiteral("ABC")
            << L{esc(A) + done, esc(B) + done, esc(C) + done, QStringLiteral("Summary: 3 done, 0 failed")};
        // The keys are sorted, so the text around the one varying value, the seconds, can be
        // compared literally. For B the bytes are 0, since it failed before any image frame was
        // sent, yet its firmware version is known.
        QTest::newRow("--json: an object per device, then the summary")
            << (update_ab + L{QStringLiteral("--json")}) << L{QStringLiteral("B:init:error")} << 1 << QStringLiteral("AB") << QStringLiteral("A")
            << L{esc(QStringLiteral(R"({"adapter":"hci0","address":"%1","attempts":1,"back_after":null,"bytes":20000,"error":null,"firmware_after":null,)"
                                    R"("firmware_before":"1.4.2","not_tried":false,"ok":true,"seconds":)").arg(A)) +
                     QStringLiteral("\\d+(\\.\\d{1,3})?") + esc(QStringLiteral(R"(,"skipped":false})")),
                 esc(QStringLiteral(R"({"adapter":"hci0","address":"%1","attempts":1,"back_after":null,"bytes":0,"error":"FW UPDATE error (idle): 1",)"
                                    R"("firmware_after":null,"firmware_before":"1.4.2","not_tried":false,"ok":false,"seconds":)").arg(B)) +
                     QStringLiteral("\\d+(\\.\\d{1,3})?") + esc(QStringLiteral(R"(,"skipped":false})")),
                 esc(QStringLiteral(R"({"summary":{"failed":1,"not_tried":0,"ok":1,"skipped":0}})"))};
        // A device that was not tried has the same keys as the others: null where nothing is
        // known, 0 attempts, and an error that gives the cause. A reader can tell it from a
        // failure by "not_tried", as "ok" is false for both.
        QTest::newRow("--json --stop-on-error: the device not tried has its object too")
            << (update_ab + L{QStringLiteral("--json"), QStringLiteral("--stop-on-error")}) << L{QStringLiteral("A:init:error")} << 1
            << QStringLiteral("A") << QString()
            << L{esc(QStringLiteral(R"({"adapter":"hci0","address":"%1",)").arg(A)) + QStringLiteral(".*\"not_tried\":false,\"ok\":false.*"),
                 esc(QStringLiteral(R"({"adapter":null,"address":"%1","attempts":0,"back_after":null,"bytes":0,"error":"Not tried: an earlier device )"
                                    R"(failed","firmware_after":null,"firmware_before":null,"not_tried":true,"ok":false,"seconds":0,"skipped":false})").arg(B)),
                 esc(QStringLiteral(R"({"summary":{"failed":1,"not_tried":1,"ok":0,"skipped":0}})"))};
        // The extra key "simulated" sorts between "seconds" and "skipped", and stands in the
        // summary's object as well.
        QTest::newRow("--simulator --json: every object says so")
            << L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}"), QStringLiteral("--simulator"), QStringLiteral("--json")}
            << L{} << 0 << QStringLiteral("A") << QStringLiteral("A")
            << L{QStringLiteral(".*\"ok\":true.*\"simulated\":true,\"skipped\":false\\}"), esc(QStringLiteral(R"({"simulated":true,"summary":{"failed":0,"not_tried":0,"ok":1,"skipped":0}})"))};
        QTest::newRow("--simulator: every result line says so")
            << (update_ab + L{QStringLiteral("--simulator")}) << L{QStringLiteral("B:init:error")} << 1 << QStringLiteral("AB") << QStringLiteral("A")
            << L{esc(A) + QStringLiteral(" Done \\(simulated\\) \\d+\\.\\d s \\d+\\.\\d KiB/s, firmware 1\\.4\\.2"),
                 esc(B) + QStringLiteral(" Error \\(simulated\\) \\d+\\.\\d s \\d+\\.\\d KiB/s, firmware 1\\.4\\.2 - FW UPDATE error \\(idle\\): 1"),
                 QStringLiteral("Summary: 1 done, 1 failed \\(simulated\\)")};
        // Addresses as a script may pass them: copied with blanks, read from a file with CRLF ends,
        // named twice.
        QTest::newRow("blanks and a CR around an address are dropped")
            << L{QStringLiteral("update"), QStringLiteral(" {A} "), QStringLiteral("{B}\r"), QStringLiteral("--image"), QStringLiteral("{image}")}
            << L{} << 0 << QStringLiteral("AB") << QStringLiteral("AB")
            << L{esc(A) + done, esc(B) + done, QStringLiteral("Summary: 2 done, 0 failed")};
        QTest::newRow("an address typed in lower case is printed in upper case")
            << L{QStringLiteral("update"), A.toLower(), QStringLiteral("--image"), QStringLiteral("{image}")}
            << L{} << 0 << QStringLiteral("A") << QStringLiteral("A") << L{esc(A) + done, QStringLiteral("Summary: 1 done, 0 failed")};
        // The third address is the first one in lower case, so the comparison must ignore case.
        // The results keep the order of first mention, and runs() checks that the user is told
        // about the duplicate.
        QTest::newRow("an address named twice is updated once")
            << L{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), A.toLower(), QStringLiteral("--image"), QStringLiteral("{image}")}
            << L{} << 0 << QStringLiteral("AB") << QStringLiteral("AB")
            << L{esc(A) + done, esc(B) + done, QStringLiteral("Summary: 2 done, 0 failed")};
    }

    void runs() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, faults);
        QFETCH(int, status);
        QFETCH(QString, connected);
        QFETCH(QString, updated);
        QFETCH(QStringList, out);
        // The faults must be in place before the run starts; they apply to the central that init()
        // has just made.
        add_faults(faults);
        const Printed printed = run(args);
        QCOMPARE(printed.status, status);
        // `this->` is needed because the values fetched for the row have the same names as the two
        // methods.
        QCOMPARE(this->connected(), connected);
        QCOMPARE(this->updated(), updated);
        check_output(printed.out, out);
        if (args.contains(QStringLiteral("--json"))) {
            // Each line has to parse by itself, so a script can read the output line by line. The
            // patterns alone would not notice a line that looks right but is not valid JSON.
            for (const QString& line : printed.out) {
                QJsonParseError error{};
                QVERIFY2(QJsonDocument::fromJson(line.toUtf8(), &error).isObject(), qPrintable(line));
            }
        }
        // Not a terminal: plain log lines only.
        QVERIFY(!printed.err.contains(u'\r') && !printed.err.contains(u'\x1b'));
        // Makes sure that the log did reach standard error: without it the check above would also
        // pass on an empty stream.
        QVERIFY(printed.err.contains(QStringLiteral("] Scanning for BLE devices\u2026")) ||
                printed.err.contains(QStringLiteral("] Connecting to ")));
        for (const QString& address : ADDRESS) {
            QVERIFY2(!_central->device(address).link_up, qPrintable(address)); // every link closed
            QVERIFY2(_central->device(address).connections <= 1, qPrintable(address)); // updated once at most
        }
        // True only for the row that names A both ways. The comparison works in both directions:
        // the notice must be there in that row and must be absent in all others, including the one
        // that gives A in lower case alone.
        const bool twice = args.contains(QStringLiteral("{A}")) && args.contains(ADDRESS[u'A'].toLower());
        QCOMPARE(printed.err.contains(QStringLiteral("orvi-kaleo-update: %1 is named more than once: it is updated once.")
                                          .arg(ADDRESS[u'A'].toLower())),
                 twice);
    }

    // --retry: a device whose link is lost, or that stops answering, is tried again from the start
    // after a pause, up to N more times; its own refusal, or a loss after the reboot request, is not.
    void retries_data() {
        QTest::addColumn<QString>("retry");   // --retry's value; empty: not given
        QTest::addColumn<QStringList>("faults"); // "step:fault:frame", each striking once, in turn
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("out"); // the device's result line, a pattern
        using L = QStringList;
        const QString done = QStringLiteral(" Done \\d+\\.\\d s \\d+\\.\\d KiB/s, firmware 1\\.4\\.2");
        const QString error = QStringLiteral(" Error \\d+\\.\\d s \\d+\\.\\d KiB/s, firmware 1\\.4\\.2");
        // Frames count from 0, so 2 is the third. The fault strikes once: the first attempt loses
        // its link, the second meets no fault and ends as Done.
        QTest::newRow("the link lost at the third frame, tried again: Done")
            << QStringLiteral("1") << L{QStringLiteral("data:linkloss:2")} << false << 0 << 2 << done + QStringLiteral(", 2 attempts");
        QTest::newRow("--json counts the attempts")
            << QStringLiteral("1") << L{QStringLiteral("data:linkloss:2")} << true << 0 << 2
            << QStringLiteral(".*\"attempts\":2,.*\"ok\":true.*");
        // Two more attempts are allowed but one is enough, so the count is 2 and not 3. The wait
        // for the missing reply ends at the 2 s that run() sets.
        QTest::newRow("no reply to init within its bound, tried again: Done")
            << QStringLiteral("2") << L{QStringLiteral("init:silence:0")} << false << 0 << 2 << done + QStringLiteral(", 2 attempts");
        // One fault is used up by each attempt. With --retry 2 there are three attempts in all,
        // and the third failure is final.
        QTest::newRow("the link lost on every attempt: Error after the last")
            << QStringLiteral("2") << L{QStringLiteral("data:linkloss:0"), QStringLiteral("data:linkloss:0"), QStringLiteral("data:linkloss:0")}
            << false << 1 << 3 << error + QStringLiteral(", 3 attempts - Device disconnected");
        // A single attempt is not mentioned: the line goes from the firmware straight to the
        // reason, without ", 1 attempts".
        QTest::newRow("without --retry, one attempt")
            << QString() << L{QStringLiteral("data:linkloss:2")} << false << 1 << 1 << error + QStringLiteral(" - Device disconnected");
        // The device answered, so trying again would get the same refusal. The 33 is the status
        // that retries() puts into every fault it makes.
        QTest::newRow("the device refuses the start: never tried again")
            << QStringLiteral("2") << L{QStringLiteral("start:error:0")} << false << 1 << 1
            << error + QStringLiteral(" - Error FW UPDATE START, error: 33");
        // The whole image has been taken by then, so this is not a transfer that was cut short.
        // The wording of the reason is left open here and checked in verify_data().
        QTest::newRow("the link lost as the reboot request is taken: never tried again")
            << QStringLiteral("2") << L{QStringLiteral("reboot:taken:0")} << false << 1 << 1 << error + QStringLiteral(" - .+");
    }
    void retries() {
        QFETCH(QString, retry);
        QFETCH(QStringList, faults);
        QFETCH(bool, json);
        QFETCH(int, status);
        QFETCH(int, attempts);
        QFETCH(QString, out);
        // The device gets a scenario of its own, which does not inherit what init() set for all,
        // so the latencies are given again.
        SimulatedScenario scenario;
        scenario.write_latency = 1ms;
        scenario.reply_latency = 1ms;
        for (const QString& text : faults) {
            const QStringList parts = text.split(u':');
            // The words differ from those of add_faults(): the step comes first here, as the
            // device is always A, and an unlisted step means Reboot.
            const SimStep step = parts[0] == QLatin1String("data")    ? SimStep::Data
                                 : parts[0] == QLatin1String("init")  ? SimStep::Init
                                 : parts[0] == QLatin1String("start") ? SimStep::Start
                                                                      : SimStep::Reboot;
            const SimFault fault = parts[1] == QLatin1String("linkloss") ? SimFault::LinkLoss
                                   : parts[1] == QLatin1String("silence") ? SimFault::Silence
                                   : parts[1] == QLatin1String("error")   ? SimFault::ErrorStatus
                                                                          : SimFault::TakenThenLinkLoss;
            // The status 33 is given to every fault but shows only where the fault is an error, in
            // "Error FW UPDATE START, error: 33".
            scenario.faults.append({step, fault, parts[2].toInt(), 33});
        }
        const QString A = ADDRESS[u'A'];
        _central->set_scenario(scenario, A);
        QStringList args{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}")};
        // An empty value leaves the option out altogether, which tests the default; passing an
        // empty value would test a refusal instead.
        if (!retry.isEmpty()) {
            args << QStringLiteral("--retry") << retry;
        }
        if (json) {
            args << QStringLiteral("--json");
        }
        const Printed printed = run(args);
        QCOMPARE(printed.status, status);
        // The device's line and the summary: the failed attempts before the last one print no
        // result of their own.
        QCOMPARE(printed.out.size(), 2);
        // The text patterns start right after the address, so it is put in front here. A JSON
        // pattern already covers its whole line.
        const QString expected = json ? out : QRegularExpression::escape(A) + out;
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(expected)).match(printed.out[0]).hasMatch(),
                 qPrintable(printed.out[0] + QStringLiteral("\nexpected: ") + expected));
        const auto& device = _central->device(A);
        QCOMPARE(device.connections, attempts); // each attempt from the start, on a link of its own
        QVERIFY(!device.link_up);
        if (status == 0) {
            QVERIFY(device.transfer == _image && device.rebooted); // the whole image, byte-exact, on the last attempt
        }
        // The log must announce exactly the attempts that were made. With --retry 2 and success on
        // the second attempt, "Attempt 2 of 3" has to be there and "Attempt 3 of 3" must not.
        // Three attempts are the most any row makes, so the loop ends there.
        for (int n = 2; n <= 3; ++n) {
            const QString line = QStringLiteral("] Attempt %1 of %2").arg(n).arg(1 + retry.toInt());
            QCOMPARE(printed.err.contains(line), n <= attempts);
        }
    }

    // A name from the radio holding ESC, CR and LF: the scan's line is one line with the
    // characters shown as escapes, and the JSON object, escaped by its own rules, gives the name
    // back as it was advertised. No escape code or carriage return reaches either stream.
    void scan_of_an_untrusted_name_data() {
        QTest::addColumn<bool>("json");
        QTest::newRow("text") << false;
        QTest::newRow("json") << true;
    }
    void scan_of_an_untrusted_name() {
        QFETCH(bool, json);
        // ESC[2J would clear a terminal, CR would let "Evil" overwrite the start of the line, and
        // LF would forge a second line. U+0085 is a control character beyond ASCII, which a check
        // of the codes below 32 alone would miss.
        const QString hostile = QStringLiteral("ORVI\x1b[2J\rEvil\nX\u0085Y");
        // This device has the stronger signal, so it is listed first, and the ordinary one after
        // it shows that the line count is still right.
        _central = std::make_unique<SimulatedCentral>(QList<orvi::simulator::SimulatedDeviceInfo>{
            {hostile, QStringLiteral("C0:FF:EE:00:00:66"), -50, true},
            {QStringLiteral("ORVI-1234"), ADDRESS[u'A'], -60, true}});
        QStringList args{QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("0.05")};
        if (json) {
            args << QStringLiteral("--json");
        }
        const Printed printed = run(args);
        QCOMPARE(printed.status, 0);
        QCOMPARE(printed.out.size(), 2);
        if (json) {
            const QJsonObject device = QJsonDocument::fromJson(printed.out[0].toUtf8()).object();
            // Parsing the line undoes JSON's own escapes, so the name must come back unchanged.
            // Had it been escaped for display first, the backslashes would remain in it.
            QCOMPARE(device.value(QStringLiteral("name")).toString(), hostile);
            QCOMPARE(device.value(QStringLiteral("address")).toString(), QStringLiteral("C0:FF:EE:00:00:66"));
        } else {
            // The doubled backslashes are source text: the line printed holds a backslash followed
            // by x1b, r, n and u0085, all of them visible characters.
            QCOMPARE(printed.out[0], QStringLiteral("ORVI\\x1b[2J\\rEvil\\nX\\u0085Y [C0:FF:EE:00:00:66] - RSSI -50 dB"));
        }
        QVERIFY(printed.out[1].contains(QStringLiteral("ORVI-1234")));
        // Standard error is checked as well, because a log line could carry the name too. The
        // lines of standard output are joined again only to search them in one go.
        for (const QString& stream : {printed.out.join(u'\n'), printed.err}) {
            QVERIFY2(!stream.contains(u'\x1b') && !stream.contains(u'\r'), qPrintable(stream));
        }
    }

    // A sensor gets the port and the part number given, or the window's defaults.
    void sensor_update_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("part");
        QTest::newRow("given") << QStringList{QStringLiteral("--port"), QStringLiteral("7"), QStringLiteral("--part"), QStringLiteral("01 02 03 04 255")}
                               << 7 << hex("01 02 03 04 FF");
        // The blanks around the port are ignored, and 0 is a valid port that must not be taken for
        // "not given". The part is one run of lower-case hex digits.
        QTest::newRow("port 0, hex part") << QStringList{QStringLiteral("--port"), QStringLiteral(" 0 "), QStringLiteral("--part"), QStringLiteral("0a0b0c0d0e")}
                                          << 0 << hex("0A 0B 0C 0D 0E");
        // Without options the sensor is addressed at port 1 with this part number.
        QTest::newRow("defaults") << QStringList{} << 1 << hex("1F 0A 33 B7 02");
    }

    void sensor_update() {
        QFETCH(QStringList, extra);
        QFETCH(int, port);
        QFETCH(QByteArray, part);
        const Printed printed =
            run(QStringList{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}"), QStringLiteral("--sensor")} + extra);
        QCOMPARE(printed.status, 0);
        const auto& device = _central->device(ADDRESS[u'A']);
        QCOMPARE(device.start_port, port);
        // Compared as spaced text, so that a failure prints readable bytes.
        QCOMPARE(spaced(device.start_part), spaced(part));
        QCOMPARE(device.image, _image);
        // An empty write carries nothing for a sensor; the check covers the end of the image,
        // where splitting it into pieces could leave an empty one.
        QVERIFY(!device.write_sizes.contains(0));
    }

    // --- no adapter: status 3 ---

    void no_adapter_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("out");
        QTest::newRow("scan") << QStringList{QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("0.05")} << QStringList{};
        // Nothing can be found, so there are no results, but the summary is still printed for a
        // script that waits for it.
        QTest::newRow("update --all") << QStringList{QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--image"), QStringLiteral("{image}")}
                                      << QStringList{QStringLiteral("Summary: 0 done, 0 failed")};
        // The first device's failure shows that there is no adapter, and the second is then not
        // tried even though --stop-on-error is not given: it could only fail in the same way.
        QTest::newRow("update two addresses")
            << QStringList{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("--image"), QStringLiteral("{image}")}
            << QStringList{QRegularExpression::escape(ADDRESS[u'A']) + QStringLiteral(" Error .* - Device .* not found: No Bluetooth adapter found on this computer"),
                           QRegularExpression::escape(ADDRESS[u'B']) + QStringLiteral(" Not tried"),
                           QStringLiteral("Summary: 0 done, 1 failed, 1 not tried")};
    }

    void no_adapter() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, out);
        // Applies to the central made for this row only; init() gives the next row one with its
        // adapter present.
        _central->set_adapter_present(false);
        const Printed printed = run(args);
        QCOMPARE(printed.status, orvi::cli::NO_ADAPTER_STATUS);
        check_output(printed.out, out);
        QVERIFY(printed.err.contains(QStringLiteral("No Bluetooth adapter found on this computer")));
    }

    // --- interrupts: status 130, the link closed, no reboot request, the summary printed ---

    void interrupted_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("on");        // the log line that raises it
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("connected");
        QTest::addColumn<QStringList>("out");
        const QStringList ab{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("--image"), QStringLiteral("{image}")};
        // The firmware part is optional, since an interrupt that comes while connecting is earlier
        // than the reading of the version. One pattern then serves all the moments tested.
        const QString stopped = QRegularExpression::escape(ADDRESS[u'A']) +
                                QStringLiteral(" Error \\d+\\.\\d s \\d+\\.\\d KiB/s(, firmware 1\\.4\\.2)? - Interrupted");
        const QString b_not_tried = QRegularExpression::escape(ADDRESS[u'B']) + QStringLiteral(" Not tried");
        const QString summary = QStringLiteral("Summary: 0 done, 1 failed, 1 not tried");
        QTest::newRow("Ctrl-C while sending the image") << int(SIGINT) << QStringLiteral("Uploading firmware") << ab
                                                        << QStringLiteral("A") << QStringList{stopped, b_not_tried, summary};
        QTest::newRow("SIGTERM while sending the image") << int(SIGTERM) << QStringLiteral("Uploading firmware") << ab
                                                         << QStringLiteral("A") << QStringList{stopped, b_not_tried, summary};
        QTest::newRow("the terminal hangs up while sending the image") << int(SIGHUP) << QStringLiteral("Uploading firmware") << ab
                                                                       << QStringLiteral("A") << QStringList{stopped, b_not_tried, summary};
        // The signal is raised as the attempt is logged, during the 50 ms the link takes to come
        // up. A was therefore never connected, but it had been started and so counts as failed,
        // not as untried.
        QTest::newRow("Ctrl-C while connecting") << int(SIGINT) << QStringLiteral("Connecting to") << ab << QString()
                                                 << QStringList{stopped, b_not_tried, summary};
        QTest::newRow("Ctrl-C with the reply to init on its way") << int(SIGINT) << QStringLiteral("Start Update") << ab
                                                                  << QStringLiteral("A") << QStringList{stopped, b_not_tried, summary};
        // The scan would last 60 s, so only an interrupt ends it within the test's time. The
        // devices heard until then are listed as not tried, and none counts as failed.
        QTest::newRow("Ctrl-C during the scan of --all")
            << int(SIGINT) << QStringLiteral("Scanning for BLE devices")
            << QStringList{QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--time"), QStringLiteral("60"), QStringLiteral("--image"), QStringLiteral("{image}")}
            << QString() << QStringList{QStringLiteral("C0:FF:EE:00:12:34 Not tried"), QStringLiteral("C0:FF:EE:00:56:78 Not tried"),
                                        QStringLiteral("C0:FF:EE:00:9A:F0 Not tried"),
                                        QStringLiteral("Summary: 0 done, 0 failed, 3 not tried")};
        // What was heard before the interrupt is still printed; the status alone tells that the
        // scan was cut short.
        QTest::newRow("Ctrl-C during a scan")
            << int(SIGINT) << QStringLiteral("Scanning for BLE devices")
            << QStringList{QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("60")} << QString()
            << QStringList{QStringLiteral("ORVI-1234 .*"), QStringLiteral("ORVI Kaleo .*"), QStringLiteral("ORVI-9AF0 .*")};
    }

    void interrupted() {
        QFETCH(int, signal);
        QFETCH(QString, on);
        QFETCH(QStringList, args);
        QFETCH(QString, connected);
        QFETCH(QStringList, out);
        SimulatedScenario slow; // a transfer that lasts long enough to be interrupted (10 frames, >= 0.2 s)
        slow.write_latency = 10ms;
        slow.reply_latency = 10ms;
        slow.connect_latency = 50ms;
        _central->set_scenario(slow);
        const Printed printed = run(args, false, signal, on);
        QCOMPARE(printed.status, orvi::cli::INTERRUPTED_STATUS);
        check_output(printed.out, out);
        QCOMPARE(this->connected(), connected);
        // Checked for all devices and not just A, so a device started by mistake after the
        // interrupt would show here. A partial image is expected, a complete one is not.
        for (const QString& address : ADDRESS) {
            const auto& device = _central->device(address);
            QVERIFY2(!device.link_up, qPrintable(address));
            QVERIFY2(!device.rebooted, qPrintable(address));
            QVERIFY2(device.image.size() < _image.size(), qPrintable(address));
        }
    }

    // --verify and --expect-version: the device's return after its reboot decides its result.
    void verify_data() {
        QTest::addColumn<QString>("firmware");   // "new" (1.4.2, back as 1.5.0), "old" (back as 1.4.2), "never", "none"
        QTest::addColumn<QStringList>("extra");  // options after "update {A} --image {image}"
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<int>("signal");         // raised on "Waiting for the device to come back"
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");       // the device's result line, a pattern
        QTest::addColumn<QString>("logged");     // a log line it must hold
        using L = QStringList;
        const QString A = QRegularExpression::escape(ADDRESS[u'A']);
        const QString head = QStringLiteral(" \\d+\\.\\d s \\d+\\.\\d KiB/s");
        const QString back = QStringLiteral(", back after \\d+\\.\\d s");
        const QString expect{QStringLiteral("--expect-version")};
        // The arrow shows the version before and after. Both have to be right: the one after must
        // equal the version expected for the result to be Done.
        QTest::newRow("back with the version expected")
            << QStringLiteral("new") << L{expect, QStringLiteral("1.5.0")} << L{} << 0 << 0
            << A + QStringLiteral(" Done") + head + QStringLiteral(", firmware 1\\.4\\.2 \u2192 1\\.5\\.0") + back
            << QStringLiteral("The device is back after ");
        // The device did return, so the result line gives the time it took, but the version it
        // reports is not the one asked for, and that alone makes the result an error.
        QTest::newRow("back with its old version")
            << QStringLiteral("old") << L{expect, QStringLiteral("1.5.0")} << L{} << 0 << 1
            << A + QStringLiteral(" Error") + head + QStringLiteral(", firmware 1\\.4\\.2 \u2192 1\\.4\\.2") + back +
                   QStringLiteral(" - The device came back with firmware 1\\.4\\.2, not 1\\.5\\.0")
            << QStringLiteral("(firmware 1.4.2, unchanged)");
        // The wait is cut to 1 s by --verify-time, and the message names that same second. There
        // is no "back after" part, and no arrow because no second version was read.
        QTest::newRow("never back")
            << QStringLiteral("never") << L{QStringLiteral("--verify"), QStringLiteral("--verify-time"), QStringLiteral("1")} << L{} << 0 << 1
            << A + QStringLiteral(" Error") + head + QStringLiteral(", firmware 1\\.4\\.2 - The device did not come back within 1 s after its reboot")
            << QStringLiteral("The device has not come back within 1 s");
        QTest::newRow("no Device Information Service: back is enough")
            << QStringLiteral("none") << L{QStringLiteral("--verify")} << L{} << 0 << 0
            << A + QStringLiteral(" Done") + head + back << QStringLiteral("The device is back after ");
        // The same device as in the row above, but now with a version to compare. Not being able
        // to read one is a failure and not a match, although the device is back.
        QTest::newRow("no Device Information Service: no version to expect")
            << QStringLiteral("none") << L{expect, QStringLiteral("1.5.0")} << L{} << 0 << 1
            << A + QStringLiteral(" Error") + head + back + QStringLiteral(" - The device does not report its firmware version")
            << QStringLiteral("The device is back after ");
        // Without a check of the return it stays unknown whether the device took the request, so
        // the result is an error, and its text points to --verify.
        QTest::newRow("link lost with the reboot request, no --verify")
            << QStringLiteral("new") << L{} << L{QStringLiteral("A:reboot:taken")} << 0 << 1
            << A + QStringLiteral(" Error") + head + QStringLiteral(", firmware 1\\.4\\.2 - The device closed the link while taking "
                                                                   "the reboot request: .*--verify.*")
            << QStringLiteral("Update failed: Device disconnected");
        // The same fault as in the row above. Here the device's return answers the question that
        // the lost link left open, so the result is Done.
        QTest::newRow("link lost with the reboot request, --verify: it came back")
            << QStringLiteral("new") << L{QStringLiteral("--verify")} << L{QStringLiteral("A:reboot:taken")} << 0 << 0
            << A + QStringLiteral(" Done") + head + QStringLiteral(", firmware 1\\.4\\.2 \u2192 1\\.5\\.0") + back
            << QStringLiteral("The device closed the link while taking the reboot request; it came back after ");
        // The device never returns, so the wait is certain to be in progress when the signal
        // arrives. The transfer had ended by then, yet the result is an error as the check was
        // asked for and not completed.
        QTest::newRow("Ctrl-C while waiting")
            << QStringLiteral("never") << L{QStringLiteral("--verify")} << L{} << int(SIGINT) << int(orvi::cli::INTERRUPTED_STATUS)
            << A + QStringLiteral(" Error") + head + QStringLiteral(", firmware 1\\.4\\.2 - Stopped while waiting for the device to come back")
            << QStringLiteral("Interrupted: stopping");
    }
    void verify() {
        QFETCH(QString, firmware);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, faults);
        QFETCH(int, signal);
        QFETCH(int, status);
        QFETCH(QString, line);
        QFETCH(QString, logged);
        // The defaults are the "new" case: 1.4.2 before the update and 1.5.0 after it. The
        // branches below take away what the other cases lack.
        orvi::simulator::SimulatedFirmware device;
        device.back_after = 300ms;
        if (firmware == QLatin1String("old")) {
            // Without a version for after the update the device comes back reporting its old one.
            device.after_update.reset();
        } else if (firmware == QLatin1String("never")) {
            device.back_after.reset();
        } else if (firmware == QLatin1String("none")) {
            // Both versions have to go: with the second left in place the device would report
            // 1.5.0 after its reboot, which is the case skip_current() uses.
            device.revision.reset();
            device.after_update.reset();
        }
        _central->set_firmware(device);
        add_faults(faults);
        // Most rows give 0 as the signal, and the text that would trigger it is then ignored.
        const Printed printed = run(QStringList{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}")} + extra,
                                    false, signal, QStringLiteral("Waiting for the device to come back"));
        QCOMPARE(printed.status, status);
        check_output(printed.out, {line, QStringLiteral("Summary: .*")});
        QVERIFY2(printed.err.contains(logged), qPrintable(printed.err));
        const auto& dev = _central->device(ADDRESS[u'A']);
        QVERIFY(!dev.link_up);
        QCOMPARE(dev.image, _image); // the update itself went through in every row
        // Verifying connects again but writes nothing.
        QCOMPARE(dev.requests.count(), _image.size() / 2042 + (_image.size() % 2042 ? 1 : 0) + 3);
    }

    // --skip-current: a device that already reports the expected version is left as it is (nothing
    // written to it, Skipped, counted apart); one on another version, or reporting none, is updated.
    void skip_current_data() {
        QTest::addColumn<QString>("a_runs"); // A's firmware before; "none": no version reported
        QTest::addColumn<QString>("b_runs");
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("updated"); // the devices that took the image
        QTest::addColumn<QStringList>("out");
        const QString A = QRegularExpression::escape(ADDRESS[u'A']), B = QRegularExpression::escape(ADDRESS[u'B']);
        const QString done = QStringLiteral(" Done \\d+\\.\\d s \\d+\\.\\d KiB/s, .*");
        // A skipped device counts neither as done nor as failed, and a batch in which nothing had
        // to be sent ends with status 0.
        QTest::newRow("both current: both skipped, status 0")
            << QStringLiteral("1.5.0") << QStringLiteral("1.5.0") << false << 0 << QString()
            << QStringList{A + QStringLiteral(" Skipped \\(already 1\\.5\\.0\\)"), B + QStringLiteral(" Skipped \\(already 1\\.5\\.0\\)"),
                           QStringLiteral("Summary: 0 done, 0 failed, 2 skipped")};
        QTest::newRow("one current, one older: the older updated")
            << QStringLiteral("1.5.0") << QStringLiteral("1.4.2") << false << 0 << QStringLiteral("B")
            << QStringList{A + QStringLiteral(" Skipped \\(already 1\\.5\\.0\\)"), B + done,
                           QStringLiteral("Summary: 1 done, 0 failed, 1 skipped")};
        // A skipped device has "ok" true as well, so a script that looks at "ok" alone treats it
        // as fine. The summary still counts it apart: one ok and one skipped.
        QTest::newRow("as JSON: ok, and skipped")
            << QStringLiteral("1.5.0") << QStringLiteral("1.4.2") << true << 0 << QStringLiteral("B")
            << QStringList{QStringLiteral(".*\"address\":\"") + A + QStringLiteral("\".*\"ok\":true,.*\"skipped\":true\\}"),
                           QStringLiteral(".*\"address\":\"") + B + QStringLiteral("\".*\"ok\":true,.*\"skipped\":false\\}"),
                           QRegularExpression::escape(QStringLiteral(R"({"summary":{"failed":0,"not_tried":0,"ok":1,"skipped":1}})"))};
        // A missing version is no proof that the device is current, so it is updated. Its line
        // says "unknown" for the version before.
        QTest::newRow("no version reported: updated")
            << QStringLiteral("none") << QStringLiteral("1.5.0") << false << 0 << QStringLiteral("A")
            << QStringList{A + QStringLiteral(" Done \\d+\\.\\d s \\d+\\.\\d KiB/s, firmware unknown \u2192 1\\.5\\.0, back after .*"),
                           B + QStringLiteral(" Skipped \\(already 1\\.5\\.0\\)"), QStringLiteral("Summary: 1 done, 0 failed, 1 skipped")};
    }
    void skip_current() {
        QFETCH(QString, a_runs);
        QFETCH(QString, b_runs);
        QFETCH(bool, json);
        QFETCH(int, status);
        QFETCH(QString, updated);
        QFETCH(QStringList, out);
        // Each device gets firmware of its own. B is set explicitly too, even where it runs the
        // default 1.4.2, so that a row shows both versions.
        for (const auto& [letter, runs] : {std::pair{u'A', a_runs}, std::pair{u'B', b_runs}}) {
            orvi::simulator::SimulatedFirmware firmware;
            firmware.back_after = 300ms;
            if (runs == QLatin1String("none")) {
                firmware.revision.reset(); // after its update it reports 1.5.0, as a new firmware may
            } else {
                firmware.revision = runs;
            }
            _central->set_firmware(firmware, ADDRESS[letter]);
        }
        QStringList args{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("--image"),
                         QStringLiteral("{image}"), QStringLiteral("--expect-version"), QStringLiteral("1.5.0"),
                         QStringLiteral("--skip-current")};
        if (json) {
            args << QStringLiteral("--json");
        }
        const Printed printed = run(args);
        // Not a plain comparison, so that a wrong status prints both streams: the number alone
        // would not tell which device went wrong.
        QVERIFY2(printed.status == status, qPrintable(printed.out.join(u'\n') + u'\n' + printed.err));
        check_output(printed.out, out);
        QCOMPARE(this->updated(), updated);
        for (const QChar letter : {u'A', u'B'}) {
            const auto& device = _central->device(ADDRESS[letter]);
            QVERIFY(!device.link_up);
            if (!updated.contains(letter)) {
                // The device had to be connected once to read its version, which is why a
                // connection is expected but no request.
                QVERIFY2(device.requests.isEmpty(), qPrintable(ADDRESS[letter])); // nothing written to it
                QVERIFY(device.connections == 1);
            }
        }
    }

    // A device's own error stays the reason when an interrupt follows it, and the status says the
    // batch was interrupted.
    // A row the update record cannot take mid-batch: the device's result is still printed, the log
    // holds the lost row whole and why, the batch goes on, and the status says so.
    void record_row_lost_mid_batch() {
        const QString file = path(QStringLiteral("record.sqlite"));
        auto opened = orvi::record::RecordStore::open(file);
        QVERIFY(std::holds_alternative<std::unique_ptr<orvi::record::RecordStore>>(opened));
        // Taken out of the variant so that this test owns the store. It has to outlive the run,
        // since the runner gets just a pointer to it, and it is read again at the end.
        const auto store = std::move(std::get<std::unique_ptr<orvi::record::RecordStore>>(opened));
        // Another program takes the table away, and gives it back.
        const auto rename = [&file](const QString& from, const QString& to) {
            {
                // A connection of its own, as another process would have. The inner block ends
                // before removeDatabase() is called, because Qt requires that no database object
                // or query still uses the connection being removed.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
                db.setDatabaseName(file);
                QVERIFY(db.open());
                QVERIFY(QSqlQuery(db).exec(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(from, to)));
            }
            QSqlDatabase::removeDatabase(QStringLiteral("other"));
        };
        _record.store = store.get();
        bool broken = false;
        const Printed printed = run({QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("--image"),
                                     QStringLiteral("{image}")},
                                    false, 0, {}, [&](const QString& line) {
                                        // By the time B's connection is logged, A's result has
                                        // been recorded and B's row has been started. The flag
                                        // makes this happen once: a second rename would fail, as
                                        // the table is already gone.
                                        if (!broken && line.contains(QStringLiteral("Connecting to ") + ADDRESS[u'B'])) {
                                            broken = true;
                                            rename(QStringLiteral("updates"), QStringLiteral("gone"));
                                        }
                                    });
        // Cleared as soon as the run is over, so that no later test is given a pointer to a store
        // that ends with this one. The table then gets its name back so that the rows can be read.
        _record = {};
        rename(QStringLiteral("gone"), QStringLiteral("updates"));
        // The status reports the lost row although the summary counts no failed device: both
        // updates did succeed.
        QCOMPARE(printed.status, orvi::cli::FAILED_STATUS);
        check_output(printed.out, {ADDRESS[u'A'] + QStringLiteral(" Done .*"), ADDRESS[u'B'] + QStringLiteral(" Done .*"),
                                   QStringLiteral("Summary: 2 done, 0 failed")});
        const QString lost = QStringLiteral("Not recorded: Cannot write to the update record %1: no such table: updates. The row: {")
                                 .arg(file);
        QVERIFY2(printed.err.contains(lost), qPrintable(printed.err));
        // Takes what follows the opening brace of the logged row, up to the end of that line, and
        // looks for B's address there. Finding the address elsewhere in the log would prove
        // nothing about the row.
        QVERIFY2(printed.err.section(lost, 1).section(u'\n', 0, 0).contains(QStringLiteral("\"address\":\"%1\"").arg(ADDRESS[u'B'])),
                 qPrintable(printed.err));
        // B's row was written as it started, before the table went: its end is what was lost, and
        // the record says so (running, until a later start closes it as interrupted).
        const auto rows = store->read({});
        QVERIFY(std::holds_alternative<std::vector<orvi::record::UpdateRecord>>(rows));
        // Keyed by address, so the order in which the rows are read does not matter.
        QHash<QString, QString> results;
        for (const auto& row : std::get<std::vector<orvi::record::UpdateRecord>>(rows)) {
            results.insert(row.address, row.result);
        }
        QCOMPARE(results, (QHash<QString, QString>{{ADDRESS[u'A'], QStringLiteral("done")}, {ADDRESS[u'B'], QStringLiteral("running")}}));
    }

    void interrupt_after_a_device_error() {
        // Status 41 makes the device refuse the image at its last step. The signal is raised by
        // the log line reporting that very error, so the interrupt arrives after the reason is
        // known but before the batch moves on to B.
        add_faults({QStringLiteral("A:reboot:error:41")});
        const Printed printed = run({QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("--image"),
                                     QStringLiteral("{image}")},
                                    false, SIGINT, QStringLiteral("Invalid FW image CRC"));
        QCOMPARE(printed.status, orvi::cli::INTERRUPTED_STATUS);
        check_output(printed.out, {QRegularExpression::escape(ADDRESS[u'A']) + QStringLiteral(" Error .* - Invalid FW image CRC"),
                                   QRegularExpression::escape(ADDRESS[u'B']) + QStringLiteral(" Not tried"),
                                   QStringLiteral("Summary: 0 done, 1 failed, 1 not tried")});
        QVERIFY(!_central->device(ADDRESS[u'A']).link_up);
        QCOMPARE(connected(), QStringLiteral("A"));
    }

    // The image is read once: a file replaced while the batch runs changes nothing it sends.
    void image_replaced_during_a_batch() {
        const QString image = path(QStringLiteral("replaced.enc"));
        // An image of its own, since this test overwrites the file and fw.enc is shared. The later
        // checks compare with `first`, which is why updated() cannot be used here.
        const QByteArray first = random_image(IMAGE_SIZE);
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(first) == first.size());
        file.close();
        bool replaced = false;
        const Printed printed = run({QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("{C}"),
                                     QStringLiteral("--image"), image},
                                    false, 0, {}, [&](const QString& line) {
                                        // The first such line means that A has the image while B
                                        // and C are still to come: the moment at which reading the
                                        // file again would make a difference.
                                        if (!replaced && line.contains(QStringLiteral("Rebooting device"))) {
                                            replaced = true;
                                            QFile again(image);
                                            QVERIFY(again.open(QIODevice::WriteOnly | QIODevice::Truncate));
                                            // Half the size and other bytes, so a device that got
                                            // the new content would differ in length as well.
                                            again.write(random_image(IMAGE_SIZE / 2));
                                        }
                                    });
        // Shows that the replacement did take place; otherwise the checks below would pass without
        // having tested anything.
        QVERIFY(replaced);
        QCOMPARE(printed.status, 0);
        for (const QChar letter : {u'A', u'B', u'C'}) {
            QCOMPARE(_central->device(ADDRESS[letter]).image, first);
        }
        // One digest for the whole batch.
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(first, QCryptographicHash::Sha256).toHex());
        // Each of the three devices logs the digest of what it is sent, and all three must name
        // the first file's.
        QCOMPARE(printed.err.count(QStringLiteral("SHA-256 ") + digest), 3);
    }

    // Where the progress line may be drawn.
    void progress_needs_a_capable_terminal_data() {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<QByteArray>("term");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("a terminal") << true << QByteArray("xterm-256color") << true;
        // A null array stands for a variable that is not set, which does not forbid the progress.
        // Only "dumb" among these values does.
        QTest::newRow("a terminal, TERM unset") << true << QByteArray() << true;
        QTest::newRow("TERM=dumb") << true << QByteArray("dumb") << false;
        QTest::newRow("not a terminal") << false << QByteArray("xterm") << false;
    }
    void progress_needs_a_capable_terminal() {
        QFETCH(bool, terminal);
        QFETCH(QByteArray, term);
        QFETCH(bool, allowed);
        QCOMPARE(orvi::cli::progress_allowed(terminal, term), allowed);
    }

    // --- the console on a terminal, alone ---

    // Results (standard output) and the block (standard error) on one terminal: a result written
    // while the block shows takes its place, and the block is drawn again below it; a result never
    // lands on a progress line. Steps: "progress P1|P2" (the block; "progress" alone takes it
    // away), "result R", "message M".
    void result_and_block_on_one_terminal_data() {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("screen");
        using L = QStringList;
        const auto s = [](const char* text) { return QString::fromLatin1(text); };
        QTest::newRow("no block: the result alone") << true << L{s("result R1")} << QByteArray("R1\n");
        // Byte by byte: "P1" without a newline, so the cursor stays on it; then CR and ESC[K take
        // it back, "R1" and a newline are written in its place, and "P1" follows on the next row.
        QTest::newRow("a block of one: cleared, the result, drawn again")
            << true << L{s("progress P1"), s("result R1")} << "P1" + cleared(1) + "R1\n" + "P1";
        // The rows of a block are joined by newlines with none after the last, so the cursor rests
        // on P2. Clearing starts there and goes up one row.
        QTest::newRow("a block of two: both rows cleared")
            << true << L{s("progress P1|P2"), s("result R1")} << "P1\nP2" + cleared(2) + "R1\n" + "P1\nP2";
        // A message on standard error is handled like a result on standard output: the block is
        // taken back, the line is written and the block is drawn again. The two streams must leave
        // their buffers in that same order.
        QTest::newRow("results and a message in turn keep the block below them")
            << true << L{s("progress P1|P2"), s("result R1"), s("message M"), s("result R2")}
            << "P1\nP2" + cleared(2) + "R1\n" + "P1\nP2" + cleared(2) + "M\n" + "P1\nP2" + cleared(2) + "R2\n" + "P1\nP2";
        // Once the block has been taken away nothing is left to clear, so the result is written
        // without any escape code.
        QTest::newRow("the block gone: the result alone")
            << true << L{s("progress P1"), s("progress"), s("result R1")} << "P1" + cleared(1) + "R1\n";
        QTest::newRow("not a terminal: no block") << false << L{s("progress P1"), s("result R1")} << QByteArray("R1\n");
    }
    void result_and_block_on_one_terminal() {
        QFETCH(bool, terminal);
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, screen);
        OneTerminal both;
        {
            // The terminal's height is supplied as 24 rows, far more than these blocks need, so
            // that no line is left out here.
            orvi::cli::Console console(both.out(), both.err(), terminal, [] { return 24; });
            for (const QString& step : steps) {
                const QString what = step.section(u' ', 0, 0);
                const QString text = step.section(u' ', 1);
                if (what == QLatin1String("progress")) {
                    // The empty text is handled apart, because splitting it would give a list with
                    // one empty string: a block of one blank row instead of no block.
                    console.progress(text.isEmpty() ? QStringList() : text.split(u'|'));
                } else if (what == QLatin1String("result")) {
                    console.result(text);
                } else {
                    console.message(text);
                }
            }
            // finish() reports whether all output could be written. It leaves the block as it is,
            // which is why the expected bytes of several rows end with it.
            QVERIFY(console.finish());
        }
        QCOMPARE(both.bytes(), screen);
    }

    // A change of a line's text alone is drawn at most every PROGRESS_INTERVAL, and rewrites only
    // the lines that changed; a line that comes or goes, and a message, draw at once with the
    // latest texts. Steps as above, and "wait MS" (the console's clock moves on).
    void block_redrawn_at_a_bounded_rate_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("screen");
        using L = QStringList;
        const auto s = [](const char* text) { return QString::fromLatin1(text); };
        // The changes at 10 and 20 ms are held back; the one at 120 ms is past the interval, so S2
        // is drawn and Q2 and R2 never appear. The cursor already rests on the second line, so CR
        // and ESC[K are enough to rewrite it.
        QTest::newRow("texts changed within the interval: the latest drawn by the next change after it")
            << L{s("progress P1|P2"), s("wait 10"), s("progress P1|Q2"), s("wait 10"), s("progress P1|R2"), s("wait 100"),
                 s("progress P1|S2")}
            << QByteArray("P1\nP2") + "\r\x1b[KS2";
        // The cursor rests on C. It goes up one row, rewrites B as X and returns to the last row
        // with a newline, so the next drawing finds it where it expects it.
        QTest::newRow("the middle line changed: it alone is rewritten")
            << L{s("progress A|B|C"), s("wait 150"), s("progress A|X|C")} << QByteArray("A\nB\nC") + "\x1b[A\r\x1b[KX\n";
        // Up two rows to A, which becomes X; two newlines pass B without touching it; then the
        // last row is cleared and written as Y.
        QTest::newRow("the first and last changed: up to the first, down by new lines")
            << L{s("progress A|B|C"), s("wait 150"), s("progress X|B|Y")}
            << QByteArray("A\nB\nC") + "\x1b[A\x1b[A\r\x1b[KX\n\n\r\x1b[KY";
        // The number of lines differs, so the block is taken back and drawn whole although only 10
        // ms have passed.
        QTest::newRow("a line that comes is drawn at once")
            << L{s("progress P1"), s("wait 10"), s("progress P1|P2")} << "P1" + cleared(1) + "P1\nP2";
        QTest::newRow("a line that goes is taken away at once")
            << L{s("progress P1|P2"), s("wait 10"), s("progress P1")} << "P1\nP2" + cleared(2) + "P1";
        // Q2 was held back when it came, but the message makes the block be redrawn anyway, and it
        // is then drawn with the newest text and not with the one on the screen.
        QTest::newRow("a message within the interval shows the latest texts")
            << L{s("progress P1|P2"), s("wait 10"), s("progress P1|Q2"), s("message M")}
            << "P1\nP2" + cleared(2) + "M\n" + "P1\nQ2";
        QTest::newRow("a result within the interval shows the latest texts")
            << L{s("progress P1|P2"), s("wait 10"), s("progress Q1|P2"), s("result R")}
            << "P1\nP2" + cleared(2) + "R\n" + "Q1\nP2";
        // Q1 is held back and so never shown. When the interval is over the text is P1 again, the
        // same as on the screen, and no byte is written.
        QTest::newRow("a text back to what is shown: nothing to draw")
            << L{s("progress P1"), s("wait 10"), s("progress Q1"), s("wait 150"), s("progress P1")} << QByteArray("P1");
    }
    void block_redrawn_at_a_bounded_rate() {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, screen);
        OneTerminal both;
        // The console reads the time from this variable, which only the "wait" steps move. The
        // rows therefore do not depend on how fast the test runs.
        auto now = orvi::cli::Console::Clock::time_point{} + std::chrono::hours(1);
        {
            orvi::cli::Console console(both.out(), both.err(), true, [] { return 24; }, [&now] { return now; });
            for (const QString& step : steps) {
                const QString what = step.section(u' ', 0, 0);
                const QString text = step.section(u' ', 1);
                if (what == QLatin1String("progress")) {
                    console.progress(text.split(u'|'));
                } else if (what == QLatin1String("wait")) {
                    now += std::chrono::milliseconds(text.toInt());
                } else if (what == QLatin1String("result")) {
                    console.result(text);
                } else {
                    console.message(text);
                }
            }
            QVERIFY(console.finish());
        }
        QCOMPARE(both.bytes(), screen);
    }

    // A block taller than the terminal takes at most one row less than the terminal, its last row
    // counting the lines left out; a message then takes back exactly the rows drawn.
    void block_fits_the_terminal_data() {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("rows");  // the terminal's height; 0: unknown
        QTest::addColumn<int>("shown"); // the lines drawn, from the first
        QTest::addColumn<QString>("more"); // the row after them, if any
        // Of 24 rows the block may use 23. The last of these is the count, which leaves 22 for
        // lines, and 32 - 22 = 10 are left out.
        QTest::newRow("32 lines in 24 rows: 22, and 10 more") << 32 << 24 << 22 << QStringLiteral("+10 more");
        // One line too many costs two: the count needs a row of its own, so 22 lines are shown and
        // 2 are counted.
        QTest::newRow("24 lines in 24 rows: 22, and 2 more") << 24 << 24 << 22 << QStringLiteral("+2 more");
        // The largest block that is shown whole: 23 lines and the one row that must stay free.
        QTest::newRow("23 lines in 24 rows: a row is left, they fit") << 23 << 24 << 23 << QString();
        QTest::newRow("5 lines in 24 rows: unchanged") << 5 << 24 << 5 << QString();
        QTest::newRow("a height unknown: the block whole") << 32 << 0 << 32 << QString();
        // One row may be used, and the count takes it, so no line is shown and all 3 are counted.
        QTest::newRow("2 rows: the count alone") << 3 << 2 << 0 << QStringLiteral("+3 more");
    }
    void block_fits_the_terminal() {
        QFETCH(int, lines);
        QFETCH(int, rows);
        QFETCH(int, shown);
        QFETCH(QString, more);
        QStringList block;
        for (int n = 1; n <= lines; ++n) {
            // The closing % is literal, as no digit follows it. The first line reads
            // "C0:FF:EE:01:00:01 1%". Every line differs, so a wrong choice of lines would show.
            block << QStringLiteral("C0:FF:EE:01:00:%1 %2%").arg(n, 2, 10, QLatin1Char('0')).arg(n);
        }
        QStringList drawn = block.first(shown);
        if (!more.isEmpty()) {
            drawn << more;
        }
        const QByteArray expected_block = drawn.join(u'\n').toUtf8();
        Capture out;
        Capture err;
        {
            orvi::cli::Console console(out.file(), err.file(), true, [rows] { return rows; });
            console.progress(block);
            console.message(QStringLiteral("M"));
        }
        // The number of rows cleared is that of the rows drawn, not of the lines asked for: 32
        // lines in 24 rows give 22 lines and the count, so 23 rows are taken back. Clearing 32
        // would wipe log lines above the block.
        QCOMPARE(err.text().toUtf8(), expected_block + cleared(drawn.size()) + "M\n" + expected_block);
    }

    // The height comes from the terminal the messages go to; a stream that is no terminal has none.
    void height_of_the_terminal_data() {
        QTest::addColumn<int>("rows"); // the pseudo-terminal's; 0: a plain file instead
        QTest::newRow("24 rows") << 24;
        QTest::newRow("50 rows") << 50;
        QTest::newRow("not a terminal") << 0;
    }
    void height_of_the_terminal() {
        QFETCH(int, rows);
        if (rows == 0) {
            std::FILE* file = std::tmpfile();
            QVERIFY(file != nullptr);
            // A file has no window size to ask for, and the answer must be 0, the value that the
            // tests above treat as "unknown".
            QCOMPARE(orvi::cli::terminal_rows(file), 0);
            std::fclose(file);
            return;
        }
        // O_NOCTTY keeps the new pseudo-terminal from becoming this process's controlling
        // terminal. The other end can be opened only after grantpt() and unlockpt().
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = 80;
        // The size belongs to the pair, so setting it on the master end is what the program's end
        // reports.
        QVERIFY(::ioctl(master, TIOCSWINSZ, &size) == 0);
        std::FILE* terminal = std::fopen(::ptsname(master), "w");
        QVERIFY(terminal != nullptr);
        const int found = orvi::cli::terminal_rows(terminal);
        // Both ends are closed before the comparison, because a failing QCOMPARE returns from the
        // test at once and would leave them open.
        std::fclose(terminal);
        ::close(master);
        QCOMPARE(found, rows);
    }

    // --- the progress line ---

    // On a terminal one line is redrawn in place below the log lines; the last thing written
    // leaves the line clear.
    void progress_on_a_terminal() {
        slow_link();
        const Printed printed =
            run({QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}")}, true);
        QCOMPARE(printed.status, 0);
        // One redraw: back to the first column, clear the line, then address, percentage, speed
        // and time left. It matches only once a speed is known, which is why the link is slowed
        // down above.
        static const QRegularExpression redraw(QStringLiteral("\r\x1b\\[KC0:FF:EE:00:12:34 \\d+% \u00b7 [\\d.]+ KiB/s \u00b7 \\d+:\\d\\d left"));
        QVERIFY2(redraw.match(printed.err).hasMatch(), qPrintable(printed.err));
        // A log line written while the progress line shows clears it first and redraws it after.
        QVERIFY(printed.err.contains(QStringLiteral("\r\x1b[K[")));
        // Either the progress line was cleared last or a whole log line was written last. In both
        // cases a shell prompt that follows starts on an empty line.
        QVERIFY(printed.err.endsWith(QStringLiteral("\r\x1b[K")) || printed.err.endsWith(u'\n'));
        // The log lines themselves are unchanged once the redraws are taken out.
        QString plain = printed.err;
        // The first pattern removes a redraw together with its text, up to the next carriage
        // return. It stops at "[", with which log lines begin, so a log line written after a clear
        // is kept. The second call removes the clears that remain.
        plain.remove(QRegularExpression(QStringLiteral("\r\x1b\\[K[^\r\n\\[]*(?=\r)"))).remove(QStringLiteral("\r\x1b[K"));
        QVERIFY2(plain.contains(QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026\n")), qPrintable(plain));
    }

    // The progress line goes when the transfer's run ends: the check of the device's return that
    // follows (--verify) shows no stale percentage under its lines.
    void progress_line_goes_before_the_return_check() {
        // The device returns at once, so that the wait for it is short. The slow link is still
        // needed for the progress line to appear at all.
        _central->set_firmware(orvi::simulator::SimulatedFirmware::back_at_once());
        slow_link();
        const Printed printed = run({QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}"),
                                     QStringLiteral("--verify"), QStringLiteral("--verify-time"), QStringLiteral("5")},
                                    true);
        QCOMPARE(printed.status, 0);
        // Splits the output at the first line of the return check. A percentage has to appear
        // somewhere, or the last check would hold without any progress line having been drawn, but
        // none may come after this point.
        const qsizetype waiting = printed.err.indexOf(QStringLiteral("Waiting for the device to come back\u2026"));
        QVERIFY2(waiting > 0, qPrintable(printed.err));
        QVERIFY2(printed.err.contains(QStringLiteral("% \u00b7 ")), qPrintable(printed.err)); // it was shown
        QVERIFY2(!printed.err.mid(waiting).contains(u'%'), qPrintable(printed.err.mid(waiting)));
    }

    // With several updates at once, each has its own line in a block that is redrawn under the
    // log. Played on a model terminal, what stays on the screen is the log and nothing else.
    void progress_block_for_several_at_once() {
        slow_link();
        const Printed printed = run({QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("--image"),
                                     QStringLiteral("{image}"), QStringLiteral("--parallel"), QStringLiteral("2")},
                                    true);
        QCOMPARE(printed.status, 0);
        // Two progress lines directly below each other, in either order. A single line redrawn
        // twice does not match, because a carriage return would stand between the two.
        static const QRegularExpression block(
            QStringLiteral("C0:FF:EE:00:(12:34|56:78) \\d+%[^\n\r]*\nC0:FF:EE:00:(12:34|56:78) \\d+%"));
        QVERIFY2(block.match(printed.err).hasMatch(), qPrintable(printed.err));
        QVERIFY(printed.err.contains(QStringLiteral("\x1b[A\x1b[K"))); // a block of two is taken back whole

        // The screen, as a terminal shows what was written: \r, \n, ESC[K (clear to the end of the
        // line) and ESC[A (one line up).
        QStringList screen{QString()};
        // The cursor. `row` is always a valid index of `screen`: it goes up to 0 at most, and a
        // newline on the last row appends a new one first thing.
        qsizetype row = 0;
        qsizetype column = 0;
        const QString& text = printed.err;
        for (qsizetype i = 0; i < text.size(); ++i) {
            // The sequence is three characters long. The step of 2 here and the loop's own ++i
            // skip it whole.
            if (text.mid(i, 3) == QStringLiteral("\x1b[K")) {
                screen[row].truncate(column);
                i += 2;
            } else if (text.mid(i, 3) == QStringLiteral("\x1b[A")) {
                // ESC[A keeps the column, so text written next may start to the right of the end
                // of a shorter row. On the first row it does nothing.
                row = std::max<qsizetype>(0, row - 1);
                i += 2;
            } else if (text[i] == u'\r') {
                column = 0;
            } else if (text[i] == u'\n') {
                row += 1;
                column = 0;
                // Only a newline from the last row makes a new one. Below a block that was taken
                // back the rows exist already and are written over.
                if (row == screen.size()) {
                    screen.append(QString());
                }
            } else {
                // Pads a row that is shorter than the cursor's column with blanks; a longer row is
                // left as it is. The character then replaces the one at the column, or is appended
                // if the column is the row's end.
                screen[row] = screen[row].leftJustified(column, u' ');
                screen[row].replace(column, 1, text[i]);
                column += 1;
            }
        }
        // The rows a cleared block leaves at the bottom are empty and are no leftover, so they are
        // dropped before the check.
        while (!screen.isEmpty() && screen.constLast().isEmpty()) {
            screen.removeLast();
        }
        QStringList log;
        for (const QString& line : screen) {
            // A log line begins with its bracketed prefix, a progress line with the device's
            // address. A row mixed from both would start with one or the other and fail here or in
            // the count below.
            QVERIFY2(line.startsWith(u'['), qPrintable(line)); // no progress line is left over
            log << line;
        }
        QCOMPARE(log.filter(QStringLiteral(": Sent 20000 bytes")).size(), 2);
    }

    // --- the program itself: signals reach it, a second one ends it at once ---

    void program_interrupted_data() {
        QTest::addColumn<int>("signals");
        QTest::newRow("one Ctrl-C: clean stop, summary") << 1;
        QTest::newRow("two Ctrl-C: ends at once") << 2;
    }

    void program_interrupted() {
        QFETCH(int, signals);
        // Large enough that the simulated demo link (7.5 ms per write) takes many seconds.
        const QString image = path(QStringLiteral("big.enc"));
        {
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(random_image(512 * 1024)) == 512 * 1024);
        }
        QProcess program;
        // Its record and day logs in a home of its own: the interrupted rows stay out of the other cases' record.
        program.setProcessEnvironment(orvi::test::with_home(QProcessEnvironment::systemEnvironment(), path(QStringLiteral("interrupted"))));
        program.setProgram(QStringLiteral(ORVI_CLI_PROGRAM));
        program.setArguments({QStringLiteral("update"), ADDRESS[u'A'], QStringLiteral("--image"), image, QStringLiteral("--simulator"),
                              QStringLiteral("--log-file"), path(QStringLiteral("cli.log"))});
        program.start();
        QVERIFY(program.waitForStarted(10000));
        QByteArray err;
        QDeadlineTimer bound(30s);
        // Ends on the text, after 30 s, or if the program stops early; the check after the loop
        // then shows what was written so far. The text is collected in one array, since a line may
        // arrive in two pieces.
        while (!err.contains("Uploading firmware") && !bound.hasExpired() && program.state() == QProcess::Running) {
            // This watches standard output, the read channel a QProcess uses unless told
            // otherwise, and serves mainly as a pause of up to 200 ms between two readings of
            // standard error.
            program.waitForReadyRead(200);
            err += program.readAllStandardError();
        }
        QVERIFY2(err.contains("Uploading firmware"), err.constData());
        for (int i = 0; i < signals; ++i) {
            ::kill(pid_t(program.processId()), SIGINT);
        }
        QVERIFY(program.waitForFinished(10000)); // a hang fails here; the product's bound is 5 s
        // A normal exit means that the program left by itself with 130. Had the signal killed it,
        // the exit status would differ, even though a shell shows 130 for both.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), orvi::cli::INTERRUPTED_STATUS);
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        // After a second Ctrl-C the program ends where it stands, so only its exit status is
        // checked. A single one must still give the device's result and the summary.
        if (signals == 1) {
            QVERIFY2(out.contains(QStringLiteral(" Error ")) && out.contains(QStringLiteral("Interrupted")), qPrintable(out));
            QVERIFY2(out.endsWith(QStringLiteral("Summary: 0 done, 1 failed (simulated)\n")), qPrintable(out));
            // Adds what was written after the loop above stopped reading, so that the search for
            // the reboot line covers the whole run.
            err += program.readAllStandardError();
            QVERIFY(!err.contains("Rebooting device"));
        }
    }

    // A signal that comes after the clean stop is over (a second Ctrl-C as the program finishes, or
    // one a sanitizer delivered late) ends the process with 130, never by the signal; one ignored
    // from the start stays ignored. Each row runs a small program that raises the signal once its
    // handler's instance is gone.
    void signal_after_the_stop_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("ignored_at_start");
        QTest::addColumn<int>("status"); // the exit status; 0 if it lived on
        QTest::newRow("Ctrl-C") << int(SIGINT) << false << orvi::cli::INTERRUPTED_STATUS;
        QTest::newRow("SIGTERM") << int(SIGTERM) << false << orvi::cli::INTERRUPTED_STATUS;
        QTest::newRow("the terminal hangs up") << int(SIGHUP) << false << orvi::cli::INTERRUPTED_STATUS;
        QTest::newRow("Ctrl-C ignored from the start (a background job)") << int(SIGINT) << true << 0;
    }
    void signal_after_the_stop() {
        QFETCH(int, signal);
        QFETCH(bool, ignored_at_start);
        QFETCH(int, status);
        QProcess child;
        QStringList args{QString::number(signal)};
        // Without this argument the helper sets the signal to its default action itself, so what
        // this process or its shell left has no influence.
        if (ignored_at_start) {
            args << QStringLiteral("ignored");
        }
        child.start(QStringLiteral(ORVI_LATE_SIGNAL_PROGRAM), args);
        QVERIFY(child.waitForStarted(10000));
        QVERIFY(child.waitForFinished(30000));
        // Checked first, because the exit code means nothing if a signal ended the process.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit, "ended by the signal");
        QCOMPARE(child.exitCode(), status);
    }

    // --- several devices at once, over one or several adapters ---

    // Six devices D1 … D6 and two adapters; hci1 hears D1 better than hci0 does and, when asked, not
    // D6 at all.
    static QString station_address(int n) { return QStringLiteral("C0:FF:EE:00:10:%1").arg(n, 2, 10, QLatin1Char('0')); }
    void make_station(std::chrono::microseconds latency = 1ms, bool d6_out_of_range = false) {
        QList<orvi::simulator::SimulatedDeviceInfo> devices;
        for (int n = 1; n <= 6; ++n) {
            // The signals run from -51 for the first device to -56 for the sixth, so a list sorted
            // by strength has the devices in the order of their numbers.
            devices.append({QStringLiteral("ORVI-10%1").arg(n), station_address(n), -50 - n, true});
        }
        // Replaces the central made by init() and with it the latencies set there, which is why
        // they are set again below.
        _central = std::make_unique<SimulatedCentral>(devices);
        orvi::simulator::SimulatedAdapter second;
        second.name = QStringLiteral("hci1");
        second.address = QStringLiteral("00:1A:7D:DA:71:11");
        // The only difference between the two adapters for this device: -30 on hci1 against -51 on
        // hci0. scan_over_two_adapters() checks that the stronger value is listed.
        second.rssi.insert(station_address(1), -30);
        if (d6_out_of_range) {
            second.out_of_range.insert(station_address(6));
        }
        // The first entry is a default adapter, hci0. The order counts, since the first one listed
        // is the one used when no --adapter is given.
        _central->set_adapters({orvi::simulator::SimulatedAdapter(), second});
        SimulatedScenario link;
        link.write_latency = latency;
        link.reply_latency = latency;
        _central->set_scenario(link);
    }
    QStringList station_args(const QStringList& options, int devices = 6) const {
        // The addresses are written out, as ADDRESS knows only the devices of the other tests.
        // {image} is left for run() to expand.
        QStringList args{QStringLiteral("update")};
        for (int n = 1; n <= devices; ++n) {
            args << station_address(n);
        }
        return args + QStringList{QStringLiteral("--image"), QStringLiteral("{image}")} + options;
    }

    void parallel_batches_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("faults");     // "n:init" or "n:data": device n fails there
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failed");     // the devices whose result is Error, as digits
        QTest::addColumn<QString>("reason");     // the failed device's reason
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("most_links");     // the most links open at once on any adapter
        using L = QStringList;
        // The limit of --parallel holds for each adapter: up to four devices run here in all, but
        // neither adapter has more than 2 links open.
        QTest::newRow("6 over 2 adapters, 2 at once on each")
            << L{QStringLiteral("--parallel"), QStringLiteral("2"), QStringLiteral("--adapter"), QStringLiteral("hci0"),
                 QStringLiteral("--adapter"), QStringLiteral("hci1")}
            << QString() << 0 << QString() << QString() << QStringLiteral("Summary: 6 done, 0 failed") << 2;
        // One adapter with three at once. The third device fails after some frames while others
        // are running, and the remaining five must all be complete.
        QTest::newRow("one fails in the middle, the others go on")
            << L{QStringLiteral("--parallel"), QStringLiteral("3")} << QStringLiteral("3:data") << 1 << QStringLiteral("3")
            << QStringLiteral("Error send FW image frame, error: 2") << QStringLiteral("Summary: 5 done, 1 failed") << 3;
        // The first device fails while the second is running beside it. The second is allowed to
        // finish, hence 1 done, and the four still waiting are not started.
        QTest::newRow("--stop-on-error: the running one finishes, none starts")
            << L{QStringLiteral("--parallel"), QStringLiteral("2"), QStringLiteral("--stop-on-error")} << QStringLiteral("1:init") << 1
            << QStringLiteral("1") << QStringLiteral("FW UPDATE error (idle): 2")
            << QStringLiteral("Summary: 1 done, 1 failed, 4 not tried") << 2;
    }
    void parallel_batches() {
        QFETCH(QStringList, options);
        QFETCH(QString, faults);
        QFETCH(int, status);
        QFETCH(QString, failed);
        QFETCH(QString, reason);
        QFETCH(QString, summary);
        QFETCH(int, most_links);
        make_station();
        if (!faults.isEmpty()) {
            const int n = faults.section(u':', 0, 0).toInt();
            const bool data = faults.section(u':', 1) == QLatin1String("data");
            // The data fault strikes at frame 4, the fifth of ten, so the device fails in
            // mid-transfer; the init fault strikes at the first frame. The status 2 returns in the
            // reason, as in "error: 2".
            _central->set_scenario(SimulatedScenario::with_fault(data ? SimStep::Data : SimStep::Init, SimFault::ErrorStatus,
                                                                 data ? 4 : 0, 2),
                                   station_address(n));
            if (!data) {
                // The failing device is done long before the one beside it, which must still finish.
                SimulatedScenario slow;
                // With 20 ms for a write and for a reply the second device needs 0.4 s or more, so
                // it is still sending when the first one fails at init.
                slow.write_latency = 20ms;
                slow.reply_latency = 20ms;
                _central->set_scenario(slow, station_address(2));
                _central->set_scenario(SimulatedScenario::with_fault(SimStep::Init, SimFault::ErrorStatus, 0, 2), station_address(1));
            }
        }
        const Printed printed = run(station_args(options));
        QCOMPARE(printed.status, status);
        QCOMPARE(printed.out.constLast(), summary);

        int tried = 0;
        for (int n = 1; n <= 6; ++n) {
            const QString address = station_address(n);
            const auto& device = _central->device(address);
            QCOMPARE(device.open_links, 0); // every link closed at the end
            // Searched by address because results are printed as devices finish, which need not be
            // the order in which they were named. The blank makes sure that the whole address
            // matches.
            const auto line = std::find_if(printed.out.begin(), printed.out.end(),
                                           [&](const QString& l) { return l.startsWith(address + u' '); });
            // A device that was never connected must have a line that says so, which ties the
            // printed results to what the central saw.
            if (device.connections == 0) {
                // Never tried: its own line says so.
                QVERIFY2(line != printed.out.end() && *line == address + QStringLiteral(" Not tried"), qPrintable(address));
                continue;
            }
            tried += 1;
            QVERIFY2(line != printed.out.end(), qPrintable(printed.out.join(u'\n')));
            // The failed devices are given as digits, so "3" marks the third one. An empty text
            // contains no digit and marks none.
            if (failed.contains(QString::number(n))) {
                QVERIFY2(line->startsWith(address + QStringLiteral(" Error ")) && line->endsWith(QStringLiteral(" - ") + reason),
                         qPrintable(*line));
                QVERIFY(!device.rebooted);
            } else {
                QVERIFY2(line->startsWith(address + QStringLiteral(" Done ")), qPrintable(*line));
                QVERIFY(device.image == _image); // byte-exact
                QVERIFY(device.rebooted);
            }
        }
        QCOMPARE(printed.out.size(), 6 + 1); // one line per device, tried or not, then the summary
        QVERIFY(tried > 0);
        int busiest = 0;
        for (const QString& adapter : {QStringLiteral("hci0"), QStringLiteral("hci1")}) {
            QCOMPARE(_central->adapter(adapter).open_links, 0);
            // The most links any single adapter had open, not the sum over both: the first row
            // expects 2 although the two adapters together may have had 4.
            busiest = std::max(busiest, _central->adapter(adapter).most_open_links);
        }
        QCOMPARE(busiest, most_links);
        if (options.contains(QStringLiteral("hci1"))) {
            QVERIFY(_central->adapter(QStringLiteral("hci1")).connections > 0); // both adapters did work
            QVERIFY(_central->adapter(QStringLiteral("hci0")).connections > 0);
        }
        // Each line of a run names its device, so that one device can be followed.
        static const QRegularExpression run_line(QStringLiteral("^\\[[^]]+\\] (C0:FF:EE:00:10:0\\d): (Connected|Start Update)$"));
        int named = 0;
        for (const QString& line : lines(printed.err)) {
            // Picks the lines by their end and then checks their whole form, so a line without an
            // address is caught instead of being passed over.
            if (line.endsWith(QStringLiteral("Connected")) || line.endsWith(QStringLiteral("Start Update"))) {
                QVERIFY2(run_line.match(line).hasMatch(), qPrintable(line));
                named += 1;
            }
        }
        // Each device tried logs at least one of the two lines, so fewer would mean that the loop
        // above had found nothing to check.
        QVERIFY(named >= tried);
    }

    // Ctrl-C while four updates run: each stops at its next step, no reboot request follows, every
    // link closes, and the summary counts the devices not started.
    void interrupt_with_four_running() {
        // A latency of 15 ms keeps the first three updates sending until the fourth has begun;
        // with the usual 1 ms they could be over before.
        make_station(15ms);
        QSet<QString> uploading;
        // The signal waits for the fourth device's own line. run() calls the hook before it raises
        // the signal, so that line is already counted in `uploading`.
        const Printed printed = run(station_args({QStringLiteral("--parallel"), QStringLiteral("4")}), false, SIGINT,
                                    station_address(4) + QStringLiteral(": Uploading firmware"),
                                    [&](const QString& line) {
                                        if (line.endsWith(QStringLiteral(": Uploading firmware\u2026"))) {
                                            // An address holds colons itself. Fields 0 to 5 of the
                                            // text after "] " are its six pairs, which drops the
                                            // ": Uploading" part that follows.
                                            uploading.insert(line.section(QStringLiteral("] "), 1).section(u':', 0, 5));
                                        }
                                    });
        QCOMPARE(printed.status, orvi::cli::INTERRUPTED_STATUS);
        QCOMPARE(uploading.size(), 4);
        QCOMPARE(_central->adapter(QStringLiteral("hci0")).most_open_links, 4);
        QCOMPARE(_central->adapter(QStringLiteral("hci0")).open_links, 0);
        for (int n = 1; n <= 6; ++n) {
            const auto& device = _central->device(station_address(n));
            QVERIFY2(!device.rebooted, qPrintable(station_address(n)));
            QCOMPARE(device.open_links, 0);
            // The first four were connected once; the fifth and sixth, which waited for a free
            // place, were never started.
            QCOMPARE(device.connections, n <= 4 ? 1 : 0);
        }
        QCOMPARE(printed.out.constLast(), QStringLiteral("Summary: 0 done, 4 failed, 2 not tried"));
        QCOMPARE(printed.out.filter(QStringLiteral(" - Interrupted")).size(), 4);
    }

    // A scan on two adapters lists each device once, with its strongest signal; --all updates it
    // through any adapter that heard it, the least busy, the one that heard it best on a tie.
    void scan_over_two_adapters() {
        make_station(1ms, true);
        // The second adapter is named by its address, in lower case, while the results call it
        // hci1: both ways of naming it must lead to the same adapter.
        const QStringList adapters{QStringLiteral("--adapter"), QStringLiteral("hci0"), QStringLiteral("--adapter"),
                                   QStringLiteral("00:1a:7d:da:71:11"), QStringLiteral("--time"), QStringLiteral("0.2")};
        const Printed scan = run(QStringList{QStringLiteral("scan"), QStringLiteral("--json")} + adapters);
        QCOMPARE(scan.status, 0);
        QCOMPARE(scan.out.size(), 6);
        for (int n = 1; n <= 6; ++n) {
            // The lines come strongest first. D1 leads with -30 from hci1, and the others follow
            // with -52 down to -56, so line n - 1 belongs to device n.
            const QJsonObject device = QJsonDocument::fromJson(scan.out[n - 1].toUtf8()).object();
            QCOMPARE(device.value(QStringLiteral("address")).toString(), station_address(n));
            QCOMPARE(device.value(QStringLiteral("rssi")).toInt(), n == 1 ? -30 : -50 - n);
        }

        const Printed all = run(QStringList{QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--image"),
                                            QStringLiteral("{image}"), QStringLiteral("--json")} + adapters);
        QCOMPARE(all.status, 0);
        QCOMPARE(all.out.size(), 7);
        QHash<QString, QString> through;
        // The last of the seven lines is the summary, which has no address.
        for (const QString& line : all.out.mid(0, 6)) {
            const QJsonObject result = QJsonDocument::fromJson(line.toUtf8()).object();
            through.insert(result.value(QStringLiteral("address")).toString(), result.value(QStringLiteral("adapter")).toString());
        }
        // The first starts where it was heard best, both adapters idle; the second on the adapter
        // left idle, though both heard it alike.
        QCOMPARE(through.value(station_address(1)), QStringLiteral("hci1"));
        QCOMPARE(through.value(station_address(2)), QStringLiteral("hci0"));
        QCOMPARE(through.value(station_address(6)), QStringLiteral("hci0")); // hci1 does not hear it
    }

    // An adapter that is not there, or is switched off: status 3, a line that names it, nothing sent.
    void adapter_refused_data() {
        QTest::addColumn<QString>("adapter");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown") << QStringLiteral("hci7") << QStringLiteral("No Bluetooth adapter 'hci7' on this computer.");
        QTest::newRow("switched off") << QStringLiteral("hci1") << QStringLiteral("The Bluetooth adapter hci1 is switched off.");
    }
    void adapter_refused() {
        QFETCH(QString, adapter);
        QFETCH(QString, message);
        make_station();
        // hci1 exists in both rows but is switched off, while hci7 exists in neither. The adapter
        // named first, hci0, is usable each time.
        orvi::simulator::SimulatedAdapter off;
        off.name = QStringLiteral("hci1");
        off.address = QStringLiteral("00:1A:7D:DA:71:11");
        off.powered = false;
        _central->set_adapters({orvi::simulator::SimulatedAdapter(), off});
        // Both commands must refuse in the same way, before they use any of the adapters.
        for (const QString& command : {QStringLiteral("update"), QStringLiteral("scan")}) {
            const QStringList args = command == QLatin1String("scan")
                                         ? QStringList{QStringLiteral("scan"), QStringLiteral("--adapter"), QStringLiteral("hci0"),
                                                       QStringLiteral("--adapter"), adapter}
                                         : station_args({QStringLiteral("--adapter"), QStringLiteral("hci0"), QStringLiteral("--adapter"), adapter});
            const Printed printed = run(args);
            QCOMPARE(printed.status, orvi::cli::NO_ADAPTER_STATUS);
            QVERIFY(printed.out.isEmpty());
            QCOMPARE(lines(printed.err), QStringList{QStringLiteral("orvi-kaleo-update: ") + message});
            // hci0 would have worked, but one bad adapter refuses the whole command: neither a
            // scan nor a connection may have been made on the good one.
            QCOMPARE(_central->adapter(QStringLiteral("hci0")).scans + _central->adapter(QStringLiteral("hci0")).connections, 0);
        }
    }

    // Without --adapter each JSON object names the adapter the system uses by default: the one the
    // central lists first. Null only when it lists none.
    void json_names_the_default_adapter_data() {
        QTest::addColumn<QStringList>("adapters"); // as the central lists them; none: no adapter at all
        QTest::addColumn<QJsonValue>("named");
        QTest::newRow("one adapter") << QStringList{QStringLiteral("hci0")} << QJsonValue(QStringLiteral("hci0"));
        // The name with the higher number is listed first, so an implementation that sorted the
        // names would give hci0 and fail.
        QTest::newRow("two: the first listed is the default")
            << QStringList{QStringLiteral("hci2"), QStringLiteral("hci0")} << QJsonValue(QStringLiteral("hci2"));
        QTest::newRow("none listed") << QStringList() << QJsonValue(QJsonValue::Null);
    }
    void json_names_the_default_adapter() {
        QFETCH(QStringList, adapters);
        QFETCH(QJsonValue, named);
        if (adapters.isEmpty()) {
            _central->set_adapter_present(false);
        } else {
            QList<orvi::simulator::SimulatedAdapter> listed;
            for (const QString& name : adapters) {
                orvi::simulator::SimulatedAdapter adapter;
                adapter.name = name;
                // The list's size grows with each adapter, so the addresses end in 20 and 21 and
                // differ.
                adapter.address = QStringLiteral("00:1A:7D:DA:71:2%1").arg(listed.size());
                listed.append(adapter);
            }
            _central->set_adapters(listed);
        }
        const Printed printed = run({QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"),
                                     QStringLiteral("{image}"), QStringLiteral("--json")});
        // Without an adapter the device still gets its object and the batch its summary, hence two
        // lines in every row; the status tells the cases apart.
        QCOMPARE(printed.status, adapters.isEmpty() ? orvi::cli::NO_ADAPTER_STATUS : orvi::cli::OK_STATUS);
        QCOMPARE(printed.out.size(), 2);
        const QJsonObject result = QJsonDocument::fromJson(printed.out.first().toUtf8()).object();
        QCOMPARE(result.value(QStringLiteral("address")).toString(), ADDRESS[u'A']);
        // A key that is missing gives an undefined value, which does not equal null. The last row
        // therefore also checks that "adapter" is present.
        QCOMPARE(result.value(QStringLiteral("adapter")), named);
    }

    // --- the program and its streams, as a script runs it ---

private:
    // The status stays -1 if the program did not start, ran past its time or was ended by a
    // signal, so it cannot be mistaken for an exit code.
    struct Ran {
        int status = -1;
        QString out;
        QString err;
    };

    // Runs the built program with `args` through bash's `script` (where "$@" is the program and its
    // arguments), with `environment` changes ("NAME=value", or "NAME" to remove it).
    Ran program(const QStringList& args, const QString& script = QStringLiteral("\"$@\""),
                const QStringList& environment = {}, const QString& stdout_file = {}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removed first, so that a value set in the shell of whoever runs the tests has no effect.
        // A row that needs the variable puts it back through `environment`.
        env.remove(QStringLiteral("ORVI_SIMULATOR"));
        for (const QString& change : environment) {
            // "NAME=" sets the variable to nothing, which is not the same as removing it and is
            // tested as a case of its own. Everything after the first = belongs to the value.
            if (change.contains(u'=')) {
                env.insert(change.section(u'=', 0, 0), change.section(u'=', 1));
            } else {
                env.remove(change);
            }
        }
        process.setProcessEnvironment(orvi::test::with_home(env, _dir.path())); // the day logs of a test stay in its folder
        if (!stdout_file.isEmpty()) {
            process.setStandardOutputFile(stdout_file);
        }
        // After -c and the script, the first argument becomes $0, so "bash" fills that place and
        // "$@" begins with the program's path. The mid(1) drops the name that expand() puts in
        // front, as the real path stands there already.
        process.start(QStringLiteral("/bin/bash"),
                      QStringList{QStringLiteral("-c"), script, QStringLiteral("bash"), QStringLiteral(ORVI_CLI_PROGRAM)} + expand(args).mid(1));
        Ran ran;
        // A program that hangs is killed after 60 s and its status stays -1, so the test fails on
        // the status instead of blocking the run.
        if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished(5000);
            return ran;
        }
        // A death by signal must not pass for an exit code. As bash is the process started, a
        // program it runs that is killed by a signal shows up as 128 plus the signal's number, 141
        // for SIGPIPE.
        ran.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        ran.out = QString::fromUtf8(process.readAllStandardOutput());
        ran.err = QString::fromUtf8(process.readAllStandardError());
        return ran;
    }

private Q_SLOTS:

    // A reader that goes away, or a full disk, never kills the program mid-update (SIGPIPE's 141):
    // the update running ends on its own, and a results stream that cannot be written fails the run.
    void broken_streams_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("stdout_file");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("err");      // a line standard error must hold, if any
        QTest::addColumn<QString>("out");      // what standard output must hold, if it is read
        QTest::addColumn<bool>("second_tried"); // whether the batch went on to device B
        // Every write to /dev/full fails with "No space left on device". The result of the first
        // device cannot be written, so the batch stops before the second.
        QTest::newRow("results on a full disk")
            << QStringLiteral("\"$@\"") << QStringLiteral("/dev/full") << 1
            << QStringLiteral("orvi-kaleo-update: cannot write the results: No space left on device") << QString() << false;
        // `true` ends without reading, so the program writes into a pipe nobody reads. The exit
        // with PIPESTATUS[0] passes the program's own status on; without it the status would be
        // that of `true`, 0.
        QTest::newRow("the results' reader gone")
            << QStringLiteral("\"$@\" | true; exit ${PIPESTATUS[0]}") << QString() << 1
            << QStringLiteral("orvi-kaleo-update: cannot write the results: Broken pipe") << QString() << false;
        // Descriptor 3 keeps the real standard output. Redirections are applied from left to
        // right, so the messages go into the pipe and the results to descriptor 3. sed quits at
        // the first "Uploading firmware", leaving the messages without a reader while the image is
        // being sent.
        QTest::newRow("the messages' reader gone mid-transfer")
            << QStringLiteral("exec 3>&1; \"$@\" 2>&1 1>&3 | sed -n '/Uploading firmware/q'; exit ${PIPESTATUS[0]}") << QString() << 0
            << QString() << QStringLiteral("Summary: 2 done, 0 failed (simulated)\n") << true;
    }
    void broken_streams() {
        QFETCH(QString, script);
        QFETCH(QString, stdout_file);
        QFETCH(int, status);
        QFETCH(QString, err);
        QFETCH(QString, out);
        QFETCH(bool, second_tried);
        const Ran ran = program({QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("{B}"), QStringLiteral("--image"),
                                 QStringLiteral("{image}"), QStringLiteral("--simulator")},
                                script, {}, stdout_file);
        QCOMPARE(ran.status, status);
        // In the rows without an expected error line the messages went into the pipe, so there is
        // nothing on standard error to check.
        if (!err.isEmpty()) {
            QVERIFY2(ran.err.contains(err + u'\n'), qPrintable(ran.err));
            QCOMPARE(ran.err.contains(QStringLiteral("Connecting to %1").arg(ADDRESS[u'B'])), second_tried);
            // The device that was running finished, and its link was closed, before the batch stopped.
            QVERIFY2(ran.err.contains(QStringLiteral("Firmware upload and validation complete")), qPrintable(ran.err));
        }
        // Both devices must have finished although the messages had no reader: the output begins
        // with the first one's result and ends with a summary of two.
        if (!out.isEmpty()) {
            QVERIFY2(ran.out.startsWith(ADDRESS[u'A'] + QStringLiteral(" Done (simulated) ")) && ran.out.endsWith(out),
                     qPrintable(ran.out));
        }
    }

    // What the program refuses before it touches any radio: one line on standard error, status 2.
    void program_refuses_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("message");
        const QStringList update{QStringLiteral("update"), QStringLiteral("{A}"), QStringLiteral("--image"), QStringLiteral("{image}")};
        QTest::newRow("ORVI_SIMULATOR=0") << update << QStringList{QStringLiteral("ORVI_SIMULATOR=0")}
                                          << QStringLiteral("ORVI_SIMULATOR must be 1 (simulated devices) or unset, not '0'.");
        // Set but empty is refused too; only a variable that does not exist counts as unset.
        QTest::newRow("ORVI_SIMULATOR empty") << update << QStringList{QStringLiteral("ORVI_SIMULATOR=")}
                                              << QStringLiteral("ORVI_SIMULATOR must be 1 (simulated devices) or unset, not ''.");
        // The option alone would settle that the devices are simulated, but a wrong value is
        // refused all the same and not quietly overruled.
        QTest::newRow("ORVI_SIMULATOR=0 beside --simulator")
            << (update + QStringList{QStringLiteral("--simulator")}) << QStringList{QStringLiteral("ORVI_SIMULATOR=0")}
            << QStringLiteral("ORVI_SIMULATOR must be 1 (simulated devices) or unset, not '0'.");
        // The message ends where the system's reason begins, and program_refuses() compares just
        // the start of the line.
        QTest::newRow("a log file in a missing folder")
            << (update + QStringList{QStringLiteral("--simulator"), QStringLiteral("--log-file"), QStringLiteral("{dir}/none/x.log")})
            << QStringList{} << QStringLiteral("Cannot write the log file {dir}/none/x.log: ");
        QTest::newRow("a folder as the log file")
            << (update + QStringList{QStringLiteral("--simulator"), QStringLiteral("--log-file"), QStringLiteral("{dir}")}) << QStringList{}
            << QStringLiteral("Cannot write the log file {dir}: ");
    }
    void program_refuses() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, environment);
        QFETCH(QString, message);
        const Ran ran = program(args, QStringLiteral("\"$@\""), environment);
        QCOMPARE(ran.status, orvi::cli::USAGE_STATUS);
        QVERIFY2(ran.out.isEmpty(), qPrintable(ran.out));
        const QStringList err = lines(ran.err);
        // A single line also means that no log line was written, so the refusal came before any
        // work.
        QCOMPARE(err.size(), 1);
        QVERIFY2(err.first().startsWith(QStringLiteral("orvi-kaleo-update: ") + expand({message}).constLast()), qPrintable(err.first()));
    }

    // --help and --version on a full disk fail too; a log on a character device is written
    // without Qt's complaints about seeking.
    void program_edges() {
        for (const char* option : {"--help", "--version"}) {
            const Ran ran = program({QLatin1String(option)}, QStringLiteral("\"$@\""), {}, QStringLiteral("/dev/full"));
            // Any failure status will do, but -1 is ruled out: it would mean that the program hung
            // or was ended by a signal.
            QVERIFY2(ran.status != 0 && ran.status != -1, option);
            QVERIFY2(ran.err.contains(QStringLiteral("cannot write the results: No space left on device")), qPrintable(ran.err));
        }
        const Ran ran = program({QStringLiteral("scan"), QStringLiteral("--time"), QStringLiteral("0.1"), QStringLiteral("--simulator"),
                                 QStringLiteral("--log-file"), QStringLiteral("/dev/null")});
        QCOMPARE(ran.status, 0);
        // The word is part of the warning Qt prints when a program seeks on a device that has no
        // position.
        QVERIFY2(!ran.err.contains(QStringLiteral("sequential")), qPrintable(ran.err));
        QVERIFY2(ran.out.contains(QStringLiteral("ORVI-1234")), qPrintable(ran.out));
    }
};

// Gives the tests a QCoreApplication without a display: enough for the event loop that the
// coroutines, the timers and the QProcess objects need. The tests read no command line of their
// own beyond Qt Test's.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
