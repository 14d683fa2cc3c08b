#pragma once

#include "station/job_signature.h"
#include "station/release_job.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// A released job as a station takes it, every check in one place and one order, before any device
// is touched: the job file read once, its signature checked on exactly those bytes, the job parsed
// from them, its image read once and matched against the job's SHA-256. Both the command line's
// `job check` and a run of a job start here. Reads files; callable from any thread.
namespace orvi::station {

struct LoadedJob {
    QString path;                      // the job file, absolute and cleaned
    bool read = false;                 // the job file could be read
    SignatureVerdict signature;        // checked once the file is read
    std::optional<ReleaseJob> job;     // when it parsed
    std::optional<bool> image_matches; // nothing: the image was not checked (no job, or it cannot be read)
    QByteArray image;                  // the image's bytes when they match: the bytes to send
    QStringList key_problems;          // trusted keys of a folder that were left out, one line each
    QStringList refusals;              // each check that refuses the job, one line each, in order

    bool could_run() const { return refusals.isEmpty(); }
};

// The job at `path` (relative to the current folder), its JOB.minisig checked against the keys of
// `places`; `require_signed` refuses a job without a signature file.
LoadedJob load_job(const QString& path, const KeyPlaces& places, bool require_signed);

} // namespace orvi::station
