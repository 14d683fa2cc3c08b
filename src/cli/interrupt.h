#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

// Ctrl-C, SIGTERM and SIGHUP for a program that must end its work cleanly: the first signal is delivered
// as triggered() on the thread that made this object, through its event loop; a second one ends
// the process at once with status 130. A signal ignored when the program started stays ignored.
// One instance at a time. The handler is not taken back when it goes: any later signal ends the
// process with status 130, so that a second Ctrl-C that lands as the program finishes never kills
// it by the signal.
namespace orvi::cli {

inline constexpr int INTERRUPTED_STATUS = 130;

class SignalInterrupt final : public QObject {
    Q_OBJECT

public:
    SignalInterrupt();
    ~SignalInterrupt() override;

Q_SIGNALS:
    void triggered();

private:
    int _fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace orvi::cli
