#include "cli/interrupt.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvi::cli {

#ifdef Q_OS_UNIX

namespace {

// Set while an instance exists; read by the handler, which may only use async-signal-safe calls.
std::atomic<int> write_end{-1};
std::atomic<int> signals_seen{0};
// Ctrl-C, kill's default, and the terminal going away (a dropped remote session).
constexpr int HANDLED[] = {SIGINT, SIGTERM, SIGHUP};

// Installed by the first instance and kept for the rest of the process's life: a signal that
// arrives once the clean stop is over (late, or deferred by a sanitizer) still ends the process
// with the interrupted status, never by the signal itself.
void on_signal(int) {
    const int saved_errno = errno; // the code the signal interrupted may be about to read it
    const int fd = write_end.load();
    if (fd < 0 || signals_seen.fetch_add(1) > 0) {
        _exit(INTERRUPTED_STATUS); // no one left to stop cleanly, or the second: the user does not want to wait
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    errno = saved_errno;
}

// The socket pair the handler writes to, made once and never closed: a handler that has already
// read the descriptor when an instance goes must not write into a descriptor reused meanwhile.
bool process_pair(int fds[2]) {
    static int pair[2] = {-1, -1};
    static const bool made = [] {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return false;
        }
        for (const int fd : pair) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        return true;
    }();
    fds[0] = pair[0];
    fds[1] = pair[1];
    return made;
}

void drain(int fd) {
    char bytes[16];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

} // namespace

SignalInterrupt::SignalInterrupt() {
    if (!process_pair(_fds)) {
        _fds[0] = _fds[1] = -1;
        return; // no clean interrupt; the signals keep their default (they end the program)
    }
    drain(_fds[0]); // a signal an earlier instance did not get to read
    _notifier = std::make_unique<QSocketNotifier>(_fds[0], QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, this, [this] {
        drain(_fds[0]);
        Q_EMIT triggered();
    });
    signals_seen.store(0);
    write_end.store(_fds[1]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : HANDLED) {
        // A signal ignored from the start (a background job, nohup) stays ignored.
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            ::sigaction(signal, &action, nullptr);
        }
    }
}

SignalInterrupt::~SignalInterrupt() {
    if (_fds[0] < 0) {
        return;
    }
    // The handler stays: from here on any signal ends the process with the interrupted status.
    write_end.store(-1);
    _notifier.reset(); // the pair stays open for the process's life
}

#else
// Elsewhere Ctrl-C keeps its default: it ends the program at once.
SignalInterrupt::SignalInterrupt() = default;
SignalInterrupt::~SignalInterrupt() = default;
#endif

} // namespace orvi::cli
