#pragma once

#include "cli/console.h"
#include "cli/options.h"

#include <QString>

// orvi-kaleo-update history: the update record's rows, newest first, as lines for a person, JSON
// objects or CSV. Reads the record and changes nothing in it; needs no radio.
namespace orvi::cli {

// Prints the rows `command` asks for from the record at `path`; returns the exit status (2 when
// the record cannot be read).
int print_history(const Command& command, Console& console, const QString& path);

} // namespace orvi::cli
