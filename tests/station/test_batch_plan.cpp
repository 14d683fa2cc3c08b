// The batch's plan driven step by step: which device starts next and where, and the counts, with
// no event loop and no Bluetooth.
#include "station/batch_plan.h"

#include <QTest>

using orvi::station::BatchPlan;
using orvi::station::HeardBy;

namespace {

// "0:-60,1" as the table writes the adapters that heard a device: adapter 0 at -60 dB, adapter 1
// with its strength unknown.
std::vector<HeardBy> heard_by(const QString& text) {
    std::vector<HeardBy> heard;
    for (const QString& each : text.split(u',', Qt::SkipEmptyParts)) {
        HeardBy one{each.section(u':', 0, 0).toULong(), std::nullopt};
        if (each.contains(u':')) {
            one.rssi = each.section(u':', 1).toInt();
        }
        heard.push_back(one);
    }
    return heard;
}

} // namespace

class TestBatchPlan : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row: the adapters, the slots per adapter, --stop-on-error, the devices ("B": named by its
    // address, any adapter; "B@0:-60,1:-50": found by a scan that adapter 0 heard it in at -60 dB
    // and adapter 1 at -50; "B@1": heard by adapter 1 alone, its strength unknown), then steps:
    //   "start A:0 B:1"  next() starts exactly these, in this order, then nothing more;
    //   "end A done"     (or "failed", or "no adapter": failed, its adapter unusable) a device ends;
    //   "stop"           nothing new starts.
    // Last, the counts: done, failed, not tried.
    void plans_data() {
        QTest::addColumn<int>("adapters");
        QTest::addColumn<int>("slots");
        QTest::addColumn<bool>("stop_on_error");
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<bool>("no_adapter");
        using L = QStringList;
        const auto s = [](const char* text) { return QString::fromLatin1(text); };

        QTest::newRow("one after another")
            << 1 << 1 << false << L{s("A"), s("B"), s("C")}
            << L{s("start A:0"), s("end A done"), s("start B:0"), s("end B failed"), s("start C:0"), s("end C done")}
            << QList<int>{2, 1, 0} << false;
        QTest::newRow("more slots than devices")
            << 1 << 4 << false << L{s("A"), s("B")} << L{s("start A:0 B:0"), s("end B done"), s("start"), s("end A done")}
            << QList<int>{2, 0, 0} << false;
        QTest::newRow("a failure goes on without --stop-on-error")
            << 1 << 2 << false << L{s("A"), s("B"), s("C")}
            << L{s("start A:0 B:0"), s("end A failed"), s("start C:0"), s("end B done"), s("end C done")} << QList<int>{2, 1, 0}
            << false;
        QTest::newRow("--stop-on-error: the running one finishes, nothing new starts")
            << 1 << 2 << true << L{s("A"), s("B"), s("C"), s("D")}
            << L{s("start A:0 B:0"), s("end A failed"), s("start"), s("end B done"), s("start")} << QList<int>{1, 1, 2} << false;
        // A and C ran on the adapter that went; the others, those it heard alone included, go to the
        // one left.
        QTest::newRow("an adapter that goes away: the one left takes its devices")
            << 2 << 1 << false << L{s("A"), s("B"), s("C@0"), s("D@0:-40,1:-70")}
            << L{s("start A:0 B:1"), s("end A no adapter"), s("start"), s("end B done"), s("start C:1"), s("end C done"),
                 s("start D:1"), s("end D done")}
            << QList<int>{3, 1, 0} << false;
        QTest::newRow("every adapter gone: the batch stops")
            << 2 << 2 << false << L{s("A"), s("B"), s("C"), s("D"), s("E")}
            << L{s("start A:0 B:1 C:0 D:1"), s("end A no adapter"), s("start"), s("end D no adapter"), s("start"),
                 s("end B failed"), s("end C failed"), s("start")}
            << QList<int>{0, 4, 1} << true;
        QTest::newRow("interrupted: nothing new starts")
            << 1 << 1 << false << L{s("A"), s("B"), s("C")} << L{s("start A:0"), s("stop"), s("end A done"), s("start")}
            << QList<int>{1, 0, 2} << false;
        QTest::newRow("two adapters take turns, the first on a tie")
            << 2 << 2 << false << L{s("A"), s("B"), s("C"), s("D"), s("E")}
            << L{s("start A:0 B:1 C:0 D:1"), s("end D done"), s("start E:1"), s("end A done"), s("end B done"), s("end C done"),
                 s("end E done")}
            << QList<int>{5, 0, 0} << false;
        // Three heard by hci1 alone: the third waits for a slot there, and a later device goes first
        // on the idle adapter.
        QTest::newRow("uneven load: a device waits for the adapter that heard it")
            << 2 << 2 << false << L{s("A@1"), s("B@1"), s("C@1"), s("D")}
            << L{s("start A:1 B:1 D:0"), s("end D done"), s("start"), s("end A done"), s("start C:1"), s("end B done"),
                 s("end C done")}
            << QList<int>{4, 0, 0} << false;
        // Found by a scan: any adapter that heard a device may take it, the least busy first.
        QTest::newRow("both adapters hear every device alike: they take turns, the first on a tie")
            << 2 << 2 << false << L{s("A@0:-60,1:-60"), s("B@0:-60,1:-60"), s("C@0:-60,1:-60"), s("D@0:-60,1:-60"),
                                    s("E@0:-60,1:-60"), s("F@0:-60,1:-60")}
            << L{s("start A:0 B:1 C:0 D:1"), s("end D done"), s("start E:1"), s("end C done"), s("start F:0"),
                 s("end A done"), s("end B done"), s("end E done"), s("end F done")}
            << QList<int>{6, 0, 0} << false;
        QTest::newRow("uneven signal: the least busy first, the stronger signal on a tie")
            << 2 << 2 << false << L{s("A@0:-70,1:-50"), s("B@0:-70,1:-50"), s("C@0:-70,1:-50"), s("D@0:-70,1:-50")}
            << L{s("start A:1 B:0 C:1 D:0"), s("end A done"), s("end B done"), s("end C done"), s("end D done")}
            << QList<int>{4, 0, 0} << false;
        QTest::newRow("one adapter full: the other that heard it takes the device, weaker as it is")
            << 2 << 1 << false << L{s("A@0:-40,1:-90"), s("B@0:-40,1:-90"), s("C@0:-40,1:-90")}
            << L{s("start A:0 B:1"), s("end B done"), s("start C:1"), s("end A done"), s("end C done")}
            << QList<int>{3, 0, 0} << false;
        QTest::newRow("a device heard by one adapter alone waits, a later one goes")
            << 2 << 1 << false << L{s("A@0:-50,1:-50"), s("B@0:-50"), s("C@0:-80,1:-80")}
            << L{s("start A:0 C:1"), s("end C done"), s("start"), s("end A done"), s("start B:0"), s("end B done")}
            << QList<int>{3, 0, 0} << false;
        QTest::newRow("a known signal before an unknown one on a tie")
            << 2 << 2 << false << L{s("A@0,1:-90"), s("B@0:-90,1")}
            << L{s("start A:1 B:0"), s("end A done"), s("end B done")} << QList<int>{2, 0, 0} << false;
        QTest::newRow("no devices") << 1 << 1 << false << L{} << L{s("start")} << QList<int>{0, 0, 0} << false;
    }
    void plans() {
        QFETCH(int, adapters);
        QFETCH(int, slots);
        QFETCH(bool, stop_on_error);
        QFETCH(QStringList, devices);
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, counts);
        QFETCH(bool, no_adapter);
        BatchPlan plan(std::size_t(adapters), slots, stop_on_error);
        QHash<QString, std::size_t> index;
        for (const QString& device : devices) {
            const QString address = device.section(u'@', 0, 0);
            index.insert(address, index.size());
            plan.add(address, heard_by(device.section(u'@', 1)));
        }
        for (const QString& step : steps) {
            const QStringList words = step.split(u' ');
            if (words[0] == QLatin1String("start")) {
                QStringList started;
                while (const auto start = plan.next()) {
                    started << QStringLiteral("%1:%2").arg(plan.job(start->job).address).arg(start->adapter);
                    QCOMPARE(plan.job(start->job).adapter, start->adapter);
                }
                QCOMPARE(started, words.mid(1));
            } else if (words[0] == QLatin1String("end")) {
                const QString ending = words.mid(2).join(u' ');
                QVERIFY2(index.contains(words[1]), qPrintable(step));
                plan.ended(index.value(words[1]), ending == QLatin1String("done") ? BatchPlan::Ending::Done : BatchPlan::Ending::Failed,
                           ending == QLatin1String("no adapter"));
            } else {
                plan.stop(BatchPlan::StopReason::Interrupted);
            }
        }
        QCOMPARE((QList<int>{plan.done(), plan.failed(), plan.not_tried()}), counts);
        QCOMPARE(qsizetype(plan.not_started().size()), qsizetype(plan.not_tried())); // each one has its own result
        QCOMPARE(plan.running(), 0);
        QVERIFY(plan.finished());
        QCOMPARE(plan.no_adapter(), no_adapter);
        QCOMPARE(plan.total(), devices.size());
    }

    // Devices keep their places in the batch, from 1, whatever order they start in.
    void numbers_devices_in_batch_order() {
        BatchPlan plan(2, 1, false);
        plan.add(QStringLiteral("A"), heard_by(QStringLiteral("1")));
        plan.add(QStringLiteral("B"), heard_by(QStringLiteral("1")));
        plan.add(QStringLiteral("C"));
        QList<int> started;
        while (const auto start = plan.next()) {
            started << plan.job(start->job).number;
        }
        QCOMPARE(started, (QList<int>{1, 3}));
        QVERIFY(!plan.finished());
    }

    // A device the batch never started: its reason, and whether a stop kept it from starting (the
    // window shows such a row as stopped, not failed).
    void not_tried_data() {
        QTest::addColumn<int>("why");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("interrupted") << int(BatchPlan::StopReason::Interrupted) << QStringLiteral("Interrupted") << true;
        QTest::newRow("after a failure") << int(BatchPlan::StopReason::AfterFailure)
                                         << QStringLiteral("Not tried: an earlier device failed") << false;
        QTest::newRow("no adapter") << int(BatchPlan::StopReason::NoAdapter)
                                    << QStringLiteral("Not tried: the Bluetooth adapter could not be used") << false;
    }
    void not_tried() {
        QFETCH(int, why);
        QFETCH(QString, reason);
        QFETCH(bool, stopped);
        const auto result = orvi::station::not_tried_result(QStringLiteral("A"), BatchPlan::StopReason(why));
        QVERIFY(result.end == orvi::station::DeviceEnd::NotTried && !result.ok());
        QCOMPARE(result.error, reason);
        QCOMPARE(result.not_tried_because == orvi::station::NotTriedBecause::Interrupted, stopped);
        QCOMPARE(result.attempts, 0);
    }
};

QTEST_GUILESS_MAIN(TestBatchPlan)
#include "test_batch_plan.moc"
