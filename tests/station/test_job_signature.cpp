// A released job's signature: keys and signatures made by the real minisign tool in the test's own
// folder, then the verdict against the trusted keys in each place they are looked for, with the
// job, its signature or its keys altered the ways that must refuse it.
#include "station/job_load.h"
#include "station/job_signature.h"
#include "support/minisign_tool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace orvi::station;
using State = SignatureVerdict::State;
using Fault = SignatureVerdict::Fault;

namespace {

// The version appears twice, in the job's name and in the image's, and the line end is part of the
// signed bytes. No image is needed for it, as the signature check is given only these bytes.
const QByteArray JOB = "{\"job\": \"Line 7 main board 1.5.0\", \"image\": \"kaleo-1.5.0.bin\", \"sha256\": "
                       "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\", \"target\": \"device\"}\n";

// Makes the missing parent folders first, so a case can write into a folder that does not exist
// yet. False means the file could not be opened or not every byte was taken.
bool write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened gives the same empty bytes as an empty file. The unsigned rows rely
// on that when they read a signature that is not there.
QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The signature file's lines (without their line ends).
QList<QByteArray> lines_of(const QByteArray& text) {
    // "a\nb\n" splits into "a", "b" and an empty piece after the last line end; that piece is
    // dropped, leaving two lines. Empty input splits into one empty piece and so gives no lines at
    // all.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// Undoes lines_of() for text that ends in a line end: "a" and "b" become "a\nb\n" again.
QByteArray joined(const QList<QByteArray>& lines) { return lines.join('\n') + '\n'; }

// `line` (base64) decoded, changed by `change`, encoded again.
QByteArray rebase64(const QByteArray& line, const std::function<void(QByteArray&)>& change) {
    // This decoding skips characters outside base64 instead of failing, so `line` has to be well
    // formed. Cases that need bad base64 write the line as plain text instead.
    QByteArray bytes = QByteArray::fromBase64(line);
    change(bytes);
    return bytes.toBase64();
}

// ALegacy is A's key with another signature format, so the key id expected is still A's. Nobody
// leaves the job without a signature file.
enum class Signer { A, ALegacy, B, Nobody };
// Each change is made after signing, to the job or to its signature file but not to both, so a
// refusal can be traced to one cause.
enum class Change { None, Job, TrustedComment, SignatureBytes, CrLf };
// The Named values and the impostor pass a key file by its path, the others put it into one of the
// two searched folders. The difference counts when a key is unusable: in a folder it is left out,
// named outright it refuses the job.
enum class Trust { NamedA, SystemA, ConfigA, NamedB, Nothing, ImpostorA, BrokenFolderKeyAndA, MissingNamedKey };

} // namespace

// QFETCH and addColumn carry these enums through Qt's meta types. The macro has to stand outside
// any namespace, hence its place after the anonymous one closes.
Q_DECLARE_METATYPE(Signer)
Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Trust)

class TestJobSignature : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    MinisignKey _key_a;
    MinisignKey _key_b;
    // Made once in initTestCase(); the broken signature files are all cut or altered from copies
    // of it.
    QByteArray _signed; // JOB's signature by A, as minisign wrote it
    // Counted up before use, so each row gets a folder of its own and cannot pick up a key or
    // signature left by an earlier one.
    int _case = 0;

    QString home() const { return _dir.filePath(QStringLiteral("home")); }

    // A public key file holding A's key number with B's key: it claims A's id.
    QString impostor(const QString& folder) {
        QList<QByteArray> a = lines_of(read_file(_key_a.public_file));
        const QByteArray a_bytes = QByteArray::fromBase64(a[1]);
        // Decoded, a key line is 2 bytes of algorithm, 8 of key number and 32 of key. Copying
        // bytes 2 to 9 from A leaves B's key under A's number, so a lookup by id finds it and only
        // the verification can tell.
        a[1] = rebase64(lines_of(read_file(_key_b.public_file))[1], [&](QByteArray& b) { b.replace(2, 8, a_bytes.mid(2, 8)); });
        const QString path = QDir(folder).filePath(QStringLiteral("impostor.pub"));
        write_file(path, joined(a));
        return path;
    }

