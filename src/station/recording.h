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
// updated it, for whom, with which image. A device's job writes its row as it starts and completes
// it as it ends (DeviceJob, through JobRow).
namespace orvi::station {

struct RecordContext {
    record::RecordStore* store = nullptr; // where the rows go; none: nothing is recorded
    QString station;                      // the computer's host name
    QString program;                      // the program's name
    QString version;                      // the program's version
    QString operator_name;                // who runs it; may be empty
    // The image the session read once: the bytes sent are the bytes described.
    qint64 image_size = 0;
    QString image_sha256;
    // A released job's update: the job's name, its file's SHA-256, the key id that signed it or
    // "unsigned".
    std::optional<QString> job;
    std::optional<QString> job_sha256;
    std::optional<QString> job_signer;
};

// The image's size and SHA-256 (lower-case hex) put into `context`.
void describe_image(RecordContext& context, const QByteArray& image);

// How `result` ends, as the record names it: done, failed, stopped or skipped.
QString result_name(const DeviceResult& result);

// The row of a device's job: `result` of an update with `params`, of the device advertised as
// `name`, from `started` to `ended`, with the id `id`.
record::UpdateRecord make_record(const QString& id, const DeviceResult& result, const update::UpdateParams& params,
                                 const RecordContext& context, const QString& name, const QDateTime& started,
                                 const QDateTime& ended);

// A device's row across its job: written as running before anything is sent, completed by its
// id as the job ends. Without a store in the context it writes nothing and says nothing.
class JobRow {
public:
    JobRow(RecordContext context, update::UpdateParams params, QString name, QDateTime started);

    // The row as running: nothing, or why the record did not take it (the job must send nothing).
    std::optional<QString> begin(const std::optional<QString>& adapter, bool simulated);
    // The row as `result` says it ended: nothing, or why not (then it is logged whole, after
    // `log_prefix`, so that it can be put back by hand).
    std::optional<QString> complete(const DeviceResult& result, const QString& log_prefix);
    // The name the device advertised, once it is known (a device named by its address).
    void name(const QString& heard) { _name = heard; }

private:
    const RecordContext _context;
    const update::UpdateParams _params;
    QString _name;
    const QDateTime _started;
    const QString _id;
};

} // namespace orvi::station
