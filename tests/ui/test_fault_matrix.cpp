// Every step of an update against every kind of fault, through the window, for what the window
// adds to the run (whose own outcome tests/update/test_fault_matrix_run.cpp checks row by row):
// the update always ends, with exactly one dialog that names the run's ending and both buttons
// enabled again, the link closed, the line that says why in the log view, and a full progress bar
// after a Done.
#include "simulator/simulated_central.h"
#include "support/fault_cases.h"
#include "support/window_fixture.h"
#include "ui/port_spin_box.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace std::chrono_literals;
using orvi::simulator::SimFault;
using orvi::simulator::SimStep;
using orvi::simulator::SimulatedCentral;
using orvi::simulator::SimulatedScenario;


using namespace orvi::test::faults;
using orvi::test::faults::Ending;


class TestFaultMatrix : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _path;
    QByteArray _image;

private Q_SLOTS:
    void initTestCase() {
        _image = image();
        _path = _dir.filePath(QStringLiteral("fw.enc"));
        QFile f(_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(_image);
    }

    void every_step_and_fault_data() { add_rows(SimulatedCentral().first_address(), _image); }

    void every_step_and_fault() {
        QFETCH(SimStep, step);
        QFETCH(int, frame);
        QFETCH(SimFault, fault);
        QFETCH(int, status);
        QFETCH(bool, done);
        QFETCH(QString, key);

        auto central = std::make_unique<SimulatedCentral>();
        SimulatedCentral& sim = *central;
        SimulatedScenario scenario = SimulatedScenario::with_fault(step, fault, frame, std::uint8_t(status));
        scenario.operation_timeout = 300ms;
        sim.set_scenario(scenario);
        auto limits = orvi::test::quick_limits();
        limits.connect = 500ms;
        limits.reboot_grace = 60ms;
        orvi::test::WindowFixture window(std::move(central), limits, 30ms);
        window.app->tuning().return_check_time = 300ms;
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
        if (done) {
            // The check of the device's return after a Done holds a link to a device that did not
            // restart (one that answered the reboot request with an error): the links are counted
            // once it has ended.
            QVERIFY2(QTest::qWaitFor([&] { return app.log_text->toPlainText().contains(
                                                      QRegularExpression(QStringLiteral("\\] The device (is back|has not come back|did not restart)"))); },
                                     15000),
                     qPrintable(app.log_text->toPlainText()));
        }

        QCOMPARE(dialogs.shown.size(), 2); // the address prompt, then exactly one outcome
        QCOMPARE(dialogs.shown.front().kind, QStringLiteral("ask_text"));
        QCOMPARE(dialogs.shown.back().title, done ? QStringLiteral("Done") : QStringLiteral("Error"));
        QVERIFY(app.update_btn->isEnabled());
        QVERIFY(app.scan_btn->isEnabled());
        const auto& dev = sim.device(address);
        QVERIFY(!dev.link_up);
        QCOMPARE(dev.closes, dev.connections);
        // The log names what happened: one line is exactly the key, after its time stamp.
        const QString log = app.log_text->toPlainText();
        const QStringList lines = log.split(QLatin1Char('\n'));
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [&](const QString& line) { return line.endsWith(QStringLiteral("] ") + key); }),
                 qPrintable(QStringLiteral("no line \"%1\" in:\n%2").arg(key, log)));
        if (done) {
            QCOMPARE(app.progress->value(), 100);
        }
    }
};

QTEST_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"