private Q_SLOTS:
    // Qt Test runs this once before the other tests and skips them all if it fails. The keys and
    // the signature made here are also read by the data functions.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(home()));
        const QString keys = _dir.filePath(QStringLiteral("engineer"));
        auto a = make_minisign_key(home(), keys, QStringLiteral("a"));
        auto b = make_minisign_key(home(), keys, QStringLiteral("b"));
        QVERIFY(a && b);
        _key_a = *a;
        _key_b = *b;
        // The id is the 8 bytes of the key number written as 16 hexadecimal digits.
        QCOMPARE(_key_a.id.size(), 16);
        const QString job = _dir.filePath(QStringLiteral("reference/job.json"));
        QVERIFY(write_file(job, JOB));
        QVERIFY(minisign_file(home(), job, _key_a));
        _signed = read_file(signature_path(job));
        // Untrusted comment, signature, trusted comment, global signature: the tests index these
        // four lines directly, so another count has to fail here first.
        QCOMPARE(lines_of(_signed).size(), 4);
    }

    void verdict_data() {
        QTest::addColumn<Signer>("signer");
        QTest::addColumn<Change>("change");
        QTest::addColumn<Trust>("trust");
        QTest::addColumn<bool>("require_signed");
        QTest::addColumn<State>("state");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("line"); // a part of the refusal's line

        QTest::newRow("signed and verified, key named") << Signer::A << Change::None << Trust::NamedA << false
                                                        << State::Signed << Fault::None << QString();
        QTest::newRow("signed, key in the system folder") << Signer::A << Change::None << Trust::SystemA << true
                                                          << State::Signed << Fault::None << QString();
        QTest::newRow("signed, key in the configuration folder") << Signer::A << Change::None << Trust::ConfigA << false
                                                                 << State::Signed << Fault::None << QString();
        // The legacy format signs the file itself, the current one a hash of it, so both kinds
        // need a row that verifies and one with a changed job.
        QTest::newRow("legacy signature") << Signer::ALegacy << Change::None << Trust::NamedA << true << State::Signed
                                          << Fault::None << QString();
        QTest::newRow("line ends changed to CR LF") << Signer::A << Change::CrLf << Trust::NamedA << false
                                                    << State::Signed << Fault::None << QString();
        QTest::newRow("a broken key in a folder is left out") << Signer::A << Change::None << Trust::BrokenFolderKeyAndA
                                                              << false << State::Signed << Fault::None << QString();
        QTest::newRow("job changed after signing") << Signer::A << Change::Job << Trust::NamedA << false << State::Refused
                                                   << Fault::JobChanged << "The job changed after it was signed";
        QTest::newRow("legacy, job changed after signing") << Signer::ALegacy << Change::Job << Trust::SystemA << false
                                                           << State::Refused << Fault::JobChanged
                                                           << "The job changed after it was signed";
        // Alterations inside the signature file are expected as BadSignature, while an altered job
        // is JobChanged, so the operator learns which of the two files to look at.
        QTest::newRow("trusted comment changed") << Signer::A << Change::TrustedComment << Trust::NamedA << false
                                                 << State::Refused << Fault::BadSignature << "Bad signature";
        QTest::newRow("signature bytes changed") << Signer::A << Change::SignatureBytes << Trust::NamedA << false
                                                 << State::Refused << Fault::BadSignature << "Bad signature";
        QTest::newRow("signed by a key that is not trusted") << Signer::B << Change::None << Trust::NamedA << false
                                                             << State::Refused << Fault::NoSuchKey << "No such key";
        QTest::newRow("no trusted key at all") << Signer::A << Change::None << Trust::Nothing << false << State::Refused
                                               << Fault::NoSuchKey << "No such key";
        // The id only selects the key. It matches here, so the fault is BadSignature and not
        // NoSuchKey.
        QTest::newRow("another key under the signer's id") << Signer::A << Change::None << Trust::ImpostorA << false
                                                           << State::Refused << Fault::BadSignature << "Bad signature";
        QTest::newRow("unsigned, accepted") << Signer::Nobody << Change::None << Trust::NamedA << false << State::Unsigned
                                            << Fault::None << QString();
        // Differs from the row above in require_signed alone: the same unsigned job goes from
        // accepted to refused.
        QTest::newRow("unsigned with require-signed") << Signer::Nobody << Change::None << Trust::NamedA << true
                                                      << State::Refused << Fault::NotSigned
                                                      << "only signed jobs are accepted";
        QTest::newRow("a named key that is missing") << Signer::A << Change::None << Trust::MissingNamedKey << false
                                                     << State::Refused << Fault::KeyUnusable << "cannot be used";
        // Unsigned jobs are allowed in this row, yet it is refused: a named key that cannot be
        // used counts before the question whether the job is signed.
        QTest::newRow("unsigned, a named key that is missing") << Signer::Nobody << Change::None << Trust::MissingNamedKey
                                                               << false << State::Refused << Fault::KeyUnusable
                                                               << "cannot be used";
    }
    void verdict() {
        QFETCH(Signer, signer);
        QFETCH(Change, change);
        QFETCH(Trust, trust);
        QFETCH(bool, require_signed);
        QFETCH(State, state);
        QFETCH(Fault, fault);
        QFETCH(QString, line);

        const QString folder = _dir.filePath(QStringLiteral("case%1").arg(++_case));
        const QString job = folder + QStringLiteral("/job.json");
        QVERIFY(write_file(job, JOB));
        if (signer != Signer::Nobody) {
            QStringList options;
            if (signer == Signer::ALegacy) {
                options << QStringLiteral("-l");
            }
            QVERIFY(minisign_file(home(), job, signer == Signer::B ? _key_b : _key_a, options));
        }
        const QString signature = signature_path(job);
        // Without a signature file this list is empty, so a row with Signer::Nobody must keep
        // Change::None; the other cases index into the lines.
        QList<QByteArray> lines = lines_of(read_file(signature));
        switch (change) {
        case Change::None:
            break;
        case Change::Job:
            // Replaces both places where the version stands, with text of the same length, so the
            // size of the job gives nothing away. The signature file stays as it was.
            QVERIFY(write_file(job, QByteArray(JOB).replace("1.5.0", "1.4.0")));
            break;
        case Change::TrustedComment:
            // The global signature on the fourth line covers the trusted comment, so text added
            // here must break it although the job's own signature still fits.
            lines[2] += " (re-signed)";
            QVERIFY(write_file(signature, joined(lines)));
            break;
        case Change::SignatureBytes:
            // The key number is kept, one bit of the signature is not.
            lines[1] = rebase64(lines[1], [](QByteArray& bytes) { bytes[20] = char(bytes[20] ^ 0x01); });
            QVERIFY(write_file(signature, joined(lines)));
            break;
        case Change::CrLf:
            QVERIFY(write_file(signature, lines.join("\r\n") + "\r\n"));
            break;
        }

        KeyPlaces places;
        // Both folders are given in every case but created only where a key goes into them, so
        // loading also has to cope with folders that do not exist.
        places.system_folder = folder + QStringLiteral("/etc-keys");
        places.config_folder = folder + QStringLiteral("/config-keys");
        switch (trust) {
        case Trust::NamedA:
            places.files << _key_a.public_file;
            break;
        case Trust::SystemA:
            // QFile::copy() does not create the target's folder and would fail without this.
            QVERIFY(QDir().mkpath(places.system_folder));
            QVERIFY(QFile::copy(_key_a.public_file, places.system_folder + QStringLiteral("/release.pub")));
            break;
        case Trust::ConfigA:
            QVERIFY(QDir().mkpath(places.config_folder));
            QVERIFY(QFile::copy(_key_a.public_file, places.config_folder + QStringLiteral("/release.pub")));
            // A file of another kind there is no key.
            QVERIFY(write_file(places.config_folder + QStringLiteral("/README"), "not a key"));
            break;
        case Trust::NamedB:
            places.files << _key_b.public_file;
            break;
        case Trust::Nothing:
            break;
        case Trust::ImpostorA:
            QVERIFY(QDir().mkpath(folder));
            places.files << impostor(folder);
            break;
        case Trust::BrokenFolderKeyAndA:
            // Comes before the copy because write_file() also creates the folder the copy needs.
            QVERIFY(write_file(places.system_folder + QStringLiteral("/0-broken.pub"), "untrusted comment: x\nnot base64\n"));
            QVERIFY(QFile::copy(_key_a.public_file, places.system_folder + QStringLiteral("/release.pub")));
            break;
        case Trust::MissingNamedKey:
            places.files << folder + QStringLiteral("/no-such.pub");
            break;
        }
        const TrustedKeys keys = load_trusted_keys(places);
        if (trust == Trust::BrokenFolderKeyAndA) {
            QCOMPARE(keys.problems.size(), 1);
            QVERIFY(keys.problems[0].contains(QStringLiteral("0-broken.pub")));
        }

        // The job is read back from the disk, since Change::Job altered it there; passing JOB
        // would hide the change.
        const SignatureVerdict verdict = check_job_signature(read_file(job), signature, keys, require_signed);
        QCOMPARE(verdict.state, state);
        QCOMPARE(verdict.fault, fault);
        QVERIFY2(verdict.problem.contains(line), qPrintable(verdict.problem));
        // An empty `line` is contained in any text, so this is what makes sure an accepted job
        // carries no problem and a refused one does.
        QCOMPARE(verdict.problem.isEmpty(), state != State::Refused);
        // The rows that get here are all signed by A, the legacy ones and the impostor's included,
        // so one id fits them.
        if (state == State::Signed || fault == Fault::JobChanged || fault == Fault::BadSignature) {
            QCOMPARE(verdict.key_id, _key_a.id); // the id minisign itself printed
        }
        if (fault == Fault::NoSuchKey) {
            // The id comes from the signature, not from a trusted key: for the job signed by B it
            // is B's, though only A is trusted. The message has to name it so that the missing key
            // can be identified.
            QCOMPARE(verdict.key_id, signer == Signer::B ? _key_b.id : _key_a.id);
            QVERIFY(verdict.problem.contains(verdict.key_id));
        }
        if (state == State::Signed) {
            QVERIFY2(verdict.trusted_comment.startsWith(QStringLiteral("timestamp:")), qPrintable(verdict.trusted_comment));
        }
    }

    // A .minisig that is not minisign's is refused as broken, never read as unsigned.
    void broken_signature_file_data() {
        QTest::addColumn<QByteArray>("text");
        const QList<QByteArray> good = lines_of(_signed);
        // Swaps one line of the good signature for another, so each of these rows is broken in a
        // single place.
        const auto with = [&](int index, const QByteArray& line) {
            QList<QByteArray> lines = good;
            lines[index] = line;
            return joined(lines);
        };
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("two lines only") << joined(good.mid(0, 2));
        QTest::newRow("three lines only") << joined(good.mid(0, 3));
        QTest::newRow("no untrusted comment") << with(0, "signature from minisign secret key");
        QTest::newRow("signature not base64") << with(1, "RUS*not base64*");
        // The decoded line is 2 + 8 + 64 = 74 bytes. This row makes it 73 and the next 75, both
        // still proper base64, so only a check of the exact length refuses them.
        QTest::newRow("signature one byte short") << with(1, rebase64(good[1], [](QByteArray& b) { b.chop(1); }));
        QTest::newRow("signature one byte long") << with(1, rebase64(good[1], [](QByteArray& b) { b.append('\0'); }));
        // minisign marks its signatures "Ed" or "ED"; "Ec" is neither, while the length stays
        // right.
        QTest::newRow("unknown algorithm") << with(1, rebase64(good[1], [](QByteArray& b) { b.replace(0, 2, "Ec"); }));
        // sizeof counts the literal's closing zero, 18 in all, so minus one gives the 17
        // characters of the prefix to cut off.
        QTest::newRow("no trusted comment") << with(2, good[2].mid(int(sizeof "trusted comment: ") - 1));
        // 40 base64 characters decode cleanly to 30 bytes, fewer than the 64 of a signature, so
        // the length has to be checked on this line as well.
        QTest::newRow("global signature cut") << with(3, good[3].left(40));
        QTest::newRow("global signature empty") << with(3, QByteArray());
        // A carriage return is accepted only as part of a line end, as in the CR LF row of
        // verdict(); in the middle of a line it breaks the file.
        QTest::newRow("carriage return inside a line") << with(0, "untrusted comment: a\rb");
        QTest::newRow("binary") << QByteArray(300, '\xff');
        QTest::newRow("far too long") << QByteArray(20000, 'a');
    }
    void broken_signature_file() {
        QFETCH(QByteArray, text);
        const QString folder = _dir.filePath(QStringLiteral("case%1").arg(++_case));
        const QString job = folder + QStringLiteral("/job.json");
        QVERIFY(write_file(job, JOB));
        QVERIFY(write_file(signature_path(job), text));
        const TrustedKeys keys = load_trusted_keys({QString(), QString(), {_key_a.public_file}});
        // With either setting the fault must be BrokenFile: not accepted as unsigned when
        // signatures are optional, and not reported as NotSigned when they are required.
        for (const bool require_signed : {false, true}) {
            const SignatureVerdict verdict = check_job_signature(JOB, signature_path(job), keys, require_signed);
            QCOMPARE(verdict.state, State::Refused);
            QCOMPARE(verdict.fault, Fault::BrokenFile);
            QVERIFY2(verdict.problem.startsWith(QStringLiteral("The job's signature ")), qPrintable(verdict.problem));
        }
    }

    // A signature file that is a folder cannot be read: refused, not taken for no signature.
    void signature_that_is_a_folder() {
        const QString folder = _dir.filePath(QStringLiteral("case%1").arg(++_case));
        // mkpath() puts a folder exactly where the signature file would be. The job itself is not
        // written, as its bytes are passed in directly.
        QVERIFY(QDir().mkpath(signature_path(folder + QStringLiteral("/job.json"))));
        const SignatureVerdict verdict =
            check_job_signature(JOB, signature_path(folder + QStringLiteral("/job.json")), {}, false);
        // No trusted keys were given either, so this also shows that an unreadable signature is
        // reported ahead of a missing key.
        QCOMPARE(verdict.fault, Fault::BrokenFile);
        QVERIFY2(verdict.problem.contains(QStringLiteral("cannot be read")), qPrintable(verdict.problem));
    }

    // A public key file minisign would not take is no trusted key.
    void broken_public_key_data() {
        QTest::addColumn<QByteArray>("text");
        const QList<QByteArray> good = lines_of(read_file(_key_a.public_file));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("the key line alone") << good[1] + '\n';
        // Four characters replace four, so the line keeps its length and the "?" alone makes it
        // unusable.
        QTest::newRow("key not base64") << joined({good[0], "RWS?" + good[1].mid(4)});
        // The key line decodes to 42 bytes, 2 + 8 + 32; this leaves 41.
        QTest::newRow("key one byte short") << joined({good[0], rebase64(good[1], [](QByteArray& b) { b.chop(1); })});
        // "ED" is a valid mark in a signature, but a public key carries "Ed", so the two must not
        // be accepted for each other.
        QTest::newRow("not an Ed25519 key") << joined({good[0], rebase64(good[1], [](QByteArray& b) { b.replace(0, 2, "ED"); })});
        QTest::newRow("a secret key instead") << read_file(_key_a.secret_file);
    }
    void broken_public_key() {
        QFETCH(QByteArray, text);
        const QString path = _dir.filePath(QStringLiteral("case%1/key.pub").arg(++_case));
        QVERIFY(write_file(path, text));
        const TrustedKeys keys = load_trusted_keys({QString(), QString(), {path}});
        QVERIFY(keys.keys.empty());
        // A named key that fails is flagged apart from the list of problems. A broken key in a
        // searched folder is listed too, but the job in that row of verdict() is still accepted.
        QVERIFY(keys.named_problem);
        QCOMPARE(keys.problems.size(), 1);
        QVERIFY2(keys.problems[0].startsWith(QStringLiteral("The trusted key ") + QDir::toNativeSeparators(path) +
                                             QStringLiteral(" cannot be used: ")),
                 qPrintable(keys.problems[0]));
    }

    // A job as a station takes it: the bytes it hands on are the image's, checked; a job that
    // fails a check hands on none, and its first line is the signature's.
    void loaded_job() {
        const QString folder = _dir.filePath(QStringLiteral("case%1").arg(++_case));
        const QByteArray image = QByteArray("ORVI image ") + QByteArray(3000, '\x77');
        QVERIFY(write_file(folder + QStringLiteral("/kaleo.bin"), image));
        // The hash is taken from the image just written, so the first load passes every check and
        // each later refusal comes from a change made below.
        const QByteArray job = "{\"job\": \"j\", \"image\": \"kaleo.bin\", \"target\": \"device\", \"sha256\": \"" +
                               QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex() + "\"}";
        const QString path = folder + QStringLiteral("/job.json");
        QVERIFY(write_file(path, job));
        QVERIFY(minisign_file(home(), path, _key_a));
        const KeyPlaces places{QString(), QString(), {_key_a.public_file}};

        LoadedJob loaded = load_job(path, places, true);
        QVERIFY2(loaded.could_run(), qPrintable(loaded.refusals.join(u'\n')));
        QCOMPARE(loaded.signature.state, State::Signed);
        QVERIFY(loaded.job);
        QCOMPARE(loaded.image_matches, true);
        QCOMPARE(loaded.image, image);

        // Only the image changes; the job and its signature still fit, so exactly one refusal is
        // expected and the image's bytes are held back.
        QVERIFY(write_file(folder + QStringLiteral("/kaleo.bin"), image + "changed"));
        loaded = load_job(path, places, true);
        QCOMPARE(loaded.image_matches, false);
        QVERIFY(loaded.image.isEmpty());
        QCOMPARE(loaded.refusals.size(), 1);
        QVERIFY(loaded.refusals[0].startsWith(QStringLiteral("The image's SHA-256 is ")));

        // The quotes in the pattern keep the key "job" untouched and rename only its value. The
        // image is still the changed one, so both refusals come together, the signature's first.
        QVERIFY(write_file(path, QByteArray(job).replace("\"j\"", "\"k\"")));
        loaded = load_job(path, places, true);
        QCOMPARE(loaded.signature.fault, Fault::JobChanged);
        QCOMPARE(loaded.refusals.size(), 2);
        QVERIFY(loaded.refusals[0].startsWith(QStringLiteral("The job changed after it was signed")));

        // A job that cannot be read gives one refusal only, with none added for the signature or
        // image that could not be looked at.
        loaded = load_job(folder + QStringLiteral("/none.json"), places, false);
        QVERIFY(!loaded.read);
        QCOMPARE(loaded.refusals.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestJobSignature)
#include "test_job_signature.moc"
