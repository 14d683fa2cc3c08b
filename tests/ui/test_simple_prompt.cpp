/*
 * Tests a modal text prompt by letting a zero-delay timer play the user while the blocking call
 * waits. A test hands answer_prompt() a function; the timer finds the open prompt and runs that
 * function from inside the wait. The function has to close the prompt, because simple_prompt()
 * returns only then. One test runs a table of ways to answer and compares what comes back; the
 * other copies the window's properties out and checks them once the prompt has gone.
 */
#include "ui/simple_prompt.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

using orvi::ui::SimplePrompt;
using orvi::ui::simple_prompt;

namespace {

// Runs `answer` on the prompt once it is shown, then returns what simple_prompt() returned.
std::optional<QString> answer_prompt(const std::function<void(SimplePrompt*)>& answer) {
    QWidget master;
    master.show();
    bool answered = false;
    // Queued before simple_prompt() is called, because that call blocks until the prompt closes.
    // The timer fires from the event loop running inside it, while the locals captured by
    // reference are still alive.
    QTimer::singleShot(0, &master, [&] {
        auto* prompt = qobject_cast<SimplePrompt*>(QApplication::activeModalWidget());
        if (prompt == nullptr) {
            prompt = master.findChild<SimplePrompt*>();
        }
        if (prompt != nullptr) {
            answered = true;
            answer(prompt);
        }
    });
    const auto result = simple_prompt(&master, QStringLiteral("Device MAC address"),
                                      QStringLiteral("Enter device MAC address (e.g., AA:BB:CC:DD:EE:FF):"));
    if (!answered) {
        throw std::runtime_error("the prompt was never shown");
    }
    return result;
}

// The text must match exactly, so a label with an ampersand for its Alt letter would not be found.
// Gives null when no button matches.
QPushButton* button(SimplePrompt* prompt, const QString& text) {
    for (auto* b : prompt->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

} // namespace

class TestSimplePrompt : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answers_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("has_result");
        QTest::newRow("OK with text") << QStringLiteral("ok") << QStringLiteral("AA:BB:CC:DD:EE:FF") << true;
        // An empty answer still counts as an answer. QCOMPARE takes the null QString here as equal
        // to an empty one.
        QTest::newRow("OK with nothing typed") << QStringLiteral("ok") << QString() << true;
        QTest::newRow("Return acts as OK") << QStringLiteral("return") << QStringLiteral(" aa:bb ") << true;
        // In this row and the two below, text is typed before dismissing, to show that it does not
        // come back as a result.
        QTest::newRow("Cancel") << QStringLiteral("cancel") << QStringLiteral("typed anyway") << false;
        QTest::newRow("Escape") << QStringLiteral("escape") << QStringLiteral("typed anyway") << false;
        QTest::newRow("close control") << QStringLiteral("close") << QStringLiteral("typed anyway") << false;
    }
    void answers() {
        QFETCH(QString, how);
        QFETCH(QString, typed);
        QFETCH(bool, has_result);
        const auto result = answer_prompt([&](SimplePrompt* prompt) {
            QTest::keyClicks(prompt->var, typed);
            if (how == QLatin1String("ok")) {
                QTest::mouseClick(button(prompt, QStringLiteral("OK")), Qt::LeftButton);
            } else if (how == QLatin1String("cancel")) {
                QTest::mouseClick(button(prompt, QStringLiteral("Cancel")), Qt::LeftButton);
            } else if (how == QLatin1String("return")) {
                QTest::keyClick(prompt->var, Qt::Key_Return);
            } else if (how == QLatin1String("escape")) {
                QTest::keyClick(prompt->var, Qt::Key_Escape);
            } else {
                prompt->close();
            }
        });
        QCOMPARE(result.has_value(), has_result);
        if (has_result) {
            QCOMPARE(*result, typed); // as typed: neither trimmed nor checked
        }
    }

    void looks_and_behaves_as_a_modal_prompt() {
        QString title;
        bool modal = false;
        Qt::WindowModality modality = Qt::NonModal;
        bool has_parent = false;
        bool fixed_size = false;
        bool entry_has_focus = false;
        bool result_empty = false;
        // The checks wait until the prompt has closed: a failing QCOMPARE or QVERIFY in here would
        // return from the lambda alone and skip the _cancel() at its end.
        answer_prompt([&](SimplePrompt* prompt) {
            title = prompt->windowTitle();
            modal = prompt->isModal();
            modality = prompt->windowModality();
            has_parent = prompt->parentWidget() != nullptr;
            fixed_size = prompt->minimumSize() == prompt->maximumSize();
            // focusWidget() is null until one of the application's windows is active, so the wait
            // must come first.
            entry_has_focus = QTest::qWaitForWindowActive(prompt) && QApplication::focusWidget() == prompt->var;
            result_empty = !prompt->result.has_value();
            prompt->_cancel(); // always close, so that a failed check cannot leave the test waiting
        });
        QCOMPARE(title, QStringLiteral("Device MAC address"));
        QVERIFY(modal);
        QCOMPARE(modality, Qt::ApplicationModal);
        QVERIFY(has_parent); // transient for its master
        QVERIFY(fixed_size); // not resizable
        QVERIFY(entry_has_focus);
        QVERIFY(result_empty);
    }
};

QTEST_MAIN(TestSimplePrompt)
#include "test_simple_prompt.moc"
