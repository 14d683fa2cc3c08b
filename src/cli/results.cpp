/*
 * Turns a device's result, a scanned device or a batch's counts into one string, as a line for a
 * person or a compact JSON object for a script. The text form leaves out most of what is not
 * known, while the JSON form states it as null, except the last attempt's time, whose key is then
 * absent. Nothing here prints or keeps state between calls, so the caller decides where a line
 * goes.
 */
#include "cli/results.h"

#include "update/transfer_meter.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace orvi::cli {

namespace {

// One JSON object on one line. A simulated device's objects say so ("simulated": true); a real
// one's carry no such key.
QString json_line(QJsonObject object, bool simulated) {
    if (simulated) {
        object.insert(QStringLiteral("simulated"), true);
    }
    // Compact output has no line breaks, and JSON escapes those inside strings, so the object
    // stays on one line.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The speed of the transfer that took the device's bytes: its last attempt's, after several.
double speed_of(const DeviceResult& r) {
    // With 200000 bytes, 30 seconds in all and 10 in the last attempt, this gives 20000 bytes a
    // second, not about 6667. A time of zero yields 0 instead of a division by zero.
    const double seconds = r.last_attempt_seconds.value_or(r.seconds);
    return seconds > 0 ? double(r.bytes) / seconds : 0.0;
}

} // namespace

QString simulated_mark(bool simulated) { return simulated ? QStringLiteral(" (simulated)") : QString(); }

QString result_line(const DeviceResult& r) {
    if (r.end == station::DeviceEnd::NotTried) {
        return r.address + QStringLiteral(" Not tried") + simulated_mark(r.simulated);
    }
    if (r.end == station::DeviceEnd::Skipped) {
        return QStringLiteral("%1 Skipped (already %2)%3")
            .arg(r.address, r.firmware_before.value_or(QString()), simulated_mark(r.simulated));
    }
    // One call fills all five markers in a single pass, so a percent sign inside a value is not
    // taken for a marker. The simulated mark brings its own leading space, hence no space before
    // %3.
    QString line = QStringLiteral("%1 %2%3 %4 %5")
                       .arg(r.address, r.ok() ? QStringLiteral("Done") : QStringLiteral("Error"), simulated_mark(r.simulated),
                            update::seconds_text(r.seconds),
                            update::speed_text(speed_of(r)));
    // What is known of the firmware and of the device's return, before the reason.
    QStringList known;
    // The arrow needs both a check and a device that came back: 1.2 followed by 1.3 then reads
    // "firmware 1.2 → 1.3", and without the check just "firmware 1.2".
    if (r.firmware_before || r.firmware_after) {
        const QString unknown = QStringLiteral("unknown");
        QString firmware = QStringLiteral("firmware ") + r.firmware_before.value_or(unknown);
        if (r.verified && r.back_after) {
            firmware += QStringLiteral(" \u2192 ") + r.firmware_after.value_or(unknown);
        }
        known << firmware;
    }
    if (r.back_after) {
        known << QStringLiteral("back after %1").arg(update::seconds_text(*r.back_after));
    }
    if (r.attempts > 1) {
        known << QStringLiteral("%1 attempts").arg(r.attempts);
    }
    if (!known.isEmpty()) {
        line += QStringLiteral(", ") + known.join(QStringLiteral(", "));
    }
    if (!r.ok() && !r.error.isEmpty()) {
        line += QStringLiteral(" - ") + r.error;
    }
    return line;
}

// Times are rounded to milliseconds: 12.34567 becomes 12346 / 1000 = 12.346. The error is null
// whenever the device succeeded, even if the field holds text.
QString result_json(const DeviceResult& r) {
    QJsonObject object{
        {QStringLiteral("address"), r.address},
        {QStringLiteral("ok"), r.ok()},
        {QStringLiteral("seconds"), std::round(r.seconds * 1000.0) / 1000.0},
        {QStringLiteral("bytes"), r.bytes},
        {QStringLiteral("error"), r.ok() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.error)},
        {QStringLiteral("firmware_before"), r.firmware_before ? QJsonValue(*r.firmware_before) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("firmware_after"), r.firmware_after ? QJsonValue(*r.firmware_after) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("back_after"), r.back_after ? QJsonValue(std::round(*r.back_after * 1000.0) / 1000.0)
                                                    : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("attempts"), r.attempts},
        {QStringLiteral("adapter"), r.adapter ? QJsonValue(*r.adapter) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("not_tried"), r.end == station::DeviceEnd::NotTried},
        {QStringLiteral("skipped"), r.end == station::DeviceEnd::Skipped},
    };
    // After several attempts, the last one's time beside the whole.
    if (r.last_attempt_seconds) {
        object.insert(QStringLiteral("last_attempt_seconds"), std::round(*r.last_attempt_seconds * 1000.0) / 1000.0);
    }
    return json_line(object, r.simulated);
}

QString scan_json(const update::ListedDevice& device, bool simulated) {
    return json_line({
        {QStringLiteral("name"), device.name},
        {QStringLiteral("address"), device.address},
        {QStringLiteral("rssi"), device.rssi ? QJsonValue(*device.rssi) : QJsonValue(QJsonValue::Null)},
    }, simulated);
}

// Done and failed are stated even at zero, the other two counts only above it: 3 done, 1 failed, 0
// not tried and 2 skipped give "Summary: 3 done, 1 failed, 2 skipped".
QString summary_line(int ok, int failed, int not_tried, bool simulated, int skipped) {
    QString line = QStringLiteral("Summary: %1 done, %2 failed").arg(ok).arg(failed);
    if (not_tried > 0) {
        line += QStringLiteral(", %1 not tried").arg(not_tried);
    }
    if (skipped > 0) {
        line += QStringLiteral(", %1 skipped").arg(skipped);
    }
    return line + simulated_mark(simulated);
}

// Takes the simulated flag before the last two counts, whereas summary_line takes it between them;
// int and bool convert silently, so a mixed-up call still compiles.
QString summary_json(int ok, int failed, bool simulated, int not_tried, int skipped) {
    return json_line({
        {QStringLiteral("summary"), QJsonObject{{QStringLiteral("ok"), ok},
                                                {QStringLiteral("failed"), failed},
                                                {QStringLiteral("not_tried"), not_tried},
                                                {QStringLiteral("skipped"), skipped}}},
    }, simulated);
}

} // namespace orvi::cli
