/*
 * Decides whether a job's bytes carry a signature by one of the station's trusted keys. Keys are
 * gathered first, from the folders and then from the files named, and problems with them are
 * collected rather than thrown. The verdict then passes through a fixed series of checks: the
 * named keys, the signature file's presence, its form, a key with its number, and last the
 * cryptographic check, where the first failure decides the fault. Nothing is cached between calls,
 * so each one reads the files anew.
 */
#include "station/job_signature.h"

#include "runtime/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <optional>
#include <variant>

namespace orvi::station {

namespace {

QString shown(const QString& path) { return QDir::toNativeSeparators(path); }

// A small file read whole, at most `limit` bytes (one more tells it is larger), or why not.
std::variant<QByteArray, QString> read_small(const QString& path, qsizetype limit) {
    if (QFileInfo(path).isDir()) {
        return QStringLiteral("it is a directory");
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return file.errorString();
    }
    // The size refusal itself is left to the parsers. With a limit of 4096, a file of 5000 bytes
    // comes back as 4097, which parse_public_key rejects as too large; cut at 4096 it would look
    // like a file that fits.
    QByteArray bytes = file.read(limit + 1);
    // A failed read returns an empty array, as an empty file does, so only the error state tells
    // them apart.
    if (file.error() != QFileDevice::NoError) {
        return file.errorString();
    }
    return bytes;
}

std::variant<minisign::PublicKey, QString> load_key(const QString& path) {
    auto read = read_small(path, minisign::MAX_PUBLIC_KEY_FILE_BYTES);
    if (const auto* problem = std::get_if<QString>(&read)) {
        return *problem;
    }
    return minisign::parse_public_key(std::get<QByteArray>(read));
}

void add_key(TrustedKeys& trusted, const QString& path, bool named) {
    auto loaded = load_key(path);
    if (const auto* problem = std::get_if<QString>(&loaded)) {
        trusted.problems << QStringLiteral("The trusted key %1 cannot be used: %2.").arg(shown(path), *problem);
        // Once set it stays set: a usable key added later does not clear it. A bad key from a
        // folder leaves only its line in `problems`.
        trusted.named_problem = trusted.named_problem || named;
        return;
    }
    trusted.keys.push_back({std::get<minisign::PublicKey>(loaded), path});
}

SignatureVerdict refused(SignatureVerdict::Fault fault, const QString& problem, const QString& key_id = {}) {
    SignatureVerdict verdict;
    verdict.state = SignatureVerdict::State::Refused;
    verdict.fault = fault;
    verdict.problem = problem;
    verdict.key_id = key_id;
    return verdict;
}

} // namespace

QString system_keys_folder() {
#ifdef Q_OS_WIN
    return {};
#else
    return QStringLiteral("/etc/orvi-kaleo-updater/keys");
#endif
}

QString config_keys_folder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // No configuration folder is none, never "/keys".
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/keys");
}

TrustedKeys load_trusted_keys(const KeyPlaces& places) {
    TrustedKeys trusted;
    // The order of the folders, the sorting by name and the named files last fix the order of
    // `keys`, and with it which file is reported when more than one could verify a signature. A
    // key present in two places is kept twice.
    for (const QString& folder : {places.system_folder, places.config_folder}) {
        // QDir takes an empty path as the current directory, so without this skip any .pub file
        // lying there would become a trusted key.
        if (folder.isEmpty()) {
            continue;
        }
        const QDir dir(folder);
        for (const QString& name : dir.entryList({QStringLiteral("*.pub")}, QDir::Files, QDir::Name)) {
            add_key(trusted, dir.filePath(name), false);
        }
    }
    for (const QString& file : places.files) {
        add_key(trusted, file, true);
    }
    return trusted;
}

QString signature_path(const QString& job_path) { return job_path + QStringLiteral(".minisig"); }

SignatureVerdict check_job_signature(const QByteArray& job_bytes, const QString& signature_file, const TrustedKeys& keys,
                                     bool require_signed) {
    using Fault = SignatureVerdict::Fault;
    // Stands before the look for a signature file, so an unusable named key refuses the job
    // whether or not it is signed.
    if (keys.named_problem) {
        return refused(Fault::KeyUnusable, keys.problems.join(u' '));
    }
    if (!QFileInfo::exists(signature_file)) {
        if (require_signed) {
            return refused(Fault::NotSigned, QStringLiteral("The job is not signed (there is no %1), and only signed jobs "
                                                            "are accepted.")
                                                 .arg(shown(signature_file)));
        }
        // The default verdict: Unsigned, with no fault.
        return {};
    }
    auto read = read_small(signature_file, minisign::MAX_SIGNATURE_FILE_BYTES);
    if (const auto* problem = std::get_if<QString>(&read)) {
        return refused(Fault::BrokenFile,
                       QStringLiteral("The job's signature %1 cannot be read: %2.").arg(shown(signature_file), *problem));
    }
    auto parsed = minisign::parse_signature(std::get<QByteArray>(read));
    if (const auto* problem = std::get_if<QString>(&parsed)) {
        return refused(Fault::BrokenFile,
                       QStringLiteral("The job's signature %1 is broken: %2.").arg(shown(signature_file), *problem));
    }
    const minisign::Signature& signature = std::get<minisign::Signature>(parsed);
    const QString id = signature.id();

    std::optional<minisign::Check> first;
    // The key number only selects candidates; it proves nothing by itself, and two keys may share
    // one. A failed check therefore moves on to the next key: if the first match gives
    // BadSignature and the second Verified, the job is Signed.
    for (const TrustedKey& trusted : keys.keys) {
        if (trusted.key.number != signature.number) {
            continue;
        }
        const minisign::Check check = minisign::verify(signature, trusted.key, job_bytes);
        if (check == minisign::Check::Verified) {
            SignatureVerdict verdict;
            verdict.state = SignatureVerdict::State::Signed;
            verdict.key_id = id;
            verdict.key_file = trusted.file;
            verdict.trusted_comment = escape_control(QString::fromUtf8(signature.trusted_comment));
            return verdict;
        }
        // Keeps the earliest failure. MessageChanged followed by BadSignature from another key
        // with the same number is still reported as JobChanged.
        first = first.value_or(check);
    }
    // Each key with a matching number either returned above or set `first`, so an empty one means
    // that no number matched.
    if (!first) {
        return refused(Fault::NoSuchKey,
                       QStringLiteral("No such key: the job is signed by key %1, which is not a trusted key.").arg(id), id);
    }
    if (*first == minisign::Check::MessageChanged) {
        return refused(Fault::JobChanged,
                       QStringLiteral("The job changed after it was signed: its signature by key %1 does not match it.")
                           .arg(id),
                       id);
    }
    return refused(Fault::BadSignature,
                   QStringLiteral("Bad signature: the signature %1 does not verify with key %2 (it, or its trusted "
                                  "comment, was altered).")
                       .arg(shown(signature_file), id),
                   id);
}

} // namespace orvi::station
