#pragma once

#include "station/minisign.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// Whether a released job is signed by a key the station trusts. The signature is minisign's
// detached one, JOB.minisig beside the job; the trusted keys are minisign public keys (.pub files)
// in the system's folder, in keys/ of the program's configuration folder, and any named
// explicitly. Reads files; callable from any thread (the configuration folder needs the
// application's names set, startup::name_application).
namespace orvi::station {

// The system's folder of trusted keys: /etc/orvi-kaleo-updater/keys on Unix; none on Windows.
QString system_keys_folder();
// keys/ in the program's configuration folder (on Linux ~/.config/ORVI/ORVI Kaleo Updater/keys,
// beside the station settings).
QString config_keys_folder();

// Where the trusted keys are looked for: every .pub file of each folder (a folder that does not
// exist holds none), and each file named.
struct KeyPlaces {
    QString system_folder = system_keys_folder();
    QString config_folder = config_keys_folder();
    QStringList files;
};

struct TrustedKey {
    minisign::PublicKey key;
    QString file;
};

struct TrustedKeys {
    std::vector<TrustedKey> keys;
    // A key file that cannot be used, one line each: a named one refuses every signed job
    // (named_problem); one found in a folder is left out, and said.
    QStringList problems;
    bool named_problem = false;
};

TrustedKeys load_trusted_keys(const KeyPlaces& places);

// The signature file of the job at `job_path`: JOB.minisig.
QString signature_path(const QString& job_path);

struct SignatureVerdict {
    enum class State {
        Signed,   // verified with a trusted key
        Unsigned, // no signature file, and unsigned jobs are accepted
        Refused,  // the job must not run: `problem` says which check failed
    };
    enum class Fault {
        None,
        NotSigned,     // unsigned, and only signed jobs are accepted
        BrokenFile,    // the signature file cannot be read or is not minisign's
        NoSuchKey,     // signed by a key that is not trusted
        BadSignature,  // the signature does not verify with the key its id names
        JobChanged,    // the signature is the key's, but the job is not what was signed
        KeyUnusable,   // a trusted key named explicitly cannot be used
    };
    State state = State::Unsigned;
    Fault fault = Fault::None;
    QString key_id;          // the signer's key id (hex, as minisign shows it), when the signature names one
    QString key_file;        // the trusted key that verified it
    QString trusted_comment; // as signed, control characters escaped
    QString problem;         // for Refused: one line that names the check that failed
};

// The verdict on the job whose file holds `job_bytes` (exactly the bytes the caller parses) and
// whose signature file is at `signature_file`, against `keys`. With `require_signed`, a job that
// has no signature file is refused.
SignatureVerdict check_job_signature(const QByteArray& job_bytes, const QString& signature_file, const TrustedKeys& keys,
                                     bool require_signed);

} // namespace orvi::station
