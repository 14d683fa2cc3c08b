/*
 * Starts a private D-Bus daemon and a Python fake of BlueZ as child processes, points this
 * process's bus environment variables at them, and offers calls that steer the fake and read its
 * records. Start-up is a chain in which each stage needs the one before: directory, bus, printed
 * address, fake, READY line, environment. A stage that fails leaves its text in _error, and the
 * constructor then undoes the earlier ones through _stop(). FakeControl talks to the fake over a
 * connection of its own, one blocking call per method, and returns an empty string on success or
 * the error text.
 */
#include "private_bluez.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QVariantMap>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef ORVI_E2E_SOURCE_DIR
#error "ORVI_E2E_SOURCE_DIR must name the folder of fake_bluez.py and bus.conf"
#endif

namespace orvi::e2e {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Applied to each child separately, so a slow start can take up to 40 s before it is given up.
constexpr auto START_BOUND = 20s; // for a child to print its first line (Python under load is slow)
constexpr auto STOP_BOUND = 5s;   // for a child to end after SIGTERM, before SIGKILL

// A fixed path, not a search of PATH: another python3 found earlier there may lack these system
// modules.
const char* const PYTHON = "/usr/bin/python3"; // Debian's, with python3-dbus and python3-gi
const std::string SOURCE_DIR = ORVI_E2E_SOURCE_DIR;

// A file that cannot be opened reads as empty text, so callers need no separate check for a
// missing log.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The full path of `name` on PATH, or empty.
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current directory, as in a shell: "/a::/b" tries /a,
        // then ".", then /b.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Starts `argv` (argv[0] a full path) in a process group of its own, with its standard output on a
// pipe and its standard error in `log_path`; the child gets SIGKILL should this process die.
// Called before any thread exists, so fork() is safe.
std::optional<Child> spawn(const std::vector<std::string>& argv, const std::string& log_path,
                           std::string& error) {
    // The pointers refer to the strings in `argv`, which execv() does not modify. The array is
    // built before fork() because the child must not allocate memory.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec removes both original ends at exec; the copy that dup2() puts on descriptor 1
    // does not inherit the flag and stays open. It also keeps the bus's pipe from leaking into the
    // fake, which is spawned later.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Taken before fork() so that the child has a value to compare with getppid().
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl(). Had it died between
        // fork() and prctl(), the child would already have another parent, and no signal would
        // come.
        if (::getppid() != parent)
            ::_exit(127);
        const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (log_fd < 0 || null_fd < 0)
            ::_exit(127);
        ::dup2(null_fd, 0);
        ::dup2(pipe_fds[1], 1);
        ::dup2(log_fd, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also here, so that the group exists whichever runs first
    ::close(pipe_fds[1]);
    // The caller now owns the read end, which stop() closes. A failed exec is not reported here:
    // the child exits with 127, and read_line() then sees the pipe close.
    return Child{pid, pipe_fds[0], log_path};
}

// The first line the child prints, within `bound`; nothing when it ends or the bound passes first.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds bound) {
    // One deadline for the whole line: a child that prints a byte now and then cannot extend the
    // wait.
    const auto deadline = Clock::now() + bound;
    std::string line;
    for (;;) {
        // The cast rounds down, so a remainder under 1 ms counts as expired and poll() never gets
        // a negative timeout, which would wait for ever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        // Read byte by byte so that nothing after the newline is taken from the pipe; for one
        // short line the cost does not matter.
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // Text received without its newline is dropped here, so a line cut off by the child's
        // death is not taken for an answer.
        if (n <= 0)
            return std::nullopt; // the child closed its output: it has ended
        if (c == '\n')
            return line;
        line += c;
    }
}

// Ends the child's process group: SIGTERM, a bounded wait, then SIGKILL.
void stop(Child& child) {
    // Needed before the negated pid below: kill() with 0 would signal this process's own group. It
    // also lets _stop() run when a child was never started.
    if (child.pid <= 0)
        return;
    ::kill(-child.pid, SIGTERM);
    // The child's exit is awaited on a pidfd, which becomes readable when it ends.
    const int pidfd = int(::syscall(SYS_pidfd_open, child.pid, 0));
    // Where the kernel offers no pidfd the wait is skipped, and a child still running at the check
    // below gets SIGKILL at once.
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const auto deadline = Clock::now() + STOP_BOUND;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Only a poll() interrupted by a signal goes round again, with the time that is left;
            // an exit, a timeout or another error ends the wait.
            if (left <= 0ms || ::poll(&p, 1, int(left.count())) >= 0 || errno != EINTR)
                break;
        }
        ::close(pidfd);
    }
    // With WNOHANG this returns 0 while the child still runs. ECHILD means that there is no child
    // left to wait for, which counts as reaped.
    const pid_t done = ::waitpid(child.pid, nullptr, WNOHANG);
    const bool reaped = done == child.pid || (done < 0 && errno == ECHILD);
    // The waitpid() in this branch has no bound, since a process cannot catch or ignore SIGKILL.
    if (!reaped) {
        ::kill(-child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    ::kill(-child.pid, SIGKILL); // anything the child left in its group
    if (child.out >= 0)
        ::close(child.out);
    // Forgets the pid and the descriptor, as the system may give both numbers to something else
    // from now on.
    child = Child{};
}

// Must run before _stop(), which deletes the log: its text is copied into the message here. An
// empty log leaves `what` alone, without a colon.
std::string describe_failure(const std::string& what, const Child& child) {
    std::string log = read_file(child.log_path);
    while (!log.empty() && (log.back() == '\n' || log.back() == ' '))
        log.pop_back();
    return what + (log.empty() ? std::string() : ":\n" + log);
}

// Removes what runs killed before their clean-up left in `tmp`: directories whose bus no longer
// answers. A directory without a socket yet may belong to a run that is starting: it stays.
void remove_stale_dirs(const std::string& tmp) {
    DIR* listing = ::opendir(tmp.c_str());
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // rfind() with position 0 tests the prefix only. It must match the template given to
        // mkdtemp() in _start().
        if (name.rfind("orvi-e2e-", 0) != 0)
            continue;
        const std::string dir = tmp + "/" + name;
        const std::string socket_path = dir + "/bus";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path holds 108 bytes on Linux with the closing null, so 107 characters are the most
        // that fit; "/tmp/orvi-e2e-XXXXXX/bus" has 24.
        if (socket_path.size() >= sizeof(address.sun_path) || ::access(socket_path.c_str(), F_OK) != 0)
            continue;
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // A refused connection means that the socket file exists but nobody listens on it. Other
        // errors, such as a lack of permission, say nothing about the bus, so the directory stays.
        const bool refused =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
            errno == ECONNREFUSED;
        ::close(fd);
        if (!refused)
            continue;
        // These are the files _start() causes to be made, and _stop() has the same list: a new
        // file must be added to both. rmdir() fails on a directory that still holds anything else.
        for (const char* file : {"/bus", "/dbus-daemon.log", "/fake_bluez.log"})
            ::unlink((dir + file).c_str());
        ::rmdir(dir.c_str());
    }
    ::closedir(listing);
}

} // namespace

