#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The part number that addresses a sensor on one of the device's ports, as the user types it:
// ten hex digits (blanks anywhere), five hex pairs separated by white space, or five decimal
// values from 0 to 255.
namespace orvi::update {

// A part number is always this many bytes.
inline constexpr int PART_NUMBER_SIZE = 5;

// Five hex pairs, each followed by any amount of white space. \s here stands only for the six
// ASCII white-space characters (blank, tab, LF, CR, VT, FF); parse_part_number matches with that
// class written out, so Unicode spaces never count.
inline constexpr char HEX_RE[] = R"(^([0-9A-Fa-f]{2}\s*){5}$)";

// The five bytes the text spells, or nothing if it is not a part number. Never throws on any
// input, however long or odd.
std::optional<QByteArray> parse_part_number(const QString& text);

} // namespace orvi::update
