#pragma once

#include "cli/console.h"
#include "cli/options.h"
#include "station/job_signature.h"

// orvi-kaleo-update job check: reads a released job, its signature and its image, and says whether
// the job could run: its summary on standard output, each check that refuses it as one line on
// standard error. Touches no radio and writes nothing.
namespace orvi::cli {

// Checks the job `command` names (job_file) against the trusted keys of `places` and the files
// the command names (--trusted-key); returns OK_STATUS when it could run, USAGE_STATUS when it
// would be refused.
int check_job(const Command& command, Console& console, station::KeyPlaces places = {});

} // namespace orvi::cli
