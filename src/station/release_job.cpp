/*
 * Reads a job file, checks it into a ReleaseJob, and then answers two questions from it: whether
 * the image on disk is the one the job names, and whether a device's reported version calls for an
 * update. The path runs from read_job_file through parse_job to read_job_image, with
 * decide_version asked for a reported version. The reading and parsing steps return failures as
 * the second alternative of a variant, with the text to show, and parse_job stops at the first
 * problem it meets. No state is shared between the steps.
 */
#include "station/release_job.h"

#include "runtime/text.h"
#include "update/fw_updater.h"
#include "update/part_number.h"
#include "update/request.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace orvi::station {

namespace {

// The key goes through escape_control because an unknown key is quoted just as the job file spells
// it.
QString key_name(const QString& key) { return QLatin1Char('"') + escape_control(key) + QLatin1Char('"'); }

QString must_be(const char* key, const QString& what) {
    return QStringLiteral("The job's %1 must be %2.").arg(key_name(QLatin1String(key)), what);
}

// Blanks around the text are dropped, so "  a " gives "a" and a text of blanks alone counts as
// empty.
std::optional<QString> non_empty_string(const QJsonValue& value) {
    if (!value.isString() || value.toString().trimmed().isEmpty()) {
        return std::nullopt;
    }
    return value.toString().trimmed();
}

// A JSON number that is a whole number from `low` to `high`.
std::optional<int> whole_number(const QJsonValue& value, int low, int high) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // The range is tested while the value is still a double, so the cast below cannot overflow.
    // With 0 to 5, 3.0 gives 3, 2.5 fails because its floor is 2, and 1e10 fails as above the
    // range.
    if (!std::isfinite(number) || std::floor(number) != number || number < low || number > high) {
        return std::nullopt;
    }
    return int(number);
}

// "port": a JSON number, or a text as --port takes it; either way 0 to 255.
std::optional<int> port_of(const QJsonValue& value) {
    std::optional<int> port;
    if (value.isString()) {
        port = update::parse_port(value.toString());
    } else if (value.isDouble()) {
        port = whole_number(value, 0, 255);
    }
    // Applies to both spellings. A value that is neither text nor number arrives here empty and is
    // returned so.
    if (port && !update::port_fits(*port)) {
        return std::nullopt;
    }
    return port;
}

bool is_hex_digest(const QString& text) {
    // 32 bytes written as two hex digits each. Either case is accepted here; parse_job lowers it
    // afterwards.
    if (text.size() != 64) {
        return false;
    }
    for (const QChar c : text) {
        if (!(c >= u'0' && c <= u'9') && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F')) {
            return false;
        }
    }
    return true;
}

// The parts of a dotted version, without leading zeros, or nothing.
std::optional<QStringList> version_parts(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // The split keeps empty parts, so "1..5" and "1.5." each yield one and are turned down in the
    // loop.
    QStringList parts = trimmed.split(u'.');
    for (QString& part : parts) {
        if (part.isEmpty()) {
            return std::nullopt;
        }
        for (const QChar c : part) {
            if (c < u'0' || c > u'9') { // ASCII digits only: no sign, no blank, no other script's digits
                return std::nullopt;
            }
        }
        qsizetype zeros = 0;
        // Stops one character before the end so that a zero keeps a digit: "007" becomes "7" and
        // "000" becomes "0", not an empty text.
        while (zeros + 1 < part.size() && part[zeros] == u'0') {
            ++zeros;
        }
        part.remove(0, zeros);
    }
    return parts;
}

// Two numbers written without leading zeros, compared whatever their length.
int compare_numbers(const QString& a, const QString& b) {
    // Without leading zeros the longer number is the larger, so "10" beats "9". At equal length,
    // text order is number order. Nothing is converted to an integer, so a very long part cannot
    // overflow.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

} // namespace

std::variant<QByteArray, QString> read_job_file(const QString& path) {
    const QString shown = QDir::toNativeSeparators(path);
    // Asked before opening, so that a directory gets a message of its own rather than a system
    // error.
    if (QFileInfo(path).isDir()) {
        return QStringLiteral("The job %1 is a directory.").arg(shown);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("Cannot read the job %1: %2.").arg(shown, file.errorString());
    }
    // One byte more than the limit is enough to tell: 65536 bytes pass, while a 65537th shows the
    // file is too large without the rest being read.
    const QByteArray bytes = file.read(MAX_JOB_FILE_BYTES + 1);
    // read() returns an empty array on failure, which would otherwise look like an empty file.
    if (file.error() != QFileDevice::NoError) {
        return QStringLiteral("Cannot read the job %1: %2.").arg(shown, file.errorString());
    }
    if (bytes.size() > MAX_JOB_FILE_BYTES) {
        return QStringLiteral("The job %1 is larger than %2 KiB: it is not a job.").arg(shown).arg(MAX_JOB_FILE_BYTES / 1024);
    }
    return bytes;
}

