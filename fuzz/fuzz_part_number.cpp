// parse_part_number on any text, and on part numbers printed from the input.
//
// 1. The whole input, read as UTF-8, as Latin-1 and as UTF-16 (little-endian code units), is
//    parsed: it never throws, gives nothing or exactly five bytes, and agrees with a plain
//    reference reading of the accepted forms; ASCII white space around the text changes
//    nothing; a no-break space before or after it makes it no part number.
// 2. Round trip: five bytes taken from the input are printed as ten hex digits (each digit upper
//    or lower case), with or without white space between the pairs and around the whole, and
//    must parse back to themselves.
// 3. The same five bytes printed as decimal values (some with leading zeros) parse back to
//    themselves, except where the text also reads as hex, which comes first: all values two
//    digits long, or exactly ten digits separated by blanks only.
//
// Layout of the input for 2 and 3 (missing bytes read as zero):
//   bytes 0..4   the five bytes
//   bytes 5..6   case of each of the ten hex digits (one bit each)
//   bytes 7..10  white space after each of the first four pairs / values
//   bytes 11..12 white space before and after the whole text
//   bytes 13..14 leading zeros of each decimal value (two bits each), and bit 10: blanks only
//                between the decimal values

#include "fuzz_support.h"

#include "update/part_number.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvi::update::parse_part_number;
using orvi::update::PART_NUMBER_SIZE;

using Parsed = std::optional<QByteArray>;

// What may stand between two pairs or around the text: the six ASCII white-space characters
// in runs, and nothing at all.
constexpr std::array<const char*, 8> GAPS = {"", " ", "  ", "\t", "\n", " \t ", "\r\n", "\v\f"};
constexpr std::array<const char*, 4> BLANK_GAPS = {" ", "  ", "   ", "    "};

bool is_ascii_space(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

QByteArray bytes_of_hex_digits(const std::vector<int>& digits) {
    QByteArray bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.append(static_cast<char>(digits[i] * 16 + digits[i + 1]));
    }
    return bytes;
}

// The reading the part-number field promises, written plainly and independently of the code
// under test: after trimming ASCII white space, ten hex digits with blanks anywhere; else five
// hex pairs each followed by any ASCII white space; else five decimal values 0..255 (an optional
// sign, "-" only for zero) separated by ASCII white space.
Parsed reference_parse(std::u16string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }

    std::vector<int> digits;
    bool only_digits_and_blanks = true;
    for (const char16_t c : text) {
        if (hex_digit(c) >= 0) {
            digits.push_back(hex_digit(c));
        } else if (c != u' ') {
            only_digits_and_blanks = false;
        }
    }
    if (only_digits_and_blanks && digits.size() == 2 * PART_NUMBER_SIZE) {
        return bytes_of_hex_digits(digits);
    }

    std::size_t pos = 0;
    std::vector<int> pairs;
    for (int pair = 0; pair < PART_NUMBER_SIZE; ++pair) {
        if (pos + 2 > text.size() || hex_digit(text[pos]) < 0 || hex_digit(text[pos + 1]) < 0) {
            break;
        }
        pairs.push_back(hex_digit(text[pos]));
        pairs.push_back(hex_digit(text[pos + 1]));
        pos += 2;
        while (pos < text.size() && is_ascii_space(text[pos])) {
            ++pos;
        }
    }
    if (pairs.size() == 2 * PART_NUMBER_SIZE && pos == text.size()) {
        return bytes_of_hex_digits(pairs);
    }

    QByteArray values;
    pos = 0;
    while (pos < text.size()) {
        const std::size_t begin = pos;
        while (pos < text.size() && !is_ascii_space(text[pos])) {
            ++pos;
        }
        std::u16string_view token = text.substr(begin, pos - begin);
        while (pos < text.size() && is_ascii_space(text[pos])) {
            ++pos;
        }
        const bool negative = !token.empty() && token.front() == u'-';
        if (!token.empty() && (token.front() == u'+' || token.front() == u'-')) {
            token.remove_prefix(1);
        }
        if (token.empty() || values.size() == PART_NUMBER_SIZE) {
            return std::nullopt;
        }
        int value = 0;
        for (const char16_t c : token) {
            if (c < u'0' || c > u'9') {
                return std::nullopt;
            }
            value = std::min(1000, value * 10 + (c - u'0'));
        }
        if (value > 255 || (negative && value != 0)) {
            return std::nullopt;
        }
        values.append(static_cast<char>(value));
    }
    if (values.size() != PART_NUMBER_SIZE) {
        return std::nullopt;
    }
    return values;
}

Parsed parse_checked(const QString& text) {
    try {
        Parsed result = parse_part_number(text);
        FUZZ_CHECK(!result || result->size() == PART_NUMBER_SIZE);
        return result;
    } catch (...) {
        orvi::fuzz::fail("parse_part_number threw");
    }
}

