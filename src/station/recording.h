#pragma once

#include "record/update_record.h"
#include "station/verdict.h"
#include "update/fw_updater.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace orvi::record {
class RecordStore;
}

// What a device's row in the update record says besides its result: which program on which station
// updated it, for whom, with which image. A device's job writes its row as it ends (DeviceJob).
namespace orvi::station {

struct RecordContext {
    record::RecordStore* store = nullptr; // where the rows go; none: nothing is recorded
    QString station;                      // the computer's host name
    QString program;                      // the program's name
    QString version;                      // the program's version
    QString operator_name;                // who runs it; may be empty
    // The image, described once for a batch; left empty, the job describes the bytes it sent (or
    // the file when it had none).
    std::optional<qint64> image_size;
    QString image_sha256;
};

// The image's size and SHA-256 (lower-case hex) put into `context`.
void describe_image(RecordContext& context, const QByteArray& image);

// How `result` ends, as the record names it: done, failed, stopped or skipped.
QString result_name(const DeviceResult& result);

// The row of a device's job: `result` of an update with `params`, of the device advertised as
// `name`, from `started` to `ended`.
record::UpdateRecord make_record(const DeviceResult& result, const update::UpdateParams& params,
                                 const RecordContext& context, const QString& name, const QDateTime& started,
                                 const QDateTime& ended);

} // namespace orvi::station
