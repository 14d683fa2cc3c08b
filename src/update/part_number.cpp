#include "update/part_number.h"

#include <QRegularExpression>
#include <QStringView>

#include <array>

namespace orvi::update {
namespace {

// The ten hex digits of a part number.
constexpr int HEX_DIGITS = 2 * PART_NUMBER_SIZE;
constexpr int MAX_BYTE = 255;

// Only these six count as white space: QChar::isSpace also takes the no-break space, NEL and
// Unicode spaces, which would let look-alike characters pasted from documents through.
bool is_ascii_space(QChar c) {
    switch (c.unicode()) {
    case u' ':
    case u'\t':
    case u'\n':
    case u'\r':
    case u'\v':
    case u'\f':
        return true;
    default:
        return false;
    }
}

bool is_ascii_digit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// Value of an ASCII hex digit, or -1; QChar::digitValue would accept other scripts' digits.
int hex_value(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    return -1;
}

QStringView trimmed_ascii(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_ascii_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_ascii_space(text[end - 1])) {
        --end;
    }
    return text.sliced(begin, end - begin);
}

// The hex digits of the text, two to a byte, skipping what skip() accepts. Nothing unless there
// are exactly ten digits and every other character is skipped.
template <typename Skip>
std::optional<QByteArray> bytes_from_hex_digits(QStringView text, Skip skip) {
    std::array<int, HEX_DIGITS> digits{};
    int count = 0;
    for (const QChar c : text) {
        if (skip(c)) {
            continue;
        }
        const int value = hex_value(c);
        if (value < 0 || count == HEX_DIGITS) {
            return std::nullopt;
        }
        digits[static_cast<std::size_t>(count++)] = value;
    }
    if (count != HEX_DIGITS) {
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.reserve(PART_NUMBER_SIZE);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.append(static_cast<char>(digits[i] * 16 + digits[i + 1]));
    }
    return bytes;
}

// HEX_RE with \s written out as the ASCII class. \x0B and \x0C rather than \v and \f: inside a
// PCRE class \v means every vertical space, NEL and the line separators included.
const QRegularExpression& hex_pairs_re() {
    static const QRegularExpression re(QString::fromLatin1(HEX_RE).replace(
        QStringLiteral("\\s"), QStringLiteral("[ \\t\\n\\r\\x0B\\x0C]")));
    return re;
}

// A decimal value 0..255: one optional sign, then ASCII digits only. Leading zeros are fine,
// and so is a negative zero; the value is checked digit by digit so long inputs cannot wrap.
std::optional<char> decimal_byte(QStringView piece) {
    bool negative = false;
    if (!piece.isEmpty() && (piece.front() == u'+' || piece.front() == u'-')) {
        negative = piece.front() == u'-';
        piece = piece.sliced(1);
    }
    if (piece.isEmpty()) {
        return std::nullopt;
    }
    int value = 0;
    for (const QChar c : piece) {
        if (!is_ascii_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + (c.unicode() - u'0');
        if (value > MAX_BYTE) {
            return std::nullopt;
        }
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<char>(value);
}

// Five decimal values separated by runs of white space (the text is already trimmed).
std::optional<QByteArray> bytes_from_decimals(QStringView text) {
    QByteArray bytes;
    bytes.reserve(PART_NUMBER_SIZE);
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = pos;
        while (end < text.size() && !is_ascii_space(text[end])) {
            ++end;
        }
        if (bytes.size() == PART_NUMBER_SIZE) {
            return std::nullopt;
        }
        const std::optional<char> byte = decimal_byte(text.sliced(pos, end - pos));
        if (!byte) {
            return std::nullopt;
        }
        bytes.append(*byte);
        pos = end;
        while (pos < text.size() && is_ascii_space(text[pos])) {
            ++pos;
        }
    }
    if (bytes.size() != PART_NUMBER_SIZE) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<QByteArray> parse_part_number(const QString& text) {
    const QStringView trimmed = trimmed_ascii(text);
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // Ten hex digits come first, so "31 10 51 183 2" is hex even though it also reads as decimal.
    if (auto bytes = bytes_from_hex_digits(trimmed, [](QChar c) { return c == u' '; })) {
        return bytes;
    }
    // Pairs split by tabs or line ends, as copied from a table; the match guarantees ten digits.
    if (hex_pairs_re().match(trimmed).hasMatch()) {
        return bytes_from_hex_digits(trimmed, is_ascii_space);
    }
    return bytes_from_decimals(trimmed);
}

} // namespace orvi::update
