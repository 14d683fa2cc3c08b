#include "record/update_record.h"

#include "runtime/text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QUuid>

#include <cmath>

namespace orvi::record {

namespace {

// A missing value becomes a null QVariant, which is stored as NULL and written as null in JSON.
template <typename T>
QVariant maybe(const std::optional<T>& value) {
    return value ? QVariant::fromValue(*value) : QVariant();
}

// NULL and empty text stay apart: NULL means not known, while an empty text is a value that was
// there.
std::optional<QString> text_or_none(const QVariant& value) {
    return value.isNull() ? std::nullopt : std::optional<QString>(value.toString());
}

// Text that is not an ISO time gives an invalid QDateTime, not an error.
QDateTime time_from(const QVariant& value) {
    if (value.typeId() == QMetaType::QDateTime) { // a server's own time type
        return value.toDateTime().toUTC();
    }
    QDateTime when = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return when.toUTC();
}

// Seconds as the record keeps them: to the millisecond.
// Text that is never NULL in the record: an empty text stays empty.
QString text(const QString& value) { return value.isNull() ? QStringLiteral("") : value; }

// 12.34567 becomes 12345.67, then 12346, then 12.346.
double rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// A lone JSON value as QJsonDocument writes it: it writes arrays, so "[value]" without its brackets.
QByteArray json_text(const QJsonValue& value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For the key id the array is ["id"], six bytes; the middle four are "id" with its quotes and
    // any escapes already in place.
    return array.mid(1, array.size() - 2);
}

// An absent value and an empty text both come out as an empty field, so CSV cannot tell them
// apart.
QString csv_text(const QVariant& value) {
    if (value.isNull()) {
        return QString();
    }
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    if (value.typeId() == QMetaType::Double) {
        // Fifteen digits are few enough to hide binary rounding: 0.1 prints as 0.1, without a tail
        // of stray digits.
        return QString::number(value.toDouble(), 'g', 15);
    }
    return value.toString();
}

} // namespace

const QStringList& field_names() {
    static const QStringList names{
        QStringLiteral("id"),          QStringLiteral("started"),         QStringLiteral("ended"),
        QStringLiteral("station"),     QStringLiteral("program"),         QStringLiteral("version"),
        QStringLiteral("operator"),    QStringLiteral("adapter"),         QStringLiteral("address"),
        QStringLiteral("name"),        QStringLiteral("destination"),     QStringLiteral("port"),
        QStringLiteral("part"),        QStringLiteral("image"),           QStringLiteral("image_size"),
        QStringLiteral("image_sha256"), QStringLiteral("firmware_before"), QStringLiteral("firmware_after"),
        QStringLiteral("result"),      QStringLiteral("reason"),          QStringLiteral("bytes"),
        QStringLiteral("seconds"),     QStringLiteral("back_after"),      QStringLiteral("attempts"),
        QStringLiteral("simulated"),   QStringLiteral("job"),             QStringLiteral("job_sha256"),
        QStringLiteral("job_signer"),
    };
    return names;
}

QVariantList values_of(const UpdateRecord& r) {
    return {
        text(r.id),
        time_text(r.started),
        time_text(r.ended),
        text(r.station),
        text(r.program),
        text(r.version),
        text(r.operator_name),
        text(r.adapter),
        text(r.address),
        text(r.name),
        text(r.destination),
        maybe(r.port),
        maybe(r.part),
        text(r.image),
        r.image_size,
        text(r.image_sha256),
        maybe(r.firmware_before),
        maybe(r.firmware_after),
        text(r.result),
        text(r.reason),
        r.bytes,
        rounded(r.seconds),
        r.back_after ? QVariant(rounded(*r.back_after)) : QVariant(),
        r.attempts,
        r.simulated,
        maybe(r.job),
        maybe(r.job_sha256),
        maybe(r.job_signer),
    };
}

UpdateRecord record_from(const QVariantList& v) {
    UpdateRecord r;
    if (v.size() != field_names().size()) {
        return r;
    }
    r.id = v[0].toString();
    r.started = time_from(v[1]);
    r.ended = time_from(v[2]);
    r.station = v[3].toString();
    r.program = v[4].toString();
    r.version = v[5].toString();
    r.operator_name = v[6].toString();
    r.adapter = v[7].toString();
    r.address = v[8].toString();
    r.name = v[9].toString();
    r.destination = v[10].toString();
    r.port = v[11].isNull() ? std::nullopt : std::optional<int>(v[11].toInt());
    r.part = text_or_none(v[12]);
    r.image = v[13].toString();
    r.image_size = v[14].toLongLong();
    r.image_sha256 = v[15].toString();
    r.firmware_before = text_or_none(v[16]);
    r.firmware_after = text_or_none(v[17]);
    r.result = v[18].toString();
    r.reason = v[19].toString();
    r.bytes = v[20].toLongLong();
    r.seconds = v[21].toDouble();
    r.back_after = v[22].isNull() ? std::nullopt : std::optional<double>(v[22].toDouble());
    r.attempts = v[23].toInt();
    r.simulated = v[24].typeId() == QMetaType::QString ? v[24].toString() == QLatin1String("true") || v[24].toString() == QLatin1String("1")
                                                        : v[24].toBool();
    r.job = text_or_none(v[25]);
    r.job_sha256 = text_or_none(v[26]);
    r.job_signer = text_or_none(v[27]);
    return r;
}

QString new_record_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Being UTC and of fixed width, these texts sort in order of time, which the record's ORDER BY and
// its "ended >= ?" need. An invalid time gives a null text.
QString time_text(const QDateTime& when) {
    return when.isValid() ? when.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QString record_json(const UpdateRecord& record) {
    // Written key by key, so that the keys keep the record's order (a QJsonObject sorts them).
    const QVariantList values = values_of(record);
    QByteArray json = "{";
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0) {
            json += ',';
        }
        // Numbers and booleans keep their JSON types, so a port is written as 3 and not "3".
        const QJsonValue value = values[i].isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue::fromVariant(values[i]);
        json += json_text(field_names()[i]) + ':' + json_text(value);
    }
    json += '}';
    return QString::fromUtf8(json);
}

QString csv_field(const QString& field) {
    // A spreadsheet runs a cell that starts like a formula: such a cell is kept as text.
    static const QString formula_starts = QStringLiteral("=+-@\t\r");
    const QString text = !field.isEmpty() && formula_starts.contains(field.front()) ? u'\'' + field : field;
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') && !text.contains(u'\r')) {
        return text;
    }
    QString quoted = text;
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

// The names hold no comma, quote or line end, so they need no csv_field().
QString csv_header() { return field_names().join(u','); }

QString record_csv(const UpdateRecord& record) {
    QStringList fields;
    for (const QVariant& value : values_of(record)) {
        fields.append(csv_field(csv_text(value)));
    }
    return fields.join(u',');
}

QString record_line(const UpdateRecord& r) {
    const QString unknown = QStringLiteral("unknown");
    QString line = QStringLiteral("%1  %2  %3  firmware %4 \u2192 %5  %6  %7")
                       .arg(r.ended.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), escape_control(r.address),
                            escape_control(r.result).leftJustified(7),
                            escape_control(r.firmware_before.value_or(unknown)),
                            escape_control(r.firmware_after.value_or(unknown)), escape_control(r.image),
                            escape_control(r.station));
    if (r.simulated) {
        line += QStringLiteral(" (simulated)");
    }
    if (!r.reason.isEmpty()) {
        line += QStringLiteral(" - ") + escape_control(r.reason);
    }
    return line;
}

} // namespace orvi::record
