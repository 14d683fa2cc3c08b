// The fast link's management command, byte for byte, and what the helper refuses.
#include "linkparams/link_params.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <string>

using namespace orvi::linkparams;

namespace {

QByteArray bytes(const std::vector<std::uint8_t>& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
}

} // namespace

class TestLinkParams : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Load Connection Parameters (0x0035) as the kernel reads it: header (opcode, index, length),
    // one entry, the address least significant byte first, every number little-endian.
    void command_bytes_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("interval"); // empty: restore
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("7.5 ms on hci0, public") << 0 << QStringLiteral("C0:FF:EE:00:00:01") << QStringLiteral("public")
                                                << QStringLiteral("7.5")
                                                << QByteArray::fromHex("3500 0000 1100 0100 010000eeffc0 01 0600 0600 0000 9001");
        QTest::newRow("7.5-15 ms on hci3, random") << 3 << QStringLiteral("DE:AD:BE:EF:00:2A") << QStringLiteral("random")
                                                   << QStringLiteral("7.5-15")
                                                   << QByteArray::fromHex("3500 0300 1100 0100 2a00efbeadde 02 0600 0c00 0000 9001");
        QTest::newRow("50 ms, the most") << 1 << QStringLiteral("aa:bb:cc:dd:ee:ff") << QStringLiteral("public")
                                         << QStringLiteral("50")
                                         << QByteArray::fromHex("3500 0100 1100 0100 ffeeddccbbaa 01 2800 2800 0000 9001");
        QTest::newRow("restore: the kernel's 30-50 ms")
            << 0 << QStringLiteral("C0:FF:EE:00:00:01") << QStringLiteral("public") << QString()
            << QByteArray::fromHex("3500 0000 1100 0100 010000eeffc0 01 1800 2800 0000 2a00");
    }

    void command_bytes() {
        QFETCH(int, index);
        QFETCH(QString, address);
        QFETCH(QString, type);
        QFETCH(QString, interval);
        QFETCH(QByteArray, expected);
        const auto mac = parse_address(address.toStdString());
        const auto kind = parse_address_type(type.toStdString());
        QVERIFY(mac && kind);
        Entry entry = default_entry(*mac, *kind);
        if (!interval.isEmpty()) {
            const auto units = parse_interval(interval.toStdString());
            QVERIFY(units);
            entry = fast_entry(*mac, *kind, *units);
        }
        QCOMPARE(bytes(load_command(std::uint16_t(index), entry)).toHex(' '), expected.toHex(' '));
    }

    // Input the helper refuses before it asks the kernel anything (exit status 2).
    void refused_input_data() {
        QTest::addColumn<QStringList>("arguments");
        const QString good = QStringLiteral("C0:FF:EE:00:00:01");
        const auto load = [](const char* index, const QString& address, const char* type, const char* interval) {
            return QStringList{QStringLiteral("load"), QString::fromLatin1(index), address, QString::fromLatin1(type),
                               QString::fromLatin1(interval)};
        };
        QTest::newRow("address too short") << load("0", QStringLiteral("C0:FF:EE:00:00"), "public", "7.5");
        QTest::newRow("address not hex") << load("0", QStringLiteral("C0:FF:EE:00:00:G1"), "public", "7.5");
        QTest::newRow("address with dashes") << load("0", QStringLiteral("C0-FF-EE-00-00-01"), "public", "7.5");
        QTest::newRow("address with more after it") << load("0", good + QStringLiteral(":02"), "public", "7.5");
        QTest::newRow("address type unknown") << load("0", good, "bredr", "7.5");
        QTest::newRow("interval below 7.5 ms") << load("0", good, "public", "6.25");
        QTest::newRow("interval above 50 ms") << load("0", good, "public", "51.25");
        QTest::newRow("interval not a step of 1.25 ms") << load("0", good, "public", "8");
        QTest::newRow("interval range reversed") << load("0", good, "public", "15-7.5");
        QTest::newRow("interval negative") << load("0", good, "public", "-7.5");
        QTest::newRow("interval with an exponent") << load("0", good, "public", "7.5e0");
        QTest::newRow("index not a number") << load("hci0", good, "public", "7.5");
        QTest::newRow("index out of range") << load("65535", good, "public", "7.5");
        QTest::newRow("index with a sign") << load("+1", good, "public", "7.5");
        QTest::newRow("unknown command") << QStringList{QStringLiteral("clear"), QStringLiteral("0")};
        QTest::newRow("an argument too many")
            << QStringList{QStringLiteral("restore"), QStringLiteral("0"), good, QStringLiteral("public"), QStringLiteral("7.5")};
        QTest::newRow("no arguments") << QStringList{};
    }

    void refused_input() {
        QFETCH(QStringList, arguments);
        const auto [status, err] = run(arguments, false);
        QCOMPARE(status, 2);
        QVERIFY2(err.startsWith(QLatin1String("orvi-link-params: ")) && err.contains(QLatin1String("usage:")), qPrintable(err));
    }

    // Good input, but the process lacks CAP_NET_ADMIN: it says so (status 3) and sends nothing.
    void refused_without_the_capability() {
        const auto [status, err] = run({QStringLiteral("load"), QStringLiteral("0"), QStringLiteral("C0:FF:EE:00:00:01"),
                                        QStringLiteral("public"), QStringLiteral("7.5-15")},
                                       true);
        QCOMPARE(status, 3);
        QVERIFY2(err.contains(QLatin1String("needs CAP_NET_ADMIN")), qPrintable(err));
    }

private:
    // Runs the helper with a private HOME; `without_capability`: through setpriv, with
    // CAP_NET_ADMIN out of its bounding set (so that not even root has it).
    std::pair<int, QString> run(const QStringList& arguments, bool without_capability) {
        QTemporaryDir home;
        QProcess helper;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
        helper.setProcessEnvironment(env);
        if (without_capability) {
            helper.setProgram(QStringLiteral("setpriv"));
            helper.setArguments(QStringList{QStringLiteral("--bounding-set=-net_admin"), QStringLiteral("--inh-caps=-all"),
                                            QStringLiteral(ORVI_LINK_PARAMS_PROGRAM)} +
                                arguments);
        } else {
            helper.setProgram(QStringLiteral(ORVI_LINK_PARAMS_PROGRAM));
            helper.setArguments(arguments);
        }
        helper.start();
        if (!helper.waitForFinished(10000))
            return {-1, QStringLiteral("did not end: ") + helper.errorString()};
        return {helper.exitCode(), QString::fromUtf8(helper.readAllStandardError())};
    }
};

QTEST_GUILESS_MAIN(TestLinkParams)
#include "test_link_params.moc"
