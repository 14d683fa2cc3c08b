#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <variant>

// A released job: a JSON file a release engineer writes (and signs, see job_signature.h) that fixes
// which image a station sends, to what, and the version policy its devices meet. Everything here is
// about the job before any device is touched: its file read and checked, its image read and matched
// against the job's SHA-256, and the version rule that decides, from what a device reports before
// its update, whether it is updated. Pure functions on values, callable from any thread; only
// read_job_file and read_job_image read files.
namespace orvi::station {

// Bounds a job's numbers meet, as --retry and --parallel take them on the command line.
inline constexpr int JOB_MAX_RETRIES = 5;
inline constexpr int JOB_MAX_PARALLEL = 16;
// A job file is a few hundred bytes; anything much larger is not one.
inline constexpr qint64 MAX_JOB_FILE_BYTES = 64 * 1024;

enum class JobTarget { Device, Sensor };

struct ReleaseJob {
    QString name;             // "job"
    QString image;            // "image", as written in the job
    QString image_path;       // the image's absolute, cleaned path: relative to the job file's folder
    bool image_outside = false; // the path leaves the job's folder (absolute, or through "..")
    QString sha256;           // "sha256": 64 hex digits, in lower case
    JobTarget target = JobTarget::Device;
    std::optional<int> port;  // a sensor's "port", 0 to 255
    std::optional<QByteArray> part; // a sensor's "part": the five bytes
    std::optional<QString> version; // "version": dotted numbers, what the device must report after its return
    bool skip_current = false;
    int retry = 0;
    std::optional<std::chrono::milliseconds> verify_time;
    std::optional<int> parallel;
    bool allow_older = false;
    QString file_sha256;      // SHA-256 of the job file's bytes, lower-case hex: what the record keeps
};

// The keys a job may hold, in the order the documentation lists them.
inline constexpr const char* JOB_KEYS[] = {"job",     "image",        "sha256", "target",      "port",     "part",
                                           "version", "skip_current", "retry",  "verify_time", "parallel", "allow_older"};

// The job file at `path`, read whole (at most MAX_JOB_FILE_BYTES), or the line that says why not.
std::variant<QByteArray, QString> read_job_file(const QString& path);

// The job `bytes` hold, read from the file at `job_path` (whose folder the image is relative to),
// or one line naming the key that is unknown, of the wrong type or value, or missing. An image
// path that is absolute or goes up with ".." is followed (the job is the release engineer's,
// signed) and marked `image_outside`, so a front end can show where it leads.
std::variant<ReleaseJob, QString> parse_job(const QByteArray& bytes, const QString& job_path);

// The job's image, read whole with update::read_image, when its SHA-256 is the job's; otherwise the
// line that says why it cannot be sent (unreadable, empty, too large, or another SHA-256). The
// caller sends exactly these bytes, so the bytes checked are the bytes sent.
struct ImageRefusal {
    QString line;
    bool mismatch = false; // it was read, and its SHA-256 is not the job's
};
std::variant<QByteArray, ImageRefusal> read_job_image(const ReleaseJob& job);

// How version `a` stands to version `b`, both read as dotted numbers ("1.10.0" is newer than
// "1.9.2"). Missing parts count as 0, so "1.5" is the same as "1.5.0". A version that is not
// dotted numbers (empty, "1.5-rc1", "v1.5") is Unknown: neither newer nor older.
enum class VersionOrder { Older, Same, Newer, Unknown };
VersionOrder compare_versions(const QString& a, const QString& b);
// Whether `text` reads as dotted numbers: compare_versions can order it.
bool is_dotted_version(const QString& text);

// What the job's version policy does with a device that reported `reported` (nothing: it reported
// no version) before its update.
enum class VersionAction {
    Update,      // it is updated
    Skip,        // already on the job's version, and the job says skip_current: nothing sent (Skipped)
    RefuseNewer, // it runs a newer version and the job does not allow an older one: nothing sent (Failed)
};
struct VersionDecision {
    VersionAction action = VersionAction::Update;
    // For Skip and RefuseNewer, the result's reason ("runs 1.6.0, newer than the job's 1.5.0"); for
    // an Update that the policy could not order (a version not understood, or none), the log line
    // that says so; otherwise empty. A reported version is shown escaped (escape_control).
    QString line;
};
VersionDecision decide_version(const ReleaseJob& job, const std::optional<QString>& reported);

} // namespace orvi::station
