// A released job before any device is touched: its file read and refused key by key, its image
// matched against its SHA-256, and the version rule applied to what a device reports.
#include "station/release_job.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <iterator>

using namespace orvi::station;

namespace {

// A well-formed digest for jobs that are only parsed: 64 hex digits, with letters among them so
// that toUpper() really changes it. Tests that read an image work out their digest with sha256_of
// instead.
const QString DIGEST = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");

// A job of `extra` keys on top of the four required ones (each may be replaced).
QByteArray job_json(const QByteArray& extra = {}, const QByteArray& target = "\"device\"") {
    // The object is left open here so that more keys can follow. `target` is pasted as raw JSON
    // and brings its own quotes, which lets a row pass a bare true where a string is expected.
    QByteArray json = "{\"job\": \"Line 7 main board 1.5.0\", \"image\": \"kaleo-1.5.0.bin\", \"sha256\": \"" + DIGEST.toLatin1() +
                      "\", \"target\": " + target;
    // `extra` is raw JSON without a leading comma. With "retry": 6 the text ends in "target":
    // "device", "retry": 6}; with nothing given no comma is added, since a trailing one would not
    // be valid JSON.
    if (!extra.isEmpty()) {
        json += ", " + extra;
    }
    return json + "}";
}

QString sha256_of(const QByteArray& bytes) {
    // toHex() writes lower case, so results can be compared directly with the lower-case digests
    // the tests expect in jobs and messages.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// For jobs that must be accepted. The default path is only text, no test creates that file, but
// the expected image paths under /srv/jobs are derived from its folder.
ReleaseJob parsed(const QByteArray& json, const QString& path = QStringLiteral("/srv/jobs/line7.json")) {
    auto result = parse_job(json, path);
    if (const auto* problem = std::get_if<QString>(&result)) {
        // QVERIFY cannot be used here, because on failure it returns without a value. qFatal ends
        // the whole test program instead, so a test that expects a refusal has to call parse_job
        // itself.
        qFatal("job refused: %s", qPrintable(*problem));
    }
    return std::get<ReleaseJob>(result);
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills a table, and the
// slot of the same name without that ending runs once for each row, fetching the columns by name.
class TestReleaseJob : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two jobs are needed to cover the keys, because port and part are refused for a device, and
    // version and the keys that depend on it do not go with a sensor.
    void full_job_is_read() {
        // The values are written differently from how they must come out: blanks around the name,
        // an upper-case digest, the port as text and the part number with spaces between its
        // bytes.
        const QByteArray json = "{\"job\": \" Line 7 sensor \", \"image\": \"fw/s-2.bin\", \"sha256\": \"" +
                                DIGEST.toUpper().toLatin1() +
                                "\", \"target\": \"sensor\", \"port\": \"3\", \"part\": \"1F 0A 33 B7 02\", "
                                "\"retry\": 2, \"parallel\": 4}";
        const ReleaseJob job = parsed(json);
        QCOMPARE(job.name, QStringLiteral("Line 7 sensor"));
        QCOMPARE(job.image, QStringLiteral("fw/s-2.bin"));
        QCOMPARE(job.image_path, QStringLiteral("/srv/jobs/fw/s-2.bin"));
        QVERIFY(!job.image_outside);
        QCOMPARE(job.sha256, DIGEST); // upper case is read, lower case kept
        QCOMPARE(job.target, JobTarget::Sensor);
        QCOMPARE(job.port, 3);
        QCOMPARE(job.part, QByteArray::fromHex("1F0A33B702"));
        QCOMPARE(job.retry, 2);
        QCOMPARE(job.parallel, 4);
        // The hash covers the bytes exactly as they were passed in, so blanks and key order count.
        // Hashing JSON written out again from the parsed object would give another value.
        QCOMPARE(job.file_sha256, sha256_of(json));

        // verify_time is given in seconds and may have a fraction: 2.5 becomes 2500 ms below.
        const ReleaseJob device = parsed(job_json("\"version\": \"1.5.0\", \"skip_current\": true, "
                                                     "\"verify_time\": 2.5, \"allow_older\": false"));
        QCOMPARE(device.target, JobTarget::Device);
        QCOMPARE(device.version, QStringLiteral("1.5.0"));
        QVERIFY(device.skip_current);
        QVERIFY(!device.allow_older);
        QCOMPARE(device.verify_time, std::chrono::milliseconds(2500));
        // Keys left out: port and parallel stay unset, which keeps "not given" apart from any
        // number, while retry falls back to 0.
        QCOMPARE(device.port, std::nullopt);
        QCOMPARE(device.retry, 0);
        QCOMPARE(device.parallel, std::nullopt);
    }

    // The image is relative to the job's folder; a path that leaves it is followed, and marked.
    void image_path_data() {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("resolved");
        QTest::addColumn<bool>("outside");
        QTest::newRow("beside the job") << "kaleo.bin" << "/srv/jobs/kaleo.bin" << false;
        // The path is tidied before it is judged: "./fw/../fw/" goes into fw, back out and in
        // again, and ends below the job's folder, so the ".." in it does not mark it.
        QTest::newRow("in a folder below") << "./fw/../fw/kaleo.bin" << "/srv/jobs/fw/kaleo.bin" << false;
        QTest::newRow("up a folder") << "../images/kaleo.bin" << "/srv/images/kaleo.bin" << true;
        // Here the ".." does not come first: fw is entered and left, then one more step up leads
        // from /srv/jobs to /srv. Looking only at the start of the path would miss it.
        QTest::newRow("down then further up") << "fw/../../kaleo.bin" << "/srv/kaleo.bin" << true;
        QTest::newRow("absolute") << "/opt/fw/kaleo.bin" << "/opt/fw/kaleo.bin" << true;
        // The opposite trap: the two dots are part of a file name, not a step up, so a plain test
        // for a leading ".." would wrongly mark this image as outside.
        QTest::newRow("a name that starts with two dots") << "..kaleo.bin" << "/srv/jobs/..kaleo.bin" << false;
    }
    void image_path() {
        QFETCH(QString, image);
        QFETCH(QString, resolved);
        QFETCH(bool, outside);
        // The image text goes into the JSON without escaping, so a new row must not hold a quote
        // or a backslash.
        const ReleaseJob job = parsed("{\"job\": \"j\", \"image\": \"" + image.toUtf8() + "\", \"sha256\": \"" +
                                      DIGEST.toLatin1() + "\", \"target\": \"device\"}");
        QCOMPARE(job.image_path, resolved);
        QCOMPARE(job.image_outside, outside);
    }

    // Each refusal names the key it is about.
    void refused_data() {
        QTest::addColumn<QByteArray>("json");
        // A piece of the expected message, not the whole of it: refused() looks for it anywhere in
        // the text, so a row may stop before wording it does not care about.
        QTest::addColumn<QString>("line");
        // The text stops after the colon because what follows may vary with the cause of the
        // syntax error.
        QTest::newRow("not JSON") << QByteArray("{\"job\": ") << "The job is not JSON: ";
        QTest::newRow("an array") << QByteArray("[]") << "The job is not a JSON object.";
        QTest::newRow("unknown key") << job_json("\"colour\": \"red\"") << "The job has an unknown key \"colour\".";
        // Keys are matched with their case, so a near miss is refused as unknown instead of being
        // passed over, which would leave the job without its version rule.
        QTest::newRow("a key in another case") << job_json("\"Version\": \"1.5.0\"") << "unknown key \"Version\"";
        QTest::newRow("a command-line spelling") << job_json("\"skip-current\": true") << "unknown key \"skip-current\"";
        // The JSON escape decodes to a real ESC character in the key. The message must show it as
        // the four visible characters \x1b, so that a terminal printing the refusal does not act
        // on it.
        QTest::newRow("control characters in an unknown key") << job_json("\"a\\u001b[2Jb\": 1")
                                                              << "unknown key \"a\\x1b[2Jb\"";
        // One required key is removed at a time from a job that is otherwise valid, so the refusal
        // can only be about the key that is gone.
        for (const char* key : {"job", "image", "sha256", "target"}) {
            QJsonObject job = QJsonDocument::fromJson(job_json()).object();
            job.remove(QLatin1String(key));
            QTest::addRow("no %s", key) << QJsonDocument(job).toJson()
                                        << QStringLiteral("The job has no \"%1\".").arg(QLatin1String(key));
        }
        // Rows with a bad job, image or sha256 spell out the whole object, because job_json lets
        // its caller choose only the target and the additional keys.
        QTest::newRow("job a number") << QByteArray("{\"job\": 7, \"image\": \"a\", \"sha256\": \"" + DIGEST.toLatin1() +
                                                    "\", \"target\": \"device\"}")
                                      << "The job's \"job\" must be";
        QTest::newRow("job blank") << QByteArray("{\"job\": \"  \", \"image\": \"a\", \"sha256\": \"" + DIGEST.toLatin1() +
                                                 "\", \"target\": \"device\"}")
                                   << "The job's \"job\" must be";
        QTest::newRow("image empty") << QByteArray("{\"job\": \"j\", \"image\": \"\", \"sha256\": \"" + DIGEST.toLatin1() +
                                                   "\", \"target\": \"device\"}")
                                     << "The job's \"image\" must be";
        QTest::newRow("sha256 short") << QByteArray("{\"job\": \"j\", \"image\": \"a\", \"sha256\": \"9f86\", \"target\": \"device\"}")
                                      << "The job's \"sha256\" must be the image's SHA-256: 64 hex digits.";
        // 63 good digits and a "g" keep the length at 64, so this row fails on the digit and not
        // on the length, which the row before covers.
        QTest::newRow("sha256 not hex") << QByteArray("{\"job\": \"j\", \"image\": \"a\", \"sha256\": \"" +
                                                      DIGEST.left(63).toLatin1() + "g\", \"target\": \"device\"}")
                                        << "The job's \"sha256\" must be";
        QTest::newRow("target in capitals") << job_json({}, "\"Device\"") << "The job's \"target\" must be \"device\" or \"sensor\".";
        QTest::newRow("target a boolean") << job_json({}, "true") << "The job's \"target\" must be";
        // 256 is the first value that does not fit in a byte. The port rows name a sensor as
        // target, since with a device the port would be refused for another reason.
        QTest::newRow("port above a byte") << job_json("\"port\": 256", "\"sensor\"") << "The job's \"port\" must be";
        QTest::newRow("port a fraction") << job_json("\"port\": 1.5", "\"sensor\"") << "The job's \"port\" must be";
        QTest::newRow("port text not a number") << job_json("\"port\": \"two\"", "\"sensor\"") << "The job's \"port\" must be";
        // job_json's default target is the device, so a port that is fine in itself is refused for
        // the target it comes with.
        QTest::newRow("port of the device") << job_json("\"port\": 2") << "The job's \"port\" is for a sensor";
        // Three bytes, where the part number accepted in full_job_is_read has five.
        QTest::newRow("part not a part number") << job_json("\"part\": \"1F0A33\"", "\"sensor\"") << "The job's \"part\" must be";
        QTest::newRow("part as a number") << job_json("\"part\": 12", "\"sensor\"") << "The job's \"part\" must be";
        QTest::newRow("part of the device") << job_json("\"part\": \"1F0A33B702\"") << "The job's \"part\" is for a sensor";
        QTest::newRow("version a number") << job_json("\"version\": 1.5") << "The job's \"version\" must be";
        QTest::newRow("version not dotted numbers") << job_json("\"version\": \"1.5.0-rc1\"") << "The job's \"version\" must be";
        QTest::newRow("version of a sensor") << job_json("\"version\": \"1.5.0\"", "\"sensor\"")
                                             << "The job's \"version\" does not go with the target \"sensor\"";
        // A version is given here and in the next row so that only the type of the flag is wrong.
        // Without it, the job would also break the rule that these keys need a version.
        QTest::newRow("skip_current a text") << job_json("\"version\": \"1.5.0\", \"skip_current\": \"yes\"")
                                             << "The job's \"skip_current\" must be true or false.";
        QTest::newRow("allow_older a number") << job_json("\"version\": \"1.5.0\", \"allow_older\": 1")
                                              << "The job's \"allow_older\" must be true or false.";
        // From here to the verify_time row the value itself is well formed and only the version is
        // absent, which tests the dependency between the keys on its own.
        QTest::newRow("skip_current without version") << job_json("\"skip_current\": true")
                                                      << "The job's \"skip_current\" goes with its \"version\"";
        QTest::newRow("allow_older without version") << job_json("\"allow_older\": true")
                                                     << "The job's \"allow_older\" goes with its \"version\"";
        QTest::newRow("verify_time without version") << job_json("\"verify_time\": 60")
                                                     << "The job's \"verify_time\" goes with its \"version\"";
        QTest::newRow("verify_time zero") << job_json("\"version\": \"1.5.0\", \"verify_time\": 0")
                                          << "The job's \"verify_time\" must be";
        QTest::newRow("verify_time a text") << job_json("\"version\": \"1.5.0\", \"verify_time\": \"60\"")
                                            << "The job's \"verify_time\" must be";
        // 6 is the first value above the range, and -1 in the next row the first below it.
        QTest::newRow("retry above the bound") << job_json("\"retry\": 6") << "The job's \"retry\" must be a whole number from 0 to 5.";
        QTest::newRow("retry negative") << job_json("\"retry\": -1") << "The job's \"retry\" must be";
        QTest::newRow("retry a text") << job_json("\"retry\": \"2\"") << "The job's \"retry\" must be";
        QTest::newRow("parallel zero") << job_json("\"parallel\": 0") << "The job's \"parallel\" must be a whole number from 1 to 16.";
        // A null is not the same as leaving the key out: an absent parallel is accepted and stays
        // unset, a null one is refused.
        QTest::newRow("parallel null") << job_json("\"parallel\": null") << "The job's \"parallel\" must be";
    }
    void refused() {
        QFETCH(QByteArray, json);
        QFETCH(QString, line);
        const auto result = parse_job(json, QStringLiteral("/srv/jobs/line7.json"));
        // The pointer is null if the job was accepted. The next check must therefore come before
        // the text is read, and it prints the JSON that got through.
        const QString* problem = std::get_if<QString>(&result);
        QVERIFY2(problem, json.constData());
        QVERIFY2(problem->contains(line), qPrintable(*problem));
    }

    void job_file_is_read() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("job.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(job_json());
        // Closing writes out what QFile still buffers. Without it, read_job_file could see an
        // empty or partial file.
        file.close();
        // std::get throws if the result holds the other alternative, so these lines check the kind
        // of outcome as well as its text.
        QCOMPARE(std::get<QByteArray>(read_job_file(path)), job_json());

        QVERIFY(std::get<QString>(read_job_file(dir.filePath(QStringLiteral("none.json")))).startsWith(QStringLiteral("Cannot read the job ")));
        QVERIFY(std::get<QString>(read_job_file(dir.path())).endsWith(QStringLiteral(" is a directory.")));
        // Opening with WriteOnly alone drops the earlier contents, so the file holds exactly the
        // bytes written next.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // One byte more than the limit, the smallest file that must be refused. The content is
        // blanks, as the size alone has to decide.
        file.write(QByteArray(MAX_JOB_FILE_BYTES + 1, ' '));
        file.close();
        QVERIFY(std::get<QString>(read_job_file(path)).contains(QStringLiteral("is larger than 64 KiB")));
    }

    // The image is read once and sent only when it is the one the job names.
    void image_check() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray image = QByteArray("ORVI image ") + QByteArray(5000, '\x5a');
        QFile file(dir.filePath(QStringLiteral("kaleo.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();
        const QString job_path = dir.filePath(QStringLiteral("job.json"));
        // The job's path lies in the temporary folder, so the relative "kaleo.bin" resolves to the
        // file written above. Only the digest differs from one use to the next.
        const auto job_with = [&](const QString& digest) {
            return parsed("{\"job\": \"j\", \"image\": \"kaleo.bin\", \"sha256\": \"" + digest.toLatin1() + "\", \"target\": \"device\"}",
                          job_path);
        };

        // The digest is passed in upper case: the comparison must not depend on the case in which
        // a job writes it. What comes back is the image's own bytes.
        QCOMPARE(std::get<QByteArray>(read_job_image(job_with(sha256_of(image).toUpper()))), image);

        // A digest of correct form that belongs to other bytes, the image with one "x" appended,
        // so the job parses and the refusal comes from comparing the hashes.
        const QString other = sha256_of(image + "x");
        const ImageRefusal mismatch = std::get<ImageRefusal>(read_job_image(job_with(other)));
        // The flag separates a wrong image from one that could not be used at all: it is set here
        // and must be clear for the empty and the missing file below.
        QVERIFY(mismatch.mismatch);
        QCOMPARE(mismatch.line, QStringLiteral("The image's SHA-256 is %1, not the job's %2: it is not the image the job names.")
                               .arg(sha256_of(image), other));

        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.close();
        // The job names the true SHA-256 of zero bytes, so the hashes would agree. The refusal has
        // to come from the emptiness itself.
        const ImageRefusal empty = std::get<ImageRefusal>(read_job_image(job_with(sha256_of({}))));
        QVERIFY(empty.line.contains(QStringLiteral("is empty")));
        QVERIFY(!empty.mismatch);
        QVERIFY(file.remove());
        const ImageRefusal missing = std::get<ImageRefusal>(read_job_image(job_with(sha256_of(image))));
        QVERIFY(missing.line.startsWith(QStringLiteral("Failed to read FW file")));
        QVERIFY(!missing.mismatch);
    }

    void versions_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // The order is that of a as seen from b: Newer means that a is the later version.
        QTest::addColumn<VersionOrder>("order");
        QTest::newRow("same") << "1.5.0" << "1.5.0" << VersionOrder::Same;
        // Parts are compared as numbers: 10 is above 9, although as text "10" sorts before "9".
        // The next row swaps the two sides.
        QTest::newRow("ten after nine") << "1.10.0" << "1.9.2" << VersionOrder::Newer;
        QTest::newRow("nine before ten") << "1.9.2" << "1.10.0" << VersionOrder::Older;
        QTest::newRow("last part") << "1.5.1" << "1.5.0" << VersionOrder::Newer;
        QTest::newRow("first part outweighs") << "2.0" << "1.99.99" << VersionOrder::Newer;
        QTest::newRow("missing parts are zero") << "1.5" << "1.5.0" << VersionOrder::Same;
        QTest::newRow("a longer one that is newer") << "1.5.0.1" << "1.5" << VersionOrder::Newer;
        QTest::newRow("leading zeros") << "1.05.0" << "1.5.0" << VersionOrder::Same;
        QTest::newRow("blanks around") << " 1.6.0 " << "1.5.0" << VersionOrder::Newer;
        // Both second parts are too large for a 64-bit integer and differ only in their last
        // digit, so a conversion that overflows, or one to a double, could not tell them apart.
        QTest::newRow("numbers beyond 64 bits") << "1.99999999999999999999" << "1.99999999999999999998" << VersionOrder::Newer;
        // The part with more digits is the larger number, although its first digit is 1 against 9.
        // Comparing the digits as text without looking at the length would say Older.
        QTest::newRow("longer number") << "1.100000000000000000000" << "1.99999999999999999999" << VersionOrder::Newer;
        QTest::newRow("a suffix") << "1.5.0-rc1" << "1.5.0" << VersionOrder::Unknown;
        QTest::newRow("a prefix") << "v1.5.0" << "1.5.0" << VersionOrder::Unknown;
        // An empty part is not taken as zero: only parts missing at the end are filled in, so
        // "1..5" and "1.5." have no order at all.
        QTest::newRow("an empty part") << "1..5" << "1.5" << VersionOrder::Unknown;
        QTest::newRow("a trailing dot") << "1.5." << "1.5" << VersionOrder::Unknown;
        QTest::newRow("empty") << "" << "1.5.0" << VersionOrder::Unknown;
        QTest::newRow("the other unknown") << "1.5.0" << "beta" << VersionOrder::Unknown;
        QTest::newRow("a sign") << "+1.5" << "1.5" << VersionOrder::Unknown;
        // QChar::isDigit() accepts this character too, so the rule needs the plain digits 0 to 9
        // and not any Unicode digit.
        QTest::newRow("other digits") << "١.5" << "1.5" << VersionOrder::Unknown; // Arabic-Indic one
    }
    void versions() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(VersionOrder, order);
        QCOMPARE(compare_versions(a, b), order);
    }

    void version_policy_data() {
        QTest::addColumn<QByteArray>("policy"); // keys beside "version": "1.5.0"
        QTest::addColumn<std::optional<QString>>("reported");
        QTest::addColumn<VersionAction>("action");
        QTest::addColumn<QString>("line");
        // A typed empty optional, because Qt Test requires the value streamed into a column to
        // have exactly the column's type. The helper v wraps its text for the same reason.
        const std::optional<QString> none;
        const auto v = [](const char* text) { return std::optional<QString>(QString::fromUtf8(text)); };
        // An empty line means there is nothing to tell: an ordinary update goes ahead without a
        // message.
        QTest::newRow("older: updated") << QByteArray() << v("1.4.2") << VersionAction::Update << QString();
        QTest::newRow("same, reinstalled") << QByteArray() << v("1.5.0") << VersionAction::Update << QString();
        QTest::newRow("same, skipped") << QByteArray("\"skip_current\": true") << v("1.5.0") << VersionAction::Skip
                                       << "runs 1.5.0, the job's version";
        // 1.5 equals 1.5.0 once filled up with zeros, so it is skipped, and the message quotes the
        // version as the device reported it.
        QTest::newRow("same in fewer parts, skipped") << QByteArray("\"skip_current\": true") << v("1.5")
                                                      << VersionAction::Skip << "runs 1.5, the job's version";
        QTest::newRow("older with skip_current") << QByteArray("\"skip_current\": true") << v("1.4.9")
                                                 << VersionAction::Update << QString();
        QTest::newRow("newer: refused") << QByteArray() << v("1.6.0") << VersionAction::RefuseNewer
                                        << "runs 1.6.0, newer than the job's 1.5.0";
        // skip_current covers only the same version. A newer one is still refused, and only
        // allow_older, in the next row, lets the update go ahead.
        QTest::newRow("newer by its tenth minor") << QByteArray("\"skip_current\": true") << v("1.10.0")
                                                  << VersionAction::RefuseNewer << "runs 1.10.0, newer than the job's 1.5.0";
        QTest::newRow("newer, allowed") << QByteArray("\"allow_older\": true") << v("1.6.0") << VersionAction::Update
                                        << QString();
        // A version that cannot be ordered is neither skipped nor refused: the device is updated,
        // and the line says why the rule could not be applied.
        QTest::newRow("not understood") << QByteArray("\"skip_current\": true") << v("1.5.0-beta")
                                        << VersionAction::Update
                                        << "The device's firmware version \"1.5.0-beta\" is not understood: it is updated "
                                           "to the job's 1.5.0.";
        // The report holds a real line break. The message must show it as a backslash and an n, so
        // that it stays on one line.
        QTest::newRow("not understood, escaped") << QByteArray() << v("1.6\n.0") << VersionAction::Update
                                                 << "The device's firmware version \"1.6\\n.0\" is not understood: it is "
                                                    "updated to the job's 1.5.0.";
        QTest::newRow("none reported") << QByteArray("\"skip_current\": true") << none << VersionAction::Update
                                       << "The device reports no firmware version: it is updated to the job's 1.5.0.";
    }
    void version_policy() {
        QFETCH(QByteArray, policy);
        QFETCH(std::optional<QString>, reported);
        QFETCH(VersionAction, action);
        QFETCH(QString, line);
        // The separating comma is added only when there is a policy. With an empty one it would
        // leave ", }" at the end, the job would be refused, and parsed() would end the program.
        const ReleaseJob job = parsed(job_json("\"version\": \"1.5.0\"" + (policy.isEmpty() ? QByteArray() : ", " + policy)));
        const VersionDecision decision = decide_version(job, reported);
        QCOMPARE(decision.action, action);
        // The whole line is compared here, not a part of it, so the rows that expect an empty
        // string also prove that nothing was said.
        QCOMPARE(decision.line, line);
    }

    // Without a version the job has no version rule: whatever the device runs, it is updated.
    void no_version_no_policy() {
        const ReleaseJob job = parsed(job_json());
        // Both ends are tried: a device that reports nothing and one whose version is far ahead.
        // Under a job with a version, the first would bring a message and the second a refusal.
        for (const auto& reported : {std::optional<QString>(), std::optional<QString>(QStringLiteral("9.9.9"))}) {
            const VersionDecision decision = decide_version(job, reported);
            QCOMPARE(decision.action, VersionAction::Update);
            QCOMPARE(decision.line, QString());
        }
    }

    // Every key a job may hold is explained where a release engineer looks.
    void keys_documented_data() {
        QTest::addColumn<QString>("file");
        // %1 stands for the key. The form includes the markup around it, so a key mentioned only
        // in passing does not count as explained.
        QTest::addColumn<QString>("form"); // how the file names a key as it explains it
        QTest::newRow("docs") << QStringLiteral("docs/jobs.md") << QStringLiteral("| `%1` |");
        // The line break at the end of the form makes the key stand alone on its line, so a longer
        // key that begins with the same letters does not match.
        QTest::newRow("manual page") << QStringLiteral("resources/man/orvi-kaleo-update.1.in") << QStringLiteral(".TP\n.B %1\n");
    }
    void keys_documented() {
        QFETCH(QString, file);
        QFETCH(QString, form);
        // ORVI_SOURCE_DIR has to be a string literal set by the build, since it is joined to "/"
        // at compile time. The files are read from the source tree, not from an installed copy.
        QFile text(QStringLiteral(ORVI_SOURCE_DIR "/") + file);
        QVERIFY(text.open(QIODevice::ReadOnly));
        const QString contents = QString::fromUtf8(text.readAll());
        // The loop runs over JOB_KEYS itself, so a key added there fails this test until both the
        // docs and the manual page explain it. The key is printed as the failure message.
        for (const char* key : JOB_KEYS) {
            QVERIFY2(contents.contains(form.arg(QLatin1String(key))), key);
        }
    }
};

// Provides main() with a QCoreApplication, so the tests run without a display. The .moc included
// after it is needed because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestReleaseJob)
#include "test_release_job.moc"
