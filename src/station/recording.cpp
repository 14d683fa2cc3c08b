/*
 * Turns a device's result, the update's parameters and the session's context into one flat row,
 * and hands that row to the store twice under a single id. describe_image fills the image fields
 * that make_record later copies out of the context; a JobRow keeps its own copy of the context, so
 * the image has to be described before the JobRow is built. JobRow::begin then stores a
 * provisional row, and JobRow::complete builds the row afresh from the final result.
 */
#include "station/recording.h"

#include "record/record_store.h"
#include "runtime/log.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace orvi::station {

void describe_image(RecordContext& context, const QByteArray& image) {
    context.image_size = image.size();
    context.image_sha256 = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
}

QString result_name(const DeviceResult& result) {
    switch (result.end) {
    case DeviceEnd::Done:
        return QString::fromLatin1(record::DONE);
    case DeviceEnd::Skipped:
        return QString::fromLatin1(record::SKIPPED);
    case DeviceEnd::Stopped:
        return QString::fromLatin1(record::STOPPED);
    case DeviceEnd::Failed:
    // Shares the way out with Failed, so the function still returns a name if it is ever asked for
    // one.
    case DeviceEnd::NotTried: // never recorded: nothing was tried
        break;
    }
    return QString::fromLatin1(record::FAILED);
}

record::UpdateRecord make_record(const QString& id, const DeviceResult& result, const update::UpdateParams& params,
                                 const RecordContext& context, const QString& name, const QDateTime& started,
                                 const QDateTime& ended) {
    record::UpdateRecord row;
    row.id = id;
    // Both times are stored in UTC, whatever time zone the caller's values carry.
    row.started = started.toUTC();
    row.ended = ended.toUTC();
    row.station = context.station;
    row.program = context.program;
    row.version = context.version;
    row.operator_name = context.operator_name;
    row.adapter = result.adapter.value_or(QString());
    // Upper case gives one device the same text in each of its rows, however the address was typed
    // or reported.
    row.address = result.address.toUpper();
    row.name = name;
    row.destination = params.is_sensor ? QStringLiteral("sensor") : QStringLiteral("device");
    // For a device update, port and part keep the row's defaults.
    if (params.is_sensor) {
        row.port = params.sensor_port;
        row.part = QString::fromLatin1(params.sensor_part.toHex().toUpper());
    }
    row.image = QFileInfo(params.fw_path).fileName();
    row.image_size = context.image_size;
    row.image_sha256 = context.image_sha256;
    row.firmware_before = result.firmware_before;
    row.firmware_after = result.firmware_after;
    row.result = result_name(result);
    // A done row keeps what a check that decided nothing found; the others, why they did not succeed.
    row.reason = result.end == DeviceEnd::Done ? result.note : result.ok() ? QString() : result.error;
    row.bytes = result.bytes;
    row.seconds = result.seconds;
    row.back_after = result.back_after;
    row.attempts = result.attempts;
    row.simulated = result.simulated;
    row.job = context.job;
    row.job_sha256 = context.job_sha256;
    row.job_signer = context.job_signer;
    return row;
}

JobRow::JobRow(RecordContext context, update::UpdateParams params, QString name, QDateTime started)
    : _context(std::move(context)), _params(std::move(params)), _name(std::move(name)), _started(std::move(started)),
      _id(record::new_record_id()) {}

std::optional<QString> JobRow::begin(const std::optional<QString>& adapter, bool simulated) {
    if (!_context.store) {
        return std::nullopt;
    }
    DeviceResult under_way;
    under_way.address = _params.mac;
    under_way.adapter = adapter;
    under_way.simulated = simulated;
    under_way.attempts = 1;
    // The start also stands in for the end, because the job has not ended yet.
    return _context.store->begin(make_record(_id, under_way, _params, _context, _name, _started, _started));
}

std::optional<QString> JobRow::complete(const DeviceResult& result, const QString& log_prefix) {
    if (!_context.store) {
        return std::nullopt;
    }
    // Built anew rather than patched, so a name set through name() since begin() reaches the
    // completed row, while the id and start stay those begin() used.
    const record::UpdateRecord row =
        make_record(_id, result, _params, _context, _name, _started, QDateTime::currentDateTimeUtc());
    const auto problem = _context.store->complete(row);
    if (problem) {
        // The row is in the log whole, so that it can be put back by hand.
        log(log_prefix + QStringLiteral("Not recorded: %1. The row: %2").arg(*problem, record::record_json(row)));
    }
    return problem;
}

} // namespace orvi::station
