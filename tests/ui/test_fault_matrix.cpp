// Every step of an update against every kind of fault, through the window: the update always
// ends, with exactly one dialog and both buttons enabled again, the link closed; and "Done" is
// shown only when the device really holds the whole image and was asked to reboot.
#include "simulator/simulated_central.h"
#include "support/window_fixture.h"
#include "ui/port_spin_box.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using orvi::simulator::SimFault;
using orvi::simulator::SimStep;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;

Q_DECLARE_METATYPE(SimStep)
Q_DECLARE_METATYPE(SimFault)

class TestFaultMatrix : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _path;
    QByteArray _image;

private Q_SLOTS:
    void initTestCase() {
        _image = QByteArray(1400, '\0'); // three sensor frames: 506, 506 and 388 image bytes
        for (int i = 0; i < _image.size(); ++i) {
            _image[i] = char((i * 13 + 1) & 0xFF);
        }
        _path = _dir.filePath(QStringLiteral("fw.enc"));
        QFile f(_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(_image);
    }

    void every_step_and_fault_data() {
        QTest::addColumn<SimStep>("step");
        QTest::addColumn<int>("frame");
        QTest::addColumn<SimFault>("fault");
        const std::pair<const char*, std::pair<SimStep, int>> steps[] = {
            {"connect", {SimStep::Connect, 0}},
            {"enabling notifications", {SimStep::EnableNotifications, 0}},
            {"connection event", {SimStep::ConnectionEvent, 0}},
            {"init", {SimStep::Init, 0}},
            {"start", {SimStep::Start, 0}},
            {"first data frame", {SimStep::Data, 0}},
            {"middle data frame", {SimStep::Data, 1}},
            {"last data frame", {SimStep::Data, 2}},
            {"reboot request", {SimStep::Reboot, 0}},
            {"grace second", {SimStep::Grace, 0}},
            {"disabling notifications", {SimStep::DisableNotifications, 0}},
        };
        const std::pair<const char*, SimFault> faults[] = {
            {"link loss", SimFault::LinkLoss},        {"silence", SimFault::Silence},
            {"failing write", SimFault::WriteFails},  {"short payload", SimFault::ShortPayload},
            {"garbage", SimFault::Garbage},           {"error status", SimFault::ErrorStatus},
            {"04/05 notice", SimFault::Notice},
        };
        for (const auto& [step_name, step] : steps) {
            for (const auto& [fault_name, fault] : faults) {
                QTest::addRow("%s: %s", step_name, fault_name) << step.first << step.second << fault;
            }
        }
    }

    void every_step_and_fault() {
        QFETCH(SimStep, step);
        QFETCH(int, frame);
        QFETCH(SimFault, fault);

        auto central = std::make_unique<SimulatedCentral>();
        SimulatedCentral& sim = *central;
        SimulatedScenario scenario = SimulatedScenario::with_fault(step, fault, frame, 33);
        scenario.operation_timeout = 300ms;
        sim.set_scenario(scenario);
        auto limits = orvi::test::quick_limits();
        limits.connect = 500ms;
        limits.reboot_grace = 60ms;
        orvi::test::WindowFixture window(std::move(central), limits, 30ms);
        FakeDialogs& dialogs = *window.dialogs;
        orvi::ui::App& app = *window.app;
        const QString address = sim.first_address();
        dialogs.text_answers = {address};
        app.fw_entry->setText(_path);
        app.sensor_radio->setChecked(true);

        QTest::mouseClick(app.update_btn, Qt::LeftButton);
        QVERIFY2(QTest::qWaitFor([&] { return app.update_btn->isEnabled() && dialogs.shown.size() >= 2; }, 15000),
                 "the update did not end");
        QTest::qWait(20); // a second dialog, if one were wrongly posted, would show by now

        QCOMPARE(dialogs.shown.size(), 2); // the address prompt, then exactly one outcome
        const auto& outcome = dialogs.shown.back();
        QVERIFY(app.update_btn->isEnabled());
        QVERIFY(app.scan_btn->isEnabled());
        const auto& dev = sim.device(address);
        QVERIFY(!dev.link_up);
        QCOMPARE(dev.closes, dev.connections);
        if (outcome.title == QLatin1String("Done")) {
            QCOMPARE(dev.image, _image);
            QVERIFY(dev.rebooted);
            QCOMPARE(app.progress->value(), 100);
        } else {
            QCOMPARE(outcome.title, QStringLiteral("Error"));
            // The log names what happened: a line beyond the run's normal progress lines.
            const QString log = app.log_text->toPlainText();
            QVERIFY2(log.contains(QStringLiteral("Update failed: ")) || log.contains(QStringLiteral("Did not")) ||
                         log.contains(QStringLiteral("did not")) || log.contains(QStringLiteral("Invalid FW image")) ||
                         log.contains(QStringLiteral("No connection event")),
                     qPrintable(log));
        }
    }
};

QTEST_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"
