#pragma once

#include "station/verdict.h"
#include "update/request.h"

#include <QString>

// What the command line prints of a run: a device's result, the summary and a scan's devices, as
// lines for a person or as one JSON object a line for a script. Simulated devices are marked in
// both, so that no one takes a demo for a real result.
namespace orvi::cli {

using station::DeviceResult;

// The one-line result of a device, plain or as a JSON object.
QString result_line(const DeviceResult& result);
QString result_json(const DeviceResult& result);
QString summary_line(int ok, int failed, int not_tried, bool simulated = false, int skipped = 0);
QString summary_json(int ok, int failed, bool simulated = false, int not_tried = 0, int skipped = 0);
QString scan_json(const update::ListedDevice& device, bool simulated = false);
// " (simulated)" after a line about simulated devices; nothing for real ones.
QString simulated_mark(bool simulated);

} // namespace orvi::cli
