#include "runtime/text.h"

#include <QTest>

// Text from the radio, escaped before it is shown or logged: each row is a character class that
// could move a terminal's cursor or start a line, or one that must be left alone.
class TestText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void escape_control_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const auto u = [](char16_t c) { return QString(QChar(c)); };

        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("plain name kept") << QStringLiteral("ORVI Kaleo [Lab 2] Pr\u00fcfger\u00e4t \u2026 ~")
                                         << QStringLiteral("ORVI Kaleo [Lab 2] Pr\u00fcfger\u00e4t \u2026 ~");
        QTest::newRow("ESC, CR and LF") << QStringLiteral("ORVI\x1b[2J\r\nEvil") << QStringLiteral("ORVI\\x1b[2J\\r\\nEvil");
        QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a\\tb");
        QTest::newRow("NUL, BEL, backspace, US") << u(0) + u(0x07) + u(0x08) + u(0x1f) << QStringLiteral("\\x00\\x07\\x08\\x1f");
        QTest::newRow("DEL") << u(0x7f) << QStringLiteral("\\x7f");
        QTest::newRow("C1: first, NEL, CSI, last") << u(0x80) + u(0x85) + u(0x9b) + u(0x9f)
                                                   << QStringLiteral("\\u0080\\u0085\\u009b\\u009f");
        QTest::newRow("line and paragraph separators") << u(0x2028) + u(0x2029) << QStringLiteral("\\u2028\\u2029");
        QTest::newRow("neighbours of the ranges kept") << u(0x20) + u(0x7e) + u(0xa0) + u(0x2027) + u(0x202f)
                                                       << u(0x20) + u(0x7e) + u(0xa0) + u(0x2027) + u(0x202f);
        // A name that shows reordered could pass for another device's.
        QTest::newRow("right-to-left override in a name") << QStringLiteral("ORVI-") + u(0x202e) + QStringLiteral("4321") << QStringLiteral("ORVI-\\u202e4321");
        QTest::newRow("every bidirectional control")
            << u(0x061c) + u(0x200e) + u(0x200f) + u(0x202a) + u(0x202b) + u(0x202c) + u(0x202d) + u(0x202e) + u(0x2066) +
                   u(0x2067) + u(0x2068) + u(0x2069)
            << QStringLiteral("\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069");
        QTest::newRow("neighbours of the bidirectional controls kept")
            << u(0x061b) + u(0x200d) + u(0x2010) + u(0x2065) + u(0x206a) << u(0x061b) + u(0x200d) + u(0x2010) + u(0x2065) + u(0x206a);
        QTest::newRow("backslash kept") << QStringLiteral("C:\\fw\\x1b.enc") << QStringLiteral("C:\\fw\\x1b.enc");
        QTest::newRow("escape after plain text, then plain again")
            << QStringLiteral("ORVI-1\n2") << QStringLiteral("ORVI-1\\n2");
    }
    void escape_control() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(orvi::escape_control(text), shown);
    }
};

QTEST_GUILESS_MAIN(TestText)
#include "test_text.moc"
