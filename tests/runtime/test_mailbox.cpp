// The mailbox runs calls on its thread in the order posted, also when one of them runs a nested
// event loop, as the window's outcome dialog does while log lines keep arriving.
#include "runtime/mailbox.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <thread>

class TestMailbox : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void order_kept_through_a_nested_event_loop() {
        orvi::Mailbox box;
        QStringList ran;
        // A dialog opens (a nested loop) with a line already posted behind it; another line comes
        // while the dialog is open. Both show while it is open, in the order they were posted.
        box.post([&] {
            ran << QStringLiteral("dialog opens");
            box.post([&] { ran << QStringLiteral("posted while open"); });
            QEventLoop dialog;
            QTimer::singleShot(2000, &dialog, &QEventLoop::quit); // a bound, should the calls never come
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &dialog, [&] {
                if (ran.size() == 3) {
                    dialog.quit();
                }
            });
            poll.start(5);
            dialog.exec();
            ran << QStringLiteral("dialog closed");
        });
        box.post([&] { ran << QStringLiteral("posted before it opened"); });
        QTRY_COMPARE_WITH_TIMEOUT(ran.size(), 4, 5000);
        QCOMPARE(ran, (QStringList{QStringLiteral("dialog opens"), QStringLiteral("posted before it opened"),
                                   QStringLiteral("posted while open"), QStringLiteral("dialog closed")}));
    }

    void calls_run_in_the_order_posted_from_another_thread() {
        orvi::Mailbox box;
        QList<int> ran;
        std::thread poster([&box, &ran] {
            for (int i = 0; i < 1000; ++i) {
                box.post([&ran, i] { ran << i; });
            }
        });
        poster.join();
        QTRY_COMPARE_WITH_TIMEOUT(ran.size(), 1000, 5000);
        for (int i = 0; i < 1000; ++i) {
            QCOMPARE(ran[i], i);
        }
    }
};

QTEST_MAIN(TestMailbox)
#include "test_mailbox.moc"
