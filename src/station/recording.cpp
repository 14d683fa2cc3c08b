/*
 * Turns the end of one device's job into a row for the update record. make_record joins the
 * verdict, the request's parameters and the context shared by a batch, and takes its result word
 * from result_name. describe_image fills in the context's image fields, so it has to run before
 * make_record for the row to carry them.
 */
#include "station/recording.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace orvi::station {

void describe_image(RecordContext& context, const QByteArray& image) {
    context.image_size = image.size();
    context.image_sha256 = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
}

// Skipped is tested first because decide_result sets ok as well for a skipped run, which would
// otherwise be recorded as done.
QString result_name(const DeviceResult& result) {
    if (result.skipped) {
        return QString::fromLatin1(record::SKIPPED);
    }
    if (result.ok) {
        return QString::fromLatin1(record::DONE);
    }
    return QString::fromLatin1(result.stopped ? record::STOPPED : record::FAILED);
}

record::UpdateRecord make_record(const DeviceResult& result, const update::UpdateParams& params,
                                 const RecordContext& context, const QString& name, const QDateTime& started,
                                 const QDateTime& ended) {
    record::UpdateRecord row;
    row.id = record::new_record_id();
    row.started = started.toUTC();
    row.ended = ended.toUTC();
    row.station = context.station;
    row.program = context.program;
    row.version = context.version;
    row.operator_name = context.operator_name;
    row.adapter = result.adapter.value_or(QString());
    row.address = result.address.toUpper();
    row.name = name;
    row.destination = params.is_sensor ? QStringLiteral("sensor") : QStringLiteral("device");
    // An update of the device itself leaves port and part at the row's defaults.
    if (params.is_sensor) {
        row.port = params.sensor_port;
        // Two digits per byte without separators: the bytes 1F 0A become "1F0A".
        row.part = QString::fromLatin1(params.sensor_part.toHex().toUpper());
    }
    row.image = QFileInfo(params.fw_path).fileName();
    // A size of 0 means that the context held none.
    row.image_size = context.image_size.value_or(0);
    row.image_sha256 = context.image_sha256;
    row.firmware_before = result.firmware_before;
    row.firmware_after = result.firmware_after;
    row.result = result_name(result);
    row.reason = result.ok ? QString() : result.error;
    row.bytes = result.bytes;
    row.seconds = result.seconds;
    row.back_after = result.back_after;
    row.attempts = result.attempts;
    row.simulated = result.simulated;
    return row;
}

} // namespace orvi::station
