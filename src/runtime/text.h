#pragma once

#include <QString>

// Text from outside the program (a device's name from the radio, an error text) made safe to show
// on a terminal, in a list or in a log line: it can no longer move the cursor, clear the screen or
// start a new line, nor show its characters in another order.
namespace orvi {

// `text` with every control character written as a visible escape: the C0 controls (U+0000 to
// U+001F) and DEL as "\n", "\r", "\t" or "\x1b"-style (two lower-case hex digits); the C1 controls
// (U+0080 to U+009F) and the line and paragraph separators U+2028 and U+2029, which Qt's text
// widgets show as line breaks, as "\u0085"-style; so are the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which would reorder what is shown. Everything else, a backslash included, is kept
// as it is: the result is for reading, not for turning back into the original.
QString escape_control(const QString& text);

} // namespace orvi
