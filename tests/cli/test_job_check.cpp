// orvi-kaleo-update job check through the built program: a released job, its image and its
// minisign signature (made by the real minisign tool in the test's folder, which is the program's
// HOME and XDG folders), and what the program prints and returns for each way a job is refused.
#include "support/minisign_tool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The status stays at -1 when the program did not start, ran past its time or crashed. The tables
// expect 0, 1 or 2, so such a run cannot pass by accident.
struct Ran {
    int status = -1;
    QStringList out; // the lines of standard output
    QString err;
};

// Makes the parent folder first, because QFile does not create folders, and replaces what the file
// held. A short write counts as failure; empty content succeeds, as 0 bytes written equals a size
// of 0.
bool write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened gives the same empty array as an empty file, so callers cannot tell
// the two apart.
QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives 64 lower-case hex digits. job_check writes them to the job in upper case and expects lower
// case back.
QString sha256_of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// 17 bytes of text and 4000 of filler, 4017 in all. Tests change a copy on disk and not this
// constant, so its hash stays the one the jobs name.
const QByteArray IMAGE = QByteArray("ORVI Kaleo 1.5.0 ") + QByteArray(4000, '\x3c');

// How a case leaves the job, its image, its signature and the station's keys.
enum class Setup {
    // The setup is turned into files in job_check, and the key the job is signed with follows from
    // it: SignedNamedKey and UntrustedKey use _other, the remaining signed ones _release.
    SignedConfigKey,   // signed; the key in keys/ of the configuration folder
    SignedNamedKey,    // signed; the key given with --trusted-key
    ImageChanged,      // signed; the image changed afterwards
    JobChanged,        // signed; the job changed afterwards
    UntrustedKey,      // signed by a key the station does not trust
    BrokenSignature,   // the .minisig cut short
    Unsigned,          // no .minisig
    UnknownKeyInJob,   // a job with a key no job has, signed
    ImageOutside,      // the image in a folder beside the job's, through ".."
    NoImage,           // the image is not there
};

} // namespace

// Lets the test table store a Setup for addColumn and QFETCH. The macro specializes a Qt template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Setup)

class TestJobCheck : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    MinisignKey _release; // the release engineer's key
    MinisignKey _other;   // a key no station trusts
    // Shared by the three test functions and raised before use, so the first row works in case1. A
    // fresh folder per row keeps an earlier row's .minisig from turning up beside an unsigned job.
    int _case = 0;

    // One home serves all rows, so the release key installed by initTestCase is present in each of
    // them, and records written by one row are still there for the next.
    QString home() const { return _dir.filePath(QStringLiteral("home")); }
    // The /config part must agree with the XDG_CONFIG_HOME that program() sets; otherwise the key
    // would be installed where the program does not look.
    QString config_keys() const { return home() + QStringLiteral("/config/ORVI/ORVI Kaleo Updater/keys"); }

    // Runs the built program to its end, with the given folder as its working folder, so a bare
    // name such as job.json is found there. Callers get both output streams whatever the outcome.
    Ran program(const QStringList& args, const QString& folder) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A value inherited from the shell running the tests must not decide whether devices are
        // simulated; the update test asks for that with --simulator.
        env.remove(QStringLiteral("ORVI_SIMULATOR"));
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/data"));
        // No Bluetooth: a check that touched the radio would fail here.
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder);
        process.start(QStringLiteral(ORVI_CLI_PROGRAM), args);
        Ran ran;
        // Up to 10 seconds to start and 30 to finish. Past either limit the process is killed and
        // waited for, so it is not still running when the QProcess is destroyed.
        if (process.waitForStarted(10000) && process.waitForFinished(30000)) {
            // The exit code has no meaning after a crash, hence -1 in that case.
            ran.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        } else {
            process.kill();
            process.waitForFinished(5000);
        }
        // Dropping empty parts removes the one after the last newline and makes no output an empty
        // list, which the update test relies on when it expects silence. Blank lines inside the
        // output vanish too.
        ran.out = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        ran.err = QString::fromUtf8(process.readAllStandardError());
        return ran;
    }

