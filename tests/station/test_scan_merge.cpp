// What several adapters heard, merged: each device once, with its strongest signal and the adapter
// that heard it so.
#include "station/scan.h"

#include <QTest>

using orvi::ble::DiscoveredDevice;

using Heard = QList<QStringList>; // per adapter: "ADDRESS RSSI" ("-" for an unknown strength)

class TestScanMerge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void merges_data() {
        QTest::addColumn<Heard>("heard");
        QTest::addColumn<QStringList>("merged"); // "ADDRESS RSSI adapter", in the order first heard
        const auto s = [](const char* text) { return QString::fromLatin1(text); };
        QTest::newRow("one adapter, as heard") << Heard{{s("C0:00:00:00:00:01 -60"), s("C0:00:00:00:00:02 -")}}
                                               << QStringList{s("C0:00:00:00:00:01 -60 0"), s("C0:00:00:00:00:02 - 0")};
        QTest::newRow("the second adapter hears it better")
            << Heard{{s("C0:00:00:00:00:01 -60")}, {s("C0:00:00:00:00:01 -40"), s("C0:00:00:00:00:02 -70")}}
            << QStringList{s("C0:00:00:00:00:01 -40 1"), s("C0:00:00:00:00:02 -70 1")};
        QTest::newRow("a tie stays with the first") << Heard{{s("C0:00:00:00:00:01 -60")}, {s("C0:00:00:00:00:01 -60")}}
                                                    << QStringList{s("C0:00:00:00:00:01 -60 0")};
        QTest::newRow("a known strength beats an unknown one")
            << Heard{{s("C0:00:00:00:00:01 -")}, {s("C0:00:00:00:00:01 -90")}} << QStringList{s("C0:00:00:00:00:01 -90 1")};
        QTest::newRow("an address in another case is the same device")
            << Heard{{s("c0:00:00:00:00:0a -80")}, {s("C0:00:00:00:00:0A -50")}} << QStringList{s("c0:00:00:00:00:0a -50 1")};
        QTest::newRow("an adapter that heard nothing") << Heard{{}, {s("C0:00:00:00:00:01 -60")}}
                                                       << QStringList{s("C0:00:00:00:00:01 -60 1")};
    }
    void merges() {
        QFETCH(Heard, heard);
        QFETCH(QStringList, merged);
        std::vector<std::vector<DiscoveredDevice>> per_adapter;
        for (const QStringList& adapter : heard) {
            auto& devices = per_adapter.emplace_back();
            for (const QString& device : adapter) {
                DiscoveredDevice found;
                found.name = QStringLiteral("ORVI");
                found.address = device.section(u' ', 0, 0);
                const QString rssi = device.section(u' ', 1);
                if (rssi != QLatin1String("-")) {
                    found.rssi = rssi.toInt();
                }
                devices.push_back(found);
            }
        }
        const auto result = orvi::station::merge_scans(per_adapter);
        QStringList got;
        for (std::size_t i = 0; i < result.devices.size(); ++i) {
            const auto& device = result.devices[i];
            got << QStringLiteral("%1 %2 %3")
                       .arg(device.address, device.rssi ? QString::number(*device.rssi) : QStringLiteral("-"))
                       .arg(result.heard_by[i]);
        }
        QCOMPARE(got, merged);
    }
};

QTEST_GUILESS_MAIN(TestScanMerge)
#include "test_scan_merge.moc"