std::variant<ReleaseJob, QString> parse_job(const QByteArray& bytes, const QString& job_path) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        return QStringLiteral("The job is not JSON: %1 at byte %2.").arg(error.errorString()).arg(error.offset);
    }
    if (!document.isObject()) {
        return QStringLiteral("The job is not a JSON object.");
    }
    const QJsonObject object = document.object();
    // An unknown key is an error rather than ignored: a misspelt "allow_oldr" would otherwise
    // silently leave its option at the default.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const bool known = std::any_of(std::begin(JOB_KEYS), std::end(JOB_KEYS),
                                       [&](const char* key) { return it.key() == QLatin1String(key); });
        if (!known) {
            return QStringLiteral("The job has an unknown key %1.").arg(key_name(it.key()));
        }
    }
    // Presence is settled before any value is looked at, so a missing key is reported as missing
    // and not as a wrong value.
    for (const char* required : {"job", "image", "sha256", "target"}) {
        if (!object.contains(QLatin1String(required))) {
            return QStringLiteral("The job has no %1.").arg(key_name(QLatin1String(required)));
        }
    }
    const auto value = [&](const char* key) { return object.value(QLatin1String(key)); };
    // Tells an absent optional key from one with a bad value. A JSON null counts as present, so
    // "port": null is refused rather than skipped.
    const auto has = [&](const char* key) { return object.contains(QLatin1String(key)); };

    ReleaseJob job;
    const auto name = non_empty_string(value("job"));
    if (!name) {
        return must_be("job", QStringLiteral("the job's name: a text that is not empty"));
    }
    job.name = *name;

    const auto image = non_empty_string(value("image"));
    if (!image) {
        return must_be("image", QStringLiteral("the image's file name: a text that is not empty"));
    }
    job.image = *image;
    // Cleaned first, so that ".." in the middle of a path counts by where it leads:
    // "a/../../x.bin" becomes "../x.bin" and is outside, "a/../x.bin" becomes "x.bin" and is not.
    // The slash in the prefix keeps a file named "..x.bin" inside.
    const QString relative = QDir::cleanPath(job.image);
    job.image_outside = QDir::isAbsolutePath(job.image) || relative == QLatin1String("..") ||
                        relative.startsWith(QLatin1String("../"));
    // Resolved against the job file's folder, not the working directory. An image path that is
    // already absolute is taken as it is.
    job.image_path = QDir::cleanPath(QFileInfo(job_path).absoluteDir().absoluteFilePath(job.image));

    if (!value("sha256").isString() || !is_hex_digest(value("sha256").toString())) {
        return must_be("sha256", QStringLiteral("the image's SHA-256: 64 hex digits"));
    }
    // read_job_image compares digests as text and toHex() writes lower case, so an upper-case
    // digest would never match without this.
    job.sha256 = value("sha256").toString().toLower();

    // Compared as JSON values: a target that is not a text matches neither and ends in the same
    // error. The match is case-sensitive.
    if (value("target") == QJsonValue(QStringLiteral("device"))) {
        job.target = JobTarget::Device;
    } else if (value("target") == QJsonValue(QStringLiteral("sensor"))) {
        job.target = JobTarget::Sensor;
    } else {
        return must_be("target", QStringLiteral("\"device\" or \"sensor\""));
    }

    if (has("port")) {
        job.port = port_of(value("port"));
        if (!job.port) {
            return must_be("port", QStringLiteral("the sensor's port: a whole number from 0 to 255"));
        }
    }
    if (has("part")) {
        if (value("part").isString()) {
            job.part = update::parse_part_number(value("part").toString());
        }
        // Reached with an empty part both when the value is not a text and when the text cannot be
        // parsed.
        if (!job.part) {
            return must_be("part", QStringLiteral("the sensor's 5-byte part number: hex like \"1F0A33B702\", or five "
                                                  "spaced hex or decimal values"));
        }
    }
    for (const char* key : {"port", "part"}) {
        // The reverse is not demanded: a sensor job without "port" or "part" passes, and those
        // fields stay empty.
        if (has(key) && job.target != JobTarget::Sensor) {
            return QStringLiteral("The job's %1 is for a sensor: its \"target\" must be \"sensor\".")
                .arg(key_name(QLatin1String(key)));
        }
    }

    if (has("version")) {
        if (!value("version").isString() || !is_dotted_version(value("version").toString())) {
            return must_be("version", QStringLiteral("the version the device reports: dotted numbers, like \"1.5.0\""));
        }
        if (job.target == JobTarget::Sensor) {
            return QStringLiteral("The job's \"version\" does not go with the target \"sensor\": the sensor's version "
                                  "is not the device's.");
        }
        job.version = value("version").toString().trimmed();
    }
    // Pairs each key with the field it sets; the field keeps its default of false when the key is
    // absent.
    for (auto [key, field] : {std::pair{"skip_current", &job.skip_current}, std::pair{"allow_older", &job.allow_older}}) {
        if (has(key)) {
            if (!value(key).isBool()) {
                return must_be(key, QStringLiteral("true or false"));
            }
            *field = value(key).toBool();
        }
    }
    if (has("retry")) {
        const auto retry = whole_number(value("retry"), 0, JOB_MAX_RETRIES);
        if (!retry) {
            return must_be("retry", QStringLiteral("a whole number from 0 to %1").arg(JOB_MAX_RETRIES));
        }
        job.retry = *retry;
    }
    if (has("verify_time")) {
        const double seconds = value("verify_time").toDouble(-1);
        if (!value("verify_time").isDouble() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
            return must_be("verify_time", QStringLiteral("a number of seconds above 0 and at most 86400"));
        }
        // Rounded to whole milliseconds but never below one: 1.5 seconds gives 1500, and 0.0002
        // would round to 0 and is raised to 1.
        job.verify_time = std::chrono::milliseconds(std::max<qint64>(1, qint64(std::llround(seconds * 1000))));
    }
    if (has("parallel")) {
        // Kept optional, so a job that does not mention it can be told from one that asks for 1.
        job.parallel = whole_number(value("parallel"), 1, JOB_MAX_PARALLEL);
        if (!job.parallel) {
            return must_be("parallel", QStringLiteral("a whole number from 1 to %1").arg(JOB_MAX_PARALLEL));
        }
    }
    // What only the version check gives a meaning to.
    for (const char* key : {"skip_current", "allow_older", "verify_time"}) {
        // The key's presence counts, not its value: even "skip_current": false is refused without
        // a version.
        if (has(key) && !job.version) {
            return QStringLiteral("The job's %1 goes with its \"version\", which it lacks.").arg(key_name(QLatin1String(key)));
        }
    }
    // Taken over the raw bytes rather than the parsed values, so a change of spacing alone gives
    // another digest.
    job.file_sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    return job;
}

