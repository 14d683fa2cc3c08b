/*
 * Turns a job path into one value that holds either what a run needs or the lines that refuse it.
 * The file is read once, and the same bytes go to the signature check and then to the parser, so
 * what was verified is what gets parsed. A refused signature does not end the work: parsing and
 * the image check still follow, so one call can report several refusals.
 */
#include "station/job_load.h"

#include <QDir>

namespace orvi::station {

LoadedJob load_job(const QString& path, const KeyPlaces& places, bool require_signed) {
    LoadedJob loaded;
    loaded.path = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    auto read = read_job_file(loaded.path);
    if (const auto* problem = std::get_if<QString>(&read)) {
        loaded.refusals << *problem;
        return loaded;
    }
    loaded.read = true;
    const QByteArray bytes = std::get<QByteArray>(std::move(read));

    const TrustedKeys keys = load_trusted_keys(places);
    // With a named key unusable, the signature check refuses with these same lines joined; listing
    // them here too would say them twice.
    if (!keys.named_problem) {
        loaded.key_problems = keys.problems;
    }
    loaded.signature = check_job_signature(bytes, signature_path(loaded.path), keys, require_signed);
    if (loaded.signature.state == SignatureVerdict::State::Refused) {
        loaded.refusals << loaded.signature.problem;
    }

    auto parsed = parse_job(bytes, loaded.path);
    if (const auto* problem = std::get_if<QString>(&parsed)) {
        loaded.refusals << *problem;
    } else {
        loaded.job = std::get<ReleaseJob>(std::move(parsed));
        auto image = read_job_image(*loaded.job);
        if (const auto* refused = std::get_if<ImageRefusal>(&image)) {
            if (refused->mismatch) {
                loaded.image_matches = false;
            }
            loaded.refusals << refused->line;
        } else {
            loaded.image_matches = true;
            loaded.image = std::get<QByteArray>(std::move(image));
        }
    }
    return loaded;
}

} // namespace orvi::station