PrivateBluez::PrivateBluez() {
    _start();
    // A failed start is cleaned up at once rather than at destruction. _stop() leaves _error
    // alone, so the reason can still be read.
    if (!ready())
        _stop();
}

PrivateBluez::~PrivateBluez() {
    // After a failed start this is the second _stop(), which finds no children and an empty _dir.
    _stop();
}

void PrivateBluez::_start() {
    // Both programs are looked for before anything is created, so these early returns leave
    // nothing to undo.
    const std::string dbus_daemon = find_on_path("dbus-daemon");
    if (dbus_daemon.empty()) {
        _error = "dbus-daemon not found on PATH: install the dbus package (bash scripts/setup.sh)";
        return;
    }
    if (::access(PYTHON, X_OK) != 0) {
        // Appended, not added: GCC 12 sees a false bound overflow in `std::string(...) + "..."` at -O2.
        _error = PYTHON;
        _error += " not found: install python3-dbus and python3-gi (bash scripts/setup.sh)";
        return;
    }
    const std::string tmp = std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp");
    // Done before this run's own directory exists, so it cannot be among the candidates.
    remove_stale_dirs(tmp);
    // mkdtemp() replaces the six X's in place, hence the writable data(), and makes a directory
    // that only this user can enter.
    std::string tmpl = tmp + "/orvi-e2e-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        _error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // Set only once the directory exists: a non-empty _dir is what tells _stop() to delete.
    _dir = tmpl;

    std::string error;
    // With --nofork the daemon stays our direct child, so the pid and the group that stop()
    // signals are its own. --print-address=1 sends the address to standard output, which is the
    // pipe.
    const auto bus = spawn({dbus_daemon, "--config-file=" + SOURCE_DIR + "/bus.conf", "--nofork",
                            "--nopidfile", "--address=unix:path=" + _dir + "/bus", "--print-address=1"},
                           _dir + "/dbus-daemon.log", error);
    if (!bus) {
        _error = "cannot start dbus-daemon: " + error;
        return;
    }
    // Stored before the wait for its first line, so that _stop() ends the daemon if that wait
    // fails.
    _bus = *bus;
    const auto address = read_line(_bus.out, START_BOUND);
    if (!address || address->empty()) {
        _error = describe_failure("dbus-daemon did not print its address", _bus);
        return;
    }
    _address = *address;

    const auto fake =
        spawn({PYTHON, SOURCE_DIR + "/fake_bluez.py", "--bus", _address}, _dir + "/fake_bluez.log", error);
    if (!fake) {
        _error = "cannot start the fake BlueZ service: " + error;
        return;
    }
    _fake = *fake;
    // The match is exact, so any other first line counts as a failure. The environment is changed
    // only after it, and a failed start leaves the variables as they were.
    const auto ready_line = read_line(_fake.out, START_BOUND);
    if (!ready_line || *ready_line != "READY") {
        _error = describe_failure(
            "the fake BlueZ service did not start (it needs /usr/bin/python3 with python3-dbus "
            "and python3-gi: bash scripts/setup.sh)",
            _fake);
        return;
    }

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", _address.c_str(), 1);
    // Else a GUI run may autolaunch a session bus that outlives the test.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", _address.c_str(), 1);
    // The bus owner is not a bluetoothd that Qt could ask for its version: choose the D-Bus LE backend.
    ::setenv("BLUETOOTH_FORCE_DBUS_LE_VERSION", "5.66", 1);
}