std::variant<QByteArray, ImageRefusal> read_job_image(const ReleaseJob& job) {
    auto read = update::read_image(job.image_path);
    if (const auto* problem = std::get_if<QString>(&read)) {
        return ImageRefusal{*problem};
    }
    QByteArray bytes = std::get<QByteArray>(std::move(read));
    // Tested before the digest, so an empty file gets its own message and is not marked as a
    // mismatch.
    if (bytes.isEmpty()) {
        return ImageRefusal{update::empty_image_message(job.image_path)};
    }
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    if (digest != job.sha256) {
        return ImageRefusal{QStringLiteral("The image's SHA-256 is %1, not the job's %2: it is not the image the job names.")
                                .arg(digest, job.sha256),
                            true};
    }
    return bytes;
}

bool is_dotted_version(const QString& text) { return version_parts(text).has_value(); }

VersionOrder compare_versions(const QString& a, const QString& b) {
    const auto left = version_parts(a);
    const auto right = version_parts(b);
    if (!left || !right) {
        return VersionOrder::Unknown;
    }
    // The first differing part decides, and the shorter version is padded with "0". For "1.10.0"
    // against "1.9.2" the first parts are equal, then "10" is longer than "9", so the result is
    // Newer and the last parts are not looked at.
    for (qsizetype i = 0; i < std::max(left->size(), right->size()); ++i) {
        const int order = compare_numbers(left->value(i, QStringLiteral("0")), right->value(i, QStringLiteral("0")));
        if (order != 0) {
            return order < 0 ? VersionOrder::Older : VersionOrder::Newer;
        }
    }
    return VersionOrder::Same;
}

VersionDecision decide_version(const ReleaseJob& job, const std::optional<QString>& reported) {
    // A default decision is Update with an empty line, so a job without a version updates every
    // device it is asked about.
    if (!job.version) {
        return {};
    }
    if (!reported || reported->trimmed().isEmpty()) {
        return {VersionAction::Update,
                QStringLiteral("The device reports no firmware version: it is updated to the job's %1.").arg(*job.version)};
    }
    // Used for the messages only; the comparison below takes the text as reported.
    const QString shown = escape_control(reported->trimmed());
    switch (compare_versions(*reported, *job.version)) {
    // parse_job accepts only a dotted version, so for a job it returned, Unknown comes from the
    // device's side.
    case VersionOrder::Unknown:
        return {VersionAction::Update, QStringLiteral("The device's firmware version %1 is not understood: it is updated "
                                                      "to the job's %2.")
                                           .arg(QLatin1Char('"') + shown + QLatin1Char('"'), *job.version)};
    case VersionOrder::Same:
        if (job.skip_current) {
            return {VersionAction::Skip, QStringLiteral("runs %1, the job's version").arg(shown)};
        }
        // Without skip_current, a device already on the job's version is updated again, with no
        // line to log.
        return {};
    case VersionOrder::Newer:
        if (!job.allow_older) {
            return {VersionAction::RefuseNewer, QStringLiteral("runs %1, newer than the job's %2").arg(shown, *job.version)};
        }
        return {};
    case VersionOrder::Older:
        return {};
    }
    return {};
}

} // namespace orvi::station