private Q_SLOTS:
    // Runs once before the test functions; if a QVERIFY here fails, Qt Test does not go on to run
    // them. The keys have to exist before the copy at the end, and so does the keys folder, since
    // QFile::copy does not create it.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(home()));
        const QString engineer = _dir.filePath(QStringLiteral("engineer"));
        auto release = make_minisign_key(home(), engineer, QStringLiteral("release"));
        auto other = make_minisign_key(home(), engineer, QStringLiteral("other"));
        // Checked before the two results are dereferenced below.
        QVERIFY(release && other);
        _release = *release;
        _other = *other;
        // The station trusts the release key as an installer puts it there.
        QVERIFY(QDir().mkpath(config_keys()));
        QVERIFY(QFile::copy(_release.public_file, config_keys() + QStringLiteral("/release.pub")));
    }

    // The rows are built before a case folder is chosen, so paths, hash and key id stand as
    // placeholders in braces, which job_check fills in. The order of the values in a row must
    // follow the order of the columns.
    void job_check_data() {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("lines"); // lines standard output must hold ({dir}: the job's folder)
        QTest::addColumn<QString>("refusal");   // what standard error must hold; empty: nothing at all

        const QString job = QStringLiteral("Job: Line 7 main board 1.5.0");
        // Two kinds of gap: %1 is filled here, by arg(), with the key's file, while {id} waits for
        // job_check.
        const QString signed_by = QStringLiteral("Signature: signed by key {id} (trusted: %1)");
        QTest::newRow("signed, key in the configuration folder")
            << Setup::SignedConfigKey << QStringList{QStringLiteral("--require-signed")} << 0
            << QStringList{job, QStringLiteral("Target: device"), QStringLiteral("Image: {dir}/kaleo-1.5.0.bin"),
                           QStringLiteral("SHA-256: matches ({sha})"),
                           QStringLiteral("Settings: version 1.5.0, skip_current, verify_time 60 s, retry 2, parallel 4"),
                           signed_by.arg(config_keys() + QStringLiteral("/release.pub"))}
            << QString();
        // The release key is still in the configuration folder, but this job is signed with the
        // other key, so it passes through the named file alone.
        QTest::newRow("signed, key named") << Setup::SignedNamedKey << QStringList{QStringLiteral("--trusted-key"), QStringLiteral("{other}")}
                                           << 0 << QStringList{job, QStringLiteral("Signature: signed by key {id} (trusted: {other})")}
                                           << QString();
        // The signature covers the job and not the image's bytes, so this change has to show up
        // through the SHA-256 in the job. The job's name is still printed before the refusal.
        QTest::newRow("image changed after signing")
            << Setup::ImageChanged << QStringList() << 2 << QStringList{job, QStringLiteral("SHA-256: does not match")}
            << "orvi-kaleo-update: The image's SHA-256 is ";
        QTest::newRow("job changed after signing")
            << Setup::JobChanged << QStringList() << 2 << QStringList{QStringLiteral("Signature: refused (key {id})")}
            << "orvi-kaleo-update: The job changed after it was signed: its signature by key {id} does not match it.";
        QTest::newRow("signed by a key that is not trusted")
            << Setup::UntrustedKey << QStringList() << 2 << QStringList{QStringLiteral("Signature: refused (key {id})")}
            << "orvi-kaleo-update: No such key: the job is signed by key {id}, which is not a trusted key.";
        // The expected line carries no key id, unlike the two rows above. The refusal ends at the
        // colon because the detail after it is left open.
        QTest::newRow("a broken signature file")
            << Setup::BrokenSignature << QStringList() << 2 << QStringList{QStringLiteral("Signature: refused")}
            << "orvi-kaleo-update: The job's signature {dir}/job.json.minisig is broken: ";
        // Without --require-signed a missing signature is reported but accepted: status 0 and
        // nothing on standard error. The next row has the same files and differs by that option.
        QTest::newRow("unsigned") << Setup::Unsigned << QStringList() << 0 << QStringList{job, QStringLiteral("Signature: unsigned")}
                                  << QString();
        QTest::newRow("unsigned with --require-signed")
            << Setup::Unsigned << QStringList{QStringLiteral("--require-signed")} << 2 << QStringList{QStringLiteral("Signature: refused")}
            << "orvi-kaleo-update: The job is not signed (there is no {dir}/job.json.minisig), and only signed jobs are accepted.";
        // A good signature does not excuse the content: the signature line names the accepted key,
        // and the job is refused all the same.
        QTest::newRow("an unknown key in the job")
            << Setup::UnknownKeyInJob << QStringList() << 2
            << QStringList{QStringLiteral("File: {dir}/job.json"), signed_by.arg(config_keys() + QStringLiteral("/release.pub"))}
            << "orvi-kaleo-update: The job has an unknown key \"expect_version\".";
        // Accepted with a note, not refused. The job says ../images/kaleo-1.5.0.bin, and the
        // program must print the path with the \"..\" resolved, which is why {case} is used and
        // not {dir}.
        QTest::newRow("image outside the job's folder")
            << Setup::ImageOutside << QStringList() << 0
            << QStringList{QStringLiteral("Image: {case}/images/kaleo-1.5.0.bin (outside the job's folder)"),
                           QStringLiteral("SHA-256: matches ({sha})")}
            << QString();
        // The job and its signature are intact here, so the hash line must say that nothing was
        // compared, rather than report a mismatch.
        QTest::newRow("no image") << Setup::NoImage << QStringList() << 2 << QStringList{QStringLiteral("SHA-256: not checked")}
                                  << "orvi-kaleo-update: Failed to read FW file: ";
    }
    // Has to run before update_with_a_job, which leaves records under data/ORVI in the shared
    // home; the last check here expects that folder to be absent. Qt Test runs the slots in the
    // order they are declared.
    void job_check() {
        QFETCH(Setup, setup);
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QStringList, lines);
        QFETCH(QString, refusal);

        const QString folder = _dir.filePath(QStringLiteral("case%1").arg(++_case));
        const bool outside = setup == Setup::ImageOutside;
        // The job lies in jobs/ in both layouts; the outside image goes to images/ beside it,
        // matching the relative path written into the job below.
        const QString image = outside ? folder + QStringLiteral("/images/kaleo-1.5.0.bin") : folder + QStringLiteral("/jobs/kaleo-1.5.0.bin");
        const QString jobs = folder + QStringLiteral("/jobs");
        const QString job = jobs + QStringLiteral("/job.json");
        QVERIFY(write_file(image, IMAGE));
        // Left without its closing brace so that a further key can be appended; each write of the
        // job adds the brace and the newline.
        QByteArray text = "{\"job\": \"Line 7 main board 1.5.0\", \"image\": \"" +
                          QByteArray(outside ? "../images/kaleo-1.5.0.bin" : "kaleo-1.5.0.bin") + "\", \"sha256\": \"" +
                          sha256_of(IMAGE).toUpper().toLatin1() +
                          "\", \"target\": \"device\", \"version\": \"1.5.0\", \"skip_current\": true, \"retry\": 2, "
                          "\"verify_time\": 60, \"parallel\": 4";
        if (setup == Setup::UnknownKeyInJob) {
            text += ", \"expect_version\": \"1.5.0\"";
        }
        QVERIFY(write_file(job, text + "}\n"));
        // Signing comes after the job is written and before the switch. Done later, it would cover
        // the changed job, and JobChanged would pass the signature check.
        if (setup != Setup::Unsigned) {
            QVERIFY(minisign_file(home(), job, setup == Setup::UntrustedKey || setup == Setup::SignedNamedKey ? _other : _release));
        }
        switch (setup) {
        case Setup::ImageChanged:
            QVERIFY(write_file(image, IMAGE + "!"));
            break;
        case Setup::JobChanged:
            // The replacement alters text itself, which is not used again afterwards. Going from 2
            // to 5 keeps the job valid and its length equal, so the signature is what gives it
            // away.
            QVERIFY(write_file(job, text.replace("\"retry\": 2", "\"retry\": 5") + "}\n"));
            break;
        case Setup::BrokenSignature:
            // Keeps the first 60 bytes, so the file exists but is incomplete, which is a different
            // case from Unsigned.
            QVERIFY(write_file(job + QStringLiteral(".minisig"), read_file(job + QStringLiteral(".minisig")).left(60)));
            break;
        case Setup::NoImage:
            QVERIFY(QFile::remove(image));
            break;
        default:
            break;
        }

        // Takes the line by value because replace() works in place. In the first case
        // {dir}/job.json becomes the path of case1/jobs/job.json in the temporary folder.
        const auto filled = [&](QString line) {
            // Must name the same setups as the signing step above, or {id} would stand for a key
            // that did not sign the job.
            const bool other = setup == Setup::UntrustedKey || setup == Setup::SignedNamedKey;
            return line.replace(QStringLiteral("{dir}"), jobs)
                .replace(QStringLiteral("{case}"), folder)
                .replace(QStringLiteral("{sha}"), sha256_of(IMAGE))
                .replace(QStringLiteral("{id}"), other ? _other.id : _release.id)
                .replace(QStringLiteral("{other}"), _other.public_file);
        };
        QStringList args{QStringLiteral("job"), QStringLiteral("check"), QStringLiteral("job.json")};
        for (const QString& option : options) {
            // Options hold placeholders too: {other} turns into the path of the other public key,
            // while --require-signed passes through unchanged.
            args << filled(option);
        }
        const Ran ran = program(args, jobs);
        const QString shown = ran.out.join(u'\n') + QStringLiteral("\n--- stderr:\n") + ran.err;
        QVERIFY2(ran.status == status, qPrintable(shown));
        for (const QString& line : lines) {
            // On a list, contains() compares whole lines: \"Signature: refused\" is not satisfied
            // by \"Signature: refused (key ...)\". The check of standard error below looks for a
            // part of the text instead.
            QVERIFY2(ran.out.contains(filled(line)), qPrintable(filled(line) + QStringLiteral("\n--- stdout:\n") + shown));
        }
        // Handled apart because any text contains the empty string, so the other branch would
        // accept unexpected messages.
        if (refusal.isEmpty()) {
            QVERIFY2(ran.err.isEmpty(), qPrintable(shown));
        } else {
            QVERIFY2(ran.err.contains(filled(refusal)), qPrintable(filled(refusal) + QStringLiteral("\n--- stdout:\n") + shown));
        }
        // A check writes nothing: no day log, no update record.
        QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/data/ORVI")));
    }

    // Messages stand without the program's name, which usage() puts in front. Those that end in a
    // colon or a space leave the rest of the text open.
    void usage_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        using L = QStringList;
        QTest::newRow("job alone") << L{QStringLiteral("job")} << "job needs a command: job check FILE.";
        QTest::newRow("unknown job command") << L{QStringLiteral("job"), QStringLiteral("run"), QStringLiteral("j.json")}
                                             << "Unknown job command 'run': check.";
        QTest::newRow("no file") << L{QStringLiteral("job"), QStringLiteral("check")} << "job check needs the job file: job check FILE.";
        QTest::newRow("two files") << L{QStringLiteral("job"), QStringLiteral("check"), QStringLiteral("a.json"), QStringLiteral("b.json")}
                                   << "job check takes one job file; 'b.json' is one too many.";
        QTest::newRow("an update option") << L{QStringLiteral("job"), QStringLiteral("check"), QStringLiteral("a.json"),
                                               QStringLiteral("--image"), QStringLiteral("x.bin")}
                                          << "--image does not go with job check.";
        // The empty string is passed as a real argument, so the option has a value that is empty,
        // which differs from leaving the value out.
        QTest::newRow("an empty trusted key") << L{QStringLiteral("job"), QStringLiteral("check"), QStringLiteral("a.json"),
                                                   QStringLiteral("--trusted-key"), QString()}
                                              << "--trusted-key needs a file: a minisign public key.";
        QTest::newRow("--require-signed with update")
            << L{QStringLiteral("update"), QStringLiteral("C0:FF:EE:00:12:34"), QStringLiteral("--image"), QStringLiteral("x.bin"),
                 QStringLiteral("--require-signed")}
            << "--require-signed goes with job check.";
        QTest::newRow("--trusted-key with history") << L{QStringLiteral("history"), QStringLiteral("--trusted-key"), QStringLiteral("k.pub")}
                                                    << "--trusted-key does not go with history.";
        // The job file exists in this row, so what is missing is the key and the message must be
        // about it.
        QTest::newRow("a named key that cannot be read")
            << L{QStringLiteral("job"), QStringLiteral("check"), QStringLiteral("job.json"), QStringLiteral("--trusted-key"),
                 QStringLiteral("missing.pub")}
            << "The trusted key missing.pub cannot be used: ";
        QTest::newRow("a job that is not there") << L{QStringLiteral("job"), QStringLiteral("check"), QStringLiteral("none.json")}
                                                 << "Cannot read the job ";
    }
    // Each row must end with status 2, the same status job_check expects for a refused job.
    void usage() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const QString folder = _dir.filePath(QStringLiteral("case%1").arg(++_case));
        // A stub, so that rows naming job.json do not stop at a missing file. The other names in
        // the table are left without a file.
        QVERIFY(write_file(folder + QStringLiteral("/job.json"), "{}"));
        const Ran ran = program(args, folder);
        QCOMPARE(ran.status, 2);
        QVERIFY2(ran.err.contains(QStringLiteral("orvi-kaleo-update: ") + message), qPrintable(ran.err));
    }

    // update --job on simulated devices (which run 1.4.2 and come back on 1.5.0): the job fixes the
    // image, the target and the version rule; what it refuses sends nothing and records nothing.
    void update_with_a_job_data() {
        QTest::addColumn<QString>("fields");     // the job's keys after its image, sha256 and target
        QTest::addColumn<QString>("change");     // "", "image" or "job": changed after signing
        QTest::addColumn<QStringList>("options"); // after update ADDRESS --job job.json --simulator --json
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");   // in the device's JSON object, or on standard error for 2
        QTest::newRow("signed: updated, checked back on the job's version")
            << QStringLiteral("\"version\": \"1.5.0\", \"verify_time\": 20") << QString() << QStringList() << 0
            << QStringLiteral("\"firmware_after\":\"1.5.0\"");
        // The simulated device already runs 1.4.2, the version the job asks for. Skipping counts
        // as success, hence status 0.
        QTest::newRow("already on the job's version, skip_current: skipped")
            << QStringLiteral("\"version\": \"1.4.2\", \"skip_current\": true") << QString() << QStringList() << 0
            << QStringLiteral("\"skipped\":true");
        // 1.4.2 is above 1.4.0, so the device fails with 0 bytes sent. The status is 1 and not 2
        // because the job itself was accepted and the device was asked for its version.
        QTest::newRow("a newer version: never written to, and failed")
            << QStringLiteral("\"version\": \"1.4.0\"") << QString() << QStringList() << 1
            << QStringLiteral("\"bytes\":0,\"error\":\"runs 1.4.2, newer than the job's 1.4.0\"");
        QTest::newRow("the image changed after signing: refused")
            << QStringLiteral("\"version\": \"1.5.0\"") << QStringLiteral("image") << QStringList() << 2
            << QStringLiteral("SHA-256");
        QTest::newRow("the job changed after signing: refused")
            << QStringLiteral("\"version\": \"1.5.0\"") << QStringLiteral("job") << QStringList() << 2
            << QStringLiteral("changed after it was signed");
        QTest::newRow("an option the job fixes: refused")
            << QStringLiteral("\"version\": \"1.5.0\"") << QString() << QStringList{QStringLiteral("--image"), QStringLiteral("x.bin")}
            << 2 << QStringLiteral("--image does not go with --job: the job fixes it.");
        // Refused because this job has a \"parallel\" key; the message speaks of this job, while
        // the one for --image speaks of --job in general.
        QTest::newRow("a count the job sets: refused")
            << QStringLiteral("\"version\": \"1.5.0\", \"parallel\": 2") << QString()
            << QStringList{QStringLiteral("--parallel"), QStringLiteral("3")} << 2
            << QStringLiteral("--parallel does not go with this job: the job sets it.");
    }
    void update_with_a_job() {
        QFETCH(QString, fields);
        QFETCH(QString, change);
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QString, expected);
        const QString folder = _dir.filePath(QStringLiteral("case%1").arg(++_case));
        const QString image = folder + QStringLiteral("/kaleo.bin");
        const QString job = folder + QStringLiteral("/job.json");
        QVERIFY(write_file(image, IMAGE));
        // These exact bytes, with the final newline, are what gets signed and what the record's
        // job_sha256 is compared with, so text stays const.
        const QByteArray text = "{\"job\": \"Bench 2\", \"image\": \"kaleo.bin\", \"sha256\": \"" + sha256_of(IMAGE).toLatin1() +
                                "\", \"target\": \"device\", " + fields.toUtf8() + "}\n";
        QVERIFY(write_file(job, text));
        QVERIFY(minisign_file(home(), job, _release));
        if (change == QLatin1String("image")) {
            QVERIFY(write_file(image, IMAGE + "!"));
        } else if (change == QLatin1String("job")) {
            // The replacement works on a copy, to leave the signed text as it was.
            QVERIFY(write_file(job, QByteArray(text).replace("Bench 2", "Bench 3")));
        }
        const QString data = home() + QStringLiteral("/data/ORVI/ORVI Kaleo Updater/updates.sqlite");
        // Clears the records of earlier rows, so history shows this run alone. The result is
        // ignored because the file may not exist yet.
        QFile::remove(data);
        const Ran ran = program(QStringList{QStringLiteral("update"), QStringLiteral("C0:FF:EE:00:12:34"), QStringLiteral("--job"),
                                            QStringLiteral("job.json"), QStringLiteral("--simulator"), QStringLiteral("--json")} +
                                    options,
                                folder);
        const QString shown = ran.out.join(u'\n') + QStringLiteral("\n--- stderr:\n") + ran.err;
        QVERIFY2(ran.status == status, qPrintable(shown));
        // A second run in the same home reads back what the update stored, so the check goes
        // through the program and not through the database's layout.
        const Ran history = program({QStringLiteral("history"), QStringLiteral("--json")}, folder);
        // A refusal happens before the work on a device starts: the reason is on standard error,
        // and both standard output and the history stay empty.
        if (status == 2) {
            QVERIFY2(ran.err.contains(expected), qPrintable(shown));
            QVERIFY2(ran.out.isEmpty(), qPrintable(shown)); // no device was asked anything
            QVERIFY2(history.out.isEmpty(), qPrintable(history.out.join(u'\n')));
            return;
        }
        // The emptiness test comes first because front() on an empty list is not allowed. This
        // also serves the status 1 row, whose error is part of the device's JSON.
        QVERIFY2(!ran.out.isEmpty() && ran.out.front().contains(expected), qPrintable(shown));
        // The signer is announced on standard error, which leaves standard output to the JSON.
        QVERIFY2(ran.err.contains(QStringLiteral("Job: Bench 2 (signed by key %1)").arg(_release.id)), qPrintable(shown));
        // The record names the job, the job file as it was signed, and its signer.
        QCOMPARE(history.out.size(), 1);
        const QString row = history.out.front();
        // The three fields must be adjacent and in this order, as they are matched as one piece of
        // text. The two-argument arg() fills %1 and %2 in a single pass.
        QVERIFY2(row.contains(QStringLiteral("\"job\":\"Bench 2\",\"job_sha256\":\"%1\",\"job_signer\":\"%2\"")
                                  .arg(sha256_of(text), _release.id)),
                 qPrintable(row));
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The .moc include below
// supplies the meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestJobCheck)
#include "test_job_check.moc"
