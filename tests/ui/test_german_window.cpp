// The window under a locale, with its translators installed as the program installs them: German
// where the locale asks for it, the English source texts everywhere else, and the log English in
// every language.

#include "simulator/simulated_central.h"
#include "support/log_capture.h"
#include "support/private_home.h"
#include "support/window_fixture.h"
#include "ui/app.h"
#include "ui/simple_prompt.h"
#include "ui/translation.h"

#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

using orvi::simulator::SimulatedCentral;
using namespace std::chrono_literals;

namespace {

constexpr int FLOW_TIMEOUT_MS = 15000;

// Builds the whole window in its constructor. Each test installs the translators first, so the
// texts looked up during construction already pass through them.
struct Fixture : orvi::test::WindowFixture {
    Fixture() : WindowFixture(std::make_unique<SimulatedCentral>(), orvi::test::quick_limits(), 30ms) {}
};

// What a row of the table below expects of the window's texts.
struct Texts {
    // The main window's own texts, then the titles and messages of the two outcome boxes, then the
    // buttons of a SimplePrompt.
    QString scan, update, clear, quit, browse, device_box, sensor_radio;
    QString done_title, done_text, error_title, error_text;
    QString prompt_ok, prompt_cancel;
};

// Filled by position: the eighth literal, "Done", lands in done_title. Each field is a QString, so
// two swapped literals still compile and show up only as a failed comparison.
const Texts ENGLISH = {
    QStringLiteral("Scan"), QStringLiteral("Update"), QStringLiteral("Clear"), QStringLiteral("Quit"),
    QStringLiteral("Browse\u2026"), QStringLiteral("Device"), QStringLiteral("Sensor"), QStringLiteral("Done"),
    QStringLiteral("Firmware update sequence finished. Device may reboot."), QStringLiteral("Error"),
    QStringLiteral("Firmware update failed. See logs."), QStringLiteral("OK"), QStringLiteral("Cancel")};

// Same field order as ENGLISH. "Sensor" and "OK" are equal in both tables, so those two fields
// can't show whether a translation took effect.
const Texts GERMAN = {
    QStringLiteral("Suchen"), QStringLiteral("Aktualisieren"), QStringLiteral("Leeren"), QStringLiteral("Beenden"),
    QStringLiteral("Durchsuchen\u2026"), QStringLiteral("Gerät"), QStringLiteral("Sensor"), QStringLiteral("Fertig"),
    QStringLiteral("Firmware-Update abgeschlossen. Das Gerät startet eventuell neu."), QStringLiteral("Fehler"),
    QStringLiteral("Firmware-Update fehlgeschlagen. Siehe Protokoll."), QStringLiteral("OK"),
    QStringLiteral("Abbrechen")};

} // namespace

// Lets a test table hold a Texts column and QFETCH read it back. The macro specialises a Qt
// template, so it has to stand at global scope, outside the namespace above.
Q_DECLARE_METATYPE(Texts)

class TestGermanWindow : public QObject {
    Q_OBJECT

    orvi::test::PrivateHome _home;
    QTemporaryDir _dir;
    // Set once in initTestCase; done_box and error_box type it into the firmware field.
    QString _image_path;

