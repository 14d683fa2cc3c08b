// The released job's readers on any bytes: the job file, minisign's public key and signature files,
// and the version order.
//
// Layout: byte 0 chooses the reader (its value modulo 4); the rest is its input.
//   0  a job file: parse_job never throws; a job it accepts meets every rule of the keys (a
//      64-digit lower-case SHA-256, a clean absolute image path, a port or part only for a
//      sensor, numbers within their bounds, the version's companions only with a version) and
//      carries the SHA-256 of exactly these bytes.
//   1  a public key file: an accepted key has a 16-digit upper-case id, and the file written
//      again from it reads back as the same key.
//   2  a signature file: an accepted signature written again reads back the same; it never
//      verifies with the all-zero public key (libsodium refuses that weak key), whatever the
//      message.
//   3  two versions, the first line and the rest: the order is antisymmetric, a version is the
//      same as itself exactly when it is dotted numbers, and ".0" added changes nothing.

#include "fuzz_support.h"

#include "station/minisign.h"
#include "station/release_job.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QString>

#include <cstdint>

namespace {

using namespace orvi::station;

bool is_lower_hex(const QString& text) {
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
            return false;
        }
    }
    return true;
}

void check_job(const QByteArray& bytes) {
    std::variant<ReleaseJob, QString> parsed;
    try {
        parsed = parse_job(bytes, QStringLiteral("/srv/jobs/job.json"));
    } catch (...) {
        orvi::fuzz::fail("parse_job threw");
    }
    if (const auto* problem = std::get_if<QString>(&parsed)) {
        FUZZ_CHECK(!problem->isEmpty() && !problem->contains(u'\n'));
        return;
    }
    const ReleaseJob& job = std::get<ReleaseJob>(parsed);
    FUZZ_CHECK(!job.name.isEmpty() && job.name == job.name.trimmed());
    FUZZ_CHECK(!job.image.isEmpty());
    FUZZ_CHECK(QDir::isAbsolutePath(job.image_path) && QDir::cleanPath(job.image_path) == job.image_path);
    FUZZ_CHECK(job.image_outside || job.image_path.startsWith(QStringLiteral("/srv/jobs/")));
    FUZZ_CHECK(job.sha256.size() == 64 && is_lower_hex(job.sha256));
    FUZZ_CHECK(!job.port || (*job.port >= 0 && *job.port <= 255));
    FUZZ_CHECK(!job.part || job.part->size() == 5);
    FUZZ_CHECK(job.target == JobTarget::Sensor || (!job.port && !job.part));
    FUZZ_CHECK(!job.version || (is_dotted_version(*job.version) && job.target == JobTarget::Device));
    FUZZ_CHECK(job.version || (!job.skip_current && !job.allow_older && !job.verify_time));
    FUZZ_CHECK(job.retry >= 0 && job.retry <= JOB_MAX_RETRIES);
    FUZZ_CHECK(!job.parallel || (*job.parallel >= 1 && *job.parallel <= JOB_MAX_PARALLEL));
    FUZZ_CHECK(!job.verify_time || (job.verify_time->count() >= 1 && job.verify_time->count() <= 86400000));
    FUZZ_CHECK(job.file_sha256 ==
               QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
}

template <std::size_t N> QByteArray bytes_of(const std::array<std::uint8_t, N>& array) {
    return QByteArray(reinterpret_cast<const char*>(array.data()), qsizetype(N));
}

void check_public_key(const QByteArray& bytes) {
    const auto parsed = minisign::parse_public_key(bytes);
    const auto* key = std::get_if<minisign::PublicKey>(&parsed);
    if (!key) {
        return;
    }
    const QString id = key->id();
    FUZZ_CHECK(id.size() == 16 && id == id.toUpper());
    const QByteArray again =
        "untrusted comment: minisign public key\n" + (QByteArray("Ed") + bytes_of(key->number) + bytes_of(key->key)).toBase64() + "\n";
    const auto reparsed = minisign::parse_public_key(again);
    const auto* same = std::get_if<minisign::PublicKey>(&reparsed);
    FUZZ_CHECK(same && same->number == key->number && same->key == key->key);
}

void check_signature(const QByteArray& bytes) {
    const auto parsed = minisign::parse_signature(bytes);
    const auto* signature = std::get_if<minisign::Signature>(&parsed);
    if (!signature) {
        return;
    }
    const QByteArray again = "untrusted comment: signature\n" +
                             (QByteArray(signature->prehashed ? "ED" : "Ed") + bytes_of(signature->number) +
                              bytes_of(signature->signature))
                                 .toBase64() +
                             "\ntrusted comment: " + signature->trusted_comment + "\n" +
                             bytes_of(signature->global_signature).toBase64() + "\n";
    const auto reparsed = minisign::parse_signature(again);
    const auto* same = std::get_if<minisign::Signature>(&reparsed);
    FUZZ_CHECK(same && same->prehashed == signature->prehashed && same->number == signature->number &&
               same->signature == signature->signature && same->trusted_comment == signature->trusted_comment &&
               same->global_signature == signature->global_signature);
    const minisign::PublicKey zero{};
    FUZZ_CHECK(minisign::verify(*signature, zero, bytes) != minisign::Check::Verified);
}

VersionOrder mirrored(VersionOrder order) {
    switch (order) {
    case VersionOrder::Older:
        return VersionOrder::Newer;
    case VersionOrder::Newer:
        return VersionOrder::Older;
    default:
        return order;
    }
}

void check_versions(const QByteArray& bytes) {
    const qsizetype line_end = bytes.indexOf('\n');
    const QString a = QString::fromUtf8(line_end < 0 ? bytes : bytes.left(line_end));
    const QString b = line_end < 0 ? QString() : QString::fromUtf8(bytes.mid(line_end + 1));
    FUZZ_CHECK(compare_versions(b, a) == mirrored(compare_versions(a, b)));
    FUZZ_CHECK(compare_versions(a, a) == (is_dotted_version(a) ? VersionOrder::Same : VersionOrder::Unknown));
    if (is_dotted_version(a)) {
        FUZZ_CHECK(compare_versions(a.trimmed() + QStringLiteral(".0"), a) == VersionOrder::Same);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto copy = orvi::fuzz::exact_copy(data + 1, size - 1);
    const QByteArray bytes(copy.get(), qsizetype(size - 1));
    switch (data[0] % 4) {
    case 0:
        check_job(bytes);
        break;
    case 1:
        check_public_key(bytes);
        break;
    case 2:
        check_signature(bytes);
        break;
    default:
        check_versions(bytes);
        break;
    }
    return 0;
}
