// What several adapters heard, merged: each device once, with its strongest signal and the adapter
// that heard it so, and every adapter that heard it with its signal there.
#include "station/scan.h"

#include <QTest>

using orvi::ble::DiscoveredDevice;

using Heard = QList<QStringList>; // per adapter: "ADDRESS RSSI" ("-" for an unknown strength)

// Each row writes the scans and the expected merge as short strings. merges() parses the scans
// into one device list per adapter, passes them to merge_scans() and prints the result back in the
// same notation, so a mismatch reads as two lists of text. An adapter's number is its position in
// the outer list.
class TestScanMerge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void merges_data() {
        QTest::addColumn<Heard>("heard");
        // "ADDRESS RSSI adapter heard-by", in the order first heard; heard-by lists each adapter that
        // heard the device with its signal there ("0:-60,1:-"), in the adapters' order.
        QTest::addColumn<QStringList>("merged");
        const auto s = [](const char* text) { return QString::fromLatin1(text); };
        QTest::newRow("one adapter, as heard")
            << Heard{{s("C0:00:00:00:00:01 -60"), s("C0:00:00:00:00:02 -")}}
            << QStringList{s("C0:00:00:00:00:01 -60 0 0:-60"), s("C0:00:00:00:00:02 - 0 0:-")};
        // -40 is stronger than -60, so the device moves to adapter 1 yet keeps its first place in
        // the order; the -60 remains in its heard-by list.
        QTest::newRow("the second adapter hears it better")
            << Heard{{s("C0:00:00:00:00:01 -60")}, {s("C0:00:00:00:00:01 -40"), s("C0:00:00:00:00:02 -70")}}
            << QStringList{s("C0:00:00:00:00:01 -40 1 0:-60,1:-40"), s("C0:00:00:00:00:02 -70 1 1:-70")};
        // Only a strictly stronger signal takes a device over; an equal one just adds its heard-by
        // entry.
        QTest::newRow("a tie stays with the first")
            << Heard{{s("C0:00:00:00:00:01 -60")}, {s("C0:00:00:00:00:01 -60")}}
            << QStringList{s("C0:00:00:00:00:01 -60 0 0:-60,1:-60")};
        QTest::newRow("a known strength beats an unknown one")
            << Heard{{s("C0:00:00:00:00:01 -")}, {s("C0:00:00:00:00:01 -90")}}
            << QStringList{s("C0:00:00:00:00:01 -90 1 0:-,1:-90")};
        // The spelling heard first is kept, lower case here, although the stronger signal came
        // with the upper-case one.
        QTest::newRow("an address in another case is the same device")
            << Heard{{s("c0:00:00:00:00:0a -80")}, {s("C0:00:00:00:00:0A -50")}}
            << QStringList{s("c0:00:00:00:00:0a -50 1 0:-80,1:-50")};
        // The empty list still counts as adapter 0, so the device belongs to adapter 1.
        QTest::newRow("an adapter that heard nothing")
            << Heard{{}, {s("C0:00:00:00:00:01 -60")}} << QStringList{s("C0:00:00:00:00:01 -60 1 1:-60")};
        // Device 01 goes from -70 to -65 at adapter 1, and the unknown strength at adapter 2 is
        // listed without winning. It stays ahead of 02, though adapter 1 lists 02 first.
        QTest::newRow("three adapters, each hearing some")
            << Heard{{s("C0:00:00:00:00:01 -70")},
                     {s("C0:00:00:00:00:02 -50"), s("C0:00:00:00:00:01 -65")},
                     {s("C0:00:00:00:00:02 -55"), s("C0:00:00:00:00:01 -")}}
            << QStringList{s("C0:00:00:00:00:01 -65 1 0:-70,1:-65,2:-"), s("C0:00:00:00:00:02 -50 1 1:-50,2:-55")};
        // Adapter 0 gives one heard-by entry, with -60 in place of -80, and the -70 of adapter 1
        // then loses to it.
        QTest::newRow("listed twice by one adapter: once, its stronger signal")
            << Heard{{s("C0:00:00:00:00:01 -80"), s("C0:00:00:00:00:01 -60")}, {s("C0:00:00:00:00:01 -70")}}
            << QStringList{s("C0:00:00:00:00:01 -60 0 0:-60,1:-70")};
    }
    void merges() {
        QFETCH(Heard, heard);
        QFETCH(QStringList, merged);
        std::vector<std::vector<DiscoveredDevice>> per_adapter;
        for (const QStringList& adapter : heard) {
            // Added before the inner loop, so that an adapter that heard nothing keeps its place
            // and later adapters keep their numbers.
            auto& devices = per_adapter.emplace_back();
            for (const QString& device : adapter) {
                DiscoveredDevice found;
                found.name = QStringLiteral("ORVI");
                found.address = device.section(u' ', 0, 0);
                const QString rssi = device.section(u' ', 1);
                // For "-" the strength is left unset and not made 0, which would rank as stronger
                // than any real reading in the table.
                if (rssi != QLatin1String("-")) {
                    found.rssi = rssi.toInt();
                }
                devices.push_back(found);
            }
        }
        const auto signal = [](std::optional<int> rssi) { return rssi ? QString::number(*rssi) : QStringLiteral("-"); };
        QStringList got;
        for (const auto& each : orvi::station::merge_scans(per_adapter)) {
            QStringList heard_by;
            for (const auto& by : each.heard_by) {
                // Printed in the order merge_scans() returned them, with no sorting, so the order
                // of the adapters is tested as well.
                heard_by << QStringLiteral("%1:%2").arg(by.adapter).arg(signal(by.rssi));
            }
            got << QStringLiteral("%1 %2 %3 %4")
                       .arg(each.device.address, signal(each.device.rssi))
                       .arg(each.adapter)
                       .arg(heard_by.join(u','));
        }
        QCOMPARE(got, merged);
    }
};

QTEST_GUILESS_MAIN(TestScanMerge)
#include "test_scan_merge.moc"
