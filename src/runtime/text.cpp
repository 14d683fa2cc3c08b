#include "runtime/text.h"

#include <algorithm>

namespace orvi {

namespace {

// The controls that reorder the text around them: the marks (ALM, LRM, RLM), the embeddings and
// overrides (LRE, RLE, PDF, LRO, RLO) and the isolates (LRI, RLI, FSI, PDI). A name holding RLO
// shows its end first, so that one device can pass for another.
bool is_bidi_control(char16_t c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool is_control(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || is_bidi_control(c);
}

} // namespace

QString escape_control(const QString& text) {
    const auto first = std::find_if(text.cbegin(), text.cend(), [](QChar c) { return is_control(c.unicode()); });
    if (first == text.cend()) {
        return text; // the usual case: nothing to copy
    }
    QString out = text.first(first - text.cbegin());
    // Spare room for a few escapes; the string still grows if more are needed.
    out.reserve(text.size() + 8);
    for (auto it = first; it != text.cend(); ++it) {
        const char16_t c = it->unicode();
        if (!is_control(c)) {
            out += *it;
        } else if (c == u'\n') {
            out += QLatin1String("\\n");
        } else if (c == u'\r') {
            out += QLatin1String("\\r");
        } else if (c == u'\t') {
            out += QLatin1String("\\t");
        } else if (c <= 0x7f) {
            // Two hex digits, zero-padded: 0x1b gives "\x1b" and 0x05 gives "\x05".
            out += QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
        } else {
            // Four digits, since U+2028 does not fit in two.
            out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

} // namespace orvi
