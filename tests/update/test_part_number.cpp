/*
 * Holds parse_part_number to a table of texts: those it must turn into five bytes, and those it
 * must refuse with an empty optional. Qt Test calls accepted and rejected once for each row that
 * their _data functions add, and init before each of those calls. Taken together, the rows fix an
 * order of readings: ten hex digits once the blanks are taken out, or five hex pairs with ASCII
 * white space between them, come before five decimal values from 0 to 255. Rows share no data, so
 * one can be added without touching the others.
 */
#include "support/bytes.h"
#include "update/part_number.h"

#include <QRegularExpression>
#include <QTest>

using namespace orvi::update;

namespace {

// Builds a text around one UTF-16 unit given by its number. That lets a row hold a lone surrogate,
// which a universal character name in a literal cannot spell, and keeps the code visible where the
// character itself would look like a blank or a plain digit.
QString with_char(const char* before, char16_t c, const char* after) {
    return QString::fromLatin1(before) + QChar(c) + QString::fromLatin1(after);
}

} // namespace

class TestPartNumber : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Has to run before every row, because a failOnWarning pattern holds only for the test
    // function in progress. The pattern matches whatever the text is, so a warning from any other
    // source fails the row too.
    void init() {
        // A malformed pattern only shows as a warning at match time; make it fail the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    }

    void accepted_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("ten hex digits") << QStringLiteral("1F0A33B702") << hex("1F 0A 33 B7 02");
        QTest::newRow("lower-case hex") << QStringLiteral("1f0a33b702") << hex("1F 0A 33 B7 02");
        QTest::newRow("blank between pairs") << QStringLiteral("1F 0A 33 B7 02") << hex("1F 0A 33 B7 02");
        // Blanks do not count, so one may split a pair; a tab in such a place is refused, see
        // rejected_data.
        QTest::newRow("blank inside a pair") << QStringLiteral("1F0 A33B702") << hex("1F 0A 33 B7 02");
        QTest::newRow("tab between pairs") << QStringLiteral("1F\t0A\t33\tB7\t02") << hex("1F 0A 33 B7 02");
        // Without its blanks this is 31105118302, eleven digits, so it cannot be hex and each
        // group is a decimal value: 31 is 1F, 10 is 0A, 51 is 33 and 183 is B7. With one digit
        // less, as in the next row, the text is ten hex digits and is cut into new pairs: 31 10 51
        // 18 32.
        QTest::newRow("decimal, eleven digits") << QStringLiteral("31 10 51 183 02") << hex("1F 0A 33 B7 02");
        QTest::newRow("ten decimal digits read as hex") << QStringLiteral("31 10 51 183 2")
                                                        << hex("31 10 51 18 32");
        QTest::newRow("two-digit groups read as hex") << QStringLiteral("10 20 30 40 50") << hex("10 20 30 40 50");
        QTest::newRow("single decimal digits") << QStringLiteral("1 2 3 4 5") << hex("01 02 03 04 05");
        QTest::newRow("decimal zeros") << QStringLiteral("0 0 0 0 0") << hex("00 00 00 00 00");
        QTest::newRow("plus sign") << QStringLiteral("+1 2 3 4 5") << hex("01 02 03 04 05");
        QTest::newRow("nine digits: decimal") << QStringLiteral("12 34 56 78 9") << hex("0C 22 38 4E 09");
        QTest::newRow("ten digits: hex") << QStringLiteral("12 34 56 78 90") << hex("12 34 56 78 90");
        QTest::newRow("decimal leading zeros") << QStringLiteral("001 002 003 004 005") << hex("01 02 03 04 05");

        QTest::newRow("tabs and line ends around hex") << QStringLiteral("\t\r\n1F0A33B702\r\n\t")
                                                        << hex("1F 0A 33 B7 02");
        QTest::newRow("VT and FF around decimal") << QStringLiteral("\v\f 1 2 3 4 5 \f\v") << hex("01 02 03 04 05");
        QTest::newRow("line ends between pairs") << QStringLiteral("1F\n0A\r\n33\r B7\n02") << hex("1F 0A 33 B7 02");
        QTest::newRow("VT and FF between pairs") << QStringLiteral("1F\v0A\f33  B7\t 02") << hex("1F 0A 33 B7 02");
        // Both readings fit this text, and the hex pairs win; as decimal values it would give 0A
        // 14 1E 28 32.
        QTest::newRow("two-digit groups on lines: hex, not decimal") << QStringLiteral("10\n20\n30\n40\n50")
                                                                     << hex("10 20 30 40 50");
        QTest::newRow("decimal split by mixed runs") << QStringLiteral("1\t2\r\n3 \t 4\f5") << hex("01 02 03 04 05");
        QTest::newRow("decimal largest") << QStringLiteral("255 255 255 255 255") << hex("FF FF FF FF FF");
        // A minus sign is judged by the value it gives: -0 and -00 are 0 and in range, while -1 is
        // refused in rejected_data.
        QTest::newRow("minus zero") << QStringLiteral("-0 1 2 3 -00") << hex("00 01 02 03 00");
        QTest::newRow("plus on every value") << QStringLiteral("+255 +0 +9 +10 +100") << hex("FF 00 09 0A 64");

        // The length of the text alone is no reason to refuse it: the 100000 blanks add no digit,
        // and below, 100000 zeros before 255 still make 255.
        QTest::newRow("long run of blanks inside hex")
            << QStringLiteral("1F") + QString(100000, u' ') + QStringLiteral("0A33B702") << hex("1F 0A 33 B7 02");
        QTest::newRow("long run of tabs between pairs")
            << QStringLiteral("1F") + QString(100000, u'\t') + QStringLiteral("0A 33 B7 02")
            << hex("1F 0A 33 B7 02");
        QTest::newRow("long leading zeros")
            << QString(100000, u'0') + QStringLiteral("255 1 2 3 4") << hex("FF 01 02 03 04");
    }
    void accepted() {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        const std::optional<QByteArray> bytes = parse_part_number(text);
        // QVERIFY leaves the function when it fails, so the dereference below never meets an empty
        // optional.
        QVERIFY(bytes.has_value());
        QCOMPARE(spaced(*bytes), spaced(expected));
    }

    void rejected_data() {
        QTest::addColumn<QString>("text");

        QTest::newRow("decimal over 255") << QStringLiteral("256 1 1 1 1");
        QTest::newRow("four decimal values") << QStringLiteral("1 2 3 4");
        QTest::newRow("six decimal values") << QStringLiteral("1 2 3 4 5 6");
        QTest::newRow("eight hex digits") << QStringLiteral("1F0A33B7");
        QTest::newRow("twelve hex digits") << QStringLiteral("1F0A33B70204");
        // Nine digits are too few for hex, and 1F is no decimal value, so neither reading is left.
        QTest::newRow("last pair one digit") << QStringLiteral("1F 0A 33 B7 2");
        QTest::newRow("colons") << QStringLiteral("1F:0A:33:B7:02");
        QTest::newRow("tab inside a pair") << QStringLiteral("1\tF0A33B702");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks only") << QStringLiteral("     ");
        QTest::newRow("white space only") << QStringLiteral(" \t\r\n\v\f");

        QTest::newRow("minus one") << QStringLiteral("-1 2 3 4 5");
        QTest::newRow("sign alone") << QStringLiteral("+ 2 3 4 5");
        QTest::newRow("plus then minus") << QStringLiteral("+-1 2 3 4 5");
        QTest::newRow("two plus signs") << QStringLiteral("++1 2 3 4 5");
        QTest::newRow("two minus signs on zero") << QStringLiteral("--0 2 3 4 5");
        QTest::newRow("trailing sign") << QStringLiteral("1+ 2 3 4 5");
        QTest::newRow("underscore") << QStringLiteral("1_0 2 3 4 5");
        QTest::newRow("hex prefix") << QStringLiteral("0x1F 2 3 4 5");
        QTest::newRow("mixed hex and decimal") << QStringLiteral("1F 2 3 4 5");
        // Cut to 32 bits this number would be 1, and the text would pass as five ones. The next
        // row asks the same of 64 bits.
        QTest::newRow("2^32 + 1 does not wrap") << QStringLiteral("4294967297 1 1 1 1");
        QTest::newRow("2^64 + 1 does not wrap") << QStringLiteral("18446744073709551617 1 1 1 1");

        // Only the blank, tab, LF, CR, VT and FF separate values. QChar::isSpace also takes
        // U+00A0, U+0085 and U+2003, among others, so a split or trim built on it would let such
        // rows through.
        QTest::newRow("no-break space between pairs") << with_char("1F", 0x00A0, "0A 33 B7 02");
        QTest::newRow("no-break space after hex") << with_char("1F0A33B702", 0x00A0, "");
        QTest::newRow("no-break space before decimal") << with_char("", 0x00A0, "1 2 3 4 5");
        QTest::newRow("no-break space between decimals") << with_char("1", 0x00A0, "2 3 4 5");
        QTest::newRow("NEL between pairs") << with_char("1F", 0x0085, "0A 33 B7 02");
        QTest::newRow("em space between pairs") << with_char("1F", 0x2003, "0A 33 B7 02");
        QTest::newRow("ideographic space after decimal") << with_char("1 2 3 4 5", 0x3000, "");
        QTest::newRow("line separator between decimals") << with_char("1", 0x2028, "2 3 4 5");
        QTest::newRow("unit separator between pairs") << with_char("1F", 0x001F, "0A 33 B7 02");
        QTest::newRow("file separator between decimals") << with_char("1", 0x001C, "2 3 4 5");
        QTest::newRow("file separator around hex") << with_char("", 0x001C, "1F0A33B702");
        // U+0661 has the digit value 1 and U+FF15 the value 5, so a test with QChar::isDigit would
        // take both. Only ASCII digits and letters count.
        QTest::newRow("Arabic-Indic digit in decimal") << with_char("", 0x0661, " 2 3 4 5");
        QTest::newRow("fullwidth digit in decimal") << with_char("1 2 3 4 ", 0xFF15, "");
        QTest::newRow("fullwidth digit in ten hex digits") << with_char("1F0A33B70", 0xFF12, "");
        QTest::newRow("fullwidth letter in pairs") << with_char("1F 0A 33 B7 0", 0xFF21, "");
        QTest::newRow("superscript two in ten hex digits") << with_char("1F0A33B70", 0x00B2, "");
        QTest::newRow("lone surrogate") << with_char("1F 0A 33 B7 0", 0xD800, "");

        QTest::newRow("a million hex digits") << QString(1000000, u'A');
        QTest::newRow("a million white-space characters") << QString(1000000, u'\t');
        QTest::newRow("many decimal values") << QStringLiteral("1 ").repeated(100000);
        // The text goes wrong only at its last character, after the whole run has matched; a
        // pattern able to divide the run in several ways would try them all before giving up.
        QTest::newRow("long run of tabs, last pair short")
            << QStringLiteral("1F") + QString(100000, u'\t') + QStringLiteral("0A 33 B7 0");
        QTest::newRow("long number over 255") << QStringLiteral("1").repeated(100000) + QStringLiteral(" 1 1 1 1");
    }
    void rejected() {
        QFETCH(QString, text);
        const std::optional<QByteArray> bytes = parse_part_number(text);
        // The message may be built even when the check passes and the optional is empty, hence
        // value_or and not a plain dereference.
        QVERIFY2(!bytes.has_value(), qPrintable(QStringLiteral("got ") + spaced(bytes.value_or(QByteArray()))));
    }
};

QTEST_GUILESS_MAIN(TestPartNumber)
#include "test_part_number.moc"
