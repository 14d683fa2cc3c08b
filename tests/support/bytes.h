#pragma once

#include <QByteArray>
#include <QString>

// "AA 06 00 A9" -> bytes; blanks are ignored.
inline QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// Bytes -> "AA 06 00 A9", for readable comparisons.
inline QString spaced(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }
