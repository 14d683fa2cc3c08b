// What both front ends do with their input before an update: the request's checks in their
// order, the device list's rules and the form of an address.
#include "update/request.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using orvi::update::RequestInput;
using orvi::update::RequestProblem;
using orvi::update::UpdateParams;

Q_DECLARE_METATYPE(RequestProblem)

class TestRequest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so the files from initTestCase are there for every test;
    // its destructor removes the folder with them.
    QTemporaryDir _dir;
    QString path(const QString& name) const { return _dir.filePath(name); }

private Q_SLOTS:
    // Runs once before the tests, and a failure here keeps them from running. It leaves three
    // images: one of 100 bytes that is accepted, one of no bytes, and one a single byte over the
    // limit.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QFile image(path(QStringLiteral("fw.enc")));
        QVERIFY(image.open(QIODevice::WriteOnly) && image.write(QByteArray(100, 'x')) == 100);
        image.close();
        QFile empty(path(QStringLiteral("empty.enc")));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QFile large(path(QStringLiteral("large.enc"))); // sparse: no disk is used
        QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(orvi::update::MAX_IMAGE_BYTES + 1));
    }

    // Each row: the input ("{dir}" is the test's folder), then the first problem, or none.
    void first_problem_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("image");
        QTest::addColumn<bool>("sensor");
        QTest::addColumn<int>("port"); // -1: no whole number
        QTest::addColumn<QString>("part");
        QTest::addColumn<int>("problem"); // -1: none
        const QString a = QStringLiteral("C0:FF:EE:00:12:34");
        const QString fw = QStringLiteral("{dir}/fw.enc");
        const QString part = QStringLiteral("1F0A33B702");
        // The problem column is an int so that -1 can stand for no problem; this turns the enum
        // into that form.
        const auto p = [](RequestProblem problem) { return int(problem); };
        QTest::newRow("a device") << a << fw << false << 1 << QString() << -1;
        QTest::newRow("an address in lower case") << a.toLower() << fw << false << 1 << QString() << -1;
        QTest::newRow("a sensor") << a << fw << true << 3 << part << -1;
        QTest::newRow("blanks around the image's path") << a << (QStringLiteral("  ") + fw + QStringLiteral(" ")) << false << 1
                                                        << QString() << -1;
        // Rows with more than one thing wrong fix the order of the checks, since only the first
        // problem is reported.
        QTest::newRow("no address, and no image either: the address first")
            << QString() << QString() << false << 1 << QString() << p(RequestProblem::MissingAddress);
        QTest::newRow("no image") << a << QString() << false << 1 << QString() << p(RequestProblem::MissingImage);
        // The folder exists, so a check for mere existence would let it pass; the image has to be
        // a file.
        QTest::newRow("a folder as the image") << a << QStringLiteral("{dir}") << false << 1 << QString()
                                               << p(RequestProblem::MissingImage);
        QTest::newRow("a missing image") << a << QStringLiteral("{dir}/none.enc") << false << 1 << QString()
                                         << p(RequestProblem::MissingImage);
        QTest::newRow("too large") << a << QStringLiteral("{dir}/large.enc") << false << 1 << QString()
                                   << p(RequestProblem::ImageTooLarge);
        // Three things are wrong here: the image is empty, the port is no number and the part
        // number is blank. The image's problem has to win.
        QTest::newRow("empty, before the port") << a << QStringLiteral("{dir}/empty.enc") << true << -1 << QString()
                                                << p(RequestProblem::EmptyImage);
        QTest::newRow("a sensor's port that is no number") << a << fw << true << -1 << part << p(RequestProblem::InvalidPort);
        // With the sensor flag off, a missing port is no problem; first_problem then expects
        // DEFAULT_PORT in the result. The same port with the flag on is refused in the row above.
        QTest::newRow("the device ignores a leftover port") << a << fw << false << -1 << QString() << -1;
        QTest::newRow("a sensor's part number refused") << a << fw << true << 3 << QStringLiteral("1 2 3 4")
                                                        << p(RequestProblem::InvalidPartNumber);
        QTest::newRow("the device ignores the part number") << a << fw << false << 1 << QStringLiteral("nonsense") << -1;
    }
    void first_problem() {
        QFETCH(QString, address);
        QFETCH(QString, image);
        QFETCH(bool, sensor);
        QFETCH(int, port);
        QFETCH(QString, part);
        QFETCH(int, problem);
        RequestInput input;
        input.address = address;
        // The blanks a row puts around its path stay in the input, so the comparison of fw_path
        // below shows that the check strips them.
        input.image_path = QString(image).replace(QStringLiteral("{dir}"), _dir.path());
        input.sensor = sensor;
        // An empty optional is how the input says that the port was no whole number; the rows
        // write it as -1.
        input.port = port < 0 ? std::nullopt : std::optional<int>(port);
        input.part_number = part;
        const auto checked = orvi::update::check_request(input);
        if (problem >= 0) {
            // Checked before std::get, which throws when the variant holds the other type. The
            // return below matters for the same reason: a refused request has no UpdateParams to
            // look at.
            QVERIFY(std::holds_alternative<RequestProblem>(checked));
            QCOMPARE(int(std::get<RequestProblem>(checked)), problem);
            return;
        }
        QVERIFY(std::holds_alternative<UpdateParams>(checked));
        const UpdateParams& params = std::get<UpdateParams>(checked);
        // The lower-case row passes c0:ff:ee:00:12:34 and has to get C0:FF:EE:00:12:34 back.
        QCOMPARE(params.mac, address.toUpper()); // as a scan lists it
        QCOMPARE(params.fw_path, path(QStringLiteral("fw.enc")));
        QCOMPARE(params.is_sensor, sensor);
        // The block size follows from the target alone: 512 bytes for a sensor, 2048 for the
        // device itself.
        QCOMPARE(params.block_size, sensor ? 512 : 2048);
        // For the device the port given is dropped, not passed on: whether a row has 1 or none,
        // the result holds DEFAULT_PORT.
        QCOMPARE(params.sensor_port, sensor ? port : orvi::update::DEFAULT_PORT);
        // For the device the part number becomes five zero bytes, even in the row whose text is
        // "nonsense". The sensor row gets its ten hex digits as five bytes.
        QCOMPARE(params.sensor_part, sensor ? QByteArray::fromHex("1F0A33B702") : QByteArray(5, '\0'));
    }

    // A batch checks the settings once, without an address (its devices may come from a scan): the
    // same problems but the address's, and no address in the result.
    void settings_without_an_address() {
        RequestInput input;
        input.image_path = _dir.filePath(QStringLiteral("fw.enc"));
        input.port = 1;
        const auto checked = orvi::update::check_update_settings(input);
        QVERIFY(std::holds_alternative<UpdateParams>(checked));
        QCOMPARE(std::get<UpdateParams>(checked).mac, QString());
        // The rest of the input stays as it was accepted above, so the new path alone causes the
        // problem.
        input.image_path = _dir.filePath(QStringLiteral("empty.enc"));
        QCOMPARE(std::get<RequestProblem>(orvi::update::check_update_settings(input)), RequestProblem::EmptyImage);
    }

    // Only names that begin with "ORVI" are listed, in the order found; a device with no name
    // is "Unknown", and so not listed.
    void lists_orvi_devices() {
        // The second entry shows that the prefix is matched by case, and the fourth that other
        // names are dropped. The last has brackets in its name and no signal strength, which the
        // checks below rely on.
        std::vector<orvi::ble::DiscoveredDevice> found{
            {QStringLiteral("ORVI-1234"), QStringLiteral("C0:FF:EE:00:12:34"), -60},
            {QStringLiteral("orvi-9"), QStringLiteral("C0:FF:EE:00:00:09"), -50},
            {QString(), QStringLiteral("C0:FF:EE:00:00:0A"), -40},
            {QStringLiteral("Headset"), QStringLiteral("C0:FF:EE:00:00:0B"), -30},
            {QStringLiteral("ORVI Kaleo [Lab 2]"), QStringLiteral("C0:FF:EE:00:56:78"), std::nullopt},
        };
        const auto listed = orvi::update::orvi_devices(found);
        // Has to come before the indexing: a mismatch leaves the function, so a shorter list is
        // not read past its end.
        QCOMPARE(listed.size(), std::size_t(2));
        QCOMPARE(listed[0].line, QStringLiteral("ORVI-1234 [C0:FF:EE:00:12:34] - RSSI -60 dB"));
        // Without a signal strength the line ends in the blank after the address, and that blank
        // is part of the expected text. As the name has brackets too, the first pair in the line
        // is not the address, which is why the entry carries it as a field of its own.
        QCOMPARE(listed[1].line, QStringLiteral("ORVI Kaleo [Lab 2] [C0:FF:EE:00:56:78] "));
        QCOMPARE(listed[1].address, QStringLiteral("C0:FF:EE:00:56:78"));
        QCOMPARE(listed[1].rssi, std::nullopt);
    }

    // The form is exact: six pairs of hex digits in either case, with colons between them and
    // nothing around them. The last row matters if the check is a regular expression, because a
    // plain $ also matches just before a final line end and would let it pass.
    void device_address_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper case") << QStringLiteral("C0:FF:EE:00:12:34") << true;
        QTest::newRow("lower case") << QStringLiteral("c0:ff:ee:00:12:34") << true;
        QTest::newRow("five pairs") << QStringLiteral("C0:FF:EE:00:12") << false;
        QTest::newRow("seven pairs") << QStringLiteral("C0:FF:EE:00:12:34:56") << false;
        QTest::newRow("dashes") << QStringLiteral("C0-FF-EE-00-12-34") << false;
        QTest::newRow("not hex") << QStringLiteral("G0:FF:EE:00:12:34") << false;
        QTest::newRow("a blank around it") << QStringLiteral(" C0:FF:EE:00:12:34") << false;
        QTest::newRow("a line end after it") << QStringLiteral("C0:FF:EE:00:12:34\n") << false;
    }
    void device_address() {
        QFETCH(QString, address);
        QFETCH(bool, valid);
#ifdef Q_OS_MACOS
        // QSKIP leaves the function, so on macOS each row is reported as skipped and the
        // comparison below does not run.
        QSKIP("macOS names devices by UUID");
#endif
        QCOMPARE(orvi::update::is_device_address(address), valid);
    }
};

QTEST_GUILESS_MAIN(TestRequest)
#include "test_request.moc"