void check_any_text(const QString& text) {
    const Parsed plain = parse_checked(text);
    FUZZ_CHECK(plain == reference_parse(text.toStdU16String()));
    const QString ascii_space = QStringLiteral(" \t\r\n\v\f");
    FUZZ_CHECK(parse_checked(ascii_space + text + ascii_space) == plain);
    // Look-alike white space pasted from documents never counts as white space.
    const QChar no_break_space(0x00A0);
    FUZZ_CHECK(!parse_checked(no_break_space + text));
    FUZZ_CHECK(!parse_checked(text + no_break_space));
}

void check_decodings(const std::uint8_t* data, std::size_t size) {
    const auto bytes = orvi::fuzz::exact_copy(data, size);
    const auto length = static_cast<qsizetype>(size);
    check_any_text(QString::fromUtf8(bytes.get(), length));
    check_any_text(QString::fromLatin1(bytes.get(), length));

    std::vector<char16_t> units(size / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    check_any_text(QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size())));
}

QByteArray five_bytes(orvi::fuzz::InputReader& in) {
    QByteArray value;
    for (int i = 0; i < PART_NUMBER_SIZE; ++i) {
        value.append(static_cast<char>(in.byte()));
    }
    return value;
}

void check_hex_round_trip(const QByteArray& value, unsigned case_bits, const std::array<std::uint8_t, 4>& gaps,
                          std::uint8_t lead, std::uint8_t trail) {
    constexpr char LOWER[] = "0123456789abcdef";
    constexpr char UPPER[] = "0123456789ABCDEF";
    QByteArray text = GAPS[lead % GAPS.size()];
    for (int i = 0; i < PART_NUMBER_SIZE; ++i) {
        const unsigned byte = static_cast<std::uint8_t>(value[i]);
        const unsigned digits[2] = {byte >> 4U, byte & 0x0FU};
        for (int d = 0; d < 2; ++d) {
            const bool upper = ((case_bits >> (2 * i + d)) & 1U) != 0;
            text.append((upper ? UPPER : LOWER)[digits[d]]);
        }
        if (i < PART_NUMBER_SIZE - 1) {
            text.append(GAPS[gaps[static_cast<std::size_t>(i)] % GAPS.size()]);
        }
    }
    text.append(GAPS[trail % GAPS.size()]);

    const Parsed parsed = parse_checked(QString::fromLatin1(text));
    if (parsed != value) {
        std::fprintf(stderr, "hex text \"%s\" did not parse back\n", text.constData());
        orvi::fuzz::fail("hex round trip");
    }
}

void check_decimal_round_trip(const QByteArray& value, unsigned zero_bits, bool blanks_only,
                              const std::array<std::uint8_t, 4>& gaps, std::uint8_t lead, std::uint8_t trail) {
    QByteArray text = GAPS[lead % GAPS.size()];
    QByteArray digits; // every digit of the text, in order
    bool all_two_digits = true;
    bool gaps_are_blanks = true; // between the values, not around them
    for (int i = 0; i < PART_NUMBER_SIZE; ++i) {
        const QByteArray number = QByteArray(static_cast<qsizetype>((zero_bits >> (2 * i)) & 3U), '0') +
                                  QByteArray::number(static_cast<std::uint8_t>(value[i]));
        all_two_digits = all_two_digits && number.size() == 2;
        digits.append(number);
        text.append(number);
        if (i < PART_NUMBER_SIZE - 1) {
            const std::uint8_t gap = gaps[static_cast<std::size_t>(i)];
            // Values need at least one white-space character between them.
            const QByteArray between =
                blanks_only ? BLANK_GAPS[gap % BLANK_GAPS.size()] : GAPS[1 + gap % (GAPS.size() - 1)];
            gaps_are_blanks = gaps_are_blanks && between.count(' ') == between.size();
            text.append(between);
        }
    }
    text.append(GAPS[trail % GAPS.size()]);

    Parsed expected = value;
    if (all_two_digits || (gaps_are_blanks && digits.size() == 2 * PART_NUMBER_SIZE)) {
        expected = QByteArray::fromHex(digits);
    }
    const Parsed parsed = parse_checked(QString::fromLatin1(text));
    if (parsed != expected) {
        std::fprintf(stderr, "decimal text \"%s\" parsed wrongly\n", text.constData());
        orvi::fuzz::fail("decimal round trip");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_decodings(data, size);

    orvi::fuzz::InputReader in(data, size);
    const QByteArray value = five_bytes(in);
    const unsigned case_bits = in.le16();
    // Elements of a braced list are read in order, left to right.
    const std::array<std::uint8_t, 4> gaps = {in.byte(), in.byte(), in.byte(), in.byte()};
    const std::uint8_t lead = in.byte();
    const std::uint8_t trail = in.byte();
    const unsigned decimal_bits = in.le16();

    check_hex_round_trip(value, case_bits, gaps, lead, trail);
    check_decimal_round_trip(value, decimal_bits & 0x3FFU, (decimal_bits & 0x400U) != 0, gaps, lead, trail);
    return 0;
}