    // The rows shared by three tests. It stands outside the slots section, so QtTest doesn't run
    // it as a test. "translated" is the result expected from install_translators: false for fr_FR,
    // which keeps the English texts, and true for de_AT, which gets the same German as de_DE.
    static void add_locales() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("translated");
        QTest::addColumn<Texts>("texts");
        QTest::newRow("C") << QStringLiteral("C") << false << ENGLISH;
        QTest::newRow("en_US") << QStringLiteral("en_US") << false << ENGLISH;
        QTest::newRow("fr_FR, no translation") << QStringLiteral("fr_FR") << false << ENGLISH;
        QTest::newRow("de_DE") << QStringLiteral("de_DE") << true << GERMAN;
        QTest::newRow("de_AT") << QStringLiteral("de_AT") << true << GERMAN;
    }

    // Installs the translators for the row's locale, as the program does at its start.
    static void install() {
        // QFETCH reads the row now running, so only a test whose data comes from add_locales can
        // call this.
        QFETCH(QString, locale);
        QFETCH(bool, translated);
        // On a mismatch QCOMPARE marks the row failed and returns from this helper alone; the
        // calling test goes on.
        QCOMPARE(orvi::ui::install_translators(*QCoreApplication::instance(), QLocale(locale)), translated);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("ORVI test"));
        // Applies only to QSettings objects created later, so it comes before the first window is
        // built.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _dir.filePath(QStringLiteral("settings")));
        _image_path = _dir.filePath(QStringLiteral("fw.enc"));
        QFile f(_image_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // No test here compares the image's content; the update just needs a file to send. The
        // file is flushed and closed when f goes out of scope.
        f.write(QByteArray(3000, '\x5a'));
    }

    // Runs after each row. The application object outlives the rows, so a German translator left
    // installed would still turn "Scan" into "Suchen" in a following English row. Only translators
    // that are direct children of the application are found.
    void cleanup() {
        // A translator removes itself from the application when it is deleted.
        qDeleteAll(QCoreApplication::instance()->findChildren<QTranslator*>(Qt::FindDirectChildrenOnly));
    }

    // What LANGUAGE lists, best first, as QLocale::uiLanguages() gives it: the first language the
    // window has wins, and English before it keeps the English source.
    void languages_data() {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("scan");
        QTest::newRow("German") << QStringList{QStringLiteral("de-DE")} << QStringLiteral("Suchen");
        QTest::newRow("Swiss German") << QStringList{QStringLiteral("de-CH")} << QStringLiteral("Suchen");
        QTest::newRow("French, then German")
            << QStringList{QStringLiteral("fr-FR"), QStringLiteral("fr"), QStringLiteral("de")} << QStringLiteral("Suchen");
        // "en" comes before "de", so the search ends with the source texts and German is not
        // installed.
        QTest::newRow("English, then German")
            << QStringList{QStringLiteral("en-GB"), QStringLiteral("en"), QStringLiteral("de")} << QStringLiteral("Scan");
        QTest::newRow("C") << QStringList{QStringLiteral("C")} << QStringLiteral("Scan");
        QTest::newRow("none the window has") << QStringList{QStringLiteral("ja-JP"), QStringLiteral("ja")}
                                             << QStringLiteral("Scan");
    }
    void languages() {
        QFETCH(QStringList, languages);
        QFETCH(QString, scan);
        // The expected result follows from the expected button: "Suchen" means a translation was
        // installed (true), "Scan" means none was (false).
        QCOMPARE(orvi::ui::install_translators(*QCoreApplication::instance(), languages),
                 scan != QLatin1String("Scan"));
        Fixture f;
        QCOMPARE(f.app->scan_btn->text(), scan);
    }

    void buttons_data() { add_locales(); }
    void buttons() {
        QFETCH(Texts, texts);
        install();
        Fixture f;
        QCOMPARE(f.app->scan_btn->text(), texts.scan);
        QCOMPARE(f.app->update_btn->text(), texts.update);
        QCOMPARE(f.app->clear_btn->text(), texts.clear);
        QCOMPARE(f.app->quit_btn->text(), texts.quit);
        QCOMPARE(f.app->browse_btn->text(), texts.browse);
        QCOMPARE(f.app->device_frame->title(), texts.device_box);
        QCOMPARE(f.app->sensor_radio->text(), texts.sensor_radio);
        // The title is the same in every language: scripts find the window by it.
        QCOMPARE(f.app->windowTitle(), QStringLiteral("ORVI Kaleo Updater v1.2"));
        f.app->mark_simulated();
        QCOMPARE(f.app->windowTitle(), QStringLiteral("ORVI Kaleo Updater v1.2 (simulated)"));

        // Never shown, only searched for its buttons. It is declared after the fixture and so
        // destroyed before the window that is its parent.
        orvi::ui::SimplePrompt prompt(f.app.get(), QStringLiteral("t"), QStringLiteral("p"));
        QStringList buttons;
        for (const auto* button : prompt.findChildren<QPushButton*>()) {
            buttons << button->text();
        }
        // Compares order as well as text: the OK button has to be found before Cancel. The extra
        // parentheses keep the macro from splitting the list at its comma.
        QCOMPARE(buttons, (QStringList{texts.prompt_ok, texts.prompt_cancel}));
    }

    void done_box_data() { add_locales(); }
    void done_box() {
        QFETCH(Texts, texts);
        install();
        Fixture f;
        // In place before the scan and the update, so it is listening when the line checked at the
        // end is logged.
        LogCapture capture;
        QVERIFY(f.scan(5000));
        // With a row chosen, Update doesn't ask for an address, which is why a single dialog is
        // expected below.
        f.app->devices_list->setCurrentRow(0);
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.update_and_wait(FLOW_TIMEOUT_MS));
        QCOMPARE(f.dialogs->shown.size(), 1);
        QCOMPARE(f.dialogs->shown[0].kind, QStringLiteral("information"));
        QCOMPARE(f.dialogs->shown[0].title, texts.done_title);
        QCOMPARE(f.dialogs->shown[0].text, texts.done_text);
        // The log is the same in every language: scripts read it, and the command line writes it too.
        QVERIFY(capture.contains(QStringLiteral("Firmware upload and validation complete. Rebooting device\u2026")));
    }

    void error_box_data() { add_locales(); }
    void error_box() {
        QFETCH(Texts, texts);
        install();
        Fixture f;
        // Nothing is scanned or selected here, so Update asks for an address. This answer can't be
        // used as one, and the run ends in the error box.
        f.dialogs->text_answers = {QStringLiteral("not an address")};
        f.app->fw_entry->setText(_image_path);
        QVERIFY(f.update_and_wait(FLOW_TIMEOUT_MS));
        QCOMPARE(f.dialogs->shown.size(), 2); // the address prompt, then the outcome
        QCOMPARE(f.dialogs->shown[1].kind, QStringLiteral("error"));
        QCOMPARE(f.dialogs->shown[1].title, texts.error_title);
        QCOMPARE(f.dialogs->shown[1].text, texts.error_text);
    }
};

// Creates the application object that install and cleanup reach through
// QCoreApplication::instance().
QTEST_MAIN(TestGermanWindow)
#include "test_german_window.moc"