void PrivateBluez::_stop() {
    // In reverse order of starting: the fake is a client of the bus and should not lose it while
    // shutting down.
    stop(_fake);
    stop(_bus);
    if (!_dir.empty()) {
        for (const char* name : {"/bus", "/dbus-daemon.log", "/fake_bluez.log"})
            ::unlink((_dir + name).c_str());
        ::rmdir(_dir.c_str());
        // Makes a repeated _stop() skip the deletion.
        _dir.clear();
    }
}

QString PrivateBluez::fake_log() const {
    // Read from the file at each call, so it shows what the fake has written so far, also while it
    // runs.
    return _fake.log_path.empty() ? QString() : QString::fromStdString(read_file(_fake.log_path));
}

QList<int> DeviceRecord::subs() const {
    QList<int> out;
    // The sub-command is byte 5. A frame of 5 bytes or fewer gives -1 instead of being skipped, so
    // that entry i still belongs to frame i. The quint8 cast makes 0xFF read as 255, which cannot
    // be confused with that -1.
    for (const QByteArray& frame : frames)
        out << (frame.size() > 5 ? int(quint8(frame[5])) : -1);
    return out;
}

namespace {

QDBusMessage control_call(const QString& method, const QVariantList& args = {}) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.orvi.FakeBluez"), QStringLiteral("/org/orvi/fake"),
                                       QStringLiteral("org.orvi.FakeBluez1"), method);
    // The C++ type inside each QVariant decides the D-Bus type sent (int, uint, bool, uchar),
    // which is why callers cast their arguments.
    call.setArguments(args);
    return call;
}

