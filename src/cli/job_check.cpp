/*
 * Prints what a released job would do and whether it could run, without running it. load_job does
 * the reading and checking; check_job only words its findings, with small helpers for the target,
 * settings and signature lines. Facts go to the results stream, while unusable keys and refusals
 * go to the message stream. A job that is refused still has its summary printed, as far as it
 * could be read.
 */
#include "cli/job_check.h"

#include "cli/runner.h"
#include "runtime/text.h"
#include "station/job_load.h"

#include <QDir>
#include <QStringList>

namespace orvi::cli {

namespace {

QString shown_path(const QString& path) { return escape_control(QDir::toNativeSeparators(path)); }

// A sensor's port and part are shown only when the job names them: the part bytes 1F 0A 33 B7 02
// with no port read "Target: sensor (part 1F 0A 33 B7 02)", and neither gives plain "Target:
// sensor".
QString target_line(const station::ReleaseJob& job) {
    if (job.target == station::JobTarget::Device) {
        return QStringLiteral("Target: device");
    }
    QStringList sensor;
    if (job.port) {
        sensor << QStringLiteral("port %1").arg(*job.port);
    }
    if (job.part) {
        sensor << QStringLiteral("part %1").arg(QString::fromLatin1(job.part->toHex(' ').toUpper()));
    }
    return QStringLiteral("Target: sensor") +
           (sensor.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(sensor.join(QStringLiteral(", "))));
}

// The settings the job fixes beyond its image and target; empty when it fixes none.
QString settings_line(const station::ReleaseJob& job) {
    QStringList settings;
    if (job.version) {
        settings << QStringLiteral("version %1").arg(*job.version);
    }
    if (job.skip_current) {
        settings << QStringLiteral("skip_current");
    }
    if (job.allow_older) {
        settings << QStringLiteral("allow_older");
    }
    if (job.verify_time) {
        // The count is in milliseconds, so 1500 reads "verify_time 1.5 s".
        settings << QStringLiteral("verify_time %1 s").arg(double(job.verify_time->count()) / 1000);
    }
    if (job.retry > 0) {
        settings << QStringLiteral("retry %1").arg(job.retry);
    }
    if (job.parallel) {
        settings << QStringLiteral("parallel %1").arg(*job.parallel);
    }
    return settings.isEmpty() ? QString() : QStringLiteral("Settings: ") + settings.join(QStringLiteral(", "));
}

QString signature_line(const station::SignatureVerdict& verdict) {
    using State = station::SignatureVerdict::State;
    switch (verdict.state) {
    case State::Signed:
        return QStringLiteral("Signature: signed by key %1 (trusted: %2)").arg(verdict.key_id, shown_path(verdict.key_file));
    case State::Unsigned:
        return QStringLiteral("Signature: unsigned");
    // Leaves the switch for the return below it, so that every path returns a line.
    case State::Refused:
        break;
    }
    return verdict.key_id.isEmpty() ? QStringLiteral("Signature: refused")
                                    : QStringLiteral("Signature: refused (key %1)").arg(verdict.key_id);
}

} // namespace

int check_job(const Command& command, Console& console, station::KeyPlaces places) {
    // `places` is a copy: the keys named on the command line join its files here and do not reach
    // the caller's object.
    places.files += command.trusted_keys;
    const station::LoadedJob loaded = station::load_job(command.job_file, places, command.require_signed);
    for (const QString& problem : loaded.key_problems) {
        console.message(escape_control(problem)); // a folder's key left out; the others still count
    }
    // The file was read but gave no job, so its path is the only fact to show; the refusals below
    // say why.
    if (loaded.read && !loaded.job) {
        console.result(QStringLiteral("File: %1").arg(shown_path(loaded.path)));
    }
    if (const auto& job = loaded.job) {
        console.result(QStringLiteral("Job: %1").arg(escape_control(job->name)));
        console.result(QStringLiteral("File: %1 (SHA-256 %2)").arg(shown_path(loaded.path), job->file_sha256));
        console.result(target_line(*job));
        console.result(QStringLiteral("Image: %1%2")
                           .arg(shown_path(job->image_path),
                                job->image_outside ? QStringLiteral(" (outside the job's folder)") : QString()));
        // Three outcomes: no value means that the comparison was not made, which must be tested
        // before the value is read.
        console.result(!loaded.image_matches ? QStringLiteral("SHA-256: not checked")
                       : *loaded.image_matches ? QStringLiteral("SHA-256: matches (%1)").arg(job->sha256)
                                               : QStringLiteral("SHA-256: does not match"));
        if (const QString settings = settings_line(*job); !settings.isEmpty()) {
            console.result(settings);
        }
    }
    if (loaded.read) {
        console.result(signature_line(loaded.signature));
    }
    for (const QString& refusal : loaded.refusals) {
        console.refusal(escape_control(refusal));
    }
    // Key problems do not decide the status by themselves; could_run() does.
    return loaded.could_run() ? OK_STATUS : USAGE_STATUS;
}

} // namespace orvi::cli
