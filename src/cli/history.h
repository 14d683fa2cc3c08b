#pragma once

#include "cli/console.h"
#include "cli/options.h"
#include "record/record_server.h"

#include <QString>

// orvi-kaleo-update history: the update record's rows, newest first, as lines for a person, JSON
// objects or CSV. Reads the record and changes nothing in it; needs no radio.
namespace orvi::cli {

// Prints the rows `command` asks for from the record at `path`, or from the shared record at
// `server` when given; returns the exit status (2 when the record cannot be read).
int print_history(const Command& command, Console& console, const QString& path,
                  const std::optional<record::ServerAddress>& server = std::nullopt);

// history --sync: sends the rows of the record at `path` that the shared record at `server` has not
// taken; 0 when none is left waiting, 1 when some are (the line says why) or the shared record
// refused some for good (kept locally, marked with its reason; the line says how many), 2 when
// the local record cannot be opened.
int sync_history(Console& console, const QString& path, const record::ServerAddress& server);

} // namespace orvi::cli