// Turns a reply into the convention of all FakeControl methods: empty for success, otherwise text
// to show. A call that times out arrives as an error message and takes the first branch.
QString failure(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage)
        return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    if (reply.type() != QDBusMessage::ReplyMessage)
        return QStringLiteral("no reply from the fake BlueZ service");
    return {};
}

constexpr int CALL_TIMEOUT_MS = 10000;

} // namespace

// Qt keeps connections in a table by name, and connecting again under a name in use gives the
// existing one, so two FakeControls at a time would share it. _connection is built from _name,
// which must therefore be initialised first.
FakeControl::FakeControl(const QString& bus_address)
    : _name(QStringLiteral("orvi-e2e-control")),
      _connection(QDBusConnection::connectToBus(bus_address, _name)) {}

// Frees the name, so that a later FakeControl makes a fresh connection, perhaps to another bus.
FakeControl::~FakeControl() {
    QDBusConnection::disconnectFromBus(_name);
}

QString FakeControl::reset() {
    // QDBus::Block waits without running the event loop, so events of the calling thread stand
    // still until the fake has answered.
    return failure(_connection.call(control_call(QStringLiteral("Reset")), QDBus::Block, CALL_TIMEOUT_MS));
}

QString FakeControl::add_fault(const QString& address, const QString& step, const QString& fault, int frame,
                               int status) {
    // The status travels as one byte, so only its low 8 bits arrive: 256 would become 0.
    // fromValue() keeps the uchar type, which would otherwise be promoted to int.
    return failure(
        _connection.call(control_call(QStringLiteral("AddFault"),
                                      {address, step, fault, frame, QVariant::fromValue(uchar(status))}),
                         QDBus::Block, CALL_TIMEOUT_MS));
}

QString FakeControl::set_firmware(const QString& address, const std::optional<QString>& revision,
                                  const std::optional<QString>& after_update,
                                  std::optional<std::chrono::milliseconds> back_after) {
    // The fake takes none as an empty text and never as a negative delay.
    const int back_ms = back_after ? int(back_after->count()) : -1;
    // No revision and an empty one look the same to the fake. For the delay they differ: 0 is a
    // return without delay, -1 none at all.
    return failure(_connection.call(
        control_call(QStringLiteral("SetFirmware"),
                     {address, revision.value_or(QString()), after_update.value_or(QString()), back_ms}),
        QDBus::Block, CALL_TIMEOUT_MS));
}

QString FakeControl::set_restart(const QString& address, std::optional<std::chrono::milliseconds> after) {
    const int after_ms = after ? int(after->count()) : -1; // the fake takes never as a negative delay
    return failure(_connection.call(control_call(QStringLiteral("SetRestart"), {address, after_ms}), QDBus::Block,
                                    CALL_TIMEOUT_MS));
}

QString FakeControl::set_gatt_cache(bool cache) {
    return failure(_connection.call(control_call(QStringLiteral("SetGattCache"), {cache}), QDBus::Block,
                                    CALL_TIMEOUT_MS));
}

QString FakeControl::set_latency(int write_ms, int reply_ms) {
    // Sent unsigned, so both values must be 0 or more: -1 would arrive as 4294967295.
    return failure(_connection.call(control_call(QStringLiteral("SetLatency"), {uint(write_ms), uint(reply_ms)}),
                                    QDBus::Block, CALL_TIMEOUT_MS));
}

QString FakeControl::set_adapter(const QString& state) {
    return failure(
        _connection.call(control_call(QStringLiteral("SetAdapter"), {state}), QDBus::Block, CALL_TIMEOUT_MS));
}

QString FakeControl::set_adapter_state(const QString& name, const QString& state) {
    return failure(_connection.call(control_call(QStringLiteral("SetAdapterState"), {name, state}), QDBus::Block,
                                    CALL_TIMEOUT_MS));
}

