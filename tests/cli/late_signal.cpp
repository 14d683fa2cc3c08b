// A helper of test_cli: makes the command line's SignalInterrupt and lets it go, as the program
// does once its clean stop is over, then raises a signal. Its exit status says what became of
// the process: 130 from the handler, 0 if it lived on, or death by the signal.
// Arguments: the signal's number, then "ignored" if it is to be ignored from the start.
#include "cli/interrupt.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main(int argc, char* argv[]) {
    if (argc < 2) {
        return 2;
    }
    const int signal = std::atoi(argv[1]);
    if (argc > 2 && std::strcmp(argv[2], "ignored") == 0) {
        std::signal(signal, SIG_IGN);
    } else {
        std::signal(signal, SIG_DFL); // whatever the test's shell left
    }
    QCoreApplication application(argc, argv);
    {
        orvi::cli::SignalInterrupt interrupt;
    }
    std::raise(signal);
    // A blocking call: ThreadSanitizer delivers a signal it deferred there at the latest.
    ::usleep(300'000);
    return 0;
}