QString FakeControl::set_service(bool running) {
    // Two methods without arguments stand behind the one flag.
    return failure(_connection.call(control_call(running ? QStringLiteral("StartService") : QStringLiteral("StopService")),
                                    QDBus::Block, CALL_TIMEOUT_MS));
}

QString FakeControl::set_layout_change(const QString& address) {
    return failure(_connection.call(control_call(QStringLiteral("SetLayoutChange"), {address}), QDBus::Block,
                                    CALL_TIMEOUT_MS));
}

QString FakeControl::add_adapter(const QVariantMap& rssi, const QStringList& unheard) {
    return failure(_connection.call(control_call(QStringLiteral("AddAdapter"), {rssi, unheard}), QDBus::Block,
                                    CALL_TIMEOUT_MS));
}

QString FakeControl::add_devices(int count, QStringList& addresses) {
    const QDBusMessage reply =
        _connection.call(control_call(QStringLiteral("AddDevices"), {uint(count)}), QDBus::Block, CALL_TIMEOUT_MS);
    // On failure `addresses` keeps what it held.
    if (const QString error = failure(reply); !error.isEmpty())
        return error;
    // value(0) gives an invalid QVariant when the reply has no argument, which converts to an
    // empty list.
    addresses = reply.arguments().value(0).toStringList();
    return {};
}

QString FakeControl::forget(const QString& address) {
    return failure(
        _connection.call(control_call(QStringLiteral("Forget"), {address}), QDBus::Block, CALL_TIMEOUT_MS));
}

QString FakeControl::record(const QString& address, DeviceRecord& out) {
    const QDBusMessage reply =
        _connection.call(control_call(QStringLiteral("Record"), {address}), QDBus::Block, CALL_TIMEOUT_MS);
    if (const QString error = failure(reply); !error.isEmpty())
        return error;
    // A map inside a reply arrives as a QDBusArgument still to be unpacked, which qdbus_cast does.
    const QVariantMap map = qdbus_cast<QVariantMap>(reply.arguments().value(0));
    // Cleared only after a successful reply, so frames do not pile up when the same record is read
    // repeatedly, and an error leaves `out` untouched.
    out = DeviceRecord{};
    for (const QString& hex : map.value(QStringLiteral("frames")).toStringList())
        out.frames << QByteArray::fromHex(hex.toLatin1());
    // A key absent from the map reads as 0, false or empty without any error, so the names here
    // must match the fake's exactly.
    out.rejected = map.value(QStringLiteral("rejected")).toInt();
    out.image = map.value(QStringLiteral("image")).toByteArray();
    out.start_port = map.value(QStringLiteral("start_port")).toInt();
    out.start_part = map.value(QStringLiteral("start_part")).toByteArray();
    out.write_types = map.value(QStringLiteral("write_types")).toStringList();
    out.max_write = map.value(QStringLiteral("max_write")).toInt();
    out.writes = map.value(QStringLiteral("writes")).toInt();
    out.connects = map.value(QStringLiteral("connects")).toInt();
    out.disconnects = map.value(QStringLiteral("disconnects")).toInt();
    out.link_losses = map.value(QStringLiteral("link_losses")).toInt();
    out.notify_starts = map.value(QStringLiteral("notify_starts")).toInt();
    out.notify_stops = map.value(QStringLiteral("notify_stops")).toInt();
    out.removals = map.value(QStringLiteral("removals")).toInt();
    out.connected = map.value(QStringLiteral("connected")).toBool();
    out.notifying = map.value(QStringLiteral("notifying")).toBool();
    out.present = map.value(QStringLiteral("present")).toBool();
    out.away = map.value(QStringLiteral("away")).toBool();
    return {};
}

QString FakeControl::calls(QStringList& out) {
    const QDBusMessage reply =
        _connection.call(control_call(QStringLiteral("Calls")), QDBus::Block, CALL_TIMEOUT_MS);
    if (const QString error = failure(reply); !error.isEmpty())
        return error;
    // Replaces the list rather than appending to it; after an error it is left as it was.
    out = reply.arguments().value(0).toStringList();
    return {};
}

} // namespace orvi::e2e
